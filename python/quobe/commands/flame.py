"""`flame FILE -o OUT`: a flame graph, or an export for other flame graph tools, chosen by the
output's suffix (see quobe.outputs.flame)."""

from __future__ import annotations

import argparse
from pathlib import Path

from quobe.commands.common import (
    CliError,
    Subparsers,
    add_file,
    add_thread,
    confirm,
    load_from_events,
    load_task_trees,
    load_trees,
    write_output,
)
from quobe.outputs import flame
from quobe.outputs.base import pick
from quobe.recording import load_stacks


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "flame",
        help="draw a recording as a flame graph (.svg, .html), or export it for other tools "
        "(.speedscope.json, .folded)",
        description=flame.__doc__.split("\n\n")[1] if flame.__doc__ else None,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_file(parser, "the recording to read")
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        required=True,
        help="file to write; its suffix (" + ", ".join(flame.SUFFIXES) + ") picks the format",
    )
    add_thread(parser)
    parser.add_argument(
        "--merge-threads",
        action="store_true",
        help="merge the threads' calls into one section (not for .speedscope.json, which keeps "
        "one profile per thread)",
    )
    parser.add_argument(
        "--tasks",
        action="store_true",
        help="draw the task trees (asyncio tasks), one section per task",
    )
    parser.set_defaults(handler=run, progress="auto")


def run(args: argparse.Namespace) -> int:
    output = pick(args.output, flame.outputs(merge=args.merge_threads, name=Path(args.file).name))
    if output is None:
        raise CliError(f"cannot tell the format of {args.output}: {flame.format_list()}")
    assert isinstance(output, flame.FlameOutput)
    if args.tasks:
        trees = load_task_trees(args, "quobe flame")
        confirm(write_output(output, trees, args.output), args.output)
        return 0
    if not output.from_stacks:
        trees = load_trees(args, "quobe flame")
        confirm(write_output(output, trees, args.output), args.output)
        return 0
    loaded = load_from_events(
        args,
        "quobe flame",
        lambda path, tick: load_stacks(path, merge=args.merge_threads, progress=tick),
    )
    if isinstance(loaded, dict):
        output.counted = flame.counted_sections(loaded, args.merge_threads)
        loaded = []
    confirm(write_output(output, loaded, args.output), args.output)
    return 0
