"""`diff A B`: two recordings compared function by function (see quobe.diff), as a table, JSON,
or a differential flame graph (see quobe.outputs.diff_flame)."""

from __future__ import annotations

import argparse
import json
from collections.abc import Sequence
from typing import IO, TextIO, cast

from quobe import diff
from quobe.commands.common import (
    CliError,
    Subparsers,
    add_progress,
    add_thread,
    confirm,
    load_from_events,
    load_profile,
    open_output,
    write_output,
)
from quobe.outputs import diff_flame
from quobe.outputs.base import suffix_of
from quobe.outputs.flame import Section, build_sections, counted_sections
from quobe.recording import load_stacks
from quobe.stats import CallProfile
from quobe.units import micro_sign, plural


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "diff",
        help="compare two recordings function by function: calls, self and total time, and "
        "their changes; or a differential flame graph (-o OUT.svg, OUT.html)",
        description="One row per function of either recording, matched by its qualified name "
        "(never by its file, so the recordings may come from different machines): calls, self "
        "and total time in A and in B, and the changes from A to B. Call counts are exact. "
        "With -o OUT.svg or OUT.html: B's flame graph, each box coloured by the change of its "
        "self time against the same call path in A (blue faster, red slower, grey unchanged), "
        "paths A never took hatched.",
    )
    parser.add_argument("a", metavar="A", help="the recording to compare against (before)")
    parser.add_argument("b", metavar="B", help="the recording compared (after)")
    add_thread(parser)
    parser.add_argument(
        "--sort",
        choices=diff.SORT_KEYS,
        default="self",
        help="order of the rows, the largest absolute change first: of self time (default), "
        "total time, calls, relative change of self time; or name",
    )
    parser.add_argument(
        "--limit",
        type=int,
        default=diff.DEFAULT_LIMIT,
        metavar="N",
        help=f"rows to show, 0 for all (default {diff.DEFAULT_LIMIT})",
    )
    parser.add_argument(
        "--filter",
        metavar="PATTERN",
        help="only functions whose name matches PATTERN when it holds *, ? or [, or contains it",
    )
    parser.add_argument(
        "--json",
        action="store_true",
        help="write a JSON list of objects with the keys function, status, calls_a, calls_b, "
        "self_us_a, self_us_b, total_us_a, total_us_b, calls_diff, self_us_diff, total_us_diff, "
        "calls_rel, self_rel, total_rel (relative changes null where A's value is 0)",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="file to write (default: standard output); .svg or .html draws a differential "
        "flame graph, .json writes the JSON, any other name the table",
    )
    add_progress(parser)
    parser.set_defaults(handler=run)


def _source(args: argparse.Namespace, path: str) -> argparse.Namespace:
    return argparse.Namespace(file=path, thread=args.thread, progress=args.progress)


def run(args: argparse.Namespace) -> int:
    if args.limit < 0:
        raise CliError("--limit takes a number of 0 (no limit) or more")
    picture = args.output is not None and suffix_of(args.output, diff_flame.SUFFIXES)
    if picture:
        if args.json:
            raise CliError(f"--json writes JSON, not a picture: {args.output}")
        return draw(args)
    a = load_profile(_source(args, args.a), "quobe diff")
    b = load_profile(_source(args, args.b), "quobe diff")
    rows = diff.compare(a, b)
    if args.filter is not None:
        rows = [r for r in rows if diff.matches(r, args.filter)]
    rows = diff.sorted_diffs(rows, args.sort)
    shown = rows[: args.limit] if args.limit else rows
    as_json = args.json or (args.output is not None and args.output.lower().endswith(".json"))
    with open_output(args.output) as out:
        if as_json:
            json.dump([r.as_json() for r in shown], out, indent=1)
            out.write("\n")
        else:
            write_table(out, args, a, b, rows, shown)
    return 0


def write_table(
    out: IO[str],
    args: argparse.Namespace,
    a: CallProfile,
    b: CallProfile,
    rows: Sequence[diff.FunctionDiff],
    shown: Sequence[diff.FunctionDiff],
) -> None:
    micro = micro_sign(cast(TextIO, out))
    out.write(diff.profile_line("A", args.a, a, micro) + "\n")
    out.write(diff.profile_line("B", args.b, b, micro) + "\n")
    out.write(
        "call counts are exact (every call is recorded); times are measured and vary from run "
        "to run\n"
    )
    if not rows:
        if args.filter is not None:
            out.write(f"no function matches {args.filter!r}\n")
        else:
            out.write("no calls were recorded in either\n")
        return
    out.write(diff.counts_line(rows) + "\n")
    order = {
        "self": "the change of self time",
        "total": "the change of total time",
        "calls": "the change of calls",
        "relative": "the relative change of self time",
        "name": "name",
    }[args.sort]
    order = f"sorted by {order}"
    if len(shown) < len(rows):
        order += f"; the first {len(shown):,} of {len(rows):,} (--limit 0 for all)"
    elif args.filter is not None:
        order += f"; {plural(len(rows), 'function')} match {args.filter!r}"
    out.write(order + "\n\n")
    for line in diff.table_lines(shown, micro):
        out.write(line + "\n")


def _sections(args: argparse.Namespace, path: str) -> list[Section]:
    """The calls of `path` (every thread merged) by their path of names."""
    loaded = load_from_events(
        _source(args, path),
        "quobe diff",
        lambda file, tick: load_stacks(file, merge=True, progress=tick),
    )
    if isinstance(loaded, dict):
        sections = counted_sections(loaded, True)
    else:
        sections = build_sections(loaded, True)
    for section in sections:
        section.title = f"{path} ({section.title})"
    return sections


def draw(args: argparse.Namespace) -> int:
    output = diff_flame.DiffFlame(
        _sections(args, args.a),
        _sections(args, args.b),
        args.a,
        args.b,
        html=args.output.lower().endswith(".html"),
    )
    confirm(write_output(output, [], args.output), args.output)
    return 0
