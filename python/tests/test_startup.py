"""The dialog's start-up through pel: the built-in board, its services, the
eight type ids with their list entries, the FIFO lines and status words."""

from __future__ import annotations

import numpy
import pytest

import pel

BUILT_IN_TYPES = [0x01, 0x02, 0x03, 0x41, 0x00, 0x5A, 0x03, 0x02]
BUILT_IN_LIST = ["0x 1 (MAIN)", "0x 2 (BASE_DAC)", "0x 3 (PIO_STD)",
                 "0x41 (BASE_DDS)", "0x 0 (Nothing)", "0x5A (Unknown)",
                 "0x 3 (PIO_STD)", "0x 2 (BASE_DAC)"]
BUILT_IN_FIFOS = [
    ("none", None, None, "FIFO: none"),
    ("output", "internal", 32768, "FIFO: output, internal, size = 32 kBytes"),
    ("output", "external", None, "FIFO: output, external, size = unknown"),
    ("input", "internal", 32768, "FIFO: input, internal, size = 32 kBytes"),
    ("none", None, None, "FIFO: none"),
    ("input", "external", None, "FIFO: input, external, size = unknown"),
    ("input", "internal", 4096, "FIFO: input, internal, size = 4 kBytes"),
    ("output", "internal", 4096, "FIFO: output, internal, size = 4 kBytes"),
]


def test_the_built_in_board_is_listed_with_its_identity(
        shell: pel.Shell) -> None:
    [board] = shell.boards
    assert (board.id, board.name, board.dev_id, board.rev_id, board.pid,
            board.bus, board.dev, board.number) == (
        0, "Simulated board", 0x5A01, 0x01, 1001, 0, 0, 0)


def test_the_register_service_is_listed_first(board: pel.Board) -> None:
    [service] = board.services()
    assert (service.name, service.index) == ("REG0", 0)


def test_the_eight_type_ids_and_their_list_entries(
        reg: pel.RegService) -> None:
    assert pel.tetrad_types(reg) == BUILT_IN_TYPES
    assert pel.tetrad_list(reg) == BUILT_IN_LIST


@pytest.mark.parametrize("tetrad", range(pel.TETRAD_COUNT))
def test_each_fifo_is_described_as_the_dialog_does(
        reg: pel.RegService, tetrad: int) -> None:
    fifo = pel.describe_fifo(reg, tetrad)
    direction, location, size, line = BUILT_IN_FIFOS[tetrad]
    assert (fifo.direction, fifo.location, fifo.size, fifo.line) == (
        direction, location, size, line)


@pytest.mark.parametrize("type_id, entry", [
    (0x00, "0x 0 (Nothing)"), (0x01, "0x 1 (MAIN)"), (0x02, "0x 2 (BASE_DAC)"),
    (0x03, "0x 3 (PIO_STD)"), (0x41, "0x41 (BASE_DDS)"),
    (0x04, "0x 4 (Unknown)"), (0x1234, "0x1234 (Unknown)"),
])
def test_list_entries_of_known_and_unknown_types(type_id: int,
                                                 entry: str) -> None:
    assert pel.tetrad_list_entry(type_id) == entry


@pytest.mark.parametrize("value, hex_text, bits, names", [
    (0x0000, "0000", "0000000000000000", ()),
    (0x0001, "0001", "0000000000000001", ("empty",)),
    (0x001E, "001E", "0000000000011110",
     ("full", "half_full", "overflow", "underflow")),
    (0xA5C3, "A5C3", "1010010111000011", ("empty", "full")),
])
def test_status_word_texts_and_bit_names(value: int, hex_text: str, bits: str,
                                         names: tuple[str, ...]) -> None:
    word = pel.StatusWord(value)
    assert (word.hex, word.bits, word.names) == (hex_text, bits, names)
    assert [word.empty, word.full, word.half_full, word.overflow,
            word.underflow] == [name in names for _, name in pel.STATUS_BITS]


def test_status_words_of_the_idle_board(reg: pel.RegService) -> None:
    # Tetrads without a FIFO and the external source read 0; every other FIFO
    # is empty.
    assert [pel.read_status(reg, t).value for t in range(8)] == [
        0, 1, 1, 1, 0, 0, 1, 1]


@pytest.mark.parametrize("bits, size, expected", [
    (8, 300, bytes(range(256)) + bytes(range(44))),
    (8, 1000, bytes(range(256)) * 3 + bytes(range(232))),
    (16, 5, bytes([0, 0, 1, 0, 0])),
    (32, 10, bytes([0, 0, 0, 0, 1, 0, 0, 0, 0, 0])),
    (64, 16, bytes(8) + bytes([1]) + bytes(7)),
    (64, 7, bytes(7)),
    (8, 0, b""),
])
def test_counter_patterns_hold_the_dialogs_bytes(bits: int, size: int,
                                                 expected: bytes) -> None:
    assert pel.counter_pattern(bits, size).tobytes() == expected


def test_counter_patterns_wrap_where_the_dialogs_do() -> None:
    words16 = pel.counter_pattern(16, 2 * 65536 + 4).view("<u2")
    assert list(words16[65534:]) == [65534, 65535, 0, 1]
    words64 = pel.counter_pattern(64, 8 * 3).view("<u8")
    assert words64.dtype == numpy.dtype("<u8") and list(words64) == [0, 1, 2]


@pytest.mark.parametrize("bits, size", [(12, 8), (0, 8), (8, -1)])
def test_counter_pattern_refuses_other_widths_and_sizes(bits: int,
                                                        size: int) -> None:
    with pytest.raises(ValueError):
        pel.counter_pattern(bits, size)
