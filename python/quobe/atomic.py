"""Writing a file atomically: a temporary file in the target's folder, flushed to disk, then
renamed over the target, so that a failed or interrupted write leaves no empty or partial file
(and an existing file as it was). The file gets mode 0666 less the umask, as `open` gives it.

A symbolic link is written through: the file replaced is the link's target, and the link stays.
A target that is not a regular file is never replaced: a pipe or a character device (such as
/dev/null) is written in place, a pipe without a reader is refused rather than waited on, and a
folder or any other kind of file is refused.

This module runs before a recorded program starts (`python -m quobe run` saves through it), so it
imports only `os`, `errno` and `stat`.
"""

from __future__ import annotations

import errno
import os
import stat

TYPE_CHECKING = False  # typing is not imported at run time: `python -m quobe run` starts faster
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import IO, Any

_BATCH = 512  # buffers per writev call, well below the system's limit
_count = 0


def _refuse(code: int, path: str | os.PathLike[str], reason: str | None = None) -> OSError:
    return OSError(code, reason or os.strerror(code), os.fspath(path))


def in_place(path: str | os.PathLike[str]) -> bool:
    """True when `path` is a pipe or a character device, written in place; False when it is a
    regular file or does not exist (written through a temporary file). Raises OSError for a
    folder and for any other kind of file, which are never written."""
    try:
        mode = os.stat(path).st_mode  # through links
    except FileNotFoundError:
        return False
    if stat.S_ISREG(mode):
        return False
    if stat.S_ISFIFO(mode) or stat.S_ISCHR(mode):
        return True
    if stat.S_ISDIR(mode):
        raise _refuse(errno.EISDIR, path)
    raise _refuse(errno.EINVAL, path, "not a regular file, a pipe or a character device")


def open_in_place(path: str | os.PathLike[str]) -> int:
    """A descriptor writing the pipe or device `path` (see `in_place`), opened without waiting
    for a pipe's reader: a pipe that nobody reads is refused."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ENXIO:
            raise _refuse(errno.ENXIO, path, "a pipe with no reader") from None
        raise
    os.set_blocking(fd, True)
    return fd


def temporary_path(path: str | os.PathLike[str]) -> tuple[str, str]:
    """(absolute target, a fresh temporary name beside it). The target is the file that a
    symbolic link `path` points to, so that the rename replaces that file and keeps the link;
    a target that exists and is not a regular file raises OSError (see `in_place`): it is never
    replaced."""
    global _count
    if in_place(path):
        raise _refuse(errno.EINVAL, path, "not a regular file")
    target = os.path.realpath(os.fspath(path))
    folder, name = os.path.split(target)
    _count += 1
    return target, os.path.join(folder, f".{name}.{os.getpid()}.{_count}.tmp")


def _sync_folder(folder: str) -> None:
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _write_all(fd: int, pieces: list[bytes | memoryview]) -> int:
    """Write every piece to `fd` in order, resuming after partial writes; returns the size."""
    views = [memoryview(piece) for piece in pieces if piece]
    total = sum(len(view) for view in views)
    index = 0
    while index < len(views):
        written = os.writev(fd, views[index : index + _BATCH])
        if written <= 0:
            raise OSError(28, "No space left on device")
        while written:
            size = len(views[index])
            if written >= size:
                written -= size
                index += 1
            else:
                views[index] = views[index][written:]
                written = 0
    return total


def write_with(
    path: str | os.PathLike[str], fill: Callable[[int], object], durable: bool = True
) -> None:
    """Create the temporary file, let `fill(fd)` write it, flush it to disk and rename it over
    `path`. On failure the temporary file is removed, `path` is left as it was and the error
    propagates. A pipe or a device is written in place (see `in_place`). With `durable` false
    nothing is flushed: readers still see the old file or the whole new one, but a crash of the
    machine (not of the process) may lose it; for files written while someone waits, such as a
    server's response."""
    if in_place(path):
        fd = open_in_place(path)
        try:
            fill(fd)
        finally:
            os.close(fd)
        return
    target, temp = temporary_path(path)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        try:
            fill(fd)
            if durable:
                os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temp, target)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    if durable:
        _sync_folder(os.path.dirname(target))


