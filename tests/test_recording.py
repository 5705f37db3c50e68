"""The recording file: round trips, the old bare tree record, and refusal of every damaged file."""

from __future__ import annotations

import os
import resource
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any

import pytest
from stream_files import encode_v1, frames_of

import _quobe
import quobe
from native_memory import sanitized
from quobe.recording import Recording, RecordingError, load, save


def hand_built_tree(tid: str, names: list[str], extra: dict[Any, Any]) -> _quobe.Tree:
    tree = _quobe.Tree(tid, extra)
    tree.mode = 1
    for index, name in enumerate(names):
        tree.discover(name, float(index), {})
        tree.finish(name, index + 0.5, {"n": index, "text": "a\nb]$,^"})
    return tree


def stats_record(init: int, template: str) -> _quobe.ForestStats:
    return _quobe.deserialize_forest_(f"f1^{init}🆃1🆃2🆃3🆃4🆃5🆃6🆃77🆃1🆃0🆃{template}🆃1")


@pytest.fixture
def sample() -> Recording:
    return Recording(
        [
            # A hand-built tree may hold line breaks and record separators in its names.
            hand_built_tree("MainThread (1)", ["main", "line\nbreak", "λ"], {"pid": 7}),
            hand_built_tree("worker (2)", ["w"], {"functions": {"w": ("/x.py", 3)}}),
            _quobe.Tree("empty", {}),
        ],
        [stats_record(1_700_000_000_000_000, "tpl\nwith ^ lines"), stats_record(-5, "")],
    )


def assert_same(read: Recording, written: Recording) -> None:
    assert len(read.trees) == len(written.trees) and len(read.stats) == len(written.stats)
    for got, want in zip(read.trees, written.trees):
        assert got == want and got.tid == want.tid and got.extra == want.extra
    for got_stats, want_stats in zip(read.stats, written.stats):
        assert _quobe.serialize_forest_(got_stats) == _quobe.serialize_forest_(want_stats)


def test_a_recording_round_trips(tmp_path: Path, sample: Recording) -> None:
    path = tmp_path / "r.quobe"
    size = save(sample, path)
    data = path.read_bytes()
    assert size == len(data)
    assert data.startswith(b"quobe-recording 2\n")
    assert [kind for kind, _, _ in frames_of(data)] == ["S", "S", "T", "T", "T", "Z"]
    read = load(path)
    assert isinstance(read, quobe.Recording)
    assert_same(read, sample)
    assert [node.name for node in read.trees[0].root.nodes] == ["main", "line\nbreak", "λ"]


# Characters at every boundary of the UTF-8 forms: one to four bytes, around the surrogates and at
# the last code point.
EDGE_TEXTS = [
    "\x7f",
    "\x80",
    "\u07ff",
    "\u0800",
    "\ud7ff",
    "\ue000",
    "\uffff",
    "\U00010000",
    "\U0010ffff",
]


@pytest.mark.parametrize("text", ["ascii only", *EDGE_TEXTS, "".join(EDGE_TEXTS) * 3])
def test_tree_frames_hold_the_utf8_of_the_tree_record(tmp_path: Path, text: str) -> None:
    tree = hand_built_tree(text, [text, f"x{text}y" * 5], {"t": text})
    path = tmp_path / "r.quobe"
    save(Recording([tree]), path)
    record = _quobe.serialize_tree_(tree).encode("utf-8")
    assert bytes(_quobe._serialize_tree_bytes(tree)) == record
    assert [payload for kind, _, payload in frames_of(path.read_bytes())][:1] == [record]
    assert load(path).trees[0] == tree


def test_an_empty_recording_round_trips(tmp_path: Path) -> None:
    path = tmp_path / "empty.quobe"
    save(Recording(), str(path))
    read = load(str(path))
    assert read.trees == [] and read.stats == []


@pytest.mark.parametrize("ending", ["\n", "", "\r\n"])
def test_a_bare_tree_record_still_loads(tmp_path: Path, ending: str) -> None:
    tree = hand_built_tree("old", ["a", "b"], {"unit": "us"})
    path = tmp_path / "old.quobe"
    path.write_text(_quobe.serialize_tree_(tree) + ending, encoding="utf-8")
    read = load(path)
    assert read.stats == [] and len(read.trees) == 1
    assert read.trees[0] == tree and read.trees[0].tid == "old"


