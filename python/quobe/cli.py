"""The command line `python -m quobe`: record a program, and show, draw or export recordings.

  run [-o FILE] [--quiet] [--c-calls] [--min-duration US] (SCRIPT | -m MODULE | -c CODE) [ARGS...]
                                               record a program (see quobe.run)
  show FILE [--thread T] [--depth N] [--width N]
                                               print the recorded trees as indented outlines
  dot FILE [--thread T] [-o OUT] [--shape SHAPE]
                                               DOT text, or a picture through Graphviz's dot
  chrome FILE [--thread T] [-o OUT] [--unit us|ms|s|ns]
                                               Chrome Trace Event JSON
  flame FILE [--thread T] -o OUT
                                               flame graph: .svg .html .speedscope.json .folded
  merge OUT IN...                              combine recordings into one (see quobe.merge)
  otlp FILE [--endpoint URL] [--service NAME]  send the spans over OTLP/HTTP (see quobe.otlp)

FILE is a recording file (see quobe.recording) or a file holding one bare tree record. By default
the commands take every thread's tree; `--thread` picks the trees of one thread, by its tree id,
its name or its ident.

Bad input (a missing or unreadable file, a truncated or corrupted recording, a malformed record, a
script that does not compile, a missing Graphviz) ends with one line "quobe: error: ..." on
standard error and exit status 1; usage errors exit with status 2. Long loops (reading a file, the
outline, the Chrome export, the run summary) report progress on standard error when it is a
terminal (see quobe.progress).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import TextIO

import quobe
from _quobe import Node, Tree
from quobe import merge, otlp_command
from quobe.chrome import UNITS, write_chrome_trace
from quobe.outline import ORDERS, printable, write_outline
from quobe.progress import Progress
from quobe.recording import Recording, RecordingError, load
from quobe.units import micro_sign
from quobe.walk import select_trees, top_nodes

# Output suffixes that are rendered through Graphviz, and those that get the DOT text.
RENDERED = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
DOT_TEXT = (".dot", ".gv")
# The node shapes Graphviz draws without a shape file (its polygon and record shapes).
GRAPHVIZ_SHAPES = frozenset(
    """box polygon ellipse oval circle point egg triangle plaintext plain diamond trapezium
    parallelogram house pentagon hexagon septagon octagon doublecircle doubleoctagon
    tripleoctagon invtriangle invtrapezium invhouse Mdiamond Msquare Mcircle rect rectangle
    square star none underline cylinder note tab folder box3d component promoter cds terminator
    utr primersite restrictionsite fivepoverhang threepoverhang noverhang assembly signature
    insulator ribosite rnastab proteasesite proteinstab rpromoter rarrow larrow lpromoter record
    Mrecord""".split()
)
_MESSAGE_WIDTH = 120


class CliError(Exception):
    """Bad input: reported as one line, never with a traceback."""


def shorten(text: str, width: int = _MESSAGE_WIDTH) -> str:
    text = printable(text)
    return text if len(text) <= width else text[: width - 1] + "…"


# ---------------------------------------------------------------------------------------------
# Reading records


def _flush_native_stdio() -> None:
    """Flush the C library's stdio buffers, where the native module writes its diagnostics."""
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except (ImportError, OSError, AttributeError):
        pass


@contextlib.contextmanager
def native_stdout_to_stderr() -> Iterator[None]:
    """Send what native code writes to file descriptor 1 to standard error for the duration, so
    that the record reader's warning lines cannot mix into DOT or JSON written to stdout."""
    sys.stdout.flush()
    _flush_native_stdio()
    try:
        saved = os.dup(1)
    except OSError:
        yield
        return
    try:
        os.dup2(2, 1)
        yield
    finally:
        _flush_native_stdio()
        os.dup2(saved, 1)
        os.close(saved)


def load_recording(path: str, progress_mode: str = "auto", label: str = "quobe") -> Recording:
    """Read a recording file, or a file holding one bare tree record."""
    progress = Progress(f"{label}: reading {path}", progress_mode, unit="bytes")
    read = 0

    def tick(done: int) -> None:
        nonlocal read
        read = done
        progress.tick(done)

    try:
        with native_stdout_to_stderr():
            recording = load(path, progress=tick)
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror or error}") from None
    except RecordingError as error:
        raise CliError(shorten(str(error), 2 * _MESSAGE_WIDTH)) from None
    progress.done(read)
    return recording


