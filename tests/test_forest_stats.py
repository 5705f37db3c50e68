"""ForestStats: fields, properties and their conversions, and loading the template file."""

from __future__ import annotations

import os
import subprocess
import sys
import time

import pytest

import _quobe
from _quobe import ForestStats
from child import run_child
from shared import INT_FIELDS

COUNTERS = INT_FIELDS[1:]  # every int field but the start time
FLAGS = ["enabled", "attach_timestamp", "fast_fail"]
GETTERS = {f"get_{name}": name for name in COUNTERS if name != "overhead_us"}

DOC = (
    "\n    ForestStats\n\n    ForestStats contains many trees for system statistics collection.\n"
    "    It is a map like data structure to store all the structural time series data and cache data.\n"  # noqa: E501
    "    The mapping relation is defined as:\n        id => key => interval tree\n\n    "
)

MEMBER_ORDER = [
    "__init__",
    "load_tpl",
    "get_dio_bytes_r",
    "get_dio_bytes_w",
    "get_sio_bytes_r",
    "get_sio_bytes_w",
    "get_nio_bytes_r",
    "get_nio_bytes_w",
    "dio_bytes_r",
    "dio_bytes_w",
    "sio_bytes_r",
    "sio_bytes_w",
    "nio_bytes_r",
    "nio_bytes_w",
    "overhead_us",
    "enabled",
    "attach_timestamp",
    "quobe_tpl",
    "fast_fail",
    "init_time_us",
    "__getstate__",
    "__setstate__",
]

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


def now_us() -> int:
    return time.time_ns() // 1000


@pytest.fixture
def stats() -> ForestStats:
    return ForestStats()


@pytest.fixture
def write_file(tmp_path):
    def write(content: bytes, name: str = "tpl.txt"):
        path = tmp_path / name
        path.write_bytes(content)
        return path

    return write


# --- registration ---------------------------------------------------------------------------


def test_class_docstring_is_exact():
    assert ForestStats.__doc__ == DOC


def test_forest_stats_is_the_first_class_registered():
    classes = [name for name, value in vars(_quobe).items() if isinstance(value, type)]
    assert classes[:3] == ["ForestStats", "Tree", "Node"]


def test_members_are_registered_in_order():
    registered = [name for name in vars(ForestStats) if name in MEMBER_ORDER]
    assert registered == MEMBER_ORDER


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        ForestStats(1)


# --- construction ---------------------------------------------------------------------------


def test_new_record_defaults(stats):
    for name in COUNTERS:
        assert getattr(stats, name) == 0, name
    for getter in GETTERS:
        assert getattr(stats, getter)() == 0, getter
    for name in FLAGS:
        assert getattr(stats, name) is False, name
    assert stats.quobe_tpl == ""


def test_init_time_is_the_wall_clock_in_microseconds():
    before = now_us()
    stats = ForestStats()
    after = now_us()
    assert before <= stats.init_time_us <= after
    assert isinstance(stats.init_time_us, int)


def test_records_made_later_get_later_times():
    first = ForestStats()
    time.sleep(0.002)
    second = ForestStats()
    assert second.init_time_us - first.init_time_us >= 1000


def test_two_records_are_independent():
    a, b = ForestStats(), ForestStats()
    b_time = b.init_time_us
    for i, name in enumerate(INT_FIELDS, start=1):
        setattr(a, name, -i)
    for name in FLAGS:
        setattr(a, name, True)
    a.quobe_tpl = "only a"
    for name in COUNTERS:
        assert getattr(b, name) == 0
    for name in FLAGS:
        assert getattr(b, name) is False
    assert b.quobe_tpl == ""
    assert b.init_time_us == b_time


# --- integer properties and getters ---------------------------------------------------------


@pytest.mark.parametrize("name", INT_FIELDS)
@pytest.mark.parametrize("value", [-5, 0, 1, INT64_MAX, INT64_MIN])
def test_int_property_round_trip(stats, name, value):
    setattr(stats, name, value)
    assert getattr(stats, name) == value
    getter = f"get_{name}"
    if getter in GETTERS:
        assert getattr(stats, getter)() == value


