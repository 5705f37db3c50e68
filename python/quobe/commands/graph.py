"""`graph FILE`: the call graph, one node per function and one edge per caller -> callee pair
(see quobe.outputs.callgraph), as DOT text or rendered by Graphviz."""

from __future__ import annotations

import argparse
import os
import sys

from quobe.commands.common import (
    Subparsers,
    add_file,
    add_progress,
    add_thread,
    confirm,
    load_profile,
    to_stdout,
    write_output,
)
from quobe.outputs.base import pick
from quobe.outputs.callgraph import DEFAULT_MIN_PERCENT, CallGraph, outputs
from quobe.outputs.graphviz import DOT_TEXT, RENDERED


def _percent(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 <= value <= 100.0:
        raise argparse.ArgumentTypeError(f"a percentage from 0 to 100, not {text}")
    return value


def _depth(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"0 (no limit) or more, not {text}")
    return value


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "graph",
        help="draw the call graph: one node per function, one edge per caller and callee",
        description="The call graph of a recording: one node per function (coloured by self "
        "time) and one edge per caller -> callee pair, labelled with its calls and their time. "
        "Writes DOT text, or renders .svg, .png or .pdf with Graphviz's dot.",
    )
    add_file(parser)
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="file to write: .dot or .gv for DOT text, .svg, .png or .pdf rendered with "
        "Graphviz (default: DOT text on standard output)",
    )
    parser.add_argument(
        "--min-percent",
        type=_percent,
        default=DEFAULT_MIN_PERCENT,
        metavar="P",
        help="leave out functions whose total time is under P%% of the recorded time, and "
        f"calls under a fifth of that (default {DEFAULT_MIN_PERCENT:g})",
    )
    parser.add_argument(
        "--depth",
        type=_depth,
        default=0,
        metavar="N",
        help="count only calls at most N levels below the top-level calls, 0 for all (default 0)",
    )
    add_thread(parser)
    add_progress(parser)
    parser.set_defaults(handler=run, parser=parser)


def run(args: argparse.Namespace) -> int:
    out_path: str | None = args.output
    graph = CallGraph(
        min_percent=args.min_percent,
        max_depth=args.depth,
        title=f"calls of {os.path.basename(args.file)}",
    )
    formats = outputs(graph)
    output = None if to_stdout(out_path) or out_path is None else pick(out_path, formats)
    if output is None and not to_stdout(out_path):
        known = ", ".join((*DOT_TEXT, *RENDERED))
        args.parser.error(f"-o {out_path}: the file name should end with one of {known}")
    graph.counted = load_profile(args, "quobe graph", max_depth=args.depth)
    if output is None:
        text, _written = graph.dot([])
        sys.stdout.write(text)
        sys.stdout.flush()
        return 0
    confirm(write_output(output, [], out_path), out_path)
    return 0
