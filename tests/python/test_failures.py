"""What fails and how: Status errors with their names and what was being done,
bad arguments refused before the shell hears of them, and objects used after
closing."""

from __future__ import annotations

import gc
import pathlib
import pickle
from typing import Any, Callable

import pytest

import pel

LOOPBACK_OUTPUT, LOOPBACK_INPUT = 1, 3
UNDRAINED_OUTPUT = 7
FIFO_DATA = 1

Call = Callable[[pel.RegService], object]

STATUS_FAILURES: list[tuple[str, Call, str, int | None, int | None]] = [
    ("bad tetrad", lambda r: r.read(99, 0x100), "STATUS_NO_SUCH_TETRAD", 99,
     0x100),
    ("bad register", lambda r: r.read(0, 0x999), "STATUS_NO_SUCH_REGISTER", 0,
     0x999),
    ("bad direct register", lambda r: r.read_direct(0, 7),
     "STATUS_NO_SUCH_REGISTER", 0, 7),
    ("failing register", lambda r: r.write(6, 0x2F0, 1),
     "STATUS_REGISTER_FAULT", 6, 0x2F0),
    ("read-only register", lambda r: r.write(0, 0x100, 1),
     "STATUS_REGISTER_READ_ONLY", 0, 0x100),
    ("against the direction",
     lambda r: r.write_block_direct(LOOPBACK_INPUT, FIFO_DATA, bytes(8)),
     "STATUS_FIFO_DIRECTION", LOOPBACK_INPUT, FIFO_DATA),
    ("odd indirect block", lambda r: r.read_block(0, 0x200, 3),
     "STATUS_INVALID_PARAMETER", 0, 0x200),
    ("block past the registers", lambda r: r.write_block(0, 0x2FF, bytes(4)),
     "STATUS_NO_SUCH_REGISTER", 0, 0x2FF),
]


@pytest.mark.parametrize("call, name, tetrad, register",
                         [case[1:] for case in STATUS_FAILURES],
                         ids=[case[0] for case in STATUS_FAILURES])
def test_failed_commands_raise_their_status_and_target(
        reg: pel.RegService, call: Call, name: str, tetrad: int,
        register: int) -> None:
    with pytest.raises(pel.StatusError) as raised:
        call(reg)
    error = raised.value
    assert (error.status, error.name, error.tetrad, error.reg) == (
        getattr(pel, name), name, tetrad, register)
    assert f"{name} (0x{error.status:08X})" in str(error)
    assert f"Tetr = 0x{tetrad:04X}, Reg = 0x{register:04X}" in str(error)


def test_a_read_only_capture_refuses_writes(board: pel.Board) -> None:
    with board.capture("REG0", read_only=True) as reader:
        assert reader.read(0, 0x100) == 0x01
        with pytest.raises(pel.StatusError) as raised:
            reader.write(0, 0x200, 5)
    assert (raised.value.status, raised.value.name) == (
        0xC000010A, "STATUS_ACCESS_DENIED")


@pytest.mark.parametrize("call, name, requested", [
    (lambda r: r.write_block_direct(UNDRAINED_OUTPUT, FIFO_DATA, bytes(5000)),
     "STATUS_FIFO_OVERFLOW", 5000),
    (lambda r: r.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, bytearray(100)),
     "STATUS_FIFO_UNDERFLOW", 100),
    (lambda r: r.read_block_direct(LOOPBACK_INPUT, FIFO_DATA, 64),
     "STATUS_FIFO_UNDERFLOW", 64),
], ids=["overflow", "underflow", "underflow of read_block"])
def test_fifo_overflow_and_underflow_say_what_was_asked(
        reg: pel.RegService, call: Call, name: str, requested: int) -> None:
    with pytest.raises(pel.StatusError) as raised:
        call(reg)
    assert (raised.value.name, raised.value.requested) == (name, requested)
    assert f"fewer than the {requested} bytes requested" in str(raised.value)


def test_an_underflow_takes_nothing(reg: pel.RegService) -> None:
    reg.write_block_direct(LOOPBACK_OUTPUT, FIFO_DATA, b"\x01\x02\x03\x04")
    into = bytearray(b"\xff" * 8)
    with pytest.raises(pel.StatusError):
        reg.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, into)
    assert into == bytes(8)
    assert reg.read_block_direct(LOOPBACK_INPUT, FIFO_DATA, 4) == b"\x01\x02\x03\x04"


