"""`python -m quobe`: see quobe.cli."""

from quobe.cli import main

raise SystemExit(main())
