"""`report FILE -o OUT.html`: one self-contained page of the recording (see quobe.outputs.report):
summary, function table, flame graph, callers and callees, and the threads' timeline."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from quobe.commands.common import (
    CliError,
    Subparsers,
    _read,
    add_file,
    add_progress,
    add_thread,
    confirm,
    load_recording,
    pick_trees,
    write_output,
)
from quobe.outputs.base import suffix_of
from quobe.outputs.report import ReportPage, from_events, from_trees
from quobe.recording import Recording, load_stacks


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "report",
        help="write one self-contained HTML page of a recording: summary, functions, flame "
        "graph, callers and callees, threads",
        description="One HTML page that needs no network access: the recording's summary, a "
        "sortable and searchable table of its functions, a zoomable flame graph per thread "
        "(the heaviest first), the callers and callees of the function picked, and when each "
        "thread ran.",
    )
    add_file(parser, "the recording to read")
    parser.add_argument(
        "-o", "--output", metavar="OUT", required=True, help="the page to write (.html)"
    )
    add_thread(parser)
    add_progress(parser)
    parser.set_defaults(handler=run)


def run(args: argparse.Namespace) -> int:
    if suffix_of(args.output, ReportPage.suffixes) is None:
        raise CliError(f"cannot tell the format of {args.output}: the output must end with .html")
    name = Path(args.file).name
    loaded: dict[str, Any] | Recording
    if args.thread is None:
        # The statistics and the stack trees from one reading of the events where the file
        # allows (one recorded process); otherwise the file's trees.
        loaded = _read(
            args.file,
            args.progress,
            "quobe report",
            lambda tick: load_stacks(args.file, progress=tick, calls=True),
        )
    else:
        loaded = load_recording(args.file, args.progress, "quobe report")
    if isinstance(loaded, dict):
        report = from_events(loaded, name)
    else:
        # A recording without trees is a page that says so, not an error.
        trees = loaded.trees if args.thread is None else pick_trees(loaded, args.file, args.thread)
        report = from_trees(trees, loaded.stats, name, loaded.cut_short)
    confirm(write_output(ReportPage(report), [], args.output), args.output)
    return 0
