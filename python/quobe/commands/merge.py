"""`merge -o OUT IN...`: combine recordings into one (see quobe.merge)."""

from __future__ import annotations

import argparse
import os
import sys

from quobe.commands.common import (
    CliError,
    Subparsers,
    add_progress,
    load_recording,
    native_stdout_to_stderr,
)
from quobe.merge import MergeSummary, is_streamed, merge_files, merge_recordings
from quobe.progress import Progress
from quobe.recording import Recording, RecordingError, load_counts, save
from quobe.stream import DamagedInput
from quobe.text import MESSAGE_WIDTH, shorten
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


def _streamed(path: str) -> bool:
    try:
        return is_streamed(path)
    except OSError:
        return False  # the tree path tells why it cannot be read


def _merge_frames(args: argparse.Namespace) -> MergeSummary:
    """Inputs all of version 2: their frames are copied, one at a time."""
    progress = Progress("quobe merge", args.progress, unit="frames")
    try:
        with native_stdout_to_stderr():
            inputs, summary = merge_files(args.inputs, args.output, progress.tick)
    except DamagedInput as error:
        raise CliError(shorten(str(error), 2 * MESSAGE_WIDTH)) from None
    except OSError as error:
        name = error.filename if error.filename is not None else args.output
        if name in args.inputs:
            raise CliError(f"cannot read {name}: {error.strerror or error}") from None
        raise CliError(f"cannot write {args.output}: {error.strerror or error}") from None
    progress.done(sum(found.frames for found in inputs))
    for found in inputs:
        if not found.complete:
            # Told as every command tells it (calls, threads, time covered): read once more,
            # counted from its events where it holds one process.
            try:
                with native_stdout_to_stderr():
                    counted = load_counts(found.path)
                cut_short = counted["cut_short"] if isinstance(counted, dict) else counted.cut_short
            except (OSError, RecordingError):
                cut_short = None
            cut_short = cut_short or found.cut_short()
            print(f"quobe: warning: {found.path} is cut short: {cut_short}", file=sys.stderr)
    return summary


def _merge_trees(args: argparse.Namespace) -> MergeSummary:
    """Some input of version 1, or a bare tree record: every input is read into trees."""
    recordings = [load_recording(path, args.progress, "quobe merge") for path in args.inputs]
    progress = Progress("quobe merge", args.progress)
    trees, stats, summary = merge_recordings(recordings, progress.tick)
    try:
        save(Recording(trees, stats), args.output)
    except OSError as error:
        raise CliError(f"cannot write {args.output}: {error.strerror or error}") from None
    progress.done(sum(tree.count for tree in trees))
    return summary


def run(args: argparse.Namespace) -> int:
    for path in args.inputs:
        if same_file(args.output, path):
            raise CliError(
                f"the output {args.output} is the input {path}: "
                "merging would replace it (write the merged recording to another file)"
            )
    if all(_streamed(path) for path in args.inputs):
        summary = _merge_frames(args)
    else:
        summary = _merge_trees(args)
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
