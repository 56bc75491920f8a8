"""Exceptions for failed library calls, one class per return code.

Each is also the standard exception a Python user catches for its kind of
fault: `InvalidArguments` is a ValueError, `IoError` an OSError, and
`RecordWriteError` (code 2 for a record whose text could not be written,
a full disk for instance) both an `InvalidArguments` and an OSError.
"""
from __future__ import annotations

import os
import re
from typing import Any, Callable, Dict, Optional, Tuple

OK = 0
NOT_INITIALIZED = 1
INVALID_ARGUMENTS = 2
IO_ERROR = 4


class TervinError(Exception):
    """A library call that returned a failure code.

    `code` is the return code and `message` the library's text for it, such
    as "Invalid arguments: trailing comma at line 1 column 4". Instances
    compare equal when class, code and message are equal, and survive
    pickling, so they cross process pools unchanged.
    """

    code: int
    message: str

    def __init__(self, code: int, message: str) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return self.message

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r})"

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, TervinError)
        return (self.code, self.message) == (other.code, other.message)

    def __hash__(self) -> int:
        return hash((type(self), self.code, self.message))

    def __reduce__(self) -> Tuple[Any, Tuple[int, str]]:
        # Rebuilt through the code, so subclasses whose constructor takes
        # the message alone unpickle as well.
        return error_for_code, (self.code, self.message)


class NotInitialized(TervinError):
    """The sensor configuration was asked for before `init` (code 1)."""

    def __init__(self, message: str = "Not initialized") -> None:
        super().__init__(NOT_INITIALIZED, message)


class InvalidArguments(TervinError, ValueError):
    """The event is not acceptable JSON (code 2). A record that could not be
    written raises the subclass `RecordWriteError` instead."""

    def __init__(self, message: str) -> None:
        super().__init__(INVALID_ARGUMENTS, message)


# The library ends the text of an operating-system error with its number.
_OS_ERROR = re.compile(r": (.*) \(os error (\d+)\)\Z")


def _os_error_of(message: str) -> Tuple[Optional[int], Optional[str]]:
    """errno and the system's text for it, from a message such as
    "I/O error: Permission denied (os error 13)"; None, None without one."""
    found = _OS_ERROR.search(message)
    if found is None:
        return None, None
    number = int(found.group(2))
    return number, os.strerror(number)


class _OsErrorFields(OSError):
    """Fills OSError's fields from the library's message. Left to itself,
    OSError would take the return code for errno (4, EINTR: an invitation
    to retry) and the whole message for strerror."""

    def _take_os_error(self, message: str) -> None:
        number, text = _os_error_of(message)
        self.args = (number, text if text is not None else message)
        self.errno = number
        self.strerror = text


class IoError(TervinError, _OsErrorFields):
    """The spool directory or file could not be created or opened, or a
    record's final newline could not be written (code 4). `errno` and
    `strerror` are the operating system's, or None when the message names
    no system error."""

    def __init__(self, message: str) -> None:
        super().__init__(IO_ERROR, message)
        self._take_os_error(message)


class RecordWriteError(InvalidArguments, _OsErrorFields):
    """Code 2 for a record whose text could not be written into the spool
    file ("No space left on device (os error 28)"): a fault of the disk,
    not of the value, so it is an OSError with `errno` and `strerror` too."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self._take_os_error(message)


_CLASS_OF_CODE: Dict[int, Callable[[str], TervinError]] = {
    NOT_INITIALIZED: NotInitialized,
    INVALID_ARGUMENTS: InvalidArguments,
    IO_ERROR: IoError,
}


def error_for_code(code: int, message: str) -> TervinError:
    """The exception for return code `code` with the library's `message`."""
    if code == INVALID_ARGUMENTS and _OS_ERROR.search(message):
        return RecordWriteError(message)
    cls = _CLASS_OF_CODE.get(code)
    if cls is None:
        return TervinError(code, message)
    return cls(message)
