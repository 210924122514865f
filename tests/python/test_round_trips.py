"""Data that goes to the board and comes back: registers, block commands
through the loopback and the external source, the soak test and the status
word's sticky bits."""

from __future__ import annotations

import array

import numpy
import pytest

import pel

LOOPBACK_OUTPUT, LOOPBACK_INPUT = 1, 3
EXTERNAL_SOURCE = 5
UNDRAINED_OUTPUT = 7
FIFO_DATA = 1


@pytest.mark.parametrize("written, read", [
    (0x0000, 0x0000), (0xBEEF, 0xBEEF), (0xFFFF, 0xFFFF),
    (0x12345, 0x2345),        # a register keeps the low 16 bits
    (0xFFFFFFFF, 0xFFFF),
])
def test_register_0x200_reads_back_what_was_written(
        reg: pel.RegService, written: int, read: int) -> None:
    reg.write(0, 0x200, written)
    assert reg.read(0, 0x200) == read


def test_numpy_integers_address_registers(reg: pel.RegService) -> None:
    reg.write(numpy.uint32(2), numpy.int64(0x201), numpy.uint16(0x1234))
    assert reg.read(2, 0x201) == 0x1234


def test_a_numpy_array_through_the_loopback(reg: pel.RegService) -> None:
    sent = numpy.random.default_rng(12).integers(0, 256, 32768, numpy.uint8)
    reg.write_block_direct(LOOPBACK_OUTPUT, FIFO_DATA, sent)
    received = numpy.zeros(32768, numpy.uint8)
    reg.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, received)
    assert numpy.array_equal(received, sent)


def test_read_into_fills_the_callers_array_in_place(
        reg: pel.RegService) -> None:
    reg.write_block_direct(LOOPBACK_OUTPUT, FIFO_DATA,
                           pel.counter_pattern(32, 4096))
    words = numpy.zeros(1024, numpy.uint32)
    address = words.__array_interface__["data"][0]
    reg.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, words)
    assert words.__array_interface__["data"][0] == address
    assert numpy.array_equal(words, numpy.arange(1024, dtype=numpy.uint32))


@pytest.mark.parametrize("make", [
    bytearray, lambda n: memoryview(bytearray(n)),
    lambda n: array.array("H", bytes(n)),
    lambda n: numpy.zeros((n // 4, 4), numpy.uint8),
    lambda n: numpy.zeros(n, numpy.uint8)[::1],
], ids=["bytearray", "memoryview", "array", "2d-array", "slice"])
def test_every_writable_buffer_takes_a_block(reg: pel.RegService,
                                             make: object) -> None:
    sent = bytes(range(256)) * 4
    reg.write_block_direct(LOOPBACK_OUTPUT, FIFO_DATA, sent)
    buffer = make(len(sent))  # type: ignore[operator]
    reg.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, buffer)
    assert bytes(memoryview(buffer).cast("B")) == sent


def test_read_block_direct_returns_the_fifo_bytes(reg: pel.RegService) -> None:
    reg.write_block_direct(LOOPBACK_OUTPUT, FIFO_DATA, memoryview(b"pel data"))
    assert reg.read_block_direct(LOOPBACK_INPUT, FIFO_DATA, 8) == b"pel data"


def test_single_fifo_words_through_the_direct_registers(
        reg: pel.RegService) -> None:
    # The loopback FIFO is 64 bits wide; one write moves the 32 bits of the
    # value word.
    reg.write_direct(LOOPBACK_OUTPUT, FIFO_DATA, 0x89ABCDEF)
    assert reg.read_direct(LOOPBACK_INPUT, FIFO_DATA) == 0x89ABCDEF


def test_the_external_source_delivers_a_continuing_counter(
        reg: pel.RegService) -> None:
    first = numpy.zeros(256, "<u4")
    second = numpy.zeros(256, "<u4")
    reg.read_into_direct(EXTERNAL_SOURCE, FIFO_DATA, first)
    reg.read_into_direct(EXTERNAL_SOURCE, FIFO_DATA, second)
    counter = numpy.concatenate([first, second])
    assert numpy.array_equal(numpy.diff(counter), numpy.ones(511, "<u4"))


def test_indirect_blocks_are_consecutive_16_bit_registers(
        reg: pel.RegService) -> None:
    reg.write_block(0, 0x210, numpy.array([0x1111, 0x2222, 0x3333], "<u2"))
    assert [reg.read(0, 0x210 + k) for k in range(3)] == [0x1111, 0x2222,
                                                          0x3333]
    assert reg.read_block(0, 0x211, 4) == bytes([0x22, 0x22, 0x33, 0x33])
    into = bytearray(6)
    reg.read_into(0, 0x210, into)
    assert into == bytes([0x11, 0x11, 0x22, 0x22, 0x33, 0x33])


@pytest.mark.parametrize("tetrad, reg_number, value, mismatches, read", [
    (0, 0x200, 0xABCD, 0, None),
    (0, 0x200, 0x10000, 500, 0x0000),    # compared in full, read as 16 bits
    (6, 0x2F1, 0x0000, 500, 0x0008),     # bit 3 is stuck high
])
def test_soak_test_counts_the_read_backs_that_differ(
        reg: pel.RegService, tetrad: int, reg_number: int, value: int,
        mismatches: int, read: int | None) -> None:
    result = pel.soak_test(reg, tetrad, reg_number, value, pause=0)
    assert result.mismatches == mismatches
    assert [m.pass_number for m in result.first] == list(
        range(1, min(mismatches, 10) + 1))
    assert all((m.written, m.read) == (value, read) for m in result.first)


def test_soak_test_passes_and_kept_mismatches(reg: pel.RegService) -> None:
    result = pel.soak_test(reg, 6, 0x2F1, 0, passes=3, pause=0, keep=2)
    assert (result.mismatches, len(result.first)) == (3, 2)


def test_reading_the_status_word_clears_its_sticky_bits(
        reg: pel.RegService) -> None:
    with pytest.raises(pel.StatusError):
        reg.read_direct(LOOPBACK_INPUT, FIFO_DATA)
    assert pel.read_status(reg, LOOPBACK_INPUT).names == ("empty", "underflow")
    assert pel.read_status(reg, LOOPBACK_INPUT).names == ("empty",)


def test_a_full_fifo_shows_full_and_overflow(reg: pel.RegService) -> None:
    # A block that does not fit moves nothing and flags nothing; a word into
    # a full FIFO sets the overflow bit.
    with pytest.raises(pel.StatusError):
        reg.write_block_direct(UNDRAINED_OUTPUT, FIFO_DATA, bytes(4097))
    assert pel.read_status(reg, UNDRAINED_OUTPUT).names == ("empty",)
    reg.write_block_direct(UNDRAINED_OUTPUT, FIFO_DATA, bytes(4096))
    with pytest.raises(pel.StatusError):
        reg.write_direct(UNDRAINED_OUTPUT, FIFO_DATA, 1)
    assert pel.read_status(reg, UNDRAINED_OUTPUT).names == (
        "full", "half_full", "overflow")
