"""Runs a piece of code in a child interpreter, for cases that could crash or hang the test run."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest


def run_child(code: str, timeout: float = 120) -> str:
    """Runs `code` in a child interpreter and returns its output; a crash or hang fails the test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    try:
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"hung for more than {timeout}s:\n{code}")
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout
