"""`stats FILE`: per-function statistics, one row per function (see quobe.stats)."""

from __future__ import annotations

import argparse
import json
import sys
from typing import TextIO

from quobe.commands.common import (
    CliError,
    Subparsers,
    add_file,
    add_progress,
    add_thread,
    load_profile,
    load_task_trees,
)
from quobe.stats import (
    DEFAULT_LIMIT,
    SORT_KEYS,
    CallProfile,
    FunctionStats,
    collect_tasks,
    filtered_note,
    headline,
    matches,
    sorted_functions,
    table_lines,
)
from quobe.units import micro_sign, plural


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "stats",
        help="per-function statistics: calls, total and self time, mean, max",
        description="One row per function, merged over threads: calls, total time (inclusive, "
        "a recursion counted once per outermost call), self time, its share of the recorded "
        "time, mean (total per outermost call), the longest call, and file:line.",
    )
    add_file(parser)
    add_thread(parser)
    parser.add_argument(
        "--sort",
        choices=SORT_KEYS,
        default="self",
        help="order of the rows, largest first (default self)",
    )
    parser.add_argument(
        "--limit",
        type=int,
        default=DEFAULT_LIMIT,
        metavar="N",
        help=f"rows to show, 0 for all (default {DEFAULT_LIMIT})",
    )
    parser.add_argument(
        "--filter",
        metavar="PATTERN",
        help="only functions whose name (module first) or file contains PATTERN, or matches it "
        "when it holds *, ? or [",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="print a JSON list of objects with the keys function, file, line, calls, total_us, "
        "self_us, max_us (and wall_us with --tasks)",
    )
    parser.add_argument(
        "--tasks",
        action="store_true",
        help="count the task trees (asyncio tasks): one call per coroutine invocation, with its "
        "wall time from first start to final return (wall_us)",
    )
    add_progress(parser)
    parser.set_defaults(handler=run)


def run(args: argparse.Namespace) -> int:
    if args.limit < 0:
        raise CliError("--limit takes a number of 0 (no limit) or more")
    profile = (
        collect_tasks(load_task_trees(args, "quobe stats"))
        if args.tasks
        else load_profile(args, "quobe stats")
    )
    rows = profile.functions
    if args.filter is not None:
        rows = [f for f in rows if matches(f, args.filter)]
    rows = sorted_functions(rows, args.sort)
    shown = rows[: args.limit] if args.limit else rows
    out = sys.stdout
    if args.json:
        json.dump([f.as_json() for f in shown], out, indent=1)
        out.write("\n")
        return 0
    write_table(out, profile, rows, shown, args)
    return 0


def write_table(
    out: TextIO,
    profile: CallProfile,
    rows: list[FunctionStats],
    shown: list[FunctionStats],
    args: argparse.Namespace,
) -> None:
    micro = micro_sign(out)
    out.write(headline(profile, micro) + "\n")
    if not profile.functions:
        out.write("no calls were recorded\n")
        return
    if not rows:
        out.write(f"no function matches {args.filter!r}\n")
        return
    order = f"sorted by {args.sort}"
    if len(shown) < len(rows):
        order += f"; the first {len(shown):,} of {len(rows):,} (--limit 0 for all)"
    elif args.filter is not None:
        order += f"; {plural(len(rows), 'function')} match {args.filter!r}"
    out.write(order + "\n\n")
    for line in table_lines(shown, profile.recorded_us, micro):
        out.write(line + "\n")
    note = filtered_note(profile, micro)
    if note is not None:
        out.write("\n" + note + "\n")
