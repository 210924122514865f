"""The "Testing Registers" dialog's functions over a captured register service.

The texts are the dialog's own: the tetrad list entries, the FIFO line and the
status word in hexadecimal and bits; the counter patterns are the dialog's
bytes.
"""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Optional

import numpy
import numpy.typing

from . import _pel
from ._errors import StatusError

TETRAD_COUNT = 8
"""Tetrads the dialog lists: 0 to 7."""

REG_TYPE_ID = 0x100
REG_FIFO_FLAGS = 0x103
REG_FIFO_DEPTH = 0x104
REG_FIFO_WIDTH = 0x105
REG_DIRECT_STATUS = 0
REG_DIRECT_FIFO_DATA = 1

FIFO_FLAG_INPUT = 0x10
FIFO_FLAG_OUTPUT = 0x20
FIFO_FLAG_EXTERNAL = 0x200

SOAK_PASSES = 500
"""Read-backs of the dialog's "Test"."""
SOAK_PAUSE = 0.010
"""Seconds between two read-backs of the dialog's "Test"."""

_TETRAD_TYPES = {
    0x00: "Nothing",
    0x01: "MAIN",
    0x02: "BASE_DAC",
    0x03: "PIO_STD",
    0x41: "BASE_DDS",
}

TETRAD_STATUS_BITS = (
    (0, "empty"),
    (1, "full"),
    (2, "half_full"),
    (3, "overflow"),
    (4, "underflow"),
)
"""Bits of the status word (direct register 0) and their names."""

_COUNTER_WIDTHS = (8, 16, 32, 64)
# Words filled by one numpy call, so that no temporary outgrows the pattern.
_COUNTER_CHUNK = 1 << 20


def tetrad_type_name(type_id: int) -> str:
    """The type's name as the tetrad list shows it: 'MAIN', ..., 'Unknown'."""
    return _TETRAD_TYPES.get(type_id, "Unknown")


def tetrad_list_entry(type_id: int) -> str:
    """The tetrad list's entry for a type id, e.g. '0x 1 (MAIN)'."""
    return f"0x{type_id:2X} ({tetrad_type_name(type_id)})"


def tetrad_types(service: _pel.RegService) -> list[int]:
    """The type ids (indirect register 0x100) of the board's tetrads, of 0 to 7.

    A board of fewer than eight tetrads has N: from the first tetrad whose
    read answers STATUS_NO_SUCH_TETRAD, when every later one answers it too,
    the tetrads are past the board's last. Any other failure raises.
    """
    types: list[int] = []
    for tetrad in range(TETRAD_COUNT):
        try:
            types.append(service.read(tetrad, REG_TYPE_ID))
        except StatusError as missing:
            if missing.status != _pel.STATUS_NO_SUCH_TETRAD:
                raise
            for later in range(tetrad + 1, TETRAD_COUNT):
                try:
                    service.read(later, REG_TYPE_ID)
                except StatusError as error:
                    if error.status == _pel.STATUS_NO_SUCH_TETRAD:
                        continue
                # A tetrad after a missing one: the first failure stands.
                raise missing from None
            return types
    return types


def tetrad_list(service: _pel.RegService) -> list[str]:
    """The dialog's tetrad list: one entry per tetrad of the board."""
    return [tetrad_list_entry(type_id) for type_id in tetrad_types(service)]


@dataclass(frozen=True)
class FifoDescription:
    """A tetrad's FIFO, as the dialog describes it.

    `direction` is 'none', 'input' or 'output'; `location` 'internal' or
    'external' (None without a FIFO); `size` in bytes (None when unknown or
    without a FIFO).
    """

    direction: str
    location: Optional[str]
    size: Optional[int]

    @property
    def line(self) -> str:
        """The dialog's line, e.g. 'FIFO: input, external, size = unknown'."""
        if self.direction == "none":
            return "FIFO: none"
        if self.location == "external":
            return f"FIFO: {self.direction}, external, size = unknown"
        return (f"FIFO: {self.direction}, internal, "
                f"size = {(self.size or 0) >> 10} kBytes")


def describe_fifo(service: _pel.RegService, tetrad: int) -> FifoDescription:
    """Reads the FIFO flags (width and depth of an internal FIFO) of `tetrad`.

    As in the dialog, a tetrad with both direction flags counts as input, and
    the size is (width / 8) x depth in unsigned 32-bit arithmetic.
    """
    flags = service.read(tetrad, REG_FIFO_FLAGS)
    if flags & (FIFO_FLAG_INPUT | FIFO_FLAG_OUTPUT) == 0:
        return FifoDescription("none", None, None)
    direction = "input" if flags & FIFO_FLAG_INPUT else "output"
    if flags & FIFO_FLAG_EXTERNAL:
        return FifoDescription(direction, "external", None)
    width = service.read(tetrad, REG_FIFO_WIDTH)
    depth = service.read(tetrad, REG_FIFO_DEPTH)
    return FifoDescription(direction, "internal",
                           ((width >> 3) * depth) & 0xFFFFFFFF)


