"""`dot FILE`: the DOT graph of the recorded trees, or a picture of it rendered by Graphviz."""

from __future__ import annotations

import argparse
import sys

from quobe.commands.common import (
    Subparsers,
    add_file,
    add_thread,
    confirm,
    load_trees,
    to_stdout,
    write_output,
)
from quobe.outputs.base import all_suffixes, pick
from quobe.outputs.graphviz import DOT_TEXT, RENDERED
from quobe.outputs.tree_dot import GRAPHVIZ_SHAPES, TreeDot, outputs


def graphviz_shape(text: str) -> str:
    if text not in GRAPHVIZ_SHAPES:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a Graphviz node shape (for example box, ellipse, circle, "
            "record; names are case-sensitive)"
        )
    return text


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "dot",
        help="write the DOT graph of a recording, or render it with Graphviz",
        description="Write the recorded trees as one DOT graph, a graph node per recorded call "
        "(the threads side by side under one root), as DOT text or rendered by Graphviz's dot.",
    )
    add_file(parser)
    add_thread(parser)
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="file to write: .dot or .gv for DOT text, .svg, .png or .pdf rendered with "
        "Graphviz's dot (default: DOT text on standard output)",
    )
    parser.add_argument(
        "--shape",
        type=graphviz_shape,
        default="box",
        metavar="SHAPE",
        help="Graphviz shape of the nodes, such as box, ellipse or circle (default box)",
    )
    parser.set_defaults(handler=run, parser=parser)


def check_output(parser: argparse.ArgumentParser, out_path: str | None) -> None:
    """An unknown suffix is a usage error (so that `-o graph.jpg` does not quietly write DOT)."""
    if not to_stdout(out_path) and out_path is not None:
        if pick(out_path, outputs()) is None:
            known = ", ".join((*DOT_TEXT, *RENDERED))
            parser.error(f"-o {out_path}: the file name should end with one of {known}")


def run(args: argparse.Namespace) -> int:
    out_path: str | None = args.output
    check_output(args.parser, out_path)
    trees = load_trees(args, "quobe dot")
    formats = outputs(args.shape, args.file)
    if to_stdout(out_path):
        text, _written = TreeDot(args.shape, args.file).dot(trees)
        sys.stdout.write(text + "\n")
        sys.stdout.flush()
        return 0
    assert out_path is not None
    output = pick(out_path, formats)
    assert output is not None, all_suffixes(formats)
    confirm(write_output(output, trees, out_path), out_path)
    return 0
