"""`quobe run`: run a Python program as the interpreter would, record it, write the recording file
and print a summary on standard error.

The options, their usage line and their help all come from the table `OPTIONS` below (and the
ways to name the program from `PROGRAMS`). The program's own arguments follow SCRIPT, MODULE or
CODE and are never read as options. The output path is resolved and checked before the program
starts, so that a program that changes directory does not move it and a run is not wasted.

With --follow-children the processes the program starts are recorded too, each into a file of
its own in the folder "FILE.children" next to the output, and merged into FILE at the end (see
quobe.children); the summary names the children that left no recording.

This module runs before the program, so it imports only what it needs (no argparse, no typing):
the start-up time counts in the program's measured run. See quobe.launch for how the program is
started, quobe.session for the recording around it and quobe.summary for the summary.
"""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False  # typing is not imported at run time: it costs start-up time
if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any, NoReturn

    from quobe.recorder import Recorder
    from quobe.recording import Recording

RECORD_SUFFIX = ".quobe"
PROGRESS_MODES = ("auto", "always", "never")
SUMMARY = "run a program (SCRIPT, -m MODULE or -c CODE) under the recorder, write its recording"
DESCRIPTION = "Run a Python program under the call recorder and write its recording."
# Columns of the help text: where the help of an option starts, and the width of a line.
HELP_COLUMN = 24
WIDTH = 79


class Option:
    """One option of `run`: its flags, the name of its value (None for a switch) and its help;
    `field` is the attribute of Options it sets."""

    def __init__(
        self, flags: tuple[str, ...], value: str | None, help: str, field: str = ""
    ) -> None:
        self.flags = flags
        self.value = value
        self.help = help
        self.field = field


OPTIONS = (
    Option(("-h", "--help"), None, "show this help message and exit"),
    Option(
        ("-o", "--output"),
        "FILE",
        "recording to write (default: the script's or module's name with .quobe, here)",
        "output",
    ),
    Option(("-q", "--quiet"), None, "print nothing of quobe's own (no summary)", "quiet"),
    Option(("--c-calls",), None, "also record calls into C functions", "c_calls"),
    Option(
        ("--min-duration",),
        "US",
        "drop calls shorter than US microseconds that made no recorded call",
        "min_duration",
    ),
    Option(
        ("--exclude",),
        "PATTERN",
        "leave out the functions PATTERN matches (a glob on module.qualname, or on the file "
        "when it holds '/'; repeatable); their callees are recorded under the nearest recorded "
        "caller",
        "exclude",
    ),
    Option(
        ("--follow-children",),
        None,
        "also record the processes the program starts (fork, multiprocessing, subprocess runs "
        "of this interpreter), merged into the recording",
        "follow_children",
    ),
    Option(
        ("--ring",),
        "SIZE",
        "flight recorder: keep only the last SIZE bytes of events in memory (K, M, G: 1024, "
        "1024^2, 1024^3), dropping the oldest, and write them when the program ends or is "
        "stopped by SIGTERM or SIGINT",
        "ring",
    ),
    Option(
        ("--progress",),
        "{" + ",".join(PROGRESS_MODES) + "}",
        "progress on standard error: auto (only when it is a terminal), always or never",
        "progress",
    ),
)
# The ways to name the program, one of which ends the options: (flag, value, help); the script
# has no flag.
PROGRAMS = (
    ("", "SCRIPT", "the script to run, as 'python SCRIPT ARGS...' would"),
    ("-m", "MODULE", "run a module as 'python -m MODULE ARGS...' would"),
    ("-c", "CODE", "run a program given as text, as 'python -c CODE ARGS...' would"),
)
_BY_FLAG = {flag: option for option in OPTIONS for flag in option.flags}
# Short flags that take a value, which may follow them in the same word ("-ofile", "-mjson").
_JOINED = tuple(
    [flag for option in OPTIONS if option.value for flag in option.flags if len(flag) == 2]
    + [flag for flag, _value, _help in PROGRAMS if flag]
)
_KINDS = {"": "script", "-m": "module", "-c": "code"}


class UsageError(Exception):
    """A command line that cannot be parsed: usage and message, exit status 2."""