def test_getters_read_their_own_field(stats):
    for i, name in enumerate(COUNTERS, start=1):
        setattr(stats, name, 100 + i)
    for getter, name in GETTERS.items():
        assert getattr(stats, getter)() == getattr(stats, name)
    assert [
        stats.get_dio_bytes_r(),
        stats.get_dio_bytes_w(),
        stats.get_sio_bytes_r(),
        stats.get_sio_bytes_w(),
        stats.get_nio_bytes_r(),
        stats.get_nio_bytes_w(),
    ] == [101, 102, 103, 104, 105, 106]


def test_init_time_us_can_be_set_to_zero(stats):
    stats.init_time_us = 0
    assert stats.init_time_us == 0


@pytest.mark.parametrize("name", INT_FIELDS)
@pytest.mark.parametrize("bad", [2**63, INT64_MIN - 1, 2**100, 1.0, 2.5, "3", None, b"1"])
def test_int_property_refuses_and_keeps_old_value(stats, name, bad):
    setattr(stats, name, 42)
    with pytest.raises(TypeError):
        setattr(stats, name, bad)
    assert getattr(stats, name) == 42


def test_int_property_accepts_bool_and_index_objects(stats):
    class Index:
        def __index__(self):
            return -7

    stats.overhead_us = True
    assert stats.overhead_us == 1
    stats.overhead_us = Index()
    assert stats.overhead_us == -7


# --- bool properties ------------------------------------------------------------------------


@pytest.mark.parametrize("name", FLAGS)
def test_flag_round_trip_and_independence(stats, name):
    setattr(stats, name, True)
    assert getattr(stats, name) is True
    assert [getattr(stats, other) for other in FLAGS if other != name] == [False, False]
    setattr(stats, name, False)
    assert getattr(stats, name) is False


@pytest.mark.parametrize("name", FLAGS)
def test_flag_refuses_a_str_and_keeps_old_value(stats, name):
    setattr(stats, name, True)
    with pytest.raises(TypeError):
        setattr(stats, name, "yes")
    assert getattr(stats, name) is True


# --- quobe_tpl property ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("plain", "plain"),
        ("ümlaut ✓ 🆃 \x00 end", "ümlaut ✓ 🆃 \x00 end"),
        (b"from bytes\r\n", "from bytes\r\n"),
        (bytearray("bytearray ✓", "utf-8"), "bytearray ✓"),
        ("", ""),
    ],
)
def test_template_accepts_str_bytes_bytearray(stats, value, expected):
    stats.quobe_tpl = value
    assert stats.quobe_tpl == expected


@pytest.mark.parametrize("bad", [1, None, 2.0, ["a"]])
def test_template_refuses_other_types(stats, bad):
    stats.quobe_tpl = "kept"
    with pytest.raises(TypeError):
        stats.quobe_tpl = bad
    assert stats.quobe_tpl == "kept"


def test_non_utf8_template_raises_on_read_and_keeps_bytes(stats):
    raw = b"ok \xff\xfe tail"
    stats.quobe_tpl = raw
    stats.dio_bytes_w = 9
    with pytest.raises(UnicodeDecodeError) as info:
        stats.quobe_tpl
    assert info.value.object == raw
    assert info.value.start == 3
    # The other fields stay readable and the stored bytes are unchanged.
    assert stats.dio_bytes_w == 9
    assert stats.enabled is False
    with pytest.raises(UnicodeDecodeError) as again:
        stats.quobe_tpl
    assert again.value.object == raw
    stats.quobe_tpl = "fixed"
    assert stats.quobe_tpl == "fixed"


# --- load_tpl -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "content",
    [
        b"a\nb\n",
        b"windows\r\nline\r\n",
        b"no newline at end",
        "utf-8 ✓ 🆃 ^ % , # [ ] $".encode(),
        b"nul \x00 inside \x00\x00",
        bytes(range(1, 128)),
    ],
)
def test_load_tpl_reads_file_byte_for_byte(stats, write_file, content):
    path = write_file(content)
    assert stats.load_tpl(str(path)) is None
    assert stats.quobe_tpl.encode() == content


