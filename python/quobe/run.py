"""`python -m quobe run`: run a Python program as the interpreter would, record it, write the
recording file and print a summary on standard error.

    run [-o FILE] [--quiet] [--c-calls] [--min-duration US] [--follow-children]
        [--progress MODE] (SCRIPT [ARGS...] | -m MODULE [ARGS...] | -c CODE [ARGS...])

The program sees what `python SCRIPT`, `python -m MODULE` or `python -c CODE` would give it:
`__main__`, `__file__`, `sys.argv` and `sys.path[0]`. It is recorded from its first statement
until it ends: it returns, raises, calls `sys.exit`, is interrupted, or calls `os._exit` (the
recording is written first); non-daemon threads are waited for, as at interpreter exit, and are
recorded to their end. The exit status is the program's own. The output path is resolved and
checked before the program starts, so a program that changes directory does not move it, and a
forked child never writes or prints anything for its parent's recording.

With --follow-children the processes the program starts are recorded too, each into a file of
its own in the folder "FILE.children" next to the output, and merged into FILE at the end (see
quobe.children); the summary names the children that left no recording.

This module runs before the program, so it imports only what it needs: the start-up time counts
in the program's measured run.
"""

from __future__ import annotations

import os
import sys
from types import ModuleType

from quobe.recording import Recording, save

TYPE_CHECKING = False  # typing is not imported at run time: it costs start-up time
if TYPE_CHECKING:
    from collections.abc import Sequence
    from types import CodeType
    from typing import Any, NoReturn, TextIO

    from quobe.recorder import Recorder

RECORD_SUFFIX = ".quobe"
LONGEST = 10  # functions in the summary
PROGRESS_MODES = ("auto", "always", "never")
USAGE = (
    "usage: python -m quobe run [-h] [-o FILE] [--quiet] [--c-calls] [--min-duration US]\n"
    "                           [--progress {auto,always,never}]\n"
    "                           (SCRIPT [ARGS...] | -m MODULE [ARGS...] | -c CODE [ARGS...])\n"
)
HELP = """
Run a Python program under the call recorder and write its recording.

positional arguments:
  SCRIPT [ARGS...]      the script to run, as 'python SCRIPT ARGS...' would
  -m MODULE [ARGS...]   run a module as 'python -m MODULE ARGS...' would
  -c CODE [ARGS...]     run a program given as text, as 'python -c CODE ARGS...' would

options:
  -h, --help            show this help message and exit
  -o FILE, --output FILE
                        recording to write (default: the script's or module's name with
                        .quobe, here)
  -q, --quiet           print nothing of quobe's own (no summary)
  --c-calls             also record calls into C functions
  --min-duration US     drop calls shorter than US microseconds that made no recorded call
  --follow-children     also record the processes the program starts (fork, multiprocessing,
                        subprocess runs of this interpreter), merged into the recording
  --progress {auto,always,never}
                        progress on standard error: auto (only when it is a terminal),
                        always or never
"""

# Set when the program ended by an uncaught KeyboardInterrupt: the process then ends by SIGINT
# after the interpreter's own exit work, as `python SCRIPT` would.
_interrupted = False

# Set by `entry`, when the process ends after the run: the recorded trees are then kept alive to
# the end of the process instead of being released node by node (millions of nodes, seconds
# for a long program) just before the interpreter exits; the memory goes back with the process.
# Also spares the cycle collector walking them meanwhile. Not for `main` called in a process
# that goes on.
_keep_until_exit = False


class UsageError(Exception):
    """A command line that cannot be parsed: usage and message, exit status 2."""


class RunError(Exception):
    """A failure before or after the program: one line "quobe: error: ...", exit status 1."""


class Options:
    def __init__(self) -> None:
        self.output: str | None = None
        self.quiet = False
        self.c_calls = False
        self.follow_children = False
        self.min_duration = 0.0
        self.progress = "auto"
        self.kind = ""  # "script", "module" or "code"
        self.target = ""
        self.args: list[str] = []


def _option_value(argv: Sequence[str], index: int, name: str, inline: str | None) -> str:
    if inline is not None:
        return inline
    if index + 1 >= len(argv):
        raise UsageError(f"argument {name}: expected one argument")
    return argv[index + 1]


