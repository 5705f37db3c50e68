"""The command line `python -m quobe`: record a script, and show, draw or export tree records.

  run [-o FILE] [--c-calls] SCRIPT [ARGS...]   record SCRIPT's calls, write the tree record
  show FILE [--depth N] [--width N]            print the tree as an indented outline
  dot FILE [-o OUT] [--shape SHAPE]            DOT text, or a picture through Graphviz's dot
  chrome FILE [-o OUT] [--unit us|ms|s|ns]     Chrome Trace Event JSON
  merge OUT IN...                              combine recordings into one (see quobe.merge)
  otlp FILE [--endpoint URL] [--service NAME]  send the spans over OTLP/HTTP (see quobe.otlp)

Bad input (a missing or unreadable file, a malformed record, a script that does not compile, a
missing Graphviz) ends with one line "quobe: error: ..." on standard error and exit status 1;
usage errors exit with status 2. Long loops over nodes (the outline, the Chrome export, the run
summary) report progress on standard error when it is a terminal (see quobe.progress).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import subprocess
import sys
import traceback
import types
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import TextIO

from _quobe import Node, Tree, deserialize_tree_, serialize_tree_
from quobe import merge, otlp_command
from quobe.chrome import UNITS, write_chrome_trace
from quobe.outline import format_number, printable, write_outline
from quobe.progress import Progress
from quobe.recorder import record
from quobe.walk import longest_spans

RECORD_SUFFIX = ".quobe"
LONGEST = 10
# Output suffixes that are rendered through Graphviz; any other output gets the DOT text.
RENDERED = {".svg": "svg", ".png": "png", ".pdf": "pdf"}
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


def load_tree(path: str) -> Tree:
    """Read a tree record file (one record, an optional final line break)."""
    try:
        data = Path(path).read_bytes()
    except OSError as error:
        raise CliError(f"cannot read {path}: {error.strerror or error}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise CliError(f"{path} is not a tree record: it is not UTF-8 text") from None
    text = text.rstrip("\r\n")
    if not text:
        raise CliError(f"{path} is empty, not a tree record")
    if not text.startswith("t"):
        raise CliError(
            f"{path} is not a tree record: it should begin with 't1^', not {shorten(text, 16)!r}"
        )
    try:
        with native_stdout_to_stderr():
            tree = deserialize_tree_(text)
    except Exception as error:  # any failure of the reader means a malformed record
        detail = shorten(str(error) or type(error).__name__, 60)
        raise CliError(
            f"{path} is not a readable tree record ({type(error).__name__}: {detail})"
        ) from None
    if tree.root is None:
        raise CliError(f"{path} is not a readable tree record: it holds no root node")
    return tree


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
# run


def default_record_path(script: str) -> str:
    """The script's file name with the suffix .quobe, in the current directory."""
    return Path(script).stem + RECORD_SUFFIX


def tree_id_for(script: str) -> str:
    # The tree record's header cannot hold "," or "^" in the tree id.
    return Path(script).name.replace(",", "_").replace("^", "_")


def _script_traceback(error: BaseException, code: types.CodeType) -> None:
    """Print the script's traceback from its own frames on, as the interpreter would."""
    tb = error.__traceback__
    while tb is not None and tb.tb_frame.f_code is not code:
        tb = tb.tb_next
    traceback.print_exception(type(error), error, tb if tb is not None else error.__traceback__)


def _exit_status(error: SystemExit) -> int:
    code = error.code
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=sys.stderr)
    return 1


def run_script(script: str, script_args: Sequence[str], tree: Tree, c_calls: bool) -> int:
    """Run `script` as __main__ under the recorder; returns the status it would exit with."""
    try:
        source = Path(script).read_bytes()
    except OSError as error:
        raise CliError(f"cannot read {script}: {error.strerror or error}") from None
    try:
        code = compile(source, script, "exec", dont_inherit=True)
    except SyntaxError as error:
        raise CliError(f"cannot compile {script}: {error.msg} (line {error.lineno})") from None
    except ValueError as error:  # for example a NUL byte in the source
        raise CliError(f"cannot compile {script}: {error}") from None

    main_module = types.ModuleType("__main__")
    main_module.__file__ = script
    main_module.__builtins__ = __builtins__  # type: ignore[attr-defined]
    saved_main = sys.modules.get("__main__")
    saved_argv = sys.argv
    saved_path0 = sys.path[0] if sys.path else None
    sys.modules["__main__"] = main_module
    sys.argv = [script, *script_args]
    script_dir = os.path.dirname(os.path.abspath(script))
    if sys.path:
        sys.path[0] = script_dir
    else:
        sys.path.insert(0, script_dir)
    status = 0
    try:
        with record(tree, c_calls=c_calls):
            exec(code, main_module.__dict__)
    except SystemExit as error:
        status = _exit_status(error)
    except KeyboardInterrupt as error:
        _script_traceback(error, code)
        status = 130
    except BaseException as error:  # the script's own failure: show it, keep the record
        _script_traceback(error, code)
        status = 1
    finally:
        sys.argv = saved_argv
        if saved_path0 is not None:
            sys.path[0] = saved_path0
        if saved_main is not None:
            sys.modules["__main__"] = saved_main
    return status


