"""Writing a file atomically: a temporary file in the target's folder, flushed to disk, then
renamed over the target, so that a failed or interrupted write leaves no empty or partial file
(and an existing file as it was). The file gets mode 0666 less the umask, as `open` gives it.

This module runs before a recorded program starts (`python -m quobe run` saves through it), so it
imports only `os`.
"""

from __future__ import annotations

import os
import stat

TYPE_CHECKING = False  # typing is not imported at run time: `python -m quobe run` starts faster
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import IO, Any

_BATCH = 512  # buffers per writev call, well below the system's limit
_count = 0


def temporary_path(path: str | os.PathLike[str]) -> tuple[str, str]:
    """(absolute target, a fresh temporary name beside it)."""
    global _count
    target = os.path.abspath(os.fspath(path))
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


def write_with(path: str | os.PathLike[str], fill: Callable[[int], object]) -> None:
    """Create the temporary file, let `fill(fd)` write it, flush it to disk and rename it over
    `path`. On failure the temporary file is removed, `path` is left as it was and the error
    propagates."""
    target, temp = temporary_path(path)
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        try:
            fill(fd)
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
    _sync_folder(os.path.dirname(target))


def write_pieces(pieces: list[bytes | memoryview], path: str | os.PathLike[str]) -> int:
    """Write `pieces` as the file `path`, atomically; returns the number of bytes written."""
    size = 0

    def fill(fd: int) -> None:
        nonlocal size
        size = _write_all(fd, pieces)

    write_with(path, fill)
    return size


def write_bytes(data: bytes, path: str | os.PathLike[str]) -> int:
    return write_pieces([data], path)


def is_regular_target(path: str | os.PathLike[str]) -> bool:
    """False when `path` exists and is not a regular file (a device such as /dev/null, a pipe):
    such a target is written in place, never replaced."""
    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return True


class _InPlace:
    """`atomic_open` on a target that is not a regular file: the file itself, opened to write."""

    def __init__(self, path: str | os.PathLike[str], binary: bool) -> None:
        self.handle: IO[Any] = (
            open(path, "wb") if binary else open(path, "w", encoding="utf-8")  # noqa: SIM115
        )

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
    without an exception and is removed otherwise. A target that exists and is not a regular
    file (a device, a pipe) is written in place."""
    if not is_regular_target(path):
        return _InPlace(path, binary)
    return _Staged(path, binary)
