"""The compiled fast path against the pure-Python one, on generated values.

    python3 tests/python/speedups_differential.py [--values 1000000] [--seed 18]

(with python/ on PYTHONPATH and TERVIN_SPEEDUPS naming the built module, or
the module installed beside the package). Every value is generated from a
fixed seed: nested dicts, lists and tuples with keys of every accepted type,
strings with escapes, non-ASCII text and lone or paired surrogates,
integers at and past the exact range, floats near the limits and across
the notations, subclasses of the built-in types, Decimal, dates and times
with and without a zone, UUIDs, enums, self-containing containers and
nesting at the depth limit.

For each value the fast path either writes exactly the bytes that the
pure-Python path hands the library, or declines it, and it declines
exactly the values that are not made of the exact built-in types within
the limits, so every conversion and every error stays the pure path's.
"""
from __future__ import annotations

import argparse
import datetime
import decimal
import enum
import math
import os
import random
import sys
import uuid
from typing import Any, Callable, List, Optional, Tuple

from tervin import _convert
from tervin._library import SPEEDUPS


class Color(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 2


class Text(str):
    pass


class Number(int):
    pass


class Ratio(float):
    pass


class Record(dict):
    pass


class Items(list):
    pass


INTEGER_EDGES = [0, 1, -1, 2 ** 63 - 1, -2 ** 63, -2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1, 2 ** 64,
                 10 ** 19, 10 ** 19 - 1, -10 ** 18, 12345678901234567890123, -(2 ** 70), 10 ** 400]
FLOAT_EDGES = [0.0, -0.0, 1.0, 0.5, 1e15, 1e16, 9999999999999998.0, 1e-5, 1e-6, 0.0001,
               1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, -1.5e300, 0.1, 1 / 3,
               float("nan"), float("inf"), float("-inf")]
TEXT_PIECES = ["", "a", "plain text", '"', "\\", "/", "\n", "\t", "\b", "\f", "\r", "\x00",
               "\x01", "\x1f", "\x7f", "é", "日本", "\U0001F600", "\u2028", "\ud800", "\udfff",
               "\ud83d\ude00", "\udcff", "k e y", "0123456789" * 2]
TIMEZONES = [None, datetime.timezone.utc, datetime.timezone(datetime.timedelta(hours=-5))]


class Generator:
    def __init__(self, seed: int) -> None:
        self.random = random.Random(seed)

    def text(self) -> str:
        pieces = self.random.choices(TEXT_PIECES, k=self.random.randrange(0, 4))
        if self.random.random() < 0.1:
            pieces.append(chr(self.random.randrange(0x20, 0x110000)))
        return "".join(pieces)

    def integer(self) -> int:
        if self.random.random() < 0.3:
            return self.random.choice(INTEGER_EDGES) + self.random.choice([0, 0, 1, -1])
        return self.random.randrange(-2 ** self.random.randrange(1, 70), 2 ** self.random.randrange(1, 70))

    def floating(self) -> float:
        if self.random.random() < 0.3:
            return self.random.choice(FLOAT_EDGES)
        if self.random.random() < 0.5:  # few decimals: the fast path's own digits
            return self.random.randrange(-10 ** 9, 10 ** 9) / 10 ** self.random.randrange(0, 17)
        return self.random.uniform(-1, 1) * 10.0 ** self.random.randrange(-320, 308)

    def scalar(self) -> Any:
        choice = self.random.randrange(100)
        if choice < 25:
            return self.text()
        if choice < 45:
            return self.integer()
        if choice < 60:
            return self.floating()
        if choice < 66:
            return self.random.choice([True, False, None])
        if choice < 90:
            return self.random.choice([lambda: self.text(), lambda: self.integer()])()
        return self.odd_scalar()

    def odd_scalar(self) -> Any:
        tz = self.random.choice(TIMEZONES)
        makers: List[Callable[[], Any]] = [
            lambda: Text(self.text()), lambda: Number(self.integer()),
            lambda: Ratio(self.floating()), lambda: Color.RED, lambda: Level.HIGH,
            lambda: decimal.Decimal(self.random.choice(["19.990", "-0", "1E+3", "NaN", "Infinity"])),
            lambda: datetime.datetime(2026, 3, 2, 9, 30, self.random.randrange(60),
                                      self.random.randrange(10 ** 6), tzinfo=tz),
            lambda: datetime.date(2026, 3, 2), lambda: datetime.time(7, 30, tzinfo=tz),
            lambda: uuid.UUID(int=self.random.getrandbits(128)),
            lambda: self.text().encode("utf-8", "surrogatepass"),
            lambda: {1, 2, 3}, lambda: object(),
        ]
        return self.random.choice(makers)()

    def key(self) -> Any:
        choice = self.random.randrange(100)
        if choice < 80:
            return self.text()
        return self.random.choice([
            lambda: self.integer(), lambda: self.floating(), lambda: True, lambda: None,
            lambda: Color.RED, lambda: uuid.UUID(int=7), lambda: decimal.Decimal("2.5"),
            lambda: datetime.date(2026, 1, 1), lambda: Text("sub"), lambda: (1, 2)])()

    def value(self, depth: int = 0) -> Any:
        if depth > 4 or self.random.random() < 0.35:
            return self.scalar()
        width = self.random.randrange(0, 6)
        kind = self.random.randrange(10)
        if kind < 4:
            return {self.key(): self.value(depth + 1) for _ in range(width)}
        if kind < 7:
            return [self.value(depth + 1) for _ in range(width)]
        if kind < 8:
            return tuple(self.value(depth + 1) for _ in range(width))
        if kind < 9:
            if self.random.random() < 0.5:
                return Record({"k": self.value(depth + 1)})
            return Items([self.value(depth + 1)])
        return self.special()

    def special(self) -> Any:
        choice = self.random.randrange(3)
        if choice == 0:  # nesting around the depth limit
            value: Any = self.scalar()
            for _ in range(self.random.choice([126, 127, 128, 129])):
                value = [value] if self.random.random() < 0.5 else {"d": value}
            return value
        if choice == 1:  # a container in itself
            loop: List[Any] = [self.scalar()]
            loop.append({"again": loop})
            return loop
        return [self.scalar(), {"a": [self.scalar()]}]


def plain(value: Any, depth: int = 0) -> bool:
    """Whether the fast path must take `value`: exact built-in types only,
    integers in the exact range, finite floats, strings without lone
    surrogates, at most 127 levels."""
    kind = type(value)
    if value is None or kind is bool:
        return True
    if kind is str:
        return not any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if kind is int:
        return -2 ** 63 <= value < 2 ** 64
    if kind is float:
        return math.isfinite(value)
    if kind in (list, tuple):
        return depth < 127 and all(plain(item, depth + 1) for item in value)
    if kind is dict:
        return depth < 127 and all(type(key) is str and plain(key) and plain(item, depth + 1)
                                   for key, item in value.items())
    return False


def outcome(call: Callable[[], bytes]) -> Tuple[str, Any]:
    try:
        return "text", call()
    except (ValueError, TypeError) as error:
        return type(error).__name__, str(error)


def compare(value: Any) -> Optional[str]:
    """None when both paths agree on `value`, else what differs."""
    assert SPEEDUPS is not None
    fast = SPEEDUPS.encode(value)
    must_take = plain(value)
    if fast is None:
        return "declined a plain value" if must_take else None
    if not must_take:
        return f"took a value it must leave to the pure path: {fast[:80]!r}"
    pure = outcome(lambda: _convert.event_text(value, None))
    if pure != ("text", fast):
        return f"fast {fast[:80]!r} but pure {pure!r:.200}"
    return None


def run(count: int, seed: int) -> Tuple[int, int, List[str]]:
    """(values compared, values the fast path took, the first differences)."""
    generator = Generator(seed)
    taken = 0
    differences: List[str] = []
    for number in range(count):
        value = generator.value()
        difference = compare(value)
        if difference is not None and len(differences) < 10:
            differences.append(f"value {number}: {difference}")
        elif difference is None and SPEEDUPS.encode(value) is not None:
            taken += 1
    return count, taken, differences


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--values", type=int, default=1_000_000)
    parser.add_argument("--seed", type=int, default=18)
    arguments = parser.parse_args()
    if SPEEDUPS is None:
        print("tervin._speedups is not loaded (set TERVIN_SPEEDUPS or install it)", file=sys.stderr)
        return 2
    count, taken, differences = run(arguments.values, arguments.seed)
    print(f"{count} values, {taken} written by the fast path, {count - taken} left to the "
          f"pure path, {len(differences)} differences")
    for difference in differences:
        print(difference)
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
