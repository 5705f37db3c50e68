"""One recorded run of a program: the recorder around it (following its children when asked),
the program's end as the interpreter would end it, and the recording file it ends in.

The program is recorded from its first statement until it ends: it returns, raises, calls
`sys.exit`, is interrupted, or calls `os._exit` (the recording is written first); non-daemon
threads are waited for, as at interpreter exit, and are recorded to their end. A forked child
never writes or prints anything for its parent's recording.

This module runs before the program, so it imports only what it needs.
"""

from __future__ import annotations

import os
import sys

from quobe.launch import printable_text, trimmed_traceback
from quobe.recording import Recording, save

TYPE_CHECKING = False  # typing is not imported at run time: it costs start-up time
if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any, NoReturn

    from quobe.launch import Program
    from quobe.recorder import Recorder

# Set when the program ended by an uncaught KeyboardInterrupt: `end_by_sigint`, at interpreter
# exit, then ends the process by SIGINT, as `python SCRIPT` would.
_interrupted = False


class WriteError(Exception):
    """The recording could not be written: one line for the user, exit status 1."""


class StartError(Exception):
    """The recorder could not start, before the program ran: one line, exit status 1."""


class Session:
    """One run: the program, the recorder around it and the file it ends in.

    `keep_until_exit`: the process ends after the run, so the recorded trees are kept alive to
    the end of the process instead of being released node by node (millions of nodes, seconds
    for a long program) just before the interpreter exits; the memory goes back with the
    process. Also spares the cycle collector walking them meanwhile. Not for a process that goes
    on after the run.

    `report(recording, out_path, size, recorder)` is called after the recording was written (the
    summary); None reports nothing.

    `stream`: the recording is written while the program runs (see quobe.stream), to
    "FILE.<pid>.partial" beside the output, renamed over it at the end (a pipe or a device is
    streamed into directly); the children followed stream to files of their own, whose frames
    are copied after this process's at the end. A killed run leaves the partial file, readable
    up to about a second before its end.

    `ring`: a flight recorder (see quobe.recorder.Recorder's `ring`): the file stays empty while
    the program runs and the last `ring` bytes of events are written when it ends. A SIGTERM
    that finds no handler of the program's own writes them too, and then ends the process by
    SIGTERM as it would have ended (an interrupt ends the program as usual, written the same).
    A run killed outright leaves the empty partial file.
    """

    def __init__(
        self,
        program: Program,
        out_path: str,
        *,
        c_calls: bool = False,
        min_duration: float = 0.0,
        exclude: list[str] | None = None,
        follow_children: bool = False,
        report: Callable[[Recording | dict[str, Any], str, int, Recorder], None] | None = None,
        keep_until_exit: bool = False,
        stream: bool = False,
        ring: int | None = None,
    ) -> None:
        self.program = program
        self.out_path = out_path
        self.c_calls = c_calls
        self.min_duration = min_duration
        self.exclude = list(exclude or ())
        self.follow_children = follow_children
        self.report = report
        self.keep_until_exit = keep_until_exit
        self.pid = os.getpid()
        self.recorder: Recorder | None = None
        self.finished = False
        self.real_exit = os._exit
        self.own_path: list[str] = []
        self.stream = stream
        self.ring = ring
        self._signal: Any = None  # the signal module, imported before recording (ring only)
        # Streaming: the file this process streams to (None: the output itself, a pipe or a
        # device).
        self.partial: str | None = None

    def run(self) -> int:
        """Run the program to its end; returns its exit status. Raises LaunchError when it
        cannot start, StartError when the recorder cannot, and WriteError when its recording cannot
        be written."""
        self.own_path = list(sys.path)
        os._exit = self._exit
        if self.ring:
            self._handle_sigterm()  # before recording: nothing of it is recorded
        try:
            self.program.enter()
            try:
                self.recorder = self._start_recorder()
            except RuntimeError as error:
                # No recording could start (the monitoring tool ids are taken): one line, and
                # the program does not run.
                raise StartError(str(error)) from None
        except BaseException:
            self._stop_quietly()
            raise
        # Between start and stop this frame calls only this package's functions, whose frames
        # the recorder leaves out: anything else would be recorded.
        status, failure, forked = self._run_program()
        if forked:
            # A forked child that returned from the program: its parent owns the recording.
            return status
        # This package's imports from here on find their modules even when the program emptied
        # or changed sys.path; the program's own sys.path is put back after (a plain swap, not a
        # context manager: the recorder is still running until _stop).
        programs_path = sys.path
        sys.path = self.own_path
        try:
            return self._finish(self._stop(), failure, status)
        finally:
            sys.path = programs_path

    def _start_recorder(self) -> Recorder:
        from quobe.recorder import record

        recorder = record(
            c_calls=self.c_calls,
            min_duration=self.min_duration,
            follow_children=self.follow_children,
            exclude=self.exclude,
            ring=self.ring,
        )
        # The children's recordings go beside the output, in a new folder of this run's own
        # named "FILE.children-XXXXXXXX" (see quobe.children), and are merged into the
        # recording when it stops.
        recorder.children_folder = self.out_path + ".children"
        # What the recording lost is told by the summary, when there is one.
        recorder.warn = self.report is None
        if self.stream:
            from quobe.atomic import streaming_path

            try:
                self.partial = streaming_path(self.out_path)
            except OSError as error:
                raise StartError(
                    f"cannot write {printable_text(self.out_path)}: {error.strerror or error}"
                ) from None
            if self.partial is None and self.follow_children:
                # The children's frames follow this process's: it streams to a file first.
                import tempfile

                self.partial = os.path.join(
                    tempfile.gettempdir(), f"quobe-{os.getpid()}-{os.urandom(6).hex()}.partial"
                )
            recorder.stream_to = self.partial if self.partial is not None else self.out_path
            try:
                return recorder.start()
            except OSError as error:
                raise StartError(
                    f"cannot write {printable_text(recorder.stream_to)}: {error.strerror or error}"
                ) from None
        return recorder.start()

    def _run_program(self) -> tuple[int, BaseException | None, bool]:
        """Run the program to its end: (exit status, the uncaught exception if any, whether
        this is a forked child of the recording process)."""
        status = 0
        failure: BaseException | None = None
        try:
            try:
                self.program.execute()
            finally:
                # Non-daemon threads still run; the interpreter would wait for them now.
                try:
                    if os.getpid() == self.pid:
                        _wait_for_threads()
                except KeyboardInterrupt:
                    pass
        except SystemExit as error:
            status = _exit_status(error)
        except BaseException as error:  # the program's own failure: shown after the record
            failure = error
            status = 1
        return status, failure, os.getpid() != self.pid

    def _finish(self, recording: Recording, failure: BaseException | None, status: int) -> int:
        if failure is not None:
            _show_exception(failure, self.program.code)
            if isinstance(failure, KeyboardInterrupt):
                global _interrupted
                _interrupted = True
                status = 130
        self._write(recording)
        return status

    def _stop(self) -> Recording:
        self.finished = True
        os._exit = self.real_exit
        assert self.recorder is not None  # os._exit is wrapped only while the program runs
        recording = self.recorder.stop()
        if self.keep_until_exit:
            import _quobe

            _quobe._recorder_keep_until_exit(recording.trees)
        return recording

    def _stop_quietly(self) -> None:
        self.finished = True
        os._exit = self.real_exit
        if self.recorder is not None:
            try:
                self.recorder.stop()
            except Exception:
                pass

    def _write_stream(self) -> tuple[Recording | dict[str, Any] | None, int]:
        """Puts the streamed file in place (with the children's frames after this process's);
        returns the recording read back for the summary (None when there is no summary or the
        file cannot be read back) and its size."""
        from quobe.atomic import open_in_place, rename_into_place

        recorder = self.recorder
        assert recorder is not None
        shown = printable_text(self.out_path)
        error = recorder.info.get("write_error")
        if error:
            # Writing stopped (a full disk, a file size limit): an earlier recording at the
            # output stays as it was, the partial file keeps the whole frames written until then,
            # and the program's status stays its own.
            recorder.clean_children()
            where = (
                f"; what was recorded until then is in {printable_text(self.partial)}"
                if self.partial is not None
                else ""
            )
            print_error(f"cannot write {shown}: {error}{where}")
            return None, -1
        try:
            if recorder.child_files:
                from quobe.stream import combine

                assert self.partial is not None
                combined = f"{self.partial}.all"
                try:
                    report = combine([self.partial, *recorder.child_files], combined)
                finally:
                    recorder.clean_children()
                recorder.children_cut_short = [
                    int(os.path.basename(part.path).partition(".")[0])
                    for part in report[1:]
                    if part.cut_short and not part.empty
                ]
                recorder.children_lost = sorted(
                    [
                        *recorder.children_lost,
                        *(
                            int(os.path.basename(part.path).partition(".")[0])
                            for part in report[1:]
                            if part.empty
                        ),
                    ]
                )
                os.unlink(self.partial)
                self.partial = combined
            if (
                self.partial is not None
                and os.path.exists(self.out_path)
                and not os.path.isfile(self.out_path)
            ):
                # A pipe or a device with children followed: the combined file is copied in.
                fd = open_in_place(self.out_path)
                try:
                    with open(self.partial, "rb") as source:
                        while block := source.read(1 << 20):
                            os.write(fd, block)
                finally:
                    os.close(fd)
                    os.unlink(self.partial)
            elif self.partial is not None:
                rename_into_place(self.partial, self.out_path)
            size = os.stat(self.out_path).st_size if os.path.isfile(self.out_path) else 0
        except OSError as error:
            raise WriteError(f"cannot write {shown}: {error.strerror or error}") from None
        recording = None
        if self.report is not None and size:
            from quobe.recording import RecordingError, load_counts

            try:
                # Counted from the events where it can be: no trees, whatever the calls.
                recording = load_counts(self.out_path)
            except (OSError, RecordingError):
                recording = None
        return recording, size

    def _write(self, recording: Recording) -> None:
        if self.stream:
            read_back, size = self._write_stream()
            if size < 0:
                return
            self._report(read_back, size)
            return
        try:
            size = save(recording, self.out_path)
        except OSError as error:
            raise WriteError(
                f"cannot write {printable_text(self.out_path)}: {error.strerror or error}"
            ) from None
        self._report(recording, size)

    def _report(self, recording: Recording | dict[str, Any] | None, size: int) -> None:
        """The summary; for a streamed file that cannot be read back here, what is known
        without its trees (its size and the children lost or cut short)."""
        if self.report is not None and _can_write(sys.stderr):
            assert self.recorder is not None
            try:
                if recording is not None:
                    self.report(recording, self.out_path, size, self.recorder)
                else:
                    _report_unread(self.out_path, size, self.recorder)
            except (OSError, ValueError) as error:
                # The stream went away while the summary was written (a closed pipe): the
                # summary is dropped, the run's status stays the program's.
                if isinstance(error, BrokenPipeError):
                    _silence(sys.stderr)
                elif _can_write(sys.stderr):
                    raise

    def _handle_sigterm(self) -> None:
        """A flight recorder writes nothing while the program runs: SIGTERM (when the program
        set no handler for it) writes the recording before it ends the process."""
        import signal

        self._signal = signal
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, self._on_sigterm)

    def _on_sigterm(self, signum: int, frame: object) -> None:
        signal = self._signal
        if not self.finished and self.recorder is not None and os.getpid() == self.pid:
            sys.path = self.own_path
            try:
                self._write(self._stop())
            except WriteError as error:
                print_error(str(error))
            except BaseException:
                pass
            for stream in (sys.stdout, sys.stderr):
                try:
                    stream.flush()
                except BaseException:
                    pass
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)

    def _exit(self, status: int) -> NoReturn:
        """os._exit while the program runs: the recording is written first (by the recording
        process only, once), then the process ends at once as asked."""
        if not self.finished and os.getpid() == self.pid:
            sys.path = self.own_path
            try:
                self._write(self._stop())
            except WriteError as error:
                print_error(str(error))
                status = 1
            except BaseException:
                pass
            try:
                sys.stderr.flush()
            except BaseException:
                pass
        self.real_exit(status)


