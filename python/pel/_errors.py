"""The error every failed shell call raises."""

from __future__ import annotations

from typing import Optional


class StatusError(Exception):
    """A shell call answered a Status with a failure bit.

    ``status`` is the number, ``name`` its constant (e.g.
    ``STATUS_FIFO_OVERFLOW``), ``operation`` the method that was called,
    ``tetrad`` and ``reg`` what it addressed, ``requested`` the bytes a block
    command was asked to move.
    """

    status: int
    name: str
    operation: str
    tetrad: Optional[int]
    reg: Optional[int]
    requested: Optional[int]

    def __init__(self, status: int, name: str, operation: str,
                 tetrad: Optional[int] = None, reg: Optional[int] = None,
                 requested: Optional[int] = None) -> None:
        self.status = status
        self.name = name
        self.operation = operation
        self.tetrad = tetrad
        self.reg = reg
        self.requested = requested
        super().__init__(self._describe())

    def _describe(self) -> str:
        target = []
        if self.tetrad is not None:
            target.append(f"Tetr = 0x{self.tetrad:04X}")
        if self.reg is not None:
            target.append(f"Reg = 0x{self.reg:04X}")
        where = f" ({', '.join(target)})" if target else ""
        text = f"{self.operation}{where}: {self.name} (0x{self.status:08X})"
        if self.requested is not None and self.name in _PARTIAL_TRANSFERS:
            # The shell answers only the Status, not the count it moved.
            text += (f": {_PARTIAL_TRANSFERS[self.name]} fewer than the "
                     f"{self.requested} bytes requested")
        return text

    def __reduce__(self) -> tuple[type, tuple[int, str, str, Optional[int],
                                              Optional[int], Optional[int]]]:
        return (StatusError, (self.status, self.name, self.operation,
                              self.tetrad, self.reg, self.requested))


_PARTIAL_TRANSFERS = {
    "STATUS_FIFO_OVERFLOW": "the FIFO took",
    "STATUS_FIFO_UNDERFLOW": "the FIFO held",
}
