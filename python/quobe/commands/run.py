"""`run`: record a program. For now the parsing and the recording are quobe.run's; this module
lists the command in the help and hands `run ...` over to it."""

from __future__ import annotations

from collections.abc import Sequence

from quobe.commands.common import Subparsers


def register(subparsers: Subparsers) -> None:
    # `run` parses its own arguments (see quobe.run); it is listed here for the help text.
    subparsers.add_parser(
        "run",
        help="run a program (SCRIPT, -m MODULE or -c CODE) under the recorder, write its recording",
        add_help=False,
    )


def main(argv: Sequence[str]) -> int:
    from quobe.run import main as run_main

    return run_main(argv)