def test_every_truncation_of_a_version_1_file_is_refused(tmp_path: Path, sample: Recording) -> None:
    data = encode_v1(sample.trees, sample.stats)
    cut = tmp_path / "cut.quobe"
    for length in range(len(data)):
        cut.write_bytes(data[:length])
        with pytest.raises(RecordingError) as caught:
            load(cut)
        message = str(caught.value)
        assert "\n" not in message and str(cut) in message
        assert any(word in message for word in ("truncated", "empty", "not a recording")), message


def test_every_bit_flip_of_a_version_1_file_is_refused(tmp_path: Path) -> None:
    data = encode_v1(
        [hand_built_tree("MainThread (1)", ["main", "leaf"], {"pid": 1})], [stats_record(9, "")]
    )
    flipped = tmp_path / "flipped.quobe"
    for index in range(len(data)):
        for bit in range(8):
            damaged = bytearray(data)
            damaged[index] ^= 1 << bit
            flipped.write_bytes(damaged)
            with pytest.raises(RecordingError) as caught:
                load(flipped)
            assert "\n" not in str(caught.value)


def build_file(body: bytes, trees: int, stats: int) -> bytes:
    """A file with the given frames and a trailer whose checksum matches them."""
    import zlib

    content = b"quobe-recording 1\n" + body
    return content + b"end %d trees %d stats crc32 %08x\n" % (trees, stats, zlib.crc32(content))


TREE = _quobe.serialize_tree_(hand_built_tree("t", ["a"], {})).encode()


@pytest.mark.parametrize(
    ("content", "fragment"),
    [
        (b"", "is empty"),
        (b"\n\n", "is empty"),
        (b"hello\n", "is not a recording"),
        (b"quobe-recording 3\nend 0 trees 0 stats crc32 00000000\n", "format version '3'"),
        (b"t1^broken", "cannot be read"),
        (build_file(b"t %d\n" % len(TREE) + TREE + b"\n", 2, 0), "its trailer says 2 and 0"),
        (build_file(b"t %d\n" % (len(TREE) + 1) + TREE + b"\n", 1, 0), "frame is damaged"),
        (build_file(b"x 1\nx\n", 0, 0), "frame is damaged"),
        (build_file(b"t -3\nab\n", 1, 0), "frame is damaged"),
        (build_file(b"t 5\nt1^ab\n", 1, 0), "a tree record cannot be read"),
        (build_file(b"f 3\nf1^\n", 0, 1), "a statistics record cannot be read"),
        (build_file(b"t 2\n\xff\xfe\n", 1, 0), "not UTF-8"),
        (b"quobe-recording 1\nend 0 trees 0 stats crc32 0000000z\n", "trailer line is damaged"),
    ],
)
def test_malformed_files_are_refused_in_one_line(
    tmp_path: Path, content: bytes, fragment: str
) -> None:
    path = tmp_path / "bad.quobe"
    path.write_bytes(content)
    with pytest.raises(RecordingError) as caught:
        load(path)
    assert isinstance(caught.value, ValueError)
    assert fragment in str(caught.value) and "\n" not in str(caught.value)


def test_a_missing_file_is_an_os_error(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        load(tmp_path / "missing.quobe")


def test_progress_reports_the_bytes_read(tmp_path: Path, sample: Recording) -> None:
    path = tmp_path / "r.quobe"
    size = save(sample, path)
    seen: list[int] = []
    load(path, progress=seen.append)
    assert seen and seen[-1] == size and seen == sorted(seen)


def test_partial_writes_are_resumed(
    tmp_path: Path, sample: Recording, monkeypatch: pytest.MonkeyPatch
) -> None:
    real_writev = os.writev
    calls = 0

    def short_writev(fd: int, buffers: list[memoryview]) -> int:
        nonlocal calls
        calls += 1
        return real_writev(fd, [bytes(buffers[0][:3])])

    monkeypatch.setattr(os, "writev", short_writev)
    path = tmp_path / "r.quobe"
    size = save(sample, path)
    monkeypatch.undo()
    assert calls > size // 3 - 1
    assert_same(load(path), sample)


@pytest.mark.parametrize("failing", ["writev", "fsync", "replace"])
def test_a_failed_save_keeps_the_previous_file(
    tmp_path: Path, sample: Recording, monkeypatch: pytest.MonkeyPatch, failing: str
) -> None:
    path = tmp_path / "r.quobe"
    save(Recording([hand_built_tree("previous", ["p"], {})]), path)
    before = path.read_bytes()

    def fail(*args: object) -> None:
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, failing, fail)
    with pytest.raises(OSError, match="No space left"):
        save(sample, path)
    monkeypatch.undo()
    assert path.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["r.quobe"]  # no temporary file left behind


