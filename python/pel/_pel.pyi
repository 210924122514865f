"""Types of the compiled module: the shell's C functions behind owning
objects."""

import array
import mmap
import os
from types import TracebackType
from typing import Any, Optional, SupportsIndex, Union

import numpy

# The buffers a block command takes as they are, without a copy.
WritableBuffer = Union[bytearray, memoryview, array.array[Any], mmap.mmap,
                       numpy.ndarray[Any, Any]]
ReadableBuffer = Union[bytes, WritableBuffer]

STATUS_SUCCESS: int
STATUS_SUCCESS_DRIVER: int
STATUS_NO_MEMORY: int
STATUS_EMPTY_TEXT: int
STATUS_MISSING_RECORD: int
STATUS_TOO_SMALL: int
STATUS_UNSUPPORTED: int
STATUS_NOT_FOUND: int
STATUS_ACCESS_DENIED: int
STATUS_NOT_INITIALISED: int
STATUS_INVALID_HANDLE: int
STATUS_INVALID_PARAMETER: int
STATUS_NO_SUCH_BOARD: int
STATUS_CONFIG_ERROR: int
STATUS_DRIVER_LOAD_FAILED: int
STATUS_NOT_READY: int
STATUS_NO_SUCH_TETRAD: int
STATUS_NO_SUCH_REGISTER: int
STATUS_REGISTER_FAULT: int
STATUS_FIFO_OVERFLOW: int
STATUS_FIFO_UNDERFLOW: int
STATUS_BAD_SUBCOMMAND: int
STATUS_BOARD_UNAVAILABLE: int
STATUS_REGISTER_READ_ONLY: int
STATUS_FIFO_DIRECTION: int
STATUS_BOARD_IN_USE: int
STATUS_REMOTE_UNAVAILABLE: int
STATUS_REMOTE_TIMEOUT: int
STATUS_REMOTE_REFUSED: int
STATUS_REMOTE_BROKEN: int
STATUS_REMOTE_BUSY: int
STATUS_CLIENT_FAILURE_MASK: int

def status_name(status: int) -> str:
    """The named constant of a Status; 'STATUS_0x...' for an unknown one."""

def status_failed(status: int) -> bool:
    """True when the Status has a bit set outside bits 16 to 18."""

class BoardInfo:
    """One board of the shell, as ZAM_getInfo describes it."""
    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def dev_id(self) -> int: ...
    @property
    def rev_id(self) -> int: ...
    @property
    def pid(self) -> int: ...
    @property
    def bus(self) -> int: ...
    @property
    def dev(self) -> int: ...
    @property
    def number(self) -> int: ...

class ServiceInfo:
    """One service of a board, as ZAM_serviceList lists it."""
    @property
    def name(self) -> str: ...
    @property
    def index(self) -> int: ...
    @property
    def attribute(self) -> int: ...

class RegService:
    """A captured register service: tetrad registers singly and in blocks."""
    @property
    def name(self) -> str: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def closed(self) -> bool: ...
    @property
    def handle(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> "RegService": ...
    def __exit__(self, kind: Optional[type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None: ...
    def read(self, tetrad: SupportsIndex, reg: SupportsIndex) -> int: ...
    def write(self, tetrad: SupportsIndex, reg: SupportsIndex,
              value: SupportsIndex) -> None: ...
    def read_direct(self, tetrad: SupportsIndex,
                    reg: SupportsIndex) -> int: ...
    def write_direct(self, tetrad: SupportsIndex, reg: SupportsIndex,
                     value: SupportsIndex) -> None: ...
    def read_block(self, tetrad: SupportsIndex, reg: SupportsIndex,
                   size: SupportsIndex) -> bytes: ...
    def read_into(self, tetrad: SupportsIndex, reg: SupportsIndex,
                  buffer: WritableBuffer) -> None: ...
    def write_block(self, tetrad: SupportsIndex, reg: SupportsIndex,
                    buffer: ReadableBuffer) -> None: ...
    def read_block_direct(self, tetrad: SupportsIndex, reg: SupportsIndex,
                          size: SupportsIndex) -> bytes: ...
    def read_into_direct(self, tetrad: SupportsIndex, reg: SupportsIndex,
                         buffer: WritableBuffer) -> None: ...
    def write_block_direct(self, tetrad: SupportsIndex, reg: SupportsIndex,
                           buffer: ReadableBuffer) -> None: ...

class Board:
    """An open board; closing it releases the services captured through it."""
    @property
    def id(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def handle(self) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Board": ...
    def __exit__(self, kind: Optional[type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None: ...
    def services(self) -> list[ServiceInfo]: ...
    def capture(self, name: str = "REG0",
                read_only: bool = False) -> RegService: ...

class Shell:
    """The board shell with the boards of its configuration file."""
    def __init__(self, config: Union[str, os.PathLike[str]] = "zam.ini"
                 ) -> None: ...
    @property
    def config(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    @property
    def boards(self) -> list[BoardInfo]: ...
    def open(self, board_id: SupportsIndex) -> Board: ...
    def reset(self, board_id: SupportsIndex) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Shell": ...
    def __exit__(self, kind: Optional[type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None: ...
