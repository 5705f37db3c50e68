"""A recording: the trees of the recorded threads, and the statistics of each recorded process."""

from __future__ import annotations

from _quobe import ForestStats, Tree


class Recording:
    """The trees of a recording (one per recorded thread) and its statistics (one `ForestStats`
    per recorded process)."""

    def __init__(
        self, trees: list[Tree] | None = None, stats: list[ForestStats] | None = None
    ) -> None:
        self.trees: list[Tree] = [] if trees is None else trees
        self.stats: list[ForestStats] = [] if stats is None else stats

    def __repr__(self) -> str:
        return f"Recording({len(self.trees)} trees, {len(self.stats)} stats)"
