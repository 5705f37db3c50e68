"""`pstats FILE -o OUT`: a recording in cProfile's stats format (see quobe.outputs.pstats)."""

from __future__ import annotations

import argparse
import os

from quobe.commands.common import (
    CliError,
    Subparsers,
    add_file,
    add_progress,
    add_thread,
    confirm,
    load_profile,
    write_output,
)
from quobe.outputs.pstats import Pstats


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "pstats",
        help="write a recording in cProfile's stats format (pstats, snakeviz, gprof2dot)",
        description="Write the recording's call statistics in the format of cProfile's "
        "dump_stats, for pstats.Stats, snakeviz and gprof2dot -f pstats.",
    )
    add_file(parser)
    parser.add_argument("-o", "--output", metavar="OUT", required=True, help="stats file to write")
    add_thread(parser)
    add_progress(parser)
    parser.set_defaults(handler=run)


def run(args: argparse.Namespace) -> int:
    out_path: str = args.output
    if os.path.isdir(out_path):
        raise CliError(f"cannot write {out_path}: it is a folder")
    folder = os.path.dirname(os.path.abspath(out_path))
    if not os.path.isdir(folder):
        raise CliError(f"cannot write {out_path}: the folder {folder} does not exist")
    output = Pstats(counted=load_profile(args, "quobe pstats"))
    confirm(write_output(output, [], out_path), out_path)
    return 0