BAD_ARGUMENTS: list[tuple[str, Call, type[Exception]]] = [
    ("negative tetrad", lambda r: r.read(-1, 0x200), ValueError),
    ("negative register", lambda r: r.read(0, -1), ValueError),
    ("tetrad over 32 bits", lambda r: r.read(1 << 32, 0x200), ValueError),
    ("huge tetrad", lambda r: r.read(1 << 70, 0x200), ValueError),
    ("value over 32 bits", lambda r: r.write(0, 0x200, 1 << 32), ValueError),
    ("negative value", lambda r: r.write_direct(0, 1, -1), ValueError),
    ("negative size", lambda r: r.read_block(0, 0x200, -2), ValueError),
    ("str tetrad", lambda r: r.read("0", 0x200), TypeError),
    ("float register", lambda r: r.read(0, 512.0), TypeError),
    ("None value", lambda r: r.write(0, 0x200, None), TypeError),
    ("bool tetrad", lambda r: r.read(True, 0x200), TypeError),
    ("read into bytes",
     lambda r: r.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, bytes(4)),
     TypeError),
    ("read into a read-only view",
     lambda r: r.read_into(0, 0x200, memoryview(bytearray(4)).toreadonly()),
     TypeError),
    ("read into a list", lambda r: r.read_into(0, 0x200, [0, 0]), TypeError),
    ("write a str", lambda r: r.write_block(0, 0x200, "ab"), TypeError),
    ("strided buffer",
     lambda r: r.read_into(0, 0x200, memoryview(bytearray(8))[::2]),
     ValueError),
]


@pytest.mark.parametrize("call, error", [case[1:] for case in BAD_ARGUMENTS],
                         ids=[case[0] for case in BAD_ARGUMENTS])
def test_bad_arguments_are_refused(reg: pel.RegService, call: Any,
                                   error: type[Exception]) -> None:
    with pytest.raises(error):
        call(reg)


def test_bad_arguments_never_reach_the_board(reg: pel.RegService) -> None:
    reg.write(0, 0x220, 0x5555)
    with pytest.raises(ValueError):
        reg.write(0, 0x220, 1 << 32)     # the board would keep 0, its low bits
    assert reg.read(0, 0x220) == 0x5555
    reg.write_block_direct(LOOPBACK_OUTPUT, FIFO_DATA, b"12345678")
    with pytest.raises(TypeError):
        reg.read_into_direct(LOOPBACK_INPUT, FIFO_DATA, b"\0" * 8)
    assert reg.read_block_direct(LOOPBACK_INPUT, FIFO_DATA, 8) == b"12345678"


@pytest.mark.parametrize("name, error", [
    (5, TypeError), ("", ValueError), ("R" * 16, ValueError),
    ("RE\0G0", ValueError),
])
def test_bad_service_names_are_refused(board: pel.Board, name: Any,
                                       error: type[Exception]) -> None:
    with pytest.raises(error):
        board.capture(name)


def test_unknown_boards_and_services_raise(shell: pel.Shell,
                                           board: pel.Board) -> None:
    with pytest.raises(pel.StatusError) as raised:
        shell.open(99)
    assert raised.value.name == "STATUS_NO_SUCH_BOARD"
    assert str(raised.value).startswith("open(99): ")
    with pytest.raises(pel.StatusError) as raised:
        board.capture("REG1")
    assert raised.value.name == "STATUS_NOT_FOUND"
    assert str(raised.value).startswith("capture('REG1'): ")


def test_a_broken_configuration_raises_and_leaves_no_shell(
        tmp_path: pathlib.Path) -> None:
    broken = tmp_path / "zam.ini"
    broken.write_text("[board.x]\nname = x\nunknown = 1\n")
    with pytest.raises(pel.StatusError) as raised:
        pel.Shell(broken)
    assert raised.value.name == "STATUS_CONFIG_ERROR"
    assert repr(str(broken)) in str(raised.value)
    with pytest.raises(TypeError):
        pel.Shell(b"zam.ini")
    with pel.Shell() as shell:
        assert len(shell.boards) == 1


Objects = tuple[pel.Shell, pel.Board, pel.RegService]
LEVELS = ["service", "board", "shell"]

# Each use with the object it needs open.
CLOSED_USES: list[tuple[str, str, Callable[[Objects], object]]] = [
    ("read", "service", lambda o: o[2].read(0, 0x100)),
    ("write_block_direct", "service",
     lambda o: o[2].write_block_direct(1, 1, bytes(8))),
    ("handle", "service", lambda o: o[2].handle),
    ("services", "board", lambda o: o[1].services()),
    ("capture", "board", lambda o: o[1].capture("REG0").close()),
    ("boards", "shell", lambda o: o[0].boards),
    ("open", "shell", lambda o: o[0].open(0).close()),
]


@pytest.mark.parametrize("closing", LEVELS)
@pytest.mark.parametrize("needs, use", [case[1:] for case in CLOSED_USES],
                         ids=[case[0] for case in CLOSED_USES])
def test_closing_an_object_closes_its_children_only(
        closing: str, needs: str, use: Callable[[Objects], object]) -> None:
    with pel.Shell() as shell:
        board = shell.open(0)
        objects = (shell, board, board.capture("REG0"))
        objects[2 - LEVELS.index(closing)].close()
        closed = LEVELS[:LEVELS.index(closing) + 1]
        assert [o.closed for o in reversed(objects)] == [
            level in closed for level in LEVELS]
        if needs in closed:
            with pytest.raises(ValueError, match="closed"):
                use(objects)
        else:
            use(objects)
        for o in objects:
            o.close()       # a second close does nothing


