"""`python -m quobe`: see quobe.cli; `run` goes straight to quobe.run, which imports as little as
it can before the program starts."""

import sys

if sys.argv[1:2] == ["run"]:
    from quobe.run import entry

    entry(sys.argv[2:])

from quobe.cli import main

raise SystemExit(main())
