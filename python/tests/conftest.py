"""Fixtures of the pel tests: the built-in board's shell, board and "REG0"."""

from __future__ import annotations

from typing import Iterator

import pytest

import pel


@pytest.fixture
def shell() -> Iterator[pel.Shell]:
    with pel.Shell() as opened:
        yield opened


@pytest.fixture
def board(shell: pel.Shell) -> Iterator[pel.Board]:
    with shell.open(shell.boards[0].id) as opened:
        yield opened


@pytest.fixture
def reg(board: pel.Board) -> Iterator[pel.RegService]:
    with board.capture("REG0") as captured:
        yield captured