class Options:
    def __init__(self) -> None:
        self.output: str | None = None
        self.quiet = False
        self.c_calls = False
        self.follow_children = False
        self.min_duration = 0.0
        self.exclude: list[str] = []
        self.progress = "auto"
        self.ring: int | None = None
        self.kind = ""  # "script", "module" or "code"
        self.target = ""
        self.args: list[str] = []


# ---------------------------------------------------------------------------------------------
# Usage and help, from the tables


def program_name() -> str:
    """How the user started us: the `quobe` command or `python -m quobe`."""
    first = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "quobe" if first in ("quobe", "quobe.exe") else "python -m quobe"


def _program_forms() -> list[str]:
    return [" ".join(filter(None, (flag, value, "[ARGS...]"))) for flag, value, _ in PROGRAMS]


def usage(prog: str) -> str:
    """The usage line of `PROG run` (with "usage: " and a final line break), wrapped."""
    parts = []
    for option in OPTIONS:
        flag = option.flags[0]
        parts.append(f"[{flag} {option.value}]" if option.value else f"[{flag}]")
    parts.append("(" + " | ".join(_program_forms()) + ")")
    lead = f"usage: {prog} run "
    lines: list[str] = []
    line = lead
    for part in parts:
        if line.strip() and len(line) + len(part) > WIDTH and line != lead:
            lines.append(line.rstrip())
            line = " " * len(lead)
        line += part + " "
    lines.append(line.rstrip())
    return "\n".join(lines) + "\n"


def _wrap(text: str, width: int) -> list[str]:
    lines: list[str] = []
    line = ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return lines + ([line] if line else [])


def _entry(name: str, text: str) -> list[str]:
    """One option in the help: its name, and its help from HELP_COLUMN on (below a long name)."""
    body = _wrap(text, WIDTH - HELP_COLUMN)
    indent = " " * HELP_COLUMN
    head = "  " + name
    if len(head) <= HELP_COLUMN - 2:
        return [head.ljust(HELP_COLUMN) + body[0]] + [indent + line for line in body[1:]]
    return [head] + [indent + line for line in body]


def help_text(prog: str) -> str:
    """The help of `PROG run`: usage, description, the ways to name the program, the options."""
    lines = [usage(prog).rstrip("\n"), "", DESCRIPTION, "", "positional arguments:"]
    for form, (_flag, _value, text) in zip(_program_forms(), PROGRAMS):
        lines.extend(_entry(form, text))
    lines.extend(["", "options:"])
    for option in OPTIONS:
        if option.value:
            name = ", ".join(f"{flag} {option.value}" for flag in option.flags)
        else:
            name = ", ".join(option.flags)
        lines.extend(_entry(name, option.help))
    return "\n".join(lines) + "\n"


def register(subparsers: Any) -> None:
    """Add `run` to the sub-commands of the `quobe` parser, for its help; `run ...` itself is
    parsed by `main`."""
    prefix = getattr(subparsers, "_prog_prefix", None) or program_name()
    subparsers.add_parser(
        "run",
        help=SUMMARY,
        description=DESCRIPTION,
        usage=usage(prefix).removeprefix("usage: "),
        add_help=False,
    )


# ---------------------------------------------------------------------------------------------
# Parsing


def _option_value(argv: Sequence[str], index: int, name: str, inline: str | None) -> str:
    if inline is not None:
        return inline
    if index + 1 >= len(argv):
        raise UsageError(f"argument {name}: expected one argument")
    return argv[index + 1]


