"""The command line `python -m quobe`: record a program, and show, draw or export recordings.

  run [OPTIONS] (SCRIPT | -m MODULE | -c CODE) [ARGS...]
                                               record a program (see quobe.commands.run)
  show FILE [--thread THREAD] [--depth N] [--width N]
                                               print the recorded trees as indented outlines
  dot FILE [--thread THREAD] [-o OUT] [--shape SHAPE]
                                               DOT text, or a picture through Graphviz's dot
  chrome FILE [--thread THREAD] [-o OUT] [--unit us|ms|s|ns]
                                               Chrome Trace Event JSON
  flame FILE [--thread THREAD] -o OUT
                                               flame graph: .svg .html .speedscope.json .folded
  diff A B [--json] [-o OUT]                   compare two recordings function by function, or
                                               draw a differential flame graph (see quobe.diff)
  report FILE [--thread THREAD] -o OUT.html    one page: summary, functions, flame graph, callers
  merge -o OUT IN...                           combine recordings into one (see quobe.merge)
  otlp FILE [--endpoint URL] [--service NAME]  send the spans over OTLP/HTTP (see quobe.otlp)

FILE is a recording file (see quobe.recording) or a file holding one bare tree record. By default
the commands take every thread's tree; `--thread` picks the trees of one thread, by its tree id,
its name or its ident.

Bad input (a missing or unreadable file, a truncated or corrupted recording, a malformed record, a
script that does not compile, a missing Graphviz) ends with one line "quobe: error: ..." on
standard error and exit status 1; usage errors exit with status 2. Long loops (reading a file, the
outline, the Chrome export, the run summary) report progress on standard error when it is a
terminal (see quobe.progress).

Each command is a module of quobe.commands with `register(subparsers)`; this module only builds
the parser and dispatches. `run` goes to quobe.commands.run before any parsing.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Callable, Sequence

import quobe
from quobe.commands import (
    chrome,
    diff,
    dot,
    flame,
    graph,
    merge,
    otlp,
    pstats,
    report,
    run,
    show,
    stats,
)
from quobe.commands.common import CliError
from quobe.outputs.base import OutputError

# The commands in the order the help lists them.
COMMANDS = (run, show, dot, chrome, stats, diff, pstats, graph, flame, report, merge, otlp)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=program_name(),
        description="Record Python programs, and show, draw or export their recordings.",
    )
    parser.add_argument(
        "--version",
        action="version",
        version=f"%(prog)s {quobe.__version__}",
        help="print the version and exit",
    )
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    subparsers.required = True
    for command in COMMANDS:
        command.register(subparsers)
    return parser


def program_name() -> str:
    """How the user started us: the `quobe` command or `python -m quobe`."""
    first = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else ""
    return "quobe" if first in ("quobe", "quobe.exe") else "python -m quobe"


def _tolerate_narrow_encodings() -> None:
    """Characters the terminal's encoding lacks (PYTHONIOENCODING=ascii, a Latin-1 console) are
    written as escapes instead of ending the command with UnicodeEncodeError."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None and getattr(stream, "errors", None) == "strict":
            with contextlib.suppress(ValueError, OSError):
                reconfigure(errors="backslashreplace")


def _silence_stdout() -> None:
    """After the reader of our output went away, point standard output at the null device so
    that the interpreter's final flush does not fail again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["run"]:
        return run.main(arguments[1:])
    _tolerate_narrow_encodings()
    parser = build_parser()
    args = parser.parse_args(arguments)
    handler: Callable[[argparse.Namespace], int] = args.handler
    try:
        return handler(args)
    except (CliError, OutputError) as error:
        sys.stdout.flush()
        print(f"quobe: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("quobe: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (for example `| head`): that is how such a
        # reader says it has seen enough, so stop quietly and successfully.
        _silence_stdout()
        return 0
    except OSError as error:  # writing an output failed midway (a full disk, for example)
        print(f"quobe: error: {error}", file=sys.stderr)
        return 1