@pytest.mark.parametrize("kind", [str, os.fsencode, lambda p: bytearray(os.fsencode(p))])
def test_load_tpl_path_types(stats, write_file, kind):
    path = write_file(b"by path")
    stats.load_tpl(kind(str(path)))
    assert stats.quobe_tpl == "by path"


def test_load_tpl_non_ascii_path(stats, write_file):
    path = write_file(b"unicode path", name="tpl-ü✓.txt")
    stats.load_tpl(str(path))
    assert stats.quobe_tpl == "unicode path"


@pytest.mark.parametrize("bad", [None, 3, 1.5, ["x"]])
def test_load_tpl_refuses_other_path_types(stats, bad):
    stats.quobe_tpl = "kept"
    with pytest.raises(TypeError):
        stats.load_tpl(bad)
    assert stats.quobe_tpl == "kept"


def test_load_tpl_refuses_path_objects(stats, write_file):
    path = write_file(b"x")
    stats.quobe_tpl = "kept"
    with pytest.raises(TypeError):
        stats.load_tpl(path)
    assert stats.quobe_tpl == "kept"


def test_load_tpl_argument_count(stats):
    with pytest.raises(TypeError):
        stats.load_tpl()
    with pytest.raises(TypeError):
        stats.load_tpl("a", "b")


@pytest.mark.parametrize("empty", ["", b"", bytearray()])
def test_load_tpl_empty_path_changes_nothing(stats, write_file, empty):
    stats.load_tpl(str(write_file(b"loaded before")))
    assert stats.load_tpl(empty) is None
    assert stats.quobe_tpl == "loaded before"


def test_load_tpl_empty_path_keeps_non_utf8_bytes(stats):
    stats.quobe_tpl = b"\xff"
    stats.load_tpl("")
    with pytest.raises(UnicodeDecodeError) as info:
        stats.quobe_tpl
    assert info.value.object == b"\xff"


def test_load_tpl_missing_file_gives_empty_template(stats, tmp_path):
    stats.quobe_tpl = "previous text"
    assert stats.load_tpl(str(tmp_path / "does-not-exist.txt")) is None
    assert stats.quobe_tpl == ""


@pytest.mark.parametrize("make", ["directory", "empty file", "missing parent"])
def test_load_tpl_unreadable_or_empty_gives_empty_template(stats, tmp_path, make):
    if make == "directory":
        path = tmp_path
    elif make == "empty file":
        path = tmp_path / "empty.txt"
        path.write_bytes(b"")
    else:
        path = tmp_path / "no" / "such" / "dir" / "f.txt"
    stats.quobe_tpl = "previous text"
    stats.load_tpl(str(path))
    assert stats.quobe_tpl == ""


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files regardless of permissions")
def test_load_tpl_permission_denied_gives_empty_template(stats, write_file):
    path = write_file(b"secret")
    path.chmod(0)
    try:
        stats.quobe_tpl = "previous text"
        stats.load_tpl(str(path))
        assert stats.quobe_tpl == ""
    finally:
        path.chmod(0o600)


def test_load_tpl_path_with_nul_opens_nothing(stats, write_file):
    # The bytes before the NUL name a real file; that file must not be read instead.
    path = write_file(b"must not be read")
    stats.quobe_tpl = "previous text"
    stats.load_tpl(os.fsencode(str(path)) + b"\x00ignored")
    assert stats.quobe_tpl == ""
    stats.load_tpl(str(path) + "\x00")
    assert stats.quobe_tpl == ""


def test_load_tpl_shorter_file_replaces_longer_template(stats, write_file):
    stats.load_tpl(str(write_file(b"a much longer first template", name="long.txt")))
    stats.load_tpl(str(write_file(b"short", name="short.txt")))
    assert stats.quobe_tpl == "short"


def test_load_tpl_reads_the_file_as_it_is_now(stats, write_file):
    path = write_file(b"first")
    stats.load_tpl(str(path))
    path.write_bytes(b"second version")
    stats.load_tpl(str(path))
    assert stats.quobe_tpl == "second version"