def test_save_refuses_what_is_not_a_tree_or_stats(tmp_path: Path) -> None:
    with pytest.raises(TypeError, match="trees must be Tree"):
        save(Recording(["not a tree"]), tmp_path / "x.quobe")  # type: ignore[list-item]
    with pytest.raises(TypeError, match="stats must be ForestStats"):
        save(Recording([], [None]), tmp_path / "x.quobe")  # type: ignore[list-item]
    assert not os.listdir(tmp_path)


def test_save_into_a_folder_path_fails_cleanly(tmp_path: Path, sample: Recording) -> None:
    (tmp_path / "taken").mkdir()
    with pytest.raises(OSError):
        save(sample, tmp_path / "taken")
    assert os.listdir(tmp_path) == ["taken"] and not os.listdir(tmp_path / "taken")


@pytest.mark.parametrize(
    ("content", "fragment"),
    [
        (b"\0" * 64, "not a recording"),
        (b"t\nt\nt\n", "not a recording"),
        (b"quobe-rec", "not a recording"),
        (b"\n" * 40, "not a recording"),
        (b"\n\r\n", "is empty"),
    ],
    ids=["zeros", "t-lines", "short-magic", "many-blank-lines", "blank"],
)
def test_file_that_does_not_begin_like_a_recording_is_refused(
    tmp_path: Path, content: bytes, fragment: str
) -> None:
    path = tmp_path / "bad.quobe"
    path.write_bytes(content)
    with pytest.raises(RecordingError, match=fragment):
        load(str(path))


def test_endless_input_is_refused_after_its_first_bytes(tmp_path: Path) -> None:
    # A pipe that never ends: the reader must stop at the first bytes, not read until memory
    # runs out. The writer stops after a bounded amount, so a failure ends too.
    fifo = tmp_path / "endless"
    os.mkfifo(fifo)
    written = 0

    def feed() -> None:
        nonlocal written
        try:
            with open(fifo, "wb") as out:
                while written < 256 << 20:
                    out.write(bytes(1 << 16))
                    written += 1 << 16
        except BrokenPipeError:
            pass

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    with pytest.raises(RecordingError, match="not a recording"):
        load(str(fifo))
    feeder.join(60)
    assert written < 1 << 20


def _limit_address_space() -> None:
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def test_stats_of_dev_zero_is_one_line() -> None:
    done = subprocess.run(
        [sys.executable, "-m", "quobe", "stats", "/dev/zero"],
        capture_output=True,
        text=True,
        timeout=120,
        # A bound on what a reader that never stops could take; the sanitizer's runtime reserves
        # far more address space than that by itself.
        preexec_fn=None if sanitized() else _limit_address_space,
    )
    assert done.returncode == 1
    assert done.stderr.startswith("quobe: error: /dev/zero is not a recording")
    assert len(done.stderr.strip().splitlines()) == 1


def warning_record(extra: str) -> str:
    size = len(extra.encode("utf-8"))
    return f"t1^w,,0,1,2,1,1e-07,0#%n1*[None,inf,inf,0$0#[a,1.0,2.0,0${size}#{extra}]]"


@pytest.mark.parametrize(
    ("extra", "shown"),
    [
        # An unreadable text without control characters is shown as it is.
        ("{'a': inf}", "warning: {'a': inf}, error: "),
        ("{'é€': inf}", "warning: {'é€': inf}, error: "),
        # Terminal escapes (CSI as ESC [ and as C1), a bell and a line break are escaped.
        (
            "{'a': inf, '\x1b]0;owned\x07\x1b[2J': 1, 'b\u009b31m\nc': 2}",
            "warning: {'a': inf, '\\x1b]0;owned\\x07\\x1b[2J': 1, 'b\\x9b31m\\x0ac': 2}, error: ",
        ),
        # A very long text is cut at a character boundary, with its size.
        (
            "{'a': inf, 'k': '" + "é" * 300 + "'}",
            "warning: {'a': inf, 'k': '" + "é" * 91 + "... (619 bytes), error: ",
        ),
    ],
    ids=["plain", "non-ascii", "escapes", "long"],
)
def test_unreadable_extra_warning_shows_a_safe_text(tmp_path: Path, extra: str, shown: str) -> None:
    path = tmp_path / "warn.quobe"
    path.write_text(warning_record(extra), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "quobe", "show", str(path)],
        capture_output=True,
        text=True,
        encoding="utf-8",
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    (line,) = [line for line in done.stderr.splitlines() if line.startswith("warning: ")]
    assert line.startswith(shown), line
    assert "\x1b" not in done.stderr and "\x07" not in done.stderr and "\x9b" not in done.stderr
