"""Following child processes: every process the recorded program starts is recorded too, into a
recording file of its own in a folder, and the recording process merges them at the end.

Children are met four ways:

- `os.fork` (and `multiprocessing`'s fork start method): a handler run in the child after each
  fork starts a new recording there (the parent's recording stops in the child);
- new interpreters (`subprocess` runs of the same interpreter, `multiprocessing`'s spawn start
  method): the environment names the folder and puts a small `sitecustomize` in front of the
  module path, which starts recording before the program's first statement and then runs any
  other `sitecustomize` the interpreter would have run. Another interpreter (another
  executable or version) is left alone: it runs that other `sitecustomize` only, and nothing of
  this package; the folder leaves the module path of every interpreter;
- `multiprocessing`'s forkserver start method: the fork server is a new interpreter that
  imports the program's main module and then only waits and forks; it is not recorded itself
  (it writes nothing, and the recording process does not wait for it, although it lives until
  that process ends), but it follows: each worker it forks is recorded from the fork on, as a
  fork child is. A fork server that outlives the recording forks unrecorded workers once the
  folder is gone; one that was started before following began, or for another recording,
  knows nothing of this one: its workers are not recorded, and following says so when it
  starts;
- grandchildren of either kind, the same way.

A followed child writes its recording to "<pid>.quobe" in the folder (atomically, through
`quobe.recording.save`) when it ends: at interpreter exit, when it calls `os._exit` through the
`os` module (as `multiprocessing`'s fork workers do), and on SIGTERM (as `Pool.terminate()` sends;
the child then ends by SIGTERM as it would have). It first leaves an empty "<pid>.started" there,
so that a child that left no recording (killed by SIGKILL) is known by its pid.

Nothing of this runs per call: the recorder's hot path is the same with or without children.

This module does not import the recorder: the recording process's `Follower`, and a new
interpreter's `begin_from_environment`, are handed the function that makes a recorder
(`quobe.recorder.record`). The handler after a fork is registered when following starts, after
the recorder module registered its own, so that the parent's recording stops in the child before
the child's starts.
"""

from __future__ import annotations

import atexit
import json
import os
import signal
import sys
import time
from collections.abc import Callable
from typing import Any

ENV = "QUOBE_FOLLOW_CHILDREN"
BOOT_FOLDER = "boot"
STARTED = ".started"
RECORDING = ".quobe"
# How long the recording process waits at its end for children that started and still run.
WAIT_FOR_CHILDREN_S = 5.0
_FORK_SERVER = "from multiprocessing.forkserver import"
_HELPERS = ("from multiprocessing.resource_tracker import", _FORK_SERVER)

_SITECUSTOMIZE = """\
# Written by quobe to record this interpreter as a child of a recorded program; it then runs
# the sitecustomize that this interpreter would have run without it.
def _quobe_follow():
    import os
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    # This folder leaves the module path: the program sees the path it would have seen.
    sys.path[:] = [
        entry for entry in sys.path if not entry or os.path.abspath(entry) != here
    ]
    same = sys.hexversion == {hexversion!r} and os.path.realpath(sys.executable) == {executable!r}
    if same and os.environ.get({env!r}):
        try:
            try:
                import quobe.children as children
                from quobe.recorder import record
            except ImportError:
                sys.path.append({package_parent!r})
                import quobe.children as children
                from quobe.recorder import record
            children.begin_from_environment(record)
        except Exception:
            pass  # a broken environment: run unrecorded
    import importlib.machinery
    import importlib.util

    for entry in list(sys.path):
        try:
            if os.path.abspath(entry or os.getcwd()) == here:
                continue
        except OSError:
            continue
        spec = importlib.machinery.PathFinder.find_spec("sitecustomize", [entry])
        if spec is not None and spec.loader is not None:
            module = importlib.util.module_from_spec(spec)
            sys.modules["sitecustomize"] = module
            spec.loader.exec_module(module)
            break


_quobe_follow()
del _quobe_follow
"""


