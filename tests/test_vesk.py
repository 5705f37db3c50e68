"""vesk_transform / vesk_recover: base64, rotation by a third, case swap, substitution map."""

from __future__ import annotations

import base64

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quobe

# The substitution map as stored texts depend on it, in ascending key order.
VESK_MAP = [
    ("/", "\U0001f300"),
    ("0", "\U0001f342"),
    ("=", "\U0001f43e"),
    ("Zz", "\U0001f4a4"),
]
KEYS = [key for key, _ in VESK_MAP]
VALUES = [value for _, value in VESK_MAP]


def reference_transform(data: str | bytes | bytearray) -> str:
    """The chain written step by step with the standard library."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    b = base64.b64encode(bytes(data))
    k = len(b) // 3
    t = (b[k:] + b[:k]).swapcase().decode("ascii")
    for key, value in VESK_MAP:
        t = t.replace(key, value)
    return t


def input_walking(text: str) -> bytes:
    """The input whose rotated, case-swapped base64 form is exactly `text` (no padding)."""
    assert len(text) % 4 == 0 and "=" not in text
    swapped = text.swapcase()
    k = len(swapped) // 3
    encoded = swapped[len(swapped) - k :] + swapped[: len(swapped) - k]
    return base64.b64decode(encoded, validate=True)


def assert_recovers(out: str, data: bytes) -> None:
    """vesk_recover gives back the input; bytes that are not UTF-8 cannot become a str."""
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            _quobe.vesk_recover(out)
    else:
        assert _quobe.vesk_recover(out) == expected


# Exact outputs: a change of the map or of any step of the chain shows here.
@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("", ""),
        ("a", "q\U0001f43e\U0001f43ey"),  # YQ== -> Q==Y -> q==y
        ("ab", "wi\U0001f43ey"),  # YWI= -> WI=Y
        ("abc", "wjJy"),  # YWJj -> WJjY (k = 1) -> wjJy
        ("abcd", "jJza\U0001f43e\U0001f43eyw"),  # YWJjZA== rotated by 2
        ("abcdefg", "zgvMzW\U0001f43e\U0001f43eywjJ"),  # YWJjZGVmZw== rotated by 4
        (b"\xff\xfe\xfd", "\U0001f30079\U0001f300"),  # //79 -> /79/
        ("h\u00e9llo w\u00f6rld \u20ac", "ihFdTNjSzcdIGQW\U0001f43eAmoPBgXV"),
        ("z?\u20acsfktfu", "QX\U0001f4a4MT\U0001f342zNu\U0001f43eEJ\U0001f300IG"),
        ("ipsd\u20acm?y", "okcRg\U0001f342\U0001f300Eq\U0001f43e\U0001f43eAxb\U0001f4a4"),
        ("Quobe \U0001f333 tree", "uG8j+mSYb\U0001f342CMvLuxvVyM"),
    ],
)
def test_transform_exact_output(source, expected):
    assert _quobe.vesk_transform(source) == expected
    assert_recovers(expected, source if isinstance(source, bytes) else source.encode("utf-8"))


# Texts the substitution step sees, built so that every key fires, keys sit side by side, the
# pair key is cut by a neighbour, ends the text, or lies across the point where the rotation wraps.
WALKED_TEXTS = [
    "ZzZzZZzzZzzZ",
    "////00000/0/",
    "Zz/0Zz0/Zzab",
    "abcdefgZzxyw",
    "ZabcdefghijZ",
    "zZzZzZzZ+/+0",
    "Zz" * 12,
]


@pytest.mark.parametrize("walked", WALKED_TEXTS)
def test_substitutions_on_crafted_walks(walked):
    data = input_walking(walked)
    expected = walked
    for key, value in VESK_MAP:
        expected = expected.replace(key, value)
    out = _quobe.vesk_transform(data)
    assert out == expected == reference_transform(data)
    assert_recovers(out, data)


ROUND_TRIPS = [
    "",
    "a",  # two "=" of padding
    "ab",  # one "=" of padding
    "abc",
    "h\u00e9llo w\u00f6rld \u20ac \u4e2d\u6587",
    "\U0001f300\U0001f342\U0001f43e\U0001f4a4 values as input",
    "z?\u20acsfktfu",  # every key fires, one "=" of padding
    "ipsd\u20acm?y",  # every key fires, two "=" of padding
    "tab\there, newline\n, nul\x00 and DEL\x7f",
    "x" * 1000 + "\u00e9" * 333,
]


@pytest.mark.parametrize("text", ROUND_TRIPS)
def test_round_trip_text(text):
    out = _quobe.vesk_transform(text)
    assert out == reference_transform(text)
    assert _quobe.vesk_recover(out) == text
    assert not any(key in out for key in KEYS)


def test_every_key_fires_in_table():
    # The table above really holds inputs where each substitution happens, with both paddings.
    fired = {
        value for text in ROUND_TRIPS for value in VALUES if value in _quobe.vesk_transform(text)
    }
    assert fired == set(VALUES)
    padded = [base64.b64encode(t.encode()).count(b"=") for t in ("z?\u20acsfktfu", "ipsd\u20acm?y")]
    assert padded == [1, 2]
    for text in ("z?\u20acsfktfu", "ipsd\u20acm?y"):
        assert all(value in _quobe.vesk_transform(text) for value in VALUES)


@pytest.mark.parametrize(
    "text", ["", "abc", "h\u00e9llo \u20ac", "\U0001f333" * 7, "ipsd\u20acm?y"]
)
def test_str_bytes_and_bytearray_agree(text):
    raw = text.encode("utf-8")
    out = _quobe.vesk_transform(text)
    assert _quobe.vesk_transform(raw) == out
    assert _quobe.vesk_transform(bytearray(raw)) == out
    assert _quobe.vesk_recover(out) == text


@pytest.mark.parametrize(("length", "k"), [(1, 1), (3, 1), (4, 2), (6, 2), (7, 4), (9, 4), (10, 5)])
def test_rotation_amount_is_a_third_of_the_base64_length(length, k):
    data = bytes(range(0x41, 0x41 + length))
    b = base64.b64encode(data)
    assert len(b) // 3 == k
    expected = (b[k:] + b[:k]).swapcase().decode()
    for key, value in VESK_MAP:
        expected = expected.replace(key, value)
    assert _quobe.vesk_transform(data) == expected


def test_output_has_no_key_and_no_letter_in_base64_case():
    data = bytes(range(256)) * 4
    b = base64.b64encode(data).decode()
    out = _quobe.vesk_transform(data)
    assert not any(key in out for key in KEYS)
    restored = out
    for key, value in VESK_MAP:
        restored = restored.replace(value, key)
    k = len(b) // 3
    assert restored.swapcase() == b[k:] + b[:k]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("", ""),
        ("abc", ""),  # three bytes cannot be decoded
        ("\U0001f300", ""),  # one byte after the values are put back
        ("\U0001f4a4a", ""),  # the pair key counts two: three bytes
        ("\U0001f4a4\U0001f4a4", "g6s"),  # zZzZ -> rotated by 3 -> ZzZz
        (
            "\U0001f333",
            "\x00\x00\x00",
        ),  # a non-ASCII character that is no value: bytes that decode as 0
        ("\u00e9\u00e9", "\x00\x00\x00"),
    ],
)
def test_recover_edge_cases(text, expected):
    assert _quobe.vesk_recover(text) == expected


def test_recover_of_non_utf8_result_raises_unicode_decode_error():
    with pytest.raises(UnicodeDecodeError):
        _quobe.vesk_recover(_quobe.vesk_transform(b"\xff\xfe"))


def test_argument_types():
    class Text(str):
        pass

    assert _quobe.vesk_recover(Text(_quobe.vesk_transform("abc"))) == "abc"
    with pytest.raises(TypeError):
        _quobe.vesk_recover(b"wjJy")
    with pytest.raises(TypeError):
        _quobe.vesk_recover(bytearray(b"wjJy"))
    with pytest.raises(TypeError):
        _quobe.vesk_transform(None)
    with pytest.raises(TypeError):
        _quobe.vesk_transform(text="abc")


@pytest.mark.parametrize(
    "text",
    [
        "a\ud800b",
        "\u4e2d" * 20 + "\udc00" + "x" * 20,  # two bytes per character, inside a block
        "\u4e2d" * 16 + "\udfff",  # after the last block
        "\U0001f333" * 9 + "\ud83c" + "y" * 30,  # four bytes per character
        "\U0001f333" * 3 + "\udbff",
        "\U0001f300" * 20 + "\udfff" + "a" * 20,  # among values, inside a block
        "\U0001f300" * 3 + "\udc80",
    ],
)
def test_lone_surrogate_is_refused(text):
    with pytest.raises(TypeError):
        _quobe.vesk_transform(text)
    with pytest.raises(UnicodeEncodeError):
        _quobe.vesk_recover(text)


@pytest.mark.parametrize(
    "text",
    [
        "caf\u00e9 " * 30 + "\u00ff",  # one byte per character, beyond ASCII
        "\u00e9" * 40,
        "interval \u4e2d\u6587 tree " * 12,  # two bytes per character
        "\uffff\u8000\u0800\u07ff\u0080" * 10,  # boundaries of the UTF-8 lengths
        "spans \U0001f333 and \U0010ffff " * 10,  # four bytes per character
        "\U00010000" + "a" * 15 + "\u00e9" * 17,
    ],
)
def test_transform_of_str_in_every_storage_width(text):
    out = _quobe.vesk_transform(text)
    assert out == reference_transform(text) == _quobe.vesk_transform(text.encode("utf-8"))
    assert _quobe.vesk_recover(out) == text


@settings(max_examples=200, deadline=None)
@given(st.text(min_size=16, max_size=300))
def test_round_trip_long_text(text):
    out = _quobe.vesk_transform(text)
    assert out == reference_transform(text)
    assert _quobe.vesk_recover(out) == text


def test_large_input_round_trip():
    text = ("interval tree \u00e9\u20ac\U0001f333 " * 40000)[: 1 << 20]
    out = _quobe.vesk_transform(text)
    assert out == reference_transform(text)
    assert _quobe.vesk_recover(out) == text


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_round_trip_any_text(text):
    out = _quobe.vesk_transform(text)
    assert out == reference_transform(text)
    assert _quobe.vesk_recover(out) == text


@settings(max_examples=300, deadline=None)
@given(st.binary())
def test_transform_any_bytes_matches_reference(data):
    out = _quobe.vesk_transform(data)
    assert out == reference_transform(data)
    assert_recovers(out, data)


BASE64_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def reference_recover(text: str) -> bytes | None:
    """Recovery written step by step: values back to keys, case swap, rotation, lenient decoding
    (a character outside the alphabet counts as 0). None when the length is not a multiple of 4."""
    for key, value in VESK_MAP:
        text = text.replace(value, key)
    raw = text.encode("utf-8").swapcase()
    n = len(raw)
    if n % 4:
        return None
    k = n - n // 3
    rotated = raw[k:] + raw[:k]
    values = [BASE64_ALPHABET.find(bytes([c])) if c in BASE64_ALPHABET else 0 for c in rotated]
    out = bytearray()
    for i in range(0, n, 4):
        w = (values[i] << 18) | (values[i + 1] << 12) | (values[i + 2] << 6) | values[i + 3]
        out += bytes([(w >> 16) & 255, (w >> 8) & 255, w & 255])
    length = 3 * n // 4
    if n:
        length -= (rotated[-1:] == b"=") + (rotated[-2:-1] == b"=")
    return bytes(out[:length])


def assert_recover_matches_reference(text: str) -> None:
    expected = reference_recover(text)
    if expected is None:
        assert _quobe.vesk_recover(text) == ""
        return
    try:
        decoded = expected.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            _quobe.vesk_recover(text)
    else:
        assert _quobe.vesk_recover(text) == decoded


# Characters recovery treats differently: base64 characters, padding, the four values, other
# characters of two, three and four UTF-8 bytes.
RECOVER_CHARS = list("abcXYZ09+/=") + VALUES + ["\u00e9", "\u4e2d", "\U0001f333"]


@settings(max_examples=300, deadline=None)
@given(st.text(alphabet="".join(RECOVER_CHARS)))
def test_recover_matches_reference(text):
    assert_recover_matches_reference(text)


@settings(max_examples=200, deadline=None)
@given(
    st.lists(st.sampled_from(RECOVER_CHARS + list("ZzZz")), min_size=16, max_size=400).map("".join)
)
def test_recover_matches_reference_long_texts(text):
    # Long enough for the 16-character blocks, with values next to other wide characters.
    assert_recover_matches_reference(text)


@pytest.mark.parametrize(
    "text",
    [
        "\u4e2d\u6587" * 40,  # two bytes per character in the str, three in UTF-8
        "\u00e9" * 64,  # one byte per character in the str, two in UTF-8
        "AbCd" * 100,  # ASCII only
        "\U0001f300" * 17 + "\u00e9" * 3,
    ],
)
def test_recover_of_texts_in_every_storage_width(text):
    assert_recover_matches_reference(text)


def walk_with_pair_at(position: int, length: int = 64) -> str:
    filler = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY123456789+/0"
    text = list((filler * 2)[:length])
    text[position : position + 2] = ["Z", "z"]
    return "".join(text)


@pytest.mark.parametrize("position", range(0, 63))
def test_pair_key_at_every_offset_of_a_block(position):
    # The pair key straddles the 16-character blocks at some offsets, and single keys stand
    # around it ("/" and "0" in the filler).
    walked = walk_with_pair_at(position)
    data = input_walking(walked)
    expected = walked
    for key, value in VESK_MAP:
        expected = expected.replace(key, value)
    out = _quobe.vesk_transform(data)
    assert out == expected
    assert_recovers(out, data)


@settings(max_examples=100, deadline=None)
@given(st.binary(min_size=20, max_size=3000))
def test_transform_long_bytes_matches_reference(data):
    out = _quobe.vesk_transform(data)
    assert out == reference_transform(data)
    assert_recovers(out, data)