def _set(options: Options, option: Option, name: str, text: str) -> None:
    if option.field == "min_duration":
        try:
            value = float(text)
        except ValueError:
            value = -1.0
        if not (0.0 <= value < float("inf")):
            raise UsageError(f"argument {name}: {text!r} is not a duration (us >= 0)")
        options.min_duration = value
    elif option.field == "progress":
        if text not in PROGRESS_MODES:
            choices = ", ".join(repr(mode) for mode in PROGRESS_MODES)
            raise UsageError(f"argument {name}: invalid choice: {text!r} (choose from {choices})")
        options.progress = text
    elif option.field == "ring":
        from quobe.units import parse_size

        try:
            options.ring = parse_size(text)
        except ValueError:
            raise UsageError(
                f"argument {name}: {text!r} is not a size (bytes > 0, or with K, M or G)"
            ) from None
    elif option.field == "exclude":
        if not text or "\0" in text:
            raise UsageError(f"argument {name}: {text!r} is not a pattern")
        options.exclude.append(text)
    else:
        setattr(options, option.field, text)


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
        elif arg[:2] in _JOINED and len(arg) > 2:
            name, inline = arg[:2], arg[2:]
        step = 1 if inline is not None else 2
        option = _BY_FLAG.get(name)
        if name in ("-m", "-c"):
            options.kind = _KINDS[name]
            options.target = _option_value(argv, index, name, inline)
            options.args = list(argv[index + step :])
            return options
        if option is not None and option.value is None and inline is None:
            if not option.field:  # -h, --help
                sys.stdout.write(help_text(program_name()))
                raise SystemExit(0)
            setattr(options, option.field, True)
            index += 1
        elif option is not None and option.value is not None:
            shown = "/".join(option.flags)
            _set(options, option, shown, _option_value(argv, index, shown, inline))
            index += step
        elif arg == "--":
            index += 1
            break
        elif arg.startswith("-") and arg != "-":
            raise UsageError(f"unrecognized argument: {arg}")
        else:
            break
    if index >= len(argv):
        names = [" ".join(filter(None, (flag, value))) for flag, value, _help in PROGRAMS]
        raise UsageError(
            f"the following arguments are required: {', '.join(names[:-1])} or {names[-1]}"
        )
    options.kind = "script"
    options.target = argv[index]
    options.args = list(argv[index + 1 :])
    return options


# ---------------------------------------------------------------------------------------------
# Before the program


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
    from quobe.atomic import in_place
    from quobe.launch import LaunchError, printable_text

    target = os.path.abspath(path)
    shown = printable_text(path)
    if os.path.isdir(target):
        raise LaunchError(f"cannot write {shown}: it is a folder")
    try:
        if in_place(target):  # a pipe or a device, written in place: its folder is not written
            return target
    except OSError as error:
        raise LaunchError(f"cannot write {shown}: {error.strerror or error}") from None
    folder = os.path.dirname(os.path.realpath(target))  # a link's target is what is replaced
    if not os.path.isdir(folder):
        raise LaunchError(f"cannot write {shown}: folder {printable_text(folder)} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise LaunchError(f"cannot write {shown}: folder {printable_text(folder)} is not writable")
    return target


# ---------------------------------------------------------------------------------------------
# Entry


def main(argv: Sequence[str], *, keep_until_exit: bool = False) -> int:
    """Run `quobe run ARGV...`; returns the exit status (the program's own, 1 when it cannot
    start or the recording could not be written, 2 for a command line that cannot be parsed).
    `keep_until_exit`: the process ends right after (see quobe.session.Session)."""
    try:
        options = parse_args(argv)
    except UsageError as error:
        prog = program_name()
        sys.stderr.write(f"{usage(prog)}{prog} run: error: {error}\n")
        return 2
    from quobe.launch import LaunchError, Program
    from quobe.session import Session, StartError, WriteError, print_error

    def report(
        recording: Recording | dict[str, Any], out_path: str, size: int, recorder: Recorder
    ) -> None:
        from quobe.progress import Progress
        from quobe.summary import write_summary

        write_summary(
            recording,
            out_path,
            size,
            recorder,
            sys.stderr,
            progress=Progress("quobe run", options.progress),
            min_duration=options.min_duration,
            follow_children=options.follow_children,
        )

    try:
        out_path = resolve_output(options.output or default_output(options))
        program = Program(options.kind, options.target, options.args)
        program.prepare()
        session = Session(
            program,
            out_path,
            c_calls=options.c_calls,
            min_duration=options.min_duration,
            exclude=options.exclude,
            follow_children=options.follow_children,
            report=None if options.quiet else report,
            keep_until_exit=keep_until_exit,
            stream=True,
            ring=options.ring,
        )
        return session.run()
    except (LaunchError, StartError, WriteError) as error:
        print_error(str(error))
        return 1


def entry(argv: Sequence[str]) -> NoReturn:
    """`quobe run ARGV...` as a process: exit with the program's status, and end by SIGINT when
    the program ended by an uncaught KeyboardInterrupt, as `python SCRIPT` would."""
    import atexit

    from quobe.session import end_by_sigint

    # Registered before the program's own callbacks, so it runs after them.
    atexit.register(end_by_sigint)
    raise SystemExit(main(argv, keep_until_exit=True))