def test_load_tpl_non_utf8_file(stats, write_file):
    content = b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff\xd8"
    path = write_file(content, name="image.png")
    stats.nio_bytes_r = 12
    stats.load_tpl(str(path))
    with pytest.raises(UnicodeDecodeError) as info:
        stats.quobe_tpl
    assert info.value.object == content
    assert stats.nio_bytes_r == 12
    assert stats.get_nio_bytes_r() == 12


def test_load_tpl_file_without_a_size(stats):
    # /proc files report a size of 0 although they have content.
    with open("/proc/self/cmdline", "rb") as f:
        expected = f.read()
    assert expected
    stats.load_tpl("/proc/self/cmdline")
    assert stats.quobe_tpl.encode() == expected


def test_load_tpl_reads_a_pipe_to_its_end(stats, tmp_path):
    # A FIFO has no size and delivers its data in pieces; a child process writes it, since
    # load_tpl holds the interpreter lock while it reads.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    size = 3 * 1024 * 1024 + 17
    writer = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import sys\n"
            f"data = (bytes(range(33, 127)) * 40000)[:{size}]\n"
            "with open(sys.argv[1], 'wb') as f:\n"
            "    for i in range(0, len(data), 50000):\n"
            "        f.write(data[i:i + 50000]); f.flush()\n",
            str(fifo),
        ],
    )
    try:
        stats.load_tpl(str(fifo))
    finally:
        assert writer.wait(timeout=60) == 0
    assert stats.quobe_tpl.encode() == (bytes(range(33, 127)) * 40000)[:size]


def test_load_tpl_reads_a_large_file_whole(stats, write_file):
    # Not a multiple of any read chunk, and with a distinct tail to catch a lost last piece.
    block = bytes(range(32, 127)) + b"\n"
    content = block * (40 * 1024 * 1024 // len(block)) + b"tail-marker"
    path = write_file(content, name="large.txt")
    stats.load_tpl(str(path))
    text = stats.quobe_tpl
    assert len(text) == len(content)
    assert text.encode() == content


# --- load_tpl and signals: a handler runs while the file is waited for ---------------------------


@pytest.mark.parametrize(
    "wait", ["open", "read"], ids=["fifo-without-writer", "fifo-silent-writer"]
)
def test_load_tpl_lets_a_signal_handler_interrupt_the_wait(tmp_path, wait):
    fifo = tmp_path / "tpl.fifo"
    os.mkfifo(fifo)
    # "read": a writer holds the FIFO open and writes nothing, so the open returns and the read
    # waits. The child must end by the exception of its handler, with no descriptor left open.
    out = run_child(
        f"""
        import os, signal, _quobe

        class Interrupted(Exception):
            pass

        def on_alarm(signum, frame):
            raise Interrupted

        fifo = {str(fifo)!r}
        if {wait == "read"}:
            writer = os.open(fifo, os.O_RDWR)
        signal.signal(signal.SIGALRM, on_alarm)
        stats = _quobe.ForestStats()
        stats.quobe_tpl = "previous"
        fds = len(os.listdir("/proc/self/fd"))
        for _ in range(3):
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            try:
                stats.load_tpl(fifo)
            except Interrupted:
                print("interrupted")
        print(len(os.listdir("/proc/self/fd")) - fds, stats.quobe_tpl)
        """,
        timeout=60,
    )
    assert out.split() == ["interrupted"] * 3 + ["0", "previous"]


def test_load_tpl_handler_that_returns_lets_the_wait_go_on(tmp_path):
    fifo = tmp_path / "tpl.fifo"
    os.mkfifo(fifo)
    out = run_child(
        f"""
        import os, signal, threading, time, _quobe

        calls = []
        signal.signal(signal.SIGALRM, lambda *a: calls.append(1))
        signal.setitimer(signal.ITIMER_REAL, 0.1, 0.1)

        def write_later():
            time.sleep(1.0)
            with open({str(fifo)!r}, "w") as f:
                f.write("late text")

        threading.Thread(target=write_later).start()
        stats = _quobe.ForestStats()
        stats.load_tpl({str(fifo)!r})
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(stats.quobe_tpl, len(calls) > 2)
        """,
        timeout=60,
    )
    assert out.split() == ["late", "text", "True"]
