"""`python -m quobe pstats FILE -o OUT`: a recording in cProfile's own stats format.

The file is what `cProfile.Profile.dump_stats` writes: a marshalled dict
{(file, line, function): (primitive calls, calls, self seconds, total seconds, callers)} with
callers {(file, line, function): (calls, primitive calls, self seconds, total seconds)}, so that
`pstats.Stats`, snakeviz and gprof2dot read it. Functions are keyed by their file and first line
from the recording's function table and by their span name (module and qualified name); a
function the table does not place gets the file "~" and line 0, as cProfile places built-ins.
"""

from __future__ import annotations

import argparse
import marshal
import os
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

from quobe.stats import CallProfile, FunctionStats, add_thread_option, load_profile
from quobe.units import plural

Key = tuple[str, int, str]
_US = 1e-6


def function_key(function: FunctionStats) -> Key:
    if function.file is None:
        return ("~", 0, function.function)
    return (function.file, function.line or 0, function.function)


def pstats_dict(profile: CallProfile) -> dict[Key, tuple[Any, ...]]:
    """The stats dict of cProfile for `profile` (times in seconds)."""
    callers: dict[str, dict[Key, tuple[int, int, float, float]]] = {}
    stats: dict[Key, tuple[Any, ...]] = {}
    for f in profile.functions:
        table: dict[Key, tuple[int, int, float, float]] = {}
        callers[f.function] = table
        stats[function_key(f)] = (
            f.primitive_calls,
            f.calls,
            f.self_us * _US,
            f.total_us * _US,
            table,
        )
    for edge in profile.edges:
        callers[edge.callee.function][function_key(edge.caller)] = (
            edge.calls,
            edge.primitive_calls,
            edge.self_us * _US,
            edge.total_us * _US,
        )
    return stats


def write_pstats(profile: CallProfile, out_path: str) -> None:
    """Write the stats atomically: a temporary file beside `out_path`, then a rename."""
    data = marshal.dumps(pstats_dict(profile))
    folder = os.path.dirname(os.path.abspath(out_path))
    handle, temporary = tempfile.mkstemp(prefix=".quobe-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.replace(temporary, out_path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise


def register(commands: Any, add_common: Callable[[argparse.ArgumentParser], None]) -> None:
    parser = commands.add_parser(
        "pstats",
        help="write a recording in cProfile's stats format (pstats, snakeviz, gprof2dot)",
        description="Write the recording's call statistics in the format of cProfile's "
        "dump_stats, for pstats.Stats, snakeviz and gprof2dot -f pstats.",
    )
    parser.add_argument("file", metavar="FILE", help="recording to read")
    parser.add_argument("-o", "--output", metavar="OUT", required=True, help="stats file to write")
    add_thread_option(parser)
    add_common(parser)
    parser.set_defaults(handler=run_command)


def run_command(args: argparse.Namespace) -> int:
    from quobe.cli import CliError

    out_path: str = args.output
    if os.path.isdir(out_path):
        raise CliError(f"cannot write {out_path}: it is a folder")
    folder = os.path.dirname(os.path.abspath(out_path))
    if not os.path.isdir(folder):
        raise CliError(f"cannot write {out_path}: the folder {folder} does not exist")
    profile = load_profile(args, "quobe pstats")
    try:
        write_pstats(profile, out_path)
    except OSError as error:
        raise CliError(f"cannot write {out_path}: {error.strerror or error}") from None
    print(
        f"quobe: wrote the statistics of {plural(len(profile.functions), 'function')} to "
        f"{out_path} (read it with python -m pstats, snakeviz or gprof2dot -f pstats)",
        file=sys.stderr,
    )
    return 0
