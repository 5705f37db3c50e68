"""Output paths that are not plain files: every writer (`quobe.save`, `run -o`, `merge -o`, a
command's `-o`) writes through a symbolic link to its target, into a pipe or a device in place,
and never replaces anything that is not a regular file."""

from __future__ import annotations

import os
import select
import stat
import subprocess
import sys
import threading
from pathlib import Path

import pytest
from stream_files import frames_of

import quobe
from quobe import Tree

WRITERS = ["save", "run", "merge", "chrome"]


def small_recording() -> quobe.Recording:
    tree = Tree("MainThread (1)", {"pid": 1})
    tree.discover("m.f", 1.0, {})
    tree.finish("m.f", 2.0, {})
    return quobe.Recording([tree])


def quobe_command(*args: str, cwd: Path) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(
        [sys.executable, "-m", "quobe", *args], cwd=cwd, capture_output=True, timeout=120
    )


def write(writer: str, target: Path, folder: Path) -> subprocess.CompletedProcess[bytes] | None:
    """Write an output of `writer` to `target`; the finished process for a command."""
    source = folder / "source.quobe"
    if not source.exists():
        quobe.save(small_recording(), str(source))
        (folder / "prog.py").write_text("def f():\n    return 1\nf()\n")
    if writer == "save":
        quobe.save(small_recording(), str(target))
        return None
    if writer == "run":
        return quobe_command("run", "-o", str(target), "prog.py", cwd=folder)
    if writer == "merge":
        return quobe_command("merge", "-o", str(target), "source.quobe", cwd=folder)
    return quobe_command("chrome", "source.quobe", "-o", str(target), cwd=folder)


def check_content(writer: str, data: bytes) -> None:
    if writer == "chrome":
        assert b'"traceEvents"' in data
    else:
        assert data.startswith(b"quobe-recording 2\n") and frames_of(data)[-1][0] == "Z"


def write_ok(writer: str, target: Path, folder: Path) -> None:
    done = write(writer, target, folder)
    if done is not None:
        assert done.returncode == 0, done.stderr.decode()


def fails_in_one_line(writer: str, target: Path, folder: Path, fragment: str) -> None:
    if writer == "save":
        with pytest.raises(OSError, match=fragment):
            write(writer, target, folder)
        return
    done = write(writer, target, folder)
    assert done is not None
    assert done.returncode == 1
    message = done.stderr.decode()
    assert message.startswith("quobe: error: cannot write "), message
    assert fragment in message and len(message.strip().splitlines()) == 1, message


@pytest.mark.parametrize("writer", WRITERS)
def test_symlink_is_written_through_to_its_target(writer: str, tmp_path: Path) -> None:
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "out.data"
    target.write_text("old")
    link = tmp_path / "link.data"
    link.symlink_to(target)
    write_ok(writer, link, tmp_path)
    assert link.is_symlink() and os.readlink(link) == str(target)
    check_content(writer, target.read_bytes())
    assert sorted(os.listdir(tmp_path / "real")) == ["out.data"]  # no temporary file left


@pytest.mark.parametrize("writer", WRITERS)
def test_dangling_symlink_creates_its_target(writer: str, tmp_path: Path) -> None:
    link = tmp_path / "link.data"
    link.symlink_to("made.data")
    write_ok(writer, link, tmp_path)
    assert link.is_symlink()
    check_content(writer, (tmp_path / "made.data").read_bytes())


def read_fifo(path: Path, into: list[bytes]) -> threading.Thread:
    """A reader of the pipe `path`, open before this returns, reading until its writer closes."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

    def read() -> None:
        try:
            while True:
                select.select([fd], [], [], 60)
                try:
                    piece = os.read(fd, 1 << 16)
                except BlockingIOError:
                    continue
                if not piece:
                    return
                into.append(piece)
        finally:
            os.close(fd)

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("writer", WRITERS)
def test_fifo_with_a_reader_is_written_in_place(writer: str, tmp_path: Path) -> None:
    fifo = tmp_path / "out.pipe"
    os.mkfifo(fifo)
    received: list[bytes] = []
    reader = read_fifo(fifo, received)
    write_ok(writer, fifo, tmp_path)
    reader.join(60)
    assert not reader.is_alive()
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    check_content(writer, b"".join(received))
    assert sorted(os.listdir(tmp_path)) == ["out.pipe", "prog.py", "source.quobe"]


@pytest.mark.parametrize("writer", WRITERS)
def test_fifo_without_a_reader_is_refused_not_waited_on(writer: str, tmp_path: Path) -> None:
    fifo = tmp_path / "out.pipe"
    os.mkfifo(fifo)
    fails_in_one_line(writer, fifo, tmp_path, "a pipe with no reader")
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


@pytest.mark.parametrize("writer", WRITERS)
def test_folder_is_refused(writer: str, tmp_path: Path) -> None:
    folder = tmp_path / "out.data"
    folder.mkdir()
    (folder / "kept").write_text("x")
    done = write(writer, folder, tmp_path) if writer != "save" else None
    if writer == "save":
        with pytest.raises(IsADirectoryError):
            quobe.save(small_recording(), str(folder))
    else:
        assert done is not None and done.returncode == 1
        assert done.stderr.decode().startswith("quobe: error: cannot write ")
    assert os.listdir(folder) == ["kept"]


def private_null(folder: Path) -> Path:
    """A character device like /dev/null (1, 3) of this test's own, which a wrong write can
    replace without harm; skipped where devices cannot be made."""
    path = folder / "null"
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except (PermissionError, AttributeError):
        pytest.skip("cannot make a device file here")
    return path


@pytest.mark.parametrize("writer", WRITERS)
def test_character_device_is_written_in_place(writer: str, tmp_path: Path) -> None:
    device = private_null(tmp_path)
    before = os.lstat(device)
    write_ok(writer, device, tmp_path)
    after = os.lstat(device)
    assert stat.S_ISCHR(after.st_mode) and after.st_rdev == before.st_rdev
    assert after.st_ino == before.st_ino


def test_run_to_dev_null_keeps_dev_null(tmp_path: Path) -> None:
    # Only once a private copy survived the same command is the real /dev/null tried: a writer
    # that replaced devices would otherwise replace the system's /dev/null for a root user.
    if os.geteuid() == 0:
        device = private_null(tmp_path)
        write_ok("run", device, tmp_path)
        if not stat.S_ISCHR(os.lstat(device).st_mode):
            pytest.fail("run -o replaced a character device; /dev/null not tried")
    before = os.lstat("/dev/null")
    assert stat.S_ISCHR(before.st_mode)
    write_ok("run", Path("/dev/null"), tmp_path)
    after = os.lstat("/dev/null")
    assert stat.S_ISCHR(after.st_mode)
    assert (after.st_ino, after.st_rdev) == (before.st_ino, before.st_rdev)
