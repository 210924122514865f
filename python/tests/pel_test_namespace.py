"""A pytest plugin (``-p pel_test_namespace``): every test's kernel objects
live in a namespace of its own, removed with every object in it when the test
ends, so each test starts on a fresh board, parallel runs never meet and no
board outlives its test."""

from __future__ import annotations

import itertools
import os
import subprocess
from typing import Iterator

import pytest

_numbers = itertools.count()


@pytest.fixture(autouse=True)
def object_namespace() -> Iterator[str]:
    """Set up before and torn down after every other fixture of the test, so
    the test's shells are closed before their objects are removed."""
    name = f"pytest_{os.getpid()}_{next(_numbers)}"
    previous = os.environ.get("PEL_OBJECT_NAMESPACE")
    os.environ["PEL_OBJECT_NAMESPACE"] = name   # pel_cli runs inherit it
    yield name
    if previous is None:
        del os.environ["PEL_OBJECT_NAMESPACE"]
    else:
        os.environ["PEL_OBJECT_NAMESPACE"] = previous
    remover = os.environ["PEL_REMOVE_NAMESPACE"]
    if subprocess.run([remover, name]).returncode != 0:
        pytest.fail(f"the objects of the namespace {name} were not removed")