def parse_args(argv: Sequence[str]) -> Options:
    """Parse the arguments after "run". Options come first; the program's own arguments follow
    SCRIPT, MODULE or CODE and are never read as options."""
    options = Options()
    index = 0
    while index < len(argv):
        arg = argv[index]
        inline: str | None = None
        name = arg
        if arg.startswith("--") and "=" in arg:
            name, inline = arg.split("=", 1)
        elif arg[:2] in ("-o", "-m", "-c") and len(arg) > 2:
            name, inline = arg[:2], arg[2:]
        step = 1 if inline is not None else 2
        if name in ("-h", "--help"):
            sys.stdout.write(USAGE + HELP)
            raise SystemExit(0)
        if name in ("-q", "--quiet") and inline is None:
            options.quiet = True
            index += 1
        elif name == "--c-calls" and inline is None:
            options.c_calls = True
            index += 1
        elif name == "--follow-children" and inline is None:
            options.follow_children = True
            index += 1
        elif name in ("-o", "--output"):
            options.output = _option_value(argv, index, "-o/--output", inline)
            index += step
        elif name == "--min-duration":
            text = _option_value(argv, index, name, inline)
            try:
                value = float(text)
            except ValueError:
                value = -1.0
            if not (0.0 <= value < float("inf")):
                raise UsageError(f"argument --min-duration: {text!r} is not a duration (us >= 0)")
            options.min_duration = value
            index += step
        elif name == "--progress":
            mode = _option_value(argv, index, name, inline)
            if mode not in PROGRESS_MODES:
                raise UsageError(
                    f"argument --progress: invalid choice: {mode!r} "
                    "(choose from 'auto', 'always', 'never')"
                )
            options.progress = mode
            index += step
        elif name in ("-m", "-c"):
            options.kind = "module" if name == "-m" else "code"
            options.target = _option_value(argv, index, name, inline)
            options.args = list(argv[index + step :])
            return options
        elif arg == "--":
            index += 1
            break
        elif arg.startswith("-") and arg != "-":
            raise UsageError(f"unrecognized argument: {arg}")
        else:
            break
    if index >= len(argv):
        raise UsageError("the following arguments are required: SCRIPT, -m MODULE or -c CODE")
    options.kind = "script"
    options.target = argv[index]
    options.args = list(argv[index + 1 :])
    return options


# ---------------------------------------------------------------------------------------------
# Before the program


def _text(value: str) -> str:
    """`value` for a message: undecodable bytes of a file name as escapes, controls escaped."""
    return "".join(
        c if c.isprintable() and not 0xD800 <= ord(c) <= 0xDFFF else repr(c)[1:-1] for c in value
    )


def default_output(options: Options) -> str:
    if options.kind == "script":
        stem = os.path.basename(os.path.normpath(options.target))
        stem = os.path.splitext(stem)[0] or "quobe"
    elif options.kind == "module":
        stem = options.target
    else:
        stem = "command"
    return stem + RECORD_SUFFIX


