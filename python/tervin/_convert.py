"""Turning Python values into the compact UTF-8 JSON text of an event.

The conversions, applied at any depth:

=====================================  ========================================
value                                  becomes
=====================================  ========================================
None, bool, int, str                   null, true/false, a number, a string
float                                  a number; NaN and infinities raise
                                       ValueError naming the value's path
list, tuple                            an array
dict and other mappings                an object; keys as below
enum.Enum member                       its value, converted in turn
datetime, date, time                   a string, ``isoformat()`` (ISO 8601)
uuid.UUID                              a string, "12345678-1234-..."
decimal.Decimal                        a string with its exact digits
                                       ("19.99"); NaN and infinities raise
pathlib paths (PurePath)               a string, ``str(path)``
set, frozenset                         an array, sorted when the items sort
dataclass instance                     an object of its fields
bytes, bytearray, memoryview           a string decoded as UTF-8, each invalid
                                       sequence replaced by U+FFFD
anything else                          ``default(value)`` converted in turn,
                                       else TypeError naming the path
=====================================  ========================================

Object keys: strings stay; None, booleans, integers and finite floats take
their JSON text ("null", "true", "1", "2.5"); an enum member, UUID, Decimal,
path, date or time takes the string it converts to. In every string a lone
UTF-16 surrogate (from ``surrogateescape`` decoding, for instance) becomes
U+FFFD and a high surrogate followed by a low one becomes the character
they encode. Containers that contain themselves raise ValueError.

Lossless or loud: an integer outside -2**63 .. 2**64-1, which the library
would keep only as a rounded double, and arrays and objects nested more
than 127 deep, which the library refuses, raise ValueError naming the
path. Both are found without a walk of every event: only a text holding a
run of 20 or more digits (19 after a minus sign), or 128 or more opening
brackets, is walked.
"""
from __future__ import annotations

import dataclasses
import datetime
import decimal
import enum
import json
import math
import pathlib
import re
import uuid
from collections.abc import Mapping
from typing import Any, Callable, Dict, List, Optional, Set

Default = Callable[[Any], Any]

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_SURROGATES = re.compile("[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]")
# Every integer the library keeps exactly has at most 20 digits, a negative
# one at most 19. A run of 19 digits holds three bytes at consecutive
# multiples of 6, so the prefilter looks at every sixth byte only (one
# slice and one translation in C, digits to "0"): without "000" there, no
# integer can need a look. Scanning every byte would cost more than the
# 5 % of an event that the check may take.
_DIGITS = b"0123456789"
_DIGIT_MARKS = bytes(ord("0") if chr(byte) in "0123456789" else ord(" ") for byte in range(256))
_STRIDE = 6
_LONGEST_EXACT_RUN = 18  # digits in a row that need no look

MAX_DEPTH = 127
INTEGER_MIN = -(2 ** 63)
INTEGER_END = 2 ** 64

def _encoder(default: Optional[Default]) -> json.JSONEncoder:
    return json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), allow_nan=False,
                            default=lambda value: _known_value(value, default))


_PLAIN_ENCODER = _encoder(None)
_CONVERTED_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"),
                                      allow_nan=False, check_circular=False)


def dumps(value: Any, *, default: Optional[Default] = None) -> bytes:
    """The compact UTF-8 JSON text that `event(value)` hands the library.

    Raises ValueError for NaN, infinities, integers outside -2**63 ..
    2**64-1, nesting deeper than 127 levels and self-containing containers,
    and TypeError for a value that neither the conversions nor `default`
    handle; both name the offending value's path, such as ``$.items[2]``.
    """
    data = event_text(value, default)
    if len(data) > 2 * MAX_DEPTH and data.count(b"[") + data.count(b"{") > MAX_DEPTH:
        check_depth(value, default)
    return data


def event_text(value: Any, default: Optional[Default]) -> bytes:
    """`dumps` without its check of the depth, which `event` leaves to the
    library."""
    encoder = _PLAIN_ENCODER if default is None else _encoder(default)
    try:
        # The json module's own encoder walks the value; it calls back only
        # for the types it does not know.
        text = encoder.encode(value)
    except (ValueError, TypeError, RecursionError):
        # A value it refused (NaN, a key of another type, a loop, a nesting
        # deeper than the interpreter's stack): walk it again to convert the
        # keys or to name the path of the fault.
        return _walked(value, default)
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:
        data = _utf8(text)
    # Nesting past MAX_DEPTH is left to the library, which refuses it at no
    # cost to the common case; `refused_depth` then names the path.
    marks = data[::_STRIDE].translate(_DIGIT_MARKS)
    if marks.find(b"000") >= 0 and _long_digit_run(data, marks):
        return _walked(value, default)
    return data


def _long_digit_run(data: bytes, marks: bytes) -> bool:
    """Whether `data` holds more than 18 digits in a row, given its every
    sixth byte with digits marked."""
    hit = marks.find(b"000")
    while hit >= 0:
        start = hit * _STRIDE
        before = data[max(0, start - _LONGEST_EXACT_RUN):start]
        after = data[start:start + _LONGEST_EXACT_RUN + 1]
        run = (len(before) - len(before.rstrip(_DIGITS))) + (len(after) - len(after.lstrip(_DIGITS)))
        if run > _LONGEST_EXACT_RUN:
            return True
        hit = marks.find(b"000", hit + 1)
    return False


def check_depth(value: Any, default: Optional[Default] = None) -> None:
    """Raises the ValueError that names where `value` nests deeper than an
    event may; called when the library refused an event for its depth."""
    _Converter(default).convert(value, "$")


def _walked(value: Any, default: Optional[Default]) -> bytes:
    return _utf8(_CONVERTED_ENCODER.encode(_Converter(default).convert(value, "$")))