def _report_unread(out_path: str, size: int, recorder: Recorder) -> None:
    lines = [f"quobe: wrote {printable_text(out_path)} ({size:,} bytes)"]
    lines.extend(
        f"quobe: warning: child {pid} left no recording (killed outright, as by SIGKILL, "
        "or still running when the program ended)"
        for pid in recorder.children_lost
    )
    lines.extend(
        f"quobe: warning: the recording of child {pid} is cut short where it ended "
        "(killed while recording); what it streamed until then is kept"
        for pid in recorder.children_cut_short
    )
    sys.stderr.write("".join(line + "\n" for line in lines))
    sys.stderr.flush()


def _can_write(stream: object) -> bool:
    """Whether the program left `stream` (its standard error) open: not None, not closed, and,
    when it is a file, on a file descriptor that is still open. The summary is written only then:
    a program that closed its output ends as it would without quobe."""
    if stream is None or getattr(stream, "closed", True):
        return False
    try:
        fd = stream.fileno()  # type: ignore[attr-defined]
    except (AttributeError, OSError, ValueError):
        return True  # not a file (io.StringIO): written as any stream
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def _silence(stream: object) -> None:
    """Point the file descriptor of `stream`, whose reader went away, at the null device, so that
    what stays in its buffer does not fail the interpreter's final flush."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, stream.fileno())  # type: ignore[attr-defined]
        os.close(devnull)
    except (AttributeError, OSError, ValueError):
        pass


def print_error(message: str) -> None:
    """One line "quobe: error: MESSAGE" on standard error, after what the program wrote."""
    try:
        sys.stdout.flush()
    except Exception:
        pass
    sys.stderr.write(f"quobe: error: {message}\n")
    sys.stderr.flush()


def _show_exception(error: BaseException, code: object) -> None:
    """Show the program's uncaught exception through sys.excepthook, as the interpreter does."""
    # The hook prints the traceback that the exception holds.
    error.__traceback__ = trimmed_traceback(error, code)  # type: ignore[arg-type]
    try:
        sys.excepthook(type(error), error, error.__traceback__)
    except BaseException:
        sys.__excepthook__(type(error), error, error.__traceback__)


