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
so that a child that left no recording (killed by SIGKILL) is known by its pid. Under `quobe
run`, which streams its recording (see quobe.stream), a child streams too, to
"<pid>.quobe.partial", renamed to "<pid>.quobe" when it ends; a child killed outright leaves its
partial file, whose whole frames are kept (`Follower.finish_files`).

Nothing of this runs per call: the recorder's hot path is the same with or without children.

This module does not import the recorder: the recording process's `Follower`, and a new
interpreter's `begin_from_environment`, are handed the function that makes a recorder
(`quobe.recorder.record`). The handler after a fork is registered when following starts, after
the recorder module registered its own, so that the parent's recording stops in the child before
the child's starts.
"""

from __future__ import annotations

import _thread
import atexit
import json
import os
import signal
import sys
import time
from collections.abc import Callable
from typing import Any

# `_signal`'s functions rather than `signal`'s Python wrappers, whose calls would be recorded in
# a child (typeshed has no stub for `_signal`).
_signal: Any = __import__("_signal")

ENV = "QUOBE_FOLLOW_CHILDREN"
BOOT_FOLDER = "boot"
STARTED = ".started"
RECORDING = ".quobe"
PARTIAL = ".partial"  # after RECORDING: a streamed recording still being written
# How long the recording process waits at its end for children that started and still run.
WAIT_FOR_CHILDREN_S = 5.0
# SIGTERM's Python handler runs at the main thread's next bytecode boundary, which never comes
# when the signal landed just before a blocking C call (as a pool worker's wait for the queue's
# lock, which `Pool.terminate()` holds). A watcher thread hears of every SIGTERM: when the handler
# has not started within HANDLER_WAIT_S it interrupts the main thread's blocking call (which
# then runs the handler), and when it still has not started STAND_IN_WAIT_S later it writes the
# recording itself and ends the process by SIGTERM.
HANDLER_WAIT_S = 0.25
STAND_IN_WAIT_S = 1.0
# How long ending the process waits for the recording that another thread is writing.
WRITE_WAIT_S = 30.0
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
        # A SIGTERM that lands while this package is imported waits for the recording to run
        # (it would otherwise end this interpreter before it left any trace).
        import _signal

        try:
            held = _signal.pthread_sigmask(_signal.SIG_BLOCK, {{_signal.SIGTERM}})
        except (AttributeError, OSError, ValueError):
            held = None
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
        finally:
            if held is not None and _signal.SIGTERM not in held:
                _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {{_signal.SIGTERM}})
    import importlib.machinery
    import importlib.util

    for entry in list(sys.path):
        try:
            if os.path.abspath(entry or os.getcwd()) == here:
                continue
        except OSError:
            continue
        module_spec = importlib.machinery.PathFinder.find_spec("sitecustomize", [entry])
        if module_spec is not None and module_spec.loader is not None:
            module = importlib.util.module_from_spec(module_spec)
            sys.modules["sitecustomize"] = module
            module_spec.loader.exec_module(module)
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
        stream: bool = False,
        ring: int = 0,
    ) -> None:
        self.folder = folder
        self.threads = threads
        self.c_calls = c_calls
        self.min_duration = min_duration
        self.exclude = list(exclude or ())
        # Each child streams its recording to "<pid>.quobe.partial" while it runs (see
        # quobe.stream), renamed to "<pid>.quobe" when it ends.
        self.stream = stream
        # Each child keeps the last `ring` bytes of its events (0: all of them).
        self.ring = ring

    def to_text(self) -> str:
        return json.dumps(
            {
                "folder": self.folder,
                "threads": self.threads,
                "c_calls": self.c_calls,
                "min_duration": self.min_duration,
                "exclude": self.exclude,
                "stream": self.stream,
                "ring": self.ring,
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
            bool(data.get("stream", False)),
            int(data.get("ring", 0)),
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
# True once SIGTERM's Python handler (`_on_sigterm`) started in this process.
_sigterm_handled = False
_watcher: _Watcher | None = None
# Threads of this module's own start unrecorded (the recorder wraps `_thread`'s while recording).
_start_thread = _thread.start_new_thread


class _Child:
    """The recording of one followed child process."""

    def __init__(self, config: _Config, record: Callable[..., Any]) -> None:
        self.config = config
        self.pid = os.getpid()
        self.done = False
        # True while the recording is being written (by the thread `writer`); a SIGTERM that
        # arrives meanwhile (as `Pool.terminate()` sends to a worker that is ending by itself)
        # waits for the write.
        self.writing = False
        self.writer: int | None = None
        self.terminated = False
        # Taken by the one call that writes; `written` is released when the write ended.
        self.once = _thread.allocate_lock()
        self.written = _thread.allocate_lock()
        self.written.acquire()
        folder = config.folder
        with open(os.path.join(folder, f"{self.pid}{STARTED}"), "wb"):
            pass
        # The idents of this process's watcher threads (see `_Watcher`), whose trees are empty.
        self.watchers: set[int] = set()
        self.recorder = record(
            threads=config.threads,
            c_calls=config.c_calls,
            min_duration=config.min_duration,
            exclude=config.exclude,
            ring=config.ring or None,
        )
        if config.stream:
            self.recorder.stream_to = self._path() + PARTIAL

    def _path(self) -> str:
        return os.path.join(self.config.folder, f"{self.pid}{RECORDING}")

    def finish(self) -> None:
        """Stop recording and write the recording, once, in this process only. While another
        thread writes it, waits for that write (up to WRITE_WAIT_S)."""
        if os.getpid() != self.pid:
            return
        if not self.once.acquire(False):
            if self.writer != _thread.get_ident() and self.written.acquire(timeout=WRITE_WAIT_S):
                self.written.release()
            return
        self.writer = _thread.get_ident()
        self.writing = True
        self.done = True
        from quobe.recording import save

        try:
            recording = self.recorder.stop()
            if self.config.stream:
                from quobe.atomic import rename_into_place

                rename_into_place(self._path() + PARTIAL, self._path())
            else:
                if self.watchers:
                    # A watcher thread runs this package's code only: its trees hold nothing.
                    ends = tuple(f"({ident})" for ident in self.watchers)
                    recording.trees = [
                        tree
                        for tree in recording.trees
                        if getattr(tree.root, "nodes", True) or not tree.tid.endswith(ends)
                    ]
                save(recording, self._path())
        except Exception as error:  # the child's own exit must go on
            try:
                sys.stderr.write(
                    f"quobe: error: child {self.pid} could not write its recording: {error}\n"
                )
            except Exception:
                pass
        finally:
            self.writing = False
            self.written.release()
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
    global _child, _sigterm_handled
    # A SIGTERM that lands while the child is set up waits until its recording runs, and then
    # ends it with that recording written. The watcher thread starts meanwhile: SIGTERM stays
    # blocked in it, so that the signal goes to a thread of the program.
    held = _hold_sigterm()
    try:
        _sigterm_handled = False
        _follow(config, record)
        _install_exit_hooks()
        child = _Child(config, record)
        _child = child
        # The last steps: what runs before them is this package's, not the child's. The watcher
        # starts once recording runs: on CPython 3.11 its thread is then not recorded.
        try:
            child.recorder.start()
        except BaseException:
            _child = None
            raise
        _install_watcher()
    finally:
        _release_sigterm(held)


def _hold_sigterm() -> Any:
    try:
        return _signal.pthread_sigmask(_signal.SIG_BLOCK, {_signal.SIGTERM})
    except (AttributeError, OSError, ValueError):
        return None


def _release_sigterm(held: Any) -> None:
    if held is not None and _signal.SIGTERM not in held:
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, {_signal.SIGTERM})


def _before_fork() -> None:
    # Blocked in the forking thread until the child's recording runs (and, in the parent, until
    # the fork returned): a SIGTERM sent to a new child before then is not lost.
    global _held_at_fork
    _held_at_fork = _hold_sigterm() if _config is not None else None
    # The watcher thread is not there while forking: the process forks as the program's
    # threads alone would (CPython 3.12 warns of a fork with other threads running).
    watcher = _watcher
    if watcher is not None and watcher.pid == os.getpid():
        watcher.stop()


def _after_fork_in_parent() -> None:
    watcher = _watcher
    # From CPython 3.13 on the warning of a fork with other threads running is given after the
    # fork handlers ran: there the watcher stays away from a process once it forked (its children
    # start their own).
    if watcher is not None and watcher.pid == os.getpid() and sys.version_info < (3, 13):
        watcher.start()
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
    _drop_inherited_watcher()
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
    global _sigterm_handled
    _sigterm_handled = True
    child = _child
    if child is not None and child.pid == os.getpid():
        writer = child.writer
        if child.once.locked() and (
            writer is None or (child.writing and writer == _thread.get_ident())
        ):
            # The handler interrupted this thread's write: `finish` ends the process by
            # SIGTERM once the recording is whole.
            child.terminated = True
            return
        child.finish()  # writes, or waits for the write of the watcher thread
    _end_by_sigterm()


def _end_by_sigterm() -> None:
    """End this process by SIGTERM's default action, from any thread."""
    try:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    except ValueError:  # not the main thread
        _default_sigterm_here()
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
        signal.pthread_kill(_thread.get_ident(), signal.SIGTERM)
    except (AttributeError, OSError, ValueError):
        os.kill(os.getpid(), signal.SIGTERM)