class _Config:
    """What every followed process needs: the folder and the recorder's settings."""

    def __init__(
        self,
        folder: str,
        threads: bool,
        c_calls: bool,
        min_duration: float,
        exclude: list[str] | None = None,
    ) -> None:
        self.folder = folder
        self.threads = threads
        self.c_calls = c_calls
        self.min_duration = min_duration
        self.exclude = list(exclude or ())

    def to_text(self) -> str:
        return json.dumps(
            {
                "folder": self.folder,
                "threads": self.threads,
                "c_calls": self.c_calls,
                "min_duration": self.min_duration,
                "exclude": self.exclude,
            }
        )

    @classmethod
    def from_text(cls, text: str) -> _Config:
        data = json.loads(text)
        return cls(
            str(data["folder"]),
            bool(data["threads"]),
            bool(data["c_calls"]),
            float(data["min_duration"]),
            [str(pattern) for pattern in data.get("exclude", ())],
        )


# The settings of following in this process (the recording process or a followed child), the
# function that makes a recorder, and the recorder of this process when it is a followed child.
_config: _Config | None = None
_record: Callable[..., Any] | None = None
_child: _Child | None = None
_real_exit: Callable[[int], Any] | None = None
_fork_handler_registered = False
_held_at_fork: Any = None
# True in `multiprocessing`'s fork server: it follows (its workers are recorded) without a
# recording of its own.
_in_fork_server = False


class _Child:
    """The recording of one followed child process."""

    def __init__(self, config: _Config, record: Callable[..., Any]) -> None:
        self.config = config
        self.pid = os.getpid()
        self.done = False
        # True while the recording is being written; a SIGTERM that arrives meanwhile (as
        # `Pool.terminate()` sends to a worker that is ending by itself) waits for the write.
        self.writing = False
        self.terminated = False
        folder = config.folder
        with open(os.path.join(folder, f"{self.pid}{STARTED}"), "wb"):
            pass
        self.recorder = record(
            threads=config.threads,
            c_calls=config.c_calls,
            min_duration=config.min_duration,
            exclude=config.exclude,
        )

    def finish(self) -> None:
        """Stop recording and write the recording, once, in this process only."""
        if self.done or os.getpid() != self.pid:
            return
        self.writing = True
        self.done = True
        from quobe.recording import save

        try:
            recording = self.recorder.stop()
            save(recording, os.path.join(self.config.folder, f"{self.pid}{RECORDING}"))
        except Exception as error:  # the child's own exit must go on
            try:
                sys.stderr.write(
                    f"quobe: error: child {self.pid} could not write its recording: {error}\n"
                )
            except Exception:
                pass
        finally:
            self.writing = False
        if self.terminated:
            _end_by_sigterm()


def _follow(config: _Config | None, record: Callable[..., Any] | None) -> None:
    """Set (or clear) the settings of following in this process."""
    global _config, _record, _fork_handler_registered
    _config = config
    if record is not None:
        _record = record
    if config is not None and not _fork_handler_registered and hasattr(os, "register_at_fork"):
        # Registered after the recorder module's own handler (it made `record`), so it runs
        # after it in a child.
        os.register_at_fork(
            before=_before_fork,
            after_in_parent=_after_fork_in_parent,
            after_in_child=_after_fork_in_child,
        )
        _fork_handler_registered = True


def _begin(config: _Config, record: Callable[..., Any]) -> None:
    global _child
    # A SIGTERM that lands while the child is set up waits until its recording runs, and then
    # ends it with that recording written.
    held = _hold_sigterm()
    try:
        _follow(config, record)
        _install_exit_hooks()
        child = _Child(config, record)
        _child = child
        # The last step: what runs before it is this package's, not the child's.
        try:
            child.recorder.start()
        except BaseException:
            _child = None
            raise
    finally:
        _release_sigterm(held)


def _hold_sigterm() -> Any:
    try:
        return signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    except (AttributeError, OSError, ValueError):
        return None


def _release_sigterm(held: Any) -> None:
    if held is not None and signal.SIGTERM not in held:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})


def _before_fork() -> None:
    # Blocked in the forking thread until the child's recording runs (and, in the parent, until
    # the fork returned): a SIGTERM sent to a new child before then is not lost.
    global _held_at_fork
    _held_at_fork = _hold_sigterm() if _config is not None else None