@dataclass(frozen=True)
class StatusWord:
    """A tetrad's status word (the low 16 bits of direct register 0)."""

    value: int

    @property
    def hex(self) -> str:
        """Four upper-case hexadecimal digits, as the dialog's "Hex:" field."""
        return f"{self.value:04X}"

    @property
    def bits(self) -> str:
        """Bits 15 down to 0 as '0' and '1', as the dialog's "Bin:" field."""
        return f"{self.value:016b}"

    @property
    def names(self) -> tuple[str, ...]:
        """The names of the set bits of TETRAD_STATUS_BITS, in bit order."""
        return tuple(name for bit, name in TETRAD_STATUS_BITS
                     if self.value >> bit & 1)

    @property
    def empty(self) -> bool:
        """Bit 0: the FIFO is empty."""
        return bool(self.value & 1 << 0)

    @property
    def full(self) -> bool:
        """Bit 1: the FIFO is full."""
        return bool(self.value & 1 << 1)

    @property
    def half_full(self) -> bool:
        """Bit 2: the FIFO is at least half full."""
        return bool(self.value & 1 << 2)

    @property
    def overflow(self) -> bool:
        """Bit 3: a write found the FIFO full (cleared by reading the word)."""
        return bool(self.value & 1 << 3)

    @property
    def underflow(self) -> bool:
        """Bit 4: a read found the FIFO empty (cleared by reading the word)."""
        return bool(self.value & 1 << 4)


def read_status(service: _pel.RegService, tetrad: int) -> StatusWord:
    """Reads the status word of `tetrad`; reading it clears its sticky bits."""
    return StatusWord(service.read_direct(tetrad, REG_DIRECT_STATUS) & 0xFFFF)


@dataclass(frozen=True)
class Mismatch:
    """One read-back of a soak test that differed from the written value."""

    pass_number: int
    written: int
    read: int


@dataclass(frozen=True)
class SoakResult:
    """A soak test's outcome: how many read-backs differed, the first ones."""

    mismatches: int
    first: list[Mismatch] = field(default_factory=list)


def soak_test(service: _pel.RegService, tetrad: int, reg: int, value: int,
              passes: int = SOAK_PASSES, pause: float = SOAK_PAUSE,
              keep: int = 10) -> SoakResult:
    """The dialog's "Test": writes `value` once, reads it back `passes` times.

    Each read-back's low 16 bits are compared with the whole `value`, so a
    value above 0xFFFF never matches; `pause` seconds lie between read-backs. A
    failed write or read raises StatusError. Keeps the first `keep` mismatches.
    """
    if passes < 0 or keep < 0:
        raise ValueError("passes and keep must not be negative")
    service.write(tetrad, reg, value)
    count = 0
    first: list[Mismatch] = []
    for pass_number in range(1, passes + 1):
        read = service.read(tetrad, reg) & 0xFFFF
        if read != value:
            count += 1
            if len(first) < keep:
                first.append(Mismatch(pass_number, value, read))
        if pause > 0:
            time.sleep(pause)
    return SoakResult(count, first)


def counter_pattern(bits: int, size: int) -> numpy.typing.NDArray[numpy.uint8]:
    """The dialog's counter pattern of `size` bytes: `bits`-bit little-endian
    words 0, 1, 2, ... (8 and 16 bits wrap; a 64-bit word holds the low 32 bits
    of its index); bytes after the last whole word are zero."""
    if bits not in _COUNTER_WIDTHS:
        raise ValueError("a counter pattern has 8, 16, 32 or 64 bits, "
                         f"not {bits!r}")
    if size < 0:
        raise ValueError(f"size must not be negative, not {size}")
    pattern = numpy.zeros(size, dtype=numpy.uint8)
    width = bits // 8
    words = size // width
    # A 64-bit word is two 32-bit ones, the index low and 0 high.
    word = "<u4" if bits == 64 else f"<u{width}"
    counters = pattern[:words * width].view(word)
    if bits == 64:
        counters = counters[0::2]
    if bits in (8, 16):
        # One period of the wrapping counter, then copies of what is filled.
        period = min(words, 1 << bits)
        counters[:period] = numpy.arange(period, dtype=counters.dtype)
        filled = period
        while filled < words:
            chunk = min(filled, words - filled)
            counters[filled:filled + chunk] = counters[:chunk]
            filled += chunk
    else:
        for start in range(0, words, _COUNTER_CHUNK):
            end = min(start + _COUNTER_CHUNK, words)
            counters[start:end] = numpy.arange(start, end, dtype=numpy.uint64)
    return pattern
