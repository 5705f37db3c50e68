"""`show FILE`: the recorded trees as indented outlines (see quobe.outline)."""

from __future__ import annotations

import argparse
import sys

from quobe.commands.common import (
    CliError,
    Subparsers,
    add_file,
    add_progress,
    add_thread,
    load_trees,
)
from quobe.outline import ORDERS, write_outline
from quobe.progress import Progress
from quobe.units import micro_sign


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "show",
        help="print the recorded trees as indented outlines",
        description="Print each tree as an outline: one call a line with its name, its start "
        "and its span, children longest first, down to --depth levels and --width children.",
    )
    add_file(parser)
    add_thread(parser)
    parser.add_argument(
        "--depth", type=int, default=24, help="levels to show, 0 for all (default 24)"
    )
    parser.add_argument(
        "--width", type=int, default=20, help="children to show per node, 0 for all (default 20)"
    )
    parser.add_argument(
        "--absolute", action="store_true", help="show absolute starts, not offsets from the first"
    )
    parser.add_argument(
        "--order",
        choices=ORDERS,
        default="span",
        help="children longest first (span, the default) or in the order they ran (time)",
    )
    add_progress(parser)
    parser.set_defaults(handler=run)


def run(args: argparse.Namespace) -> int:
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