def _after_fork_in_parent() -> None:
    held = _held_at_fork
    if held is not None:
        _release_sigterm(held)


def _helper_code() -> str:
    """The code of `-c` when this interpreter runs one of the helper processes that
    `multiprocessing` starts for itself (its resource tracker and fork server), which run until
    the program's own end; else ""."""
    argv: list[str] = list(getattr(sys, "orig_argv", []))
    if "-c" not in argv[:-1]:
        return ""
    code = argv[argv.index("-c") + 1]
    return code if code.startswith(_HELPERS) else ""


def begin_from_environment(record: Callable[..., Any]) -> None:
    """Start recording this new interpreter with a recorder made by `record` (as
    `quobe.recorder.record`) when the environment asks for it. The fork server of
    `multiprocessing` only follows: the workers it forks are recorded, not the server."""
    global _in_fork_server
    text = os.environ.get(ENV)
    if not text or _child is not None:
        return
    helper = _helper_code()
    if helper.startswith(_FORK_SERVER):
        _in_fork_server = True
        _follow(_Config.from_text(text), record)
    elif not helper:
        _begin(_Config.from_text(text), record)


def _after_fork_in_child() -> None:
    global _child, _in_fork_server
    if _config is None or _record is None:
        return
    # The parent's recording stopped in this process; this child gets its own.
    _child = None
    held = _held_at_fork
    from_fork_server, _in_fork_server = _in_fork_server, False
    try:
        if from_fork_server and not os.path.isdir(_config.folder):
            return  # a worker forked after the recording that started the fork server ended
        _begin(_config, _record)
    except Exception as error:
        try:
            sys.stderr.write(f"quobe: error: cannot record child {os.getpid()}: {error}\n")
        except Exception:
            pass
    finally:
        _release_sigterm(held)


def _finish_child() -> None:
    child = _child
    if child is not None:
        child.finish()


def _exit_after_writing(status: int) -> Any:
    """`os._exit` in a followed child: the recording is written first."""
    _finish_child()
    real = _real_exit if _real_exit is not None else os.__dict__["_exit"]
    return real(status)


def _on_sigterm(signum: int, frame: Any) -> None:
    child = _child
    if child is None:
        _end_by_sigterm()
        return
    if child.writing:
        child.terminated = True  # ended by `finish` once the recording is whole
        return
    _finish_child()
    _end_by_sigterm()


def _end_by_sigterm() -> None:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGTERM)


def _install_exit_hooks() -> None:
    global _real_exit
    atexit.register(_finish_child)
    if os._exit is not _exit_after_writing:
        _real_exit = os._exit
        os._exit = _exit_after_writing
    try:
        if signal.getsignal(signal.SIGTERM) in (signal.SIG_DFL, _on_sigterm):
            signal.signal(signal.SIGTERM, _on_sigterm)
    except ValueError:  # not the main thread: SIGTERM keeps its default
        pass


# ---------------------------------------------------------------------------------------------
# The recording process