def write_pieces(
    pieces: list[bytes | memoryview], path: str | os.PathLike[str], durable: bool = True
) -> int:
    """Write `pieces` as the file `path`, atomically (see `write_with` for `durable`); returns
    the number of bytes written."""
    size = 0

    def fill(fd: int) -> None:
        nonlocal size
        size = _write_all(fd, pieces)

    write_with(path, fill, durable)
    return size


def write_bytes(data: bytes, path: str | os.PathLike[str]) -> int:
    return write_pieces([data], path)


class _InPlace:
    """`atomic_open` on a target that is not a regular file: the file itself, opened to write."""

    def __init__(self, path: str | os.PathLike[str], binary: bool) -> None:
        fd = open_in_place(path)
        try:
            self.handle: IO[Any] = (
                os.fdopen(fd, "wb") if binary else os.fdopen(fd, "w", encoding="utf-8")
            )
        except BaseException:
            os.close(fd)
            raise

    def __enter__(self) -> IO[Any]:
        return self.handle

    def __exit__(self, kind: object, error: object, trace: object) -> None:
        self.handle.close()


class _Staged:
    """The temporary file of `atomic_open`, renamed over the target when the block ends well."""

    def __init__(self, path: str | os.PathLike[str], binary: bool) -> None:
        self.target, self.temp = temporary_path(path)
        self.binary = binary
        self.handle: IO[Any] | None = None

    def __enter__(self) -> IO[Any]:
        fd = os.open(self.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            if self.binary:
                self.handle = os.fdopen(fd, "wb")
            else:
                self.handle = os.fdopen(fd, "w", encoding="utf-8")
        except BaseException:
            os.close(fd)
            os.unlink(self.temp)
            raise
        return self.handle

    def __exit__(self, kind: object, error: object, trace: object) -> None:
        handle = self.handle
        assert handle is not None
        try:
            try:
                if kind is None:
                    handle.flush()
                    os.fsync(handle.fileno())
            finally:
                handle.close()
            if kind is None:
                os.replace(self.temp, self.target)
        except BaseException:
            _discard(self.temp)
            raise
        if kind is not None:
            _discard(self.temp)
            return
        _sync_folder(os.path.dirname(self.target))


def _discard(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def atomic_open(path: str | os.PathLike[str], binary: bool = False) -> _Staged | _InPlace:
    """A `with` block writing the file `path` atomically: it yields a file object (text in UTF-8,
    or binary) on a temporary file beside `path`, which replaces `path` when the block ends
    without an exception and is removed otherwise. A pipe or a device is written in place, a
    link through to its target (see the module's description)."""
    if in_place(path):
        return _InPlace(path, binary)
    return _Staged(path, binary)


def streaming_path(path: str | os.PathLike[str]) -> str | None:
    """Where a recording streamed to `path` is written while it runs: "<target>.<pid>.partial"
    beside the file `path` names (a link's target), renamed over it at the end by
    `rename_into_place`; None when `path` is a pipe or a character device, streamed into
    directly. Raises OSError for a target that is never written (see `in_place`)."""
    if in_place(path):
        return None
    target = os.path.realpath(os.fspath(path))
    return f"{target}.{os.getpid()}.partial"


def open_stream(path: str | os.PathLike[str]) -> int:
    """A descriptor to stream to `path`: a pipe or a device opened in place, else a new file
    (never one that exists, nor through a link), mode 0666 less the umask."""
    if in_place(path):
        return open_in_place(path)
    return os.open(
        path,
        os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC | getattr(os, "O_NOFOLLOW", 0),
        0o666,
    )


def rename_into_place(finished: str, path: str | os.PathLike[str]) -> None:
    """Put the finished temporary file `finished` (beside the target) in place of `path`: its
    content flushed to disk, renamed over the file `path` names (a link's target, the link
    stays), and the folder flushed. On failure `finished` is removed and the error propagates."""
    try:
        if in_place(path):
            raise _refuse(errno.EINVAL, path, "not a regular file")
        target = os.path.realpath(os.fspath(path))
        fd = os.open(finished, os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(finished, target)
    except BaseException:
        _discard(finished)
        raise
    _sync_folder(os.path.dirname(target))
