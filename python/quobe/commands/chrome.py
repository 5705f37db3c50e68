"""`chrome FILE`: a recording as Chrome Trace Event JSON (see quobe.chrome)."""

from __future__ import annotations

import argparse
import os

from quobe.chrome import UNITS
from quobe.commands.common import (
    Subparsers,
    add_file,
    add_progress,
    add_thread,
    confirm,
    load_task_trees,
    load_trees,
    write_output,
)
from quobe.outputs.chrome import ChromeTrace
from quobe.progress import Progress


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "chrome",
        help="write a recording as Chrome Trace Event JSON",
        description="Write every recorded call as a complete event of the Trace Event format, "
        "for chrome://tracing and Perfetto: one process named after the recording, one thread "
        "per recorded thread.",
    )
    add_file(parser)
    add_thread(parser)
    parser.add_argument(
        "-o", "--output", metavar="OUT", help="JSON file to write (default: standard output)"
    )
    parser.add_argument(
        "--unit",
        choices=tuple(UNITS),
        default=None,
        help="unit of the tree's values (default: the record's own, else us)",
    )
    parser.add_argument(
        "--tasks",
        action="store_true",
        help="write the task trees (asyncio tasks), one lane per task",
    )
    add_progress(parser)
    parser.set_defaults(handler=run)


def run(args: argparse.Namespace) -> int:
    trees = (
        load_task_trees(args, "quobe chrome") if args.tasks else load_trees(args, "quobe chrome")
    )
    unit: str | None = args.unit
    if unit is None:
        recorded = trees[0].extra.get("unit", "us")
        unit = recorded if isinstance(recorded, str) and recorded in UNITS else "us"
    progress = Progress("quobe chrome", args.progress)
    output = ChromeTrace(unit, os.path.basename(args.file), progress.tick)
    written = write_output(output, trees, args.output)
    progress.done(output.handled)
    confirm(written, args.output)
    return 0