def pick_trees(recording: Recording, path: str, thread: str | None) -> list[Tree]:
    try:
        trees = select_trees(recording.trees, thread)
    except LookupError as error:
        raise CliError(shorten(f"{path}: {error}", 2 * _MESSAGE_WIDTH)) from None
    if not trees:
        raise CliError(f"{path} holds no tree")
    return trees


def load_trees(args: argparse.Namespace, label: str) -> list[Tree]:
    """The trees that the command's FILE and --thread name."""
    recording = load_recording(args.file, getattr(args, "progress", "never"), label)
    return pick_trees(recording, args.file, args.thread)


def combined_tree(trees: list[Tree]) -> Tree:
    """One tree for several: under its root, one node per tree, named by the tree's id and
    spanning that tree's top nodes, which it links (they are not copied)."""
    if len(trees) == 1:
        return trees[0]
    combined = Tree("recording", {})
    root = combined.root
    assert root is not None
    for tree in trees:
        tops = top_nodes(tree.root) if tree.root is not None else []
        starts = [node.start for node in tops]
        ends = [node.end for node in tops]
        thread = Node(
            tree.tid.replace(",", "_") or "thread",
            min(starts) if starts else 0.0,
            max(ends) if ends else 0.0,
            {},
        )
        for node in tops:
            thread.append(node)
        root.append(thread)
    return combined


@contextlib.contextmanager
def open_output(path: str | None) -> Iterator[TextIO]:
    """The named file for writing (UTF-8), or standard output when `path` is None or "-"."""
    if path is None or path == "-":
        yield sys.stdout
        sys.stdout.flush()
        return
    try:
        handle = open(path, "w", encoding="utf-8")
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror or error}") from None
    with handle:
        yield handle


# ---------------------------------------------------------------------------------------------
# show, dot, chrome


def cmd_show(args: argparse.Namespace) -> int:
    if args.depth < 0 or args.width < 0:
        raise CliError("--depth and --width take a number of 0 (no limit) or more")
    trees = load_trees(args, "quobe show")
    progress = Progress("quobe show", args.progress)
    shown = 0
    micro = micro_sign(sys.stdout)

    def tick(count: int) -> None:
        progress.tick(shown + count)

    for tree in trees:
        shown += write_outline(
            tree,
            sys.stdout,
            max_depth=args.depth,
            max_width=args.width,
            absolute=args.absolute,
            order=args.order,
            micro=micro,
            tick=tick,
        )
    sys.stdout.flush()
    progress.done(shown)
    return 0


def render_with_graphviz(dot_text: str, out_path: str, fmt: str) -> None:
    dot = shutil.which("dot")
    if dot is None:
        raise CliError(
            f"cannot render {out_path}: Graphviz's 'dot' program was not found on PATH "
            "(install Graphviz, for example with 'apt-get install graphviz', or write a .dot file)"
        )
    try:
        done = subprocess.run(
            [dot, f"-T{fmt}", "-o", out_path],
            input=dot_text.encode("utf-8"),
            capture_output=True,
            check=False,
        )
    except OSError as error:
        raise CliError(f"cannot run Graphviz's dot ({dot}): {error.strerror or error}") from None
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip().splitlines()
        detail = shorten(message[0]) if message else f"exit status {done.returncode}"
        raise CliError(f"Graphviz's dot could not render {out_path}: {detail}")


def output_format(parser: argparse.ArgumentParser, out_path: str | None) -> str | None:
    """The Graphviz format for `out_path`, None for DOT text; an unknown suffix is a usage
    error (so that `-o graph.jpg` does not quietly write DOT text)."""
    if out_path is None or out_path == "-":
        return None
    suffix = Path(out_path).suffix.lower()
    if suffix in RENDERED:
        return RENDERED[suffix]
    if suffix not in DOT_TEXT:
        known = ", ".join((*DOT_TEXT, *RENDERED))
        parser.error(f"-o {out_path}: the file name should end with one of {known}")
    return None


def graphviz_shape(text: str) -> str:
    if text not in GRAPHVIZ_SHAPES:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a Graphviz node shape (for example box, ellipse, circle, "
            "record; names are case-sensitive)"
        )
    return text


def cmd_dot(args: argparse.Namespace) -> int:
    fmt = output_format(args.parser, args.output)
    tree = combined_tree(load_trees(args, "quobe dot"))
    try:
        text = tree.to_dot_string(args.shape)
    except (RuntimeError, ValueError, UnicodeError) as error:
        raise CliError(f"cannot draw {args.file}: {shorten(str(error))}") from None
    out_path: str | None = args.output
    if out_path is not None and fmt is not None:
        render_with_graphviz(text, out_path, fmt)
        return 0
    with open_output(out_path) as out:
        out.write(text if out is not sys.stdout else text + "\n")
    return 0


