"""The one entry of the command line, for `python -m quobe` and for the `quobe` command alike:
`run` goes straight to quobe.commands.run, which imports as little as it can before the program
starts and ends the process as the program ended it; everything else goes to quobe.cli."""

import sys

TYPE_CHECKING = False  # typing is not imported at run time: it costs start-up time
if TYPE_CHECKING:
    from typing import NoReturn


def main() -> "NoReturn":
    if sys.argv[1:2] == ["run"]:
        from quobe.commands.run import entry

        entry(sys.argv[2:])
    from quobe.cli import main as cli_main

    raise SystemExit(cli_main())


if __name__ == "__main__":
    main()
