"""Shared test options (opt-in slow stress cases) and the fixtures every module may use."""

from __future__ import annotations

import pytest

# Fixtures live in shared.py; naming them here makes them available to every test module.
from shared import example_stats, graphviz_dot, job42_tree, job_node  # noqa: F401


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption(
        "--run-slow",
        action="store_true",
        default=False,
        help="also run the huge-structure stress cases marked slow",
    )


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if config.getoption("--run-slow"):
        return
    skip_slow = pytest.mark.skip(reason="huge-structure stress; run with --run-slow")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip_slow)