def _default_sigterm_here() -> None:
    """SIGTERM's default action back from a thread other than the main one (where `signal`
    refuses): through the interpreter's own C function, else the process ends by SIGKILL."""
    try:
        import ctypes

        setsig = ctypes.pythonapi.PyOS_setsig
        setsig.argtypes = (ctypes.c_int, ctypes.c_void_p)
        setsig.restype = ctypes.c_void_p
        setsig(int(signal.SIGTERM), int(signal.SIG_DFL))
    except Exception:
        os.kill(os.getpid(), signal.SIGKILL)


class _Watcher:
    """The thread that hears of every signal through the interpreter's wakeup fd (a pipe) and
    stands in for SIGTERM's Python handler when that cannot run (see HANDLER_WAIT_S). A wakeup
    fd the program set before (as asyncio does) still gets every byte."""

    def __init__(self) -> None:
        self.pid = os.getpid()
        self.main = _thread.get_ident()
        self.chained = -1
        self.read_fd, self.write_fd = os.pipe()
        os.set_blocking(self.write_fd, False)
        self.running = _thread.allocate_lock()
        self.native_id = 0

    def start(self) -> None:
        if not self.running.acquire(False):
            return  # the thread that was asked to end is still there (and watches)
        try:
            _start_thread(self._run, ())
        except BaseException:
            self.running.release()
            raise

    def stop(self) -> None:
        """End the thread, and wait until it is gone from the process."""
        if not self.running.locked():
            return
        try:
            os.write(self.write_fd, b"\0")
        except OSError:
            return
        if not self.running.acquire(timeout=1.0):
            return
        self.running.release()
        deadline = time.monotonic() + 0.5
        while os.path.exists(f"/proc/self/task/{self.native_id}"):
            if time.monotonic() >= deadline:
                break
            time.sleep(0.001)

    def close(self) -> None:
        for fd in (self.read_fd, self.write_fd):
            try:
                os.close(fd)
            except OSError:
                pass

    def _run(self) -> None:
        self.native_id = _thread.get_native_id()
        child = _child
        if child is not None:
            child.watchers.add(_thread.get_ident())
        try:
            while True:
                try:
                    data = os.read(self.read_fd, 512)
                except OSError:
                    return
                signals = data.replace(b"\0", b"")
                if signals and self.chained >= 0:
                    try:
                        os.write(self.chained, signals)
                    except OSError:
                        pass
                if bytes([signal.SIGTERM]) in signals:
                    self._stand_in()
                if not data or b"\0" in data:
                    return
        finally:
            self.running.release()

    def _stand_in(self) -> None:
        if _handled_within(HANDLER_WAIT_S):
            return
        # The main thread may sit in a blocking call that, interrupted, runs the handler.
        try:
            signal.pthread_kill(self.main, signal.SIGTERM)
        except (OSError, ValueError):
            pass
        if _handled_within(STAND_IN_WAIT_S):
            return
        try:
            _finish_child()
        finally:
            _end_by_sigterm()