def cmd_chrome(args: argparse.Namespace) -> int:
    trees = load_trees(args, "quobe chrome")
    unit: str | None = args.unit
    if unit is None:
        recorded = trees[0].extra.get("unit", "us")
        unit = recorded if isinstance(recorded, str) and recorded in UNITS else "us"
    progress = Progress("quobe chrome", args.progress)
    out_name = args.output if args.output not in (None, "-") else "standard output"
    with open_output(args.output) as out:
        summary = write_chrome_trace(trees, out, unit, progress.tick)
    progress.done(summary.events + summary.left_out)
    print(
        f"quobe: wrote {_plural(summary.events, 'event')} to {out_name} (values in {unit}); "
        f"left out {summary.left_out:,}: {summary.virtual:,} virtual, "
        f"{summary.non_finite:,} non-finite, "
        f"{summary.negative:,} negative",
        file=sys.stderr,
    )
    return 0


# ---------------------------------------------------------------------------------------------
# Parser and entry


def _plural(count: int, noun: str) -> str:
    return f"{count:,} {noun}" if count == 1 else f"{count:,} {noun}s"


def _add_progress(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--progress",
        choices=("auto", "always", "never"),
        default="auto",
        help="progress on standard error: auto (only when it is a terminal), always or never",
    )


def _add_thread(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--thread",
        metavar="T",
        help="only the trees of thread T (its tree id, name or ident; default: every thread)",
    )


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
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    # `run` parses its own arguments (see quobe.run); it is listed here for the help text.
    commands.add_parser(
        "run",
        help="run a program (SCRIPT, -m MODULE or -c CODE) under the recorder, write its recording",
        add_help=False,
    )

    show = commands.add_parser("show", help="print the recorded trees as indented outlines")
    show.add_argument("file", metavar="FILE", help="recording to read")
    _add_thread(show)
    show.add_argument(
        "--depth", type=int, default=24, help="levels to show, 0 for all (default 24)"
    )
    show.add_argument(
        "--width", type=int, default=20, help="children to show per node, 0 for all (default 20)"
    )
    show.add_argument(
        "--absolute", action="store_true", help="show absolute starts, not offsets from the first"
    )
    show.add_argument(
        "--order",
        choices=ORDERS,
        default="span",
        help="children longest first (span, the default) or in the order they ran (time)",
    )
    _add_progress(show)
    show.set_defaults(handler=cmd_show)

    dot = commands.add_parser(
        "dot", help="write the DOT graph of a recording, or render it with Graphviz"
    )
    dot.add_argument("file", metavar="FILE", help="recording to read")
    _add_thread(dot)
    dot.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="file to write: .dot or .gv for DOT text, .svg, .png or .pdf rendered with "
        "Graphviz's dot (default: DOT text on standard output)",
    )
    dot.add_argument(
        "--shape",
        type=graphviz_shape,
        default="box",
        metavar="SHAPE",
        help="Graphviz shape of the nodes, such as box, ellipse or circle (default box)",
    )
    dot.set_defaults(handler=cmd_dot, parser=dot)

    chrome = commands.add_parser("chrome", help="write a recording as Chrome Trace Event JSON")
    chrome.add_argument("file", metavar="FILE", help="recording to read")
    _add_thread(chrome)
    chrome.add_argument(
        "-o", "--output", metavar="OUT", help="JSON file to write (default: standard output)"
    )
    chrome.add_argument(
        "--unit",
        choices=tuple(UNITS),
        default=None,
        help="unit of the tree's values (default: the record's own, else us)",
    )
    _add_progress(chrome)
    chrome.set_defaults(handler=cmd_chrome)

    from quobe import callgraph, pstats_export, stats

    stats.register(commands, _add_progress)
    pstats_export.register(commands, _add_progress)
    callgraph.register(commands, _add_progress)

    from quobe.flame import add_flame_parser  # here: quobe.flame imports this module

    add_flame_parser(commands)
    merge.register(commands, _add_progress)
    otlp_command.register(commands, _add_progress)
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
        from quobe.run import main as run_main

        return run_main(arguments[1:])
    _tolerate_narrow_encodings()
    parser = build_parser()
    args = parser.parse_args(arguments)
    handler: Callable[[argparse.Namespace], int] = args.handler
    try:
        return handler(args)
    except CliError as error:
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