class Follower:
    """Follows the children of this process while it records (see the module's docstring).

    The children's files go to a new folder of this follower's own, made afresh (mode 0700,
    under a name no other run uses): beside `folder`, its name `folder`'s with a unique ending,
    or in the system's temporary folder when `folder` is None (or its parent is missing). No
    folder that is there already is used, and only the one made here is removed. `record`
    makes the children's recorders (as `quobe.recorder.record`). `start` before the recorder
    starts, `collect` after it stopped.
    """

    def __init__(
        self,
        folder: str | None,
        *,
        threads: bool = True,
        c_calls: bool = False,
        min_duration: float = 0.0,
        exclude: list[str] | None = None,
        record: Callable[..., Any],
    ) -> None:
        self.folder = _new_folder(folder)
        self.config = _Config(self.folder, threads, c_calls, min_duration, exclude)
        self.record = record
        self.saved_env: dict[str, str | None] = {}
        self.lost: list[int] = []
        self.children = 0

    def start(self) -> Follower:
        boot = os.path.join(self.folder, BOOT_FOLDER)
        os.mkdir(boot, 0o700)
        package_parent = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        with open(os.path.join(boot, "sitecustomize.py"), "x", encoding="utf-8") as handle:
            handle.write(
                _SITECUSTOMIZE.format(
                    env=ENV,
                    package_parent=package_parent,
                    hexversion=sys.hexversion,
                    executable=os.path.realpath(sys.executable),
                )
            )
        for key in (ENV, "PYTHONPATH"):
            self.saved_env[key] = os.environ.get(key)
        os.environ[ENV] = self.config.to_text()
        path = os.environ.get("PYTHONPATH")
        os.environ["PYTHONPATH"] = boot + (os.pathsep + path if path else "")
        _follow(self.config, self.record)
        server = _fork_server_pid()
        if server is not None:
            sys.stderr.write(
                f"quobe: warning: multiprocessing's fork server (pid {server}) was started "
                "before following began: the workers it forks are not recorded\n"
            )
        return self

    def stop(self) -> None:
        """Stop following: new children are no longer recorded."""
        _follow(None, None)
        for key, value in self.saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        self.saved_env = {}

    def collect(self, wait_s: float = WAIT_FOR_CHILDREN_S) -> list[Any]:
        """The recordings the children wrote, oldest pid first; the pids of children that
        started and left none are in `lost`. Waits up to `wait_s` for children still writing."""
        from quobe.recording import RecordingError, load

        deadline = time.monotonic() + wait_s
        while True:
            started, written = self._scan()
            missing = sorted(started - written)
            if not missing or time.monotonic() >= deadline or not any(map(_alive, missing)):
                break
            time.sleep(0.05)
        recordings = []
        self.lost = missing
        for pid in sorted(written):
            path = os.path.join(self.folder, f"{pid}{RECORDING}")
            try:
                recordings.append(load(path))
            except (OSError, RecordingError):
                self.lost.append(pid)
        self.lost.sort()
        return recordings

    def _scan(self) -> tuple[set[int], set[int]]:
        started: set[int] = set()
        written: set[int] = set()
        for name in os.listdir(self.folder):
            stem, dot, suffix = name.partition(".")
            if not stem.isdigit():
                continue
            if dot + suffix == STARTED:
                started.add(int(stem))
            elif dot + suffix == RECORDING:
                written.add(int(stem))
        return started, written

    def finish(self, recording: Any) -> Any:
        """Stop following, and merge `recording` (this process's) with the children's into one
        recording (see quobe.merge); the children's files are removed. The pids of children that
        left no recording are in `lost`."""
        from quobe.merge import merge_recordings
        from quobe.recording import Recording

        self.stop()
        children = self.collect()
        trees, stats, _summary = merge_recordings([recording, *children])
        self.children = len(children)
        self.clean()
        return Recording(trees, stats)

    def clean(self) -> None:
        """Remove the folder of the children's files (this follower made it)."""
        import shutil

        shutil.rmtree(self.folder, ignore_errors=True)


def _fork_server_pid() -> int | None:
    """The pid of the fork server `multiprocessing` runs for this process, if one runs: it was
    started with the environment of then, and follows no recording started since."""
    module = sys.modules.get("multiprocessing.forkserver")
    pid = getattr(getattr(module, "_forkserver", None), "_forkserver_pid", None)
    return pid if isinstance(pid, int) and _alive(pid) else None


def _new_folder(near: str | None) -> str:
    """A new folder, made here (mode 0700, never one that exists, nor through a symlink), for
    the children's files: beside `near` with a name made of its name, else in the system's
    temporary folder."""
    import tempfile

    if near is not None:
        near = os.path.abspath(near)
        try:
            return tempfile.mkdtemp(
                prefix=os.path.basename(near) + "-", dir=os.path.dirname(near) or None
            )
        except FileNotFoundError:
            pass
    return os.path.abspath(tempfile.mkdtemp(prefix="quobe-children-"))


def _alive(pid: int) -> bool:
    """True while the process runs (a zombie, ended but not yet waited for, does not count)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            state = handle.read().rpartition(b")")[2].split()[0]
        return state not in (b"Z", b"X")
    except (OSError, IndexError):
        try:
            os.kill(pid, 0)
        except OSError:
            return False
        return True