def _handled_within(seconds: float) -> bool:
    """True when SIGTERM's Python handler started within `seconds`, or when SIGTERM is no
    longer this module's to act on (the program installed a handler of its own)."""
    deadline = time.monotonic() + seconds
    while True:
        if _sigterm_handled or _signal.getsignal(_signal.SIGTERM) is not _on_sigterm:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)


def _drop_inherited_watcher() -> None:
    """In a new fork: the parent's watcher pipe leaves (its thread is not here, and the bytes
    of this process's signals would go to the parent's); the wakeup fd is the one it chained."""
    global _watcher
    inherited = _watcher
    if inherited is None or inherited.pid == os.getpid():
        return
    _watcher = None
    try:
        current = _signal.set_wakeup_fd(inherited.chained)
        if current != inherited.write_fd:  # the program's own since: it stays
            _signal.set_wakeup_fd(current)
    except (ValueError, OSError):
        pass
    inherited.close()


def _install_watcher() -> None:
    """Start this process's watcher thread (from the main thread only: `signal` refuses the
    wakeup fd elsewhere)."""
    global _watcher
    if _signal.getsignal(_signal.SIGTERM) is not _on_sigterm:
        return
    try:
        watcher = _Watcher()
    except OSError:
        return
    try:
        previous = signal.set_wakeup_fd(watcher.write_fd, warn_on_full_buffer=False)
    except (ValueError, OSError):
        watcher.close()
        return
    watcher.chained = previous
    try:
        watcher.start()
    except Exception:
        signal.set_wakeup_fd(previous)
        watcher.close()
        return
    _watcher = watcher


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
        stream: bool = False,
        ring: int = 0,
    ) -> None:
        self.folder = _new_folder(folder)
        self.config = _Config(self.folder, threads, c_calls, min_duration, exclude, stream, ring)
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

    def finish_files(self, wait_s: float = WAIT_FOR_CHILDREN_S) -> list[str]:
        """Stop following children that stream (see `_Config.stream`), wait for them as
        `collect` does, and give their files, oldest pid first: each finished one, and the file
        of a child that was killed while streaming, cut short where it ended (its pid is not in
        `lost`). The pids of children that left nothing are in `lost`."""
        self.stop()
        deadline = time.monotonic() + wait_s
        while True:
            started, written = self._scan()
            missing = sorted(started - written)
            if not missing or time.monotonic() >= deadline or not any(map(_alive, missing)):
                break
            time.sleep(0.05)
        files = {pid: os.path.join(self.folder, f"{pid}{RECORDING}") for pid in written}
        self.lost = []
        for pid in missing:
            partial = os.path.join(self.folder, f"{pid}{RECORDING}{PARTIAL}")
            if os.path.exists(partial):
                files[pid] = partial
            else:
                self.lost.append(pid)
        self.children = len(files)
        return [files[pid] for pid in sorted(files)]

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