def _known_value(value: Any, default: Optional[Default]) -> Any:
    """What a value that JSON has no type for stands for, one level deep."""
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, (set, frozenset)):
        return _sorted(value)
    if isinstance(value, Mapping):
        return dict(value)
    if _is_dataclass(value):
        return {field.name: getattr(value, field.name) for field in dataclasses.fields(value)}
    text = _scalar_text(value, "$")
    if text is not None:
        return text
    if default is not None:
        return default(value)
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


def _utf8(text: str) -> bytes:
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        # Rare, so the whole text is scanned only when it holds surrogates.
        return _SURROGATES.sub(_replace_surrogates, text).encode("utf-8")


def _replace_surrogates(match: "re.Match[str]") -> str:
    pair = match.group()
    if len(pair) == 2:
        return chr(0x10000 + ((ord(pair[0]) - 0xD800) << 10) + (ord(pair[1]) - 0xDC00))
    return "\ufffd"


def _member_path(path: str, key: str) -> str:
    if _IDENTIFIER.match(key):
        return f"{path}.{key}"
    return f"{path}[{json.dumps(key, ensure_ascii=False)}]"


class _Converter:
    """One conversion: the caller's `default` and the containers on the path
    from the root to the value at hand."""

    def __init__(self, default: Optional[Default]) -> None:
        self.default = default
        self.open_containers: Set[int] = set()
        self.depth = 0

    def convert(self, value: Any, path: str) -> Any:
        # Enum first: IntEnum and StrEnum members are ints and strs too.
        if isinstance(value, enum.Enum):
            return self.convert(value.value, path)
        if value is None or isinstance(value, (bool, str)):
            return value
        if isinstance(value, int):
            return _exact_integer(int(value), path)
        if isinstance(value, float):
            return _finite(float(value), path)
        if isinstance(value, (dict, list, tuple, Mapping, set, frozenset)) or _is_dataclass(value):
            return self.container(value, path)
        scalar = _scalar_text(value, path)
        if scalar is not None:
            return scalar
        return self.by_default(value, path)

    def container(self, value: Any, path: str) -> Any:
        identity = id(value)
        if identity in self.open_containers:
            raise ValueError(f"event value at {path} contains itself")
        if self.depth == MAX_DEPTH:
            raise ValueError(f"event value at {path} is nested {MAX_DEPTH + 1} levels deep; "
                             f"events hold arrays and objects at most {MAX_DEPTH} deep")
        self.open_containers.add(identity)
        self.depth += 1
        try:
            if isinstance(value, (list, tuple)):
                return [self.convert(item, f"{path}[{i}]") for i, item in enumerate(value)]
            if isinstance(value, (set, frozenset)):
                return [self.convert(item, f"{path}[{i}]") for i, item in enumerate(_sorted(value))]
            if isinstance(value, Mapping):
                return self.mapping(value.items(), path)
            fields = ((f.name, getattr(value, f.name)) for f in dataclasses.fields(value))
            return self.mapping(fields, path)
        finally:
            self.depth -= 1
            self.open_containers.discard(identity)

    def mapping(self, items: Any, path: str) -> Dict[str, Any]:
        result: Dict[str, Any] = {}
        for key, item in items:
            name = _key_text(key, path)
            result[name] = self.convert(item, _member_path(path, name))
        return result

    def by_default(self, value: Any, path: str) -> Any:
        if self.default is None:
            raise TypeError(f"event value at {path} of type {type(value).__name__} is not "
                            f"JSON serializable; pass default= to convert it")
        identity = id(value)
        if identity in self.open_containers:
            raise ValueError(f"event value at {path} contains itself")
        self.open_containers.add(identity)
        try:
            return self.convert(self.default(value), path)
        finally:
            self.open_containers.discard(identity)


def _is_dataclass(value: Any) -> bool:
    return dataclasses.is_dataclass(value) and not isinstance(value, type)


def _finite(number: float, path: str) -> float:
    if not math.isfinite(number):
        raise ValueError(f"event value at {path} is {number!r}; JSON has no NaN or infinity")
    return number


def _exact_integer(number: int, path: str) -> int:
    if INTEGER_MIN <= number < INTEGER_END:
        return number
    digits = number.bit_length() * 30103 // 100000 + 1  # about; str() may refuse huge ones
    shown = str(number) if digits < 40 else f"an integer of about {digits} digits"
    raise ValueError(f"event value at {path} is {shown}, outside -2**63 .. 2**64-1, "
                     f"the integers an event keeps exactly")


def _sorted(items: Any) -> List[Any]:
    try:
        return sorted(items)
    except TypeError:
        return list(items)


def _scalar_text(value: Any, path: str) -> Optional[str]:
    """The string that a date, time, UUID, Decimal, path or byte string
    becomes; None for any other value."""
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, decimal.Decimal):
        if not value.is_finite():
            raise ValueError(f"event value at {path} is Decimal({str(value)!r}); "
                             f"JSON has no NaN or infinity")
        return str(value)
    if isinstance(value, pathlib.PurePath):
        return str(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).decode("utf-8", errors="replace")
    return None


def _key_text(key: Any, path: str) -> str:
    if isinstance(key, enum.Enum):
        key = key.value
    if isinstance(key, str):
        return key
    if key is None or isinstance(key, bool):
        return json.dumps(key)
    if isinstance(key, int):
        return str(int(key))
    if isinstance(key, float):
        return repr(_finite(float(key), f"{path} key {key!r}"))
    text = _scalar_text(key, path)
    if text is None:
        raise TypeError(f"event object at {path} has a key of type {type(key).__name__}; "
                        f"keys must be strings, numbers, booleans, None or values that "
                        f"convert to strings")
    return text
