"""`merge -o OUT IN...`: combine recordings into one (see quobe.merge)."""

from __future__ import annotations

import argparse
import os
import sys

from quobe.commands.common import CliError, Subparsers, add_progress, load_recording
from quobe.merge import merge_recordings
from quobe.progress import Progress
from quobe.recording import Recording, save
from quobe.units import plural


def register(subparsers: Subparsers) -> None:
    parser = subparsers.add_parser(
        "merge",
        help="combine recordings (processes, runs, machines) into one file",
        description="Combine recordings into one: every tree and every statistics record; "
        "tree ids get their process id in front (pid/thread).",
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        required=True,
        help="recording file to write (not one of the inputs)",
    )
    parser.add_argument("inputs", metavar="IN", nargs="+", help="recording files to merge")
    add_progress(parser)
    parser.set_defaults(handler=run)


def same_file(one: str, other: str) -> bool:
    """True when both names reach the same file (through links, other spellings, hard links)."""
    try:
        return os.path.samefile(one, other)
    except OSError:  # either does not exist (yet): the output is written, the input refused
        return False


def run(args: argparse.Namespace) -> int:
    for path in args.inputs:
        if same_file(args.output, path):
            raise CliError(
                f"the output {args.output} is the input {path}: "
                "merging would replace it (write the merged recording to another file)"
            )
    recordings = [load_recording(path, args.progress, "quobe merge") for path in args.inputs]
    progress = Progress("quobe merge", args.progress)
    trees, stats, summary = merge_recordings(recordings, progress.tick)
    try:
        save(Recording(trees, stats), args.output)
    except OSError as error:
        raise CliError(f"cannot write {args.output}: {error.strerror or error}") from None
    progress.done(sum(tree.count for tree in trees))
    for pid, inputs in summary.shared_pids.items():
        names = ", ".join(args.inputs[index] for index in inputs)
        print(
            f"quobe: warning: process {pid} appears in {names}; its threads there share "
            "one process",
            file=sys.stderr,
        )
    renamed = (
        f"; {plural(summary.renamed, 'span')} renamed with file and line" if summary.renamed else ""
    )
    print(
        f"quobe: merged {plural(len(args.inputs), 'recording')} into {args.output}: "
        f"{plural(summary.trees, 'tree')} of {plural(summary.processes, 'process', 'processes')}, "
        f"{plural(summary.stats, 'statistics record')}{renamed}",
        file=sys.stderr,
    )
    return 0
