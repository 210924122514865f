"""The board from a script: the board shell libzam.so and its register service.

    with pel.Shell() as shell, shell.open(shell.boards[0].id) as board:
        reg = board.capture("REG0")
        print(pel.tetrad_list(reg))
"""

from __future__ import annotations

from ._errors import StatusError
from ._pel import (Board, BoardInfo, RegService, ServiceInfo, Shell,
                   status_failed, status_name)
from ._pel import (STATUS_ACCESS_DENIED, STATUS_BAD_SUBCOMMAND,
                   STATUS_BOARD_IN_USE, STATUS_BOARD_UNAVAILABLE,
                   STATUS_CLIENT_FAILURE_MASK,
                   STATUS_CONFIG_ERROR, STATUS_DRIVER_LOAD_FAILED,
                   STATUS_EMPTY_TEXT, STATUS_FIFO_DIRECTION,
                   STATUS_FIFO_OVERFLOW, STATUS_FIFO_UNDERFLOW,
                   STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER,
                   STATUS_MISSING_RECORD, STATUS_NO_MEMORY,
                   STATUS_NO_SUCH_BOARD, STATUS_NO_SUCH_REGISTER,
                   STATUS_NO_SUCH_TETRAD, STATUS_NOT_FOUND,
                   STATUS_NOT_INITIALISED, STATUS_NOT_READY,
                   STATUS_REGISTER_FAULT, STATUS_REGISTER_READ_ONLY,
                   STATUS_REMOTE_BROKEN, STATUS_REMOTE_BUSY,
                   STATUS_REMOTE_REFUSED,
                   STATUS_REMOTE_TIMEOUT, STATUS_REMOTE_UNAVAILABLE,
                   STATUS_SUCCESS, STATUS_SUCCESS_DRIVER, STATUS_TOO_SMALL,
                   STATUS_UNSUPPORTED)
from .dialog import (SOAK_PASSES, SOAK_PAUSE, TETRAD_COUNT, TETRAD_STATUS_BITS,
                     FifoDescription, Mismatch, SoakResult, StatusWord,
                     counter_pattern, describe_fifo, read_status, soak_test,
                     tetrad_list, tetrad_list_entry, tetrad_type_name,
                     tetrad_types)

__all__ = [
    "Board", "BoardInfo", "RegService", "ServiceInfo", "Shell", "StatusError",
    "status_failed", "status_name",
    "SOAK_PASSES", "SOAK_PAUSE", "TETRAD_COUNT", "TETRAD_STATUS_BITS",
    "FifoDescription", "Mismatch", "SoakResult", "StatusWord",
    "counter_pattern", "describe_fifo", "read_status", "soak_test",
    "tetrad_list", "tetrad_list_entry", "tetrad_type_name", "tetrad_types",
    "STATUS_ACCESS_DENIED", "STATUS_BAD_SUBCOMMAND",
    "STATUS_BOARD_IN_USE", "STATUS_BOARD_UNAVAILABLE",
    "STATUS_CLIENT_FAILURE_MASK", "STATUS_CONFIG_ERROR",
    "STATUS_DRIVER_LOAD_FAILED", "STATUS_EMPTY_TEXT", "STATUS_FIFO_DIRECTION",
    "STATUS_FIFO_OVERFLOW", "STATUS_FIFO_UNDERFLOW", "STATUS_INVALID_HANDLE",
    "STATUS_INVALID_PARAMETER", "STATUS_MISSING_RECORD", "STATUS_NO_MEMORY",
    "STATUS_NO_SUCH_BOARD", "STATUS_NO_SUCH_REGISTER", "STATUS_NO_SUCH_TETRAD",
    "STATUS_NOT_FOUND", "STATUS_NOT_INITIALISED", "STATUS_NOT_READY",
    "STATUS_REGISTER_FAULT", "STATUS_REGISTER_READ_ONLY",
    "STATUS_REMOTE_BROKEN", "STATUS_REMOTE_BUSY", "STATUS_REMOTE_REFUSED",
    "STATUS_REMOTE_TIMEOUT",
    "STATUS_REMOTE_UNAVAILABLE", "STATUS_SUCCESS",
    "STATUS_SUCCESS_DRIVER", "STATUS_TOO_SMALL", "STATUS_UNSUPPORTED",
]