def _exit_status(error: SystemExit) -> int:
    """What the interpreter makes of `SystemExit`: None is 0, an int is itself, anything else
    is printed on standard error and is 1."""
    code = error.code
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    try:
        sys.stderr.write(f"{code}\n")
        sys.stderr.flush()
    except Exception:
        pass
    return 1


def _wait_for_threads() -> None:
    """Wait for the program's non-daemon threads, as the interpreter does when the main thread
    ends (and the threading module's exit callbacks run); they are recorded to their end.

    The wait is the threading module's own, and is recorded as the main thread's call of
    `threading._shutdown`; it is made only when there is something to wait for or to call (the
    module keeps a locked lock per running non-daemon thread, the main thread's included), so
    that other recordings do not show it."""
    threading = sys.modules.get("threading")
    shutdown = getattr(threading, "_shutdown", None)
    if shutdown is None:
        return
    main_lock = getattr(getattr(threading, "_main_thread", None), "_tstate_lock", None)
    try:
        locks = list(getattr(threading, "_shutdown_locks", [None]))
        waiting = any(lock is not main_lock and lock.locked() for lock in locks)
    except (RuntimeError, AttributeError):  # the set changed meanwhile, or is not what it was
        waiting = True
    if waiting or getattr(threading, "_threading_atexits", True):
        shutdown()


def end_by_sigint() -> None:
    """At interpreter exit, after the program's own exit callbacks: end as an uncaught
    KeyboardInterrupt ends `python SCRIPT`, by SIGINT (when the program ended so)."""
    if not _interrupted:
        return
    import signal

    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