def span_location(node: Node) -> str:
    extra = node.extra
    file = extra.get("file")
    line = extra.get("line")
    if isinstance(file, str) and isinstance(line, int):
        return f"{file}:{line}"
    if extra.get("builtin") is True:
        return "(built-in)"
    return ""


def print_summary(tree: Tree, out_path: str, size: int, progress: Progress, out: TextIO) -> None:
    out.write(printable(str(tree)) + "\n")
    out.write(f"tree record written to {out_path} ({size:,} bytes)\n")
    root = tree.root
    longest = longest_spans(root, LONGEST, progress.tick) if root is not None else []
    progress.done(tree.count)
    if not longest:
        out.write("no spans were recorded\n")
        return
    out.write(f"the {len(longest)} longest spans (us):\n")
    for node in longest:
        span_text = format_number(node.end - node.start)
        out.write(
            f"  {span_text:>14}  {printable(node.name)}  {span_location(node)}".rstrip() + "\n"
        )


def cmd_run(args: argparse.Namespace) -> int:
    script: str = args.script
    out_path: str = args.output or default_record_path(script)
    extra = {"script": script, "argv": list(args.args), "unit": "us"}
    tree = Tree(tree_id_for(script), extra)
    status = run_script(script, args.args, tree, args.c_calls)
    text = serialize_tree_(tree)
    try:
        with open(out_path, "w", encoding="utf-8") as handle:
            handle.write(text + "\n")
    except OSError as error:
        raise CliError(f"cannot write {out_path}: {error.strerror or error}") from None
    sys.stdout.flush()
    print_summary(
        tree,
        out_path,
        len(text.encode("utf-8")) + 1,
        Progress("quobe run", args.progress),
        sys.stdout,
    )
    return status


# ---------------------------------------------------------------------------------------------
# show, dot, chrome


def cmd_show(args: argparse.Namespace) -> int:
    if args.depth < 0 or args.width < 0:
        raise CliError("--depth and --width take a number of 0 (no limit) or more")
    tree = load_tree(args.file)
    progress = Progress("quobe show", args.progress)
    shown = write_outline(
        tree,
        sys.stdout,
        max_depth=args.depth,
        max_width=args.width,
        absolute=args.absolute,
        tick=progress.tick,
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


def cmd_dot(args: argparse.Namespace) -> int:
    tree = load_tree(args.file)
    try:
        text = tree.to_dot_string(args.shape)
    except (RuntimeError, ValueError, UnicodeError) as error:
        raise CliError(f"cannot draw {args.file}: {shorten(str(error))}") from None
    out_path: str | None = args.output
    fmt = RENDERED.get(Path(out_path).suffix.lower()) if out_path else None
    if out_path is not None and fmt is not None:
        render_with_graphviz(text, out_path, fmt)
        return 0
    with open_output(out_path) as out:
        out.write(text if out is not sys.stdout else text + "\n")
    return 0


def cmd_chrome(args: argparse.Namespace) -> int:
    tree = load_tree(args.file)
    unit: str | None = args.unit
    if unit is None:
        recorded = tree.extra.get("unit")
        unit = recorded if isinstance(recorded, str) and recorded in UNITS else "us"
    progress = Progress("quobe chrome", args.progress)
    out_name = args.output if args.output not in (None, "-") else "standard output"
    with open_output(args.output) as out:
        summary = write_chrome_trace(tree, out, unit, progress.tick)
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


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m quobe",
        description="Record Python calls as interval trees, and show, draw or export tree records.",
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    run = commands.add_parser(
        "run", help="run a script under the call recorder and write its tree record"
    )
    run.add_argument(
        "-o",
        "--output",
        metavar="FILE",
        help="tree record to write (default: SCRIPT's name with .quobe, here)",
    )
    run.add_argument("--c-calls", action="store_true", help="also record calls into C functions")
    _add_progress(run)
    run.add_argument("script", metavar="SCRIPT")
    run.add_argument(
        "args", metavar="ARGS", nargs=argparse.REMAINDER, help="arguments for the script"
    )
    run.set_defaults(handler=cmd_run)

    show = commands.add_parser("show", help="print a tree record as an indented outline")
    show.add_argument("file", metavar="FILE")
    show.add_argument(
        "--depth", type=int, default=24, help="levels to show, 0 for all (default 24)"
    )
    show.add_argument(
        "--width", type=int, default=20, help="children to show per node, 0 for all (default 20)"
    )
    show.add_argument(
        "--absolute", action="store_true", help="show absolute starts, not offsets from the first"
    )
    _add_progress(show)
    show.set_defaults(handler=cmd_show)

    dot = commands.add_parser(
        "dot", help="write the DOT graph of a tree record, or render it with Graphviz"
    )
    dot.add_argument("file", metavar="FILE")
    dot.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="output file; .svg, .png and .pdf are rendered with Graphviz's dot",
    )
    dot.add_argument(
        "--shape", default="circle", help="Graphviz shape of the nodes (default circle)"
    )
    dot.set_defaults(handler=cmd_dot)

    chrome = commands.add_parser("chrome", help="write a tree record as Chrome Trace Event JSON")
    chrome.add_argument("file", metavar="FILE")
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

    merge.register(commands, _add_progress)
    otlp_command.register(commands, _add_progress)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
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
        # The reader of our output went away (for example `| head`): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except OSError as error:  # writing an output failed midway (a full disk, for example)
        print(f"quobe: error: {error}", file=sys.stderr)
        return 1