def resolve_output(path: str) -> str:
    """The absolute output path, checked: its folder exists and can be written, and it is not a
    folder itself. Checked before the program runs, so that a run is not wasted."""
    target = os.path.abspath(path)
    folder = os.path.dirname(target)
    if not os.path.isdir(folder):
        raise RunError(f"cannot write {_text(path)}: folder {_text(folder)} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise RunError(f"cannot write {_text(path)}: folder {_text(folder)} is not writable")
    if os.path.isdir(target):
        raise RunError(f"cannot write {_text(path)}: it is a folder")
    return target


class Program:
    """The program to run: its code and the `__main__` it runs in."""

    def __init__(self, options: Options) -> None:
        self.options = options
        self.code: CodeType | None = None
        self.main = ModuleType("__main__")
        self.argv: list[str] = []
        self.path0 = ""
        self.run_path = False  # a folder or zip file with __main__.py, run through runpy

    def prepare(self) -> None:
        """Everything that can fail before the program's first statement."""
        options = self.options
        main = self.main
        main.__dict__["__builtins__"] = __builtins__
        if options.kind == "script":
            self._prepare_script(options.target)
        elif options.kind == "code":
            self.argv = ["-c", *options.args]
            self.path0 = ""
            try:
                self.code = compile(options.target, "<string>", "exec", dont_inherit=True)
            except SyntaxError as error:
                raise RunError(
                    f"cannot compile the -c program: {error.msg} (line {error.lineno})"
                ) from None
            except ValueError as error:  # a NUL character
                raise RunError(f"cannot compile the -c program: {error}") from None
            main.__loader__ = sys.modules["__main__"].__loader__
        else:
            self.argv = [options.target, *options.args]
            self.path0 = os.getcwd()

    def _prepare_script(self, script: str) -> None:
        options = self.options
        self.argv = [script, *options.args]
        path = os.path.abspath(script)
        if os.path.isdir(path) or (os.path.isfile(path) and _is_zip(path)):
            self.run_path = True
            return
        try:
            with open(path, "rb") as handle:
                source = handle.read()
        except OSError as error:
            raise RunError(f"cannot read {_text(script)}: {error.strerror or error}") from None
        try:
            self.code = compile(source, path, "exec", dont_inherit=True)
        except SyntaxError as error:
            raise RunError(
                f"cannot compile {_text(script)}: {error.msg} (line {error.lineno})"
            ) from None
        except ValueError as error:  # a NUL byte in the source
            raise RunError(f"cannot compile {_text(script)}: {error}") from None
        self.path0 = os.path.dirname(os.path.realpath(path))
        from importlib.machinery import SourceFileLoader  # loaded already by -m's runpy

        main = self.main
        main.__file__ = path
        main.__cached__ = None  # type: ignore[attr-defined]
        main.__loader__ = SourceFileLoader("__main__", path)

    def enter(self) -> None:
        """Make this process look like the interpreter started the program."""
        sys.argv = self.argv
        if self.run_path:
            return
        sys.modules["__main__"] = self.main
        if sys.path:
            sys.path[0] = self.path0
        else:
            sys.path.append(self.path0)

    def execute(self) -> None:
        """Run the program's code: the first statement to the last (raises what it raises)."""
        if self.run_path:
            import runpy

            runpy.run_path(self.options.target, run_name="__main__")
            return
        if self.options.kind == "module":
            self._execute_module()
            return
        assert self.code is not None
        exec(self.code, self.main.__dict__)

    def _execute_module(self) -> None:
        import runpy

        # The steps of `python -m MODULE`: find the module (which imports its packages, work
        # of the program that is recorded), then run its code in __main__ with the globals
        # that runpy gives it. The code runs here rather than in runpy, so that it is the
        # recording's top-level call as a script's code is.
        get_details: Any = runpy._get_module_details  # type: ignore[attr-defined]
        try:
            _name, spec, code = get_details(self.options.target, _ModuleNotRunnable)
        except _ModuleNotRunnable as error:
            raise RunError(str(error)) from None
        self.code = code
        sys.argv[0] = spec.origin
        self.main.__dict__.update(
            __name__="__main__",
            __file__=spec.origin,
            __cached__=spec.cached,
            __doc__=None,
            __loader__=spec.loader,
            __package__=spec.parent,
            __spec__=spec,
        )
        exec(code, self.main.__dict__)


class _ModuleNotRunnable(ImportError):
    """runpy's reason why a module cannot be run with -m."""


def _is_zip(path: str) -> bool:
    try:
        with open(path, "rb") as handle:
            handle.seek(-22, os.SEEK_END)
            return handle.read(4) == b"PK\x05\x06"
    except OSError:
        return False


# ---------------------------------------------------------------------------------------------
# Recording around the program


def _start_recorder(options: Options) -> Recorder:
    from quobe.recorder import record

    return record(c_calls=options.c_calls, min_duration=options.min_duration).start()


def _trimmed_traceback(error: BaseException, code: CodeType | None) -> Any:
    """The traceback from the program's own first frame on, as the interpreter shows it."""
    tb = error.__traceback__
    start = tb
    while start is not None and start.tb_frame.f_code is not code:
        start = start.tb_next
    if start is not None:
        return start
    # No frame of the program's first code (for example an error raised while runpy looked
    # for the module): skip the frames of this module.
    while tb is not None and tb.tb_frame.f_code.co_filename == __file__:
        tb = tb.tb_next
    return tb


def _show_exception(error: BaseException, code: CodeType | None) -> None:
    """Show the program's uncaught exception through sys.excepthook, as the interpreter does."""
    # The hook prints the traceback that the exception holds.
    error.__traceback__ = _trimmed_traceback(error, code)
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


class Session:
    """One run: the program, the recorder around it and the file it ends in."""

    def __init__(self, options: Options, out_path: str, program: Program) -> None:
        self.options = options
        self.out_path = out_path
        self.program = program
        self.pid = os.getpid()
        self.recorder: Recorder | None = None
        self.finished = False
        self.real_exit = os._exit
        self.follower: Any = None

    def run(self) -> int:
        self.own_path = list(sys.path)
        os._exit = self._exit
        try:
            self.program.enter()
            if self.options.follow_children:
                from quobe.children import Follower

                options = self.options
                self.follower = Follower(
                    self.out_path + ".children",
                    c_calls=options.c_calls,
                    min_duration=options.min_duration,
                ).start()
            self.recorder = _start_recorder(self.options)
        except BaseException:
            self._stop_quietly()
            raise
        # Between start and stop this frame calls only this package's functions, whose frames
        # the recorder leaves out with the calls they make: anything else would be recorded.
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
        except RunError:
            self._stop_quietly()
            raise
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
        if self.follower is not None:
            recording = self.follower.finish(recording)
        if _keep_until_exit:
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
        if self.follower is not None:
            self.follower.stop()
            self.follower.clean()

    def _write(self, recording: Recording) -> None:
        try:
            size = save(recording, self.out_path)
        except OSError as error:
            raise RunError(
                f"cannot write {_text(self.out_path)}: {error.strerror or error}"
            ) from None
        if not self.options.quiet:
            from quobe.progress import Progress

            write_summary(
                recording,
                self.out_path,
                size,
                Progress("quobe run", self.options.progress),
                sys.stderr,
            )
            if self.follower is not None:
                _children_summary(self.follower, sys.stderr)

    def _exit(self, status: int) -> NoReturn:
        """os._exit while the program runs: the recording is written first (by the recording
        process only, once), then the process ends at once as asked."""
        if not self.finished and os.getpid() == self.pid:
            sys.path = self.own_path
            try:
                self._write(self._stop())
            except RunError as error:
                _print_error(str(error))
                status = 1
            except BaseException:
                pass
            try:
                sys.stderr.flush()
            except BaseException:
                pass
        self.real_exit(status)


# ---------------------------------------------------------------------------------------------
# Summary


def _children_summary(follower: Any, out: TextIO) -> None:
    count = follower.children
    out.write(f"quobe: followed {count:,} child process{'' if count == 1 else 'es'}\n")
    for pid in follower.lost:
        out.write(
            f"quobe: warning: child {pid} left no recording (killed outright, as by SIGKILL, "
            "or still running when the program ended)\n"
        )
    out.flush()


def _us(value: float) -> str:
    if value >= 1e6:
        return f"{value / 1e6:,.3f} s"
    if value >= 1e3:
        return f"{value / 1e3:,.3f} ms"
    return f"{value:,.3f} us"


def write_summary(
    recording: Recording, out_path: str, size: int, progress: Any, out: TextIO
) -> None:
    """What was recorded and where it went, the threads whose recording stopped early, and the
    functions with the most self time."""
    from quobe.outline import printable

    trees = recording.trees
    calls = sum(max(tree.count, 0) for tree in trees)
    pids = sorted({pid for tree in trees if isinstance(pid := tree.extra.get("pid"), int)})
    process = f" of process {pids[0]}" if len(pids) == 1 else ""
    out.write(
        f"quobe: recorded {calls:,} calls in {len(trees):,} thread{'' if len(trees) == 1 else 's'}"
        f"{process}; wrote {printable(_text(out_path))} ({size:,} bytes)\n"
    )
    overhead = sum(stats.overhead_us for stats in recording.stats)
    if recording.stats:
        out.write(f"quobe: time spent recording: {_us(overhead)}\n")
    # The functions that spent the time, not the chain of callers around them.
    from quobe.stats import summary_lines
    from quobe.units import micro_sign

    lines = summary_lines(recording, LONGEST, micro=micro_sign(out), progress=progress.tick)
    progress.done(calls)
    prefix = "quobe: " if lines == ["no calls were recorded"] else ""
    for line in lines:
        out.write(prefix + line + "\n")
    out.flush()


# ---------------------------------------------------------------------------------------------
# Entry


def _print_error(message: str) -> None:
    try:
        sys.stdout.flush()
    except Exception:
        pass
    sys.stderr.write(f"quobe: error: {message}\n")
    sys.stderr.flush()


def main(argv: Sequence[str]) -> int:
    """Run `python -m quobe run ARGV...`; returns the exit status (the program's own, 1 when the
    recording could not be written, 2 for a command line that cannot be parsed)."""
    try:
        options = parse_args(argv)
    except UsageError as error:
        sys.stderr.write(f"{USAGE}python -m quobe run: error: {error}\n")
        return 2
    try:
        out_path = resolve_output(options.output or default_output(options))
        program = Program(options)
        program.prepare()
        return Session(options, out_path, program).run()
    except RunError as error:
        _print_error(str(error))
        return 1


def _end_by_sigint() -> None:
    """At interpreter exit, after the program's own exit callbacks: end as an uncaught
    KeyboardInterrupt ends `python SCRIPT`, by SIGINT."""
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


def entry(argv: Sequence[str]) -> NoReturn:
    """`python -m quobe run ...` as a process: exit with the program's status."""
    import atexit

    global _keep_until_exit
    _keep_until_exit = True
    # Registered before the program's own callbacks, so it runs after them.
    atexit.register(_end_by_sigint)
    raise SystemExit(main(argv))
