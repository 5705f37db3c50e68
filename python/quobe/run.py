"""The `run` command's former home: see quobe.commands.run. Kept for `quobe.cli`, which calls
`quobe.run.main` for `run` when it is called with an argument list of its own."""

from quobe.commands.run import entry, main

__all__ = ["entry", "main"]
