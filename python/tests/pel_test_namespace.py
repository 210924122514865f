"""A pytest plugin (``-p pel_test_namespace``): the run's kernel objects live in a
namespace of its own, removed with every object in it when the run ends, so parallel
runs never meet and no board outlives its run."""

from __future__ import annotations

import os
import subprocess

import pytest

# Set when the plugin loads, before any test module opens a board.
NAMESPACE = f"pytest_{os.getpid()}"
os.environ["PEL_OBJECT_NAMESPACE"] = NAMESPACE


def pytest_sessionfinish(session: pytest.Session, exitstatus: int) -> None:
    remover = os.environ["PEL_REMOVE_NAMESPACE"]
    if subprocess.run([remover, NAMESPACE]).returncode != 0:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
