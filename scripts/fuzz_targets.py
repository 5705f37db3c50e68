"""Coverage-guided fuzz targets for every reader and decoder of _quobe that takes outside text,
and for the round trips that must hold for any input of the kinds that read back.

Run one target with atheris (libFuzzer flags follow the target name):

    python scripts/fuzz_targets.py node_record -max_total_time=60 tests/fuzz/corpus/node_record

scripts/fuzz.sh runs every target in turn. A target accepts only the exceptions the module
documents; any other exception, a failed round trip, a crash, a sanitizer report or an input that
runs longer than libFuzzer's -timeout is a finding.
"""

from __future__ import annotations

import ast
import math
import os
import struct
import sys
import traceback
import zlib

import atheris

import _quobe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from literal_values import expected_outcome, same_value  # noqa: E402

# The exceptions the readers and decoders document; UnicodeError covers both directions.
DOCUMENTED = (ValueError, IndexError, TypeError, UnicodeError, RuntimeError)


def text_of(data: bytes) -> str:
    """The input as a str: its UTF-8 text, or, when it is not UTF-8, a str holding lone
    surrogates in place of the bad bytes, which the module must refuse with UnicodeEncodeError."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("utf-8", "surrogateescape")


def reaches_fixpoint(write, read, record: str) -> None:
    """Reading and writing again must settle: the record written from what `record` reads back
    reads back to itself. (The first pass may change it: numbers are normalized, dictionary values
    that do not read back are dropped, a nid or depth beyond 2**31 no longer reads.)"""
    try:
        second = write(read(record))
        third = write(read(second))
    except DOCUMENTED:
        return
    if third != second:
        raise AssertionError(f"record does not settle: {second!r} -> {third!r}")


def _names_hold_separators(node) -> bool:
    stack = [node]
    while stack:
        n = stack.pop()
        if any(ch in n.name for ch in ",[]$"):
            return True
        stack.extend(n.nodes)
    return False


def fuzz_node_record(data: bytes) -> None:
    try:
        node = _quobe.deserialize_node_(text_of(data))
    except DOCUMENTED:
        return
    # Whatever was read must show and write; unless its names hold separators (the record does
    # not escape them), what it writes must settle. A length that cuts a character leaves bytes
    # that are not UTF-8 in the next name, which then shows and writes as UnicodeDecodeError.
    try:
        str(node)
        record = _quobe.serialize_node_(node)
    except UnicodeDecodeError:
        return
    if not _names_hold_separators(node):
        reaches_fixpoint(_quobe.serialize_node_, _quobe.deserialize_node_, record)


def _check_tree_after_read(tree) -> None:
    # A tree left by a reader, complete or partly assigned, must still work as a tree (names
    # that are not UTF-8, see fuzz_node_record, show and write as UnicodeDecodeError).
    str(tree)
    tree.is_valid()
    try:
        tree.to_dot_string()
        record = _quobe.serialize_tree_(tree)
    except UnicodeDecodeError:
        return
    tree == tree  # noqa: B015 - equality writes both roots' records
    if tree.root is not None and not _names_hold_separators(tree.root):
        reaches_fixpoint(_quobe.serialize_tree_, _quobe.deserialize_tree_, record)


def fuzz_tree_record(data: bytes) -> None:
    try:
        tree = _quobe.deserialize_tree_(text_of(data))
    except DOCUMENTED:
        return
    _check_tree_after_read(tree)


def fuzz_tree_deserialize(data: bytes) -> None:
    tree = _quobe.Tree("fuzz", {"k": 1})
    tree.discover("open", 1.0, {})
    try:
        tree.deserialize(text_of(data))
    except DOCUMENTED:
        pass
    _check_tree_after_read(tree)
    # The stack is untouched by reading: the node opened before can still be finished.
    tree.finish("open", 2.0, {})


class _LiteralEvalCalls:
    """Stands in for ast.literal_eval and notes whether the dictionary reader handed it the text."""

    def __init__(self):
        self.real = ast.literal_eval
        self.called = False

    def __call__(self, text):
        self.called = True
        return self.real(text)


_literal_eval_calls = _LiteralEvalCalls()


def _beyond_literal_eval(text: str) -> bool:
    """Whether the reader keeps `text` from literal_eval: longer than 64 KiB in UTF-8, or with
    brackets (outside strings and comments) nested deeper than 100."""
    if len(text.encode("utf-8", "surrogateescape")) > 1 << 16:
        return True
    depth = 0
    quote = ""
    i = 0
    while i < len(text):
        c = text[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = ""
        elif c in "'\"":
            quote = c
        elif c == "#":
            end = text.find("\n", i)
            i = len(text) if end < 0 else end
        elif c in "([{":
            depth += 1
            if depth > 100:
                return True
        elif c in ")]}" and depth > 0:
            depth -= 1
        i += 1
    return False


def fuzz_dict_text(data: bytes) -> None:
    # The native dictionary reader against literal_eval on every input: a text it reads itself
    # must be one literal_eval reads without a warning, to a value of the same types, float bits
    # and order; a text it declines goes to literal_eval unchanged, and a failure there gives
    # the empty dictionary.
    text = data.decode("utf-8", "replace")
    if not text:
        return
    record = f"n1*[a,0.0,1.0,1${len(text.encode())}#{text}]"
    _literal_eval_calls.called = False
    ast.literal_eval = _literal_eval_calls
    try:
        extra = _quobe.deserialize_node_(record).extra
    finally:
        ast.literal_eval = _literal_eval_calls.real
    if not _literal_eval_calls.called and extra == {} and _beyond_literal_eval(text):
        return  # declined and too long or deep for literal_eval: read as the empty dictionary
    kind, value, warned = expected_outcome(text)
    if _literal_eval_calls.called:
        if kind == "error" and extra != {}:
            raise AssertionError(f"{text!r}: literal_eval failed but the extra is {extra!r}")
        if kind == "ok" and not same_value(extra, value):
            raise AssertionError(f"{text!r}: read {extra!r} through literal_eval, not {value!r}")
        return
    if kind == "error":
        raise AssertionError(f"{text!r}: read natively as {extra!r}, literal_eval says {value}")
    if warned:
        raise AssertionError(f"{text!r}: read natively, literal_eval warns {warned}")
    if not same_value(extra, value):
        raise AssertionError(f"{text!r}: read natively as {extra!r}, literal_eval gives {value!r}")


def fuzz_forest_record(data: bytes) -> None:
    try:
        stats = _quobe.deserialize_forest_(text_of(data))
    except DOCUMENTED:
        return
    record = _quobe.serialize_forest_(stats)
    again = _quobe.serialize_forest_(_quobe.deserialize_forest_(record))
    if again != record:
        raise AssertionError(f"ForestStats record did not round-trip: {record!r} -> {again!r}")


def fuzz_vesk_recover(data: bytes) -> None:
    try:
        _quobe.vesk_recover(text_of(data))
    except DOCUMENTED:
        return


def fuzz_vesk_roundtrip(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        text = fdp.ConsumeUnicodeNoSurrogates(fdp.remaining_bytes())
    else:
        text = data.decode("utf-8", "replace")
    back = _quobe.vesk_recover(_quobe.vesk_transform(text))
    if back != text:
        raise AssertionError(f"vesk round trip changed {text!r} into {back!r}")


# --- tree built from fuzzed events ---------------------------------------------------------------

# Characters names are drawn from: none of ",", "[", "]", "$", which the node record does not
# escape, but the other record separators, a tab, a NUL and characters beyond ASCII.
NAME_ALPHABET = "abcXYZ09 _-#%^*\t\x00é€😀None"
TID_ALPHABET = "abc09 _-#%*$[]\té😀"
FLOATS = [0.0, -0.0, 1.0, -1.0, 1e-07, 2.5e-08, 1e16, -1e300, 5e-324, math.inf, -math.inf, math.nan]


def _name(fdp, alphabet) -> str:
    n = fdp.ConsumeIntInRange(0, 6)
    return "".join(alphabet[fdp.ConsumeIntInRange(0, len(alphabet) - 1)] for _ in range(n))


def _float(fdp, allow_nan=True) -> float:
    if fdp.ConsumeBool():
        v = FLOATS[fdp.ConsumeIntInRange(0, len(FLOATS) - 1)]
    else:
        v = fdp.ConsumeRegularFloat()
    if not allow_nan and math.isnan(v):
        return 0.5
    return v


def _literal(fdp, depth=0):
    kind = fdp.ConsumeIntInRange(0, 7 if depth < 2 else 4)
    if kind == 0:
        return fdp.ConsumeIntInRange(-(2**70), 2**70)
    if kind == 1:
        v = fdp.ConsumeRegularFloat()
        return v if math.isfinite(v) else -0.0
    if kind == 2:
        return fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 8))
    if kind == 3:
        return [None, True, False][fdp.ConsumeIntInRange(0, 2)]
    if kind == 4:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4))
    if kind == 5:
        return [_literal(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    if kind == 6:
        return tuple(_literal(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3)))
    return _extra(fdp, depth + 1)


def _extra(fdp, depth=0) -> dict:
    d = {}
    for _ in range(fdp.ConsumeIntInRange(0, 3)):
        key = (
            fdp.ConsumeUnicodeNoSurrogates(4) if fdp.ConsumeBool() else fdp.ConsumeIntInRange(-9, 9)
        )
        d[key] = _literal(fdp, depth)
    return d


def fuzz_tree_roundtrip(data: bytes) -> None:
    fdp = atheris.FuzzedDataProvider(data)
    tree = _quobe.Tree(
        _name(fdp, TID_ALPHABET).replace(",", "").replace("^", ""),
        _extra(fdp),
        fdp.ConsumeBool(),
        fdp.ConsumeIntInRange(0, 8),
        _float(fdp, allow_nan=False),
    )
    tree.mode = fdp.ConsumeIntInRange(-1, 3)
    if fdp.ConsumeBool():
        tree.non_mono()
    open_names = []
    for _ in range(fdp.ConsumeIntInRange(0, 64)):
        op = fdp.ConsumeIntInRange(0, 3)
        if op <= 1:
            name = _name(fdp, NAME_ALPHABET)
            tree.discover(name, _float(fdp), _extra(fdp))
            open_names.append(name)
        elif op == 2 and open_names:
            tree.finish(open_names.pop(), _float(fdp), _extra(fdp))
        else:
            node = _quobe.Node(_name(fdp, NAME_ALPHABET), _float(fdp), _float(fdp), _extra(fdp))
            tree.add_node(node)
    # Text forms and DOT never fail for such a tree.
    str(tree)
    tree.to_dot_string()
    record = _quobe.serialize_tree_(tree)
    copy = _quobe.deserialize_tree_(record)
    if not copy == tree:
        raise AssertionError(f"tree read back unequal from {record!r}")
    if _quobe.serialize_tree_(copy) != record:
        raise AssertionError(f"tree record changed on a second write: {record!r}")


# The frame kinds of the recording file of version 2, by the input byte that picks one.
_FRAME_KINDS = b"PNXHEWKGQSTZJ"
_RECORDING2_HEADER = b"quobe-recording 2\n"


def recording2_frames(data: bytes) -> bytes:
    """A recording file of version 2 made of the input: each frame is a byte choosing its kind,
    a byte giving its payload's length, then the payload; lengths and checksums are written
    right, so the input reaches the payload decoders instead of the checksum test. The input's
    last frame may be short: the file then ends inside it, as a killed run's does."""
    out = bytearray(_RECORDING2_HEADER)
    at = 0
    while at + 2 <= len(data):
        kind = _FRAME_KINDS[data[at] % len(_FRAME_KINDS)]
        payload = data[at + 2 : at + 2 + data[at + 1]]
        at += 2 + data[at + 1]
        head = bytes([kind]) + struct.pack("<II", len(payload), zlib.crc32(payload))
        out += head + payload
    return bytes(out)


def fuzz_recording2(data: bytes) -> None:
    for file in (recording2_frames(data), _RECORDING2_HEADER + data):
        try:
            trees, stats, info = _quobe._read_recording2(file)
            task_trees, _, _ = _quobe._read_recording2(file, tasks=True)
        except ValueError:  # the one-line refusal of a damaged file
            continue
        if info["frames"] < 0 or (info["cut_short"] is None) != info["complete"]:
            raise AssertionError(f"inconsistent reading: {info!r}")
        for tree in [*trees, *task_trees]:
            _check_tree_after_read(tree)
        for record in stats:
            _quobe.serialize_forest_(record)


TARGETS = {
    "node_record": fuzz_node_record,
    "tree_record": fuzz_tree_record,
    "tree_deserialize": fuzz_tree_deserialize,
    "dict_text": fuzz_dict_text,
    "forest_record": fuzz_forest_record,
    "vesk_recover": fuzz_vesk_recover,
    "tree_roundtrip": fuzz_tree_roundtrip,
    "vesk_roundtrip": fuzz_vesk_roundtrip,
    "recording2": fuzz_recording2,
}


def main() -> None:
    if len(sys.argv) < 2 or sys.argv[1] not in TARGETS:
        sys.exit(
            f"usage: {sys.argv[0]} TARGET [libFuzzer flags] [corpus dirs]; "
            f"targets: {', '.join(TARGETS)}"
        )
    fuzz_one = TARGETS[sys.argv[1]]

    def target(data: bytes) -> None:
        # Show the finding's traceback on stderr (file descriptor 1 is silenced below).
        try:
            fuzz_one(data)
        except BaseException:
            traceback.print_exc(file=sys.stderr)
            sys.stderr.flush()
            raise

    # The dictionary reader's warning lines go to file descriptor 1; libFuzzer reports on 2.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    atheris.Setup([sys.argv[0]] + sys.argv[2:], target)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