def test_one_shell_at_a_time(shell: pel.Shell) -> None:
    with pytest.raises(RuntimeError, match="open already"):
        pel.Shell()
    assert not shell.closed and shell.boards


def test_garbage_collection_releases_in_order() -> None:
    # Only the service is referred to: it keeps its board and shell alive.
    service = pel.Shell().open(0).capture("REG0")
    gc.collect()
    assert service.read(0, 0x100) == 0x01
    del service
    gc.collect()
    with pel.Shell() as shell:      # the collected shell was cleaned up
        assert shell.open(0).capture("REG0").read(0, 0x100) == 0x01


STATUS_VALUES = [
    ("STATUS_SUCCESS", 0x00000000), ("STATUS_SUCCESS_DRIVER", 0x00030000),
    ("STATUS_NO_MEMORY", 0xC0030400), ("STATUS_EMPTY_TEXT", 0xC0030408),
    ("STATUS_MISSING_RECORD", 0xC0000402), ("STATUS_TOO_SMALL", 0xC0000403),
    ("STATUS_UNSUPPORTED", 0xC0000406), ("STATUS_NOT_FOUND", 0xC000040D),
    ("STATUS_ACCESS_DENIED", 0xC000010A),
    ("STATUS_NOT_INITIALISED", 0xC0030409),
    ("STATUS_INVALID_HANDLE", 0xC0000008),
    ("STATUS_INVALID_PARAMETER", 0xC000000D),
    ("STATUS_NO_SUCH_BOARD", 0xC000000E), ("STATUS_CONFIG_ERROR", 0xC0000430),
    ("STATUS_DRIVER_LOAD_FAILED", 0xC0000431),
    ("STATUS_NOT_READY", 0xC0000432), ("STATUS_NO_SUCH_TETRAD", 0xC0000440),
    ("STATUS_NO_SUCH_REGISTER", 0xC0000441),
    ("STATUS_REGISTER_FAULT", 0xC0000442),
    ("STATUS_FIFO_OVERFLOW", 0xC0000443),
    ("STATUS_FIFO_UNDERFLOW", 0xC0000444),
    ("STATUS_BAD_SUBCOMMAND", 0xC0000445),
    ("STATUS_BOARD_UNAVAILABLE", 0xC0000446),
    ("STATUS_REGISTER_READ_ONLY", 0xC0000447),
    ("STATUS_FIFO_DIRECTION", 0xC0000448),
]


@pytest.mark.parametrize("name, value", STATUS_VALUES)
def test_status_constants_are_exported_by_name(name: str, value: int) -> None:
    assert getattr(pel, name) == value
    assert pel.status_name(value) == name
    assert pel.status_failed(value) == (name not in ("STATUS_SUCCESS",
                                                     "STATUS_SUCCESS_DRIVER"))


def test_an_unknown_status_is_named_by_its_number() -> None:
    assert pel.status_name(0xC0001234) == "STATUS_0xC0001234"


def test_status_errors_survive_pickling(reg: pel.RegService) -> None:
    with pytest.raises(pel.StatusError) as raised:
        reg.read(99, 0x100)
    copy = pickle.loads(pickle.dumps(raised.value))
    assert (copy.status, copy.name, copy.tetrad, copy.reg, str(copy)) == (
        raised.value.status, raised.value.name, 99, 0x100, str(raised.value))


def test_tetrad_types_raises_for_a_missing_tetrad_before_a_present_one(
) -> None:
    # Only a run of missing tetrads to the end is the board's shape.
    class Holey:
        def read(self, tetrad: int, reg: int) -> int:
            if tetrad == 2:
                raise pel.StatusError(pel.STATUS_NO_SUCH_TETRAD,
                                      "STATUS_NO_SUCH_TETRAD", "read", tetrad,
                                      reg)
            if tetrad == 5:
                raise pel.StatusError(pel.STATUS_REGISTER_FAULT,
                                      "STATUS_REGISTER_FAULT", "read", tetrad,
                                      reg)
            return tetrad

    with pytest.raises(pel.StatusError) as raised:
        pel.tetrad_types(Holey())  # type: ignore[arg-type]
    assert (raised.value.status, raised.value.tetrad) == (
        pel.STATUS_NO_SUCH_TETRAD, 2)


def test_reset_is_refused_while_the_board_is_open_and_starts_it_afresh(
) -> None:
    with pel.Shell() as shell:
        board_id = shell.boards[0].id
        with shell.open(board_id) as board, board.capture("REG0") as reg:
            reg.write(0, 0x210, 0xBEEF)
            with pytest.raises(pel.StatusError) as raised:
                shell.reset(board_id)
            assert raised.value.status == pel.STATUS_BOARD_IN_USE
        shell.reset(board_id)
        with shell.open(board_id) as board, board.capture("REG0") as reg:
            assert reg.read(0, 0x210) == 0
