"""`SpoolHandler`: the standard `logging` module into the spool.

    import logging, tervin, tervin.logging

    tervin.init()
    logging.getLogger().addHandler(tervin.logging.SpoolHandler())
    logging.getLogger("shop").warning("low stock for %s", "sku-7", extra={"left": 2})

spools the event

    {"kind": "log", "logger": "shop", "level": "WARNING", "levelno": 30,
     "message": "low stock for sku-7", "created": "2026-03-02T09:30:00.123456+00:00",
     "file": "/srv/shop/stock.py", "line": 41, "function": "reorder",
     "thread": "MainThread", "process": 4242, "extra": {"left": 2}}

with "exception" (the formatted traceback) when the record carries one,
"stack" when it was logged with ``stack_info=True`` and "taskName" where
Python records the asyncio task (3.12 on). "created" is the moment of the
logging call, in UTC; the record's "ts" is when it reached the spool.

It works in `logging.config.dictConfig` ("class":
"tervin.logging.SpoolHandler"; a "formatter" there makes the "message"
text, the traceback and stack still going to their own fields). Behind a
queue, put a `SpoolQueueHandler` in front of the `QueueListener`: the
standard `QueueHandler` folds the traceback and stack into the message.
"""
from __future__ import annotations

import copy
import datetime
import logging
import logging.handlers
import threading
from typing import Any, Dict, Optional, Union

from . import default_library
from ._convert import Default, dumps
from ._errors import TervinError
from ._library import PathLike, Tervin

# Attributes that every LogRecord has; the rest came in through `extra=`.
_RECORD_ATTRIBUTES = frozenset(vars(logging.LogRecord("", 0, "", 0, "", (), None))) | {
    "message", "asctime", "taskName"}
_EXCEPTION_FORMATTER = logging.Formatter()
_UTC = datetime.timezone.utc


class SpoolHandler(logging.Handler):
    """A logging handler that spools every record it handles as one event.

    `library`: a `Tervin` instance or the path of a libtervin.so; by default
    the package's shared library (`tervin.default_library()`). The library
    is loaded when the handler is made, as `logging.FileHandler` opens its
    file, unless `delay` is true. `default` converts values in `extra=`
    that the event conversions do not know; it defaults to `repr`, so an
    odd extra value never costs the record: one that still cannot be spooled
    (NaN, too deep, what `default` refuses) is replaced by its `repr`, and
    a record is lost only when the spool itself fails.

    Like the standard handlers it never raises into the code that logs: a
    failure goes to `handleError`, which reports it on standard error while
    `logging.raiseExceptions` is true. Records from several threads are
    spooled in parallel, without the handler lock: the library is safe to
    call from any thread.
    """

    def __init__(self, level: Union[int, str] = logging.NOTSET, *,
                 library: Union[None, Tervin, PathLike] = None,
                 default: Optional[Default] = repr, delay: bool = False) -> None:
        super().__init__(level)
        self.default = default
        self._library_spec = library
        self._library: Optional[Tervin] = None
        self._load_lock = threading.Lock()
        if not delay:
            self._library = self._load()

    def _load(self) -> Tervin:
        spec = self._library_spec
        if spec is None:
            return default_library()
        if isinstance(spec, Tervin):
            return spec
        return Tervin(spec)

    def _sensor(self) -> Tervin:
        library = self._library
        if library is None:
            with self._load_lock:
                if self._library is None:
                    self._library = self._load()
                library = self._library
        return library

    def handle(self, record: logging.LogRecord) -> Any:
        """Filters the record and spools it; no handler lock is taken."""
        verdict = self.filter(record)
        if isinstance(verdict, logging.LogRecord):  # filters may replace it (3.12)
            record = verdict
        if verdict:
            self.emit(record)
        return verdict

    def emit(self, record: logging.LogRecord) -> None:
        """Spools `record`; any failure goes to `handleError`."""
        try:
            event = self.event_of(record)
            sensor = self._sensor()
            try:
                sensor.event(event, default=self.default)
            except (ValueError, TypeError) as error:
                # A value in `extra` the event cannot hold: that one goes as
                # its repr. The library's own refusals (a record the disk
                # did not take) are not tried again.
                if isinstance(error, TervinError):
                    raise
                event["extra"] = self._spoolable_extra(event["extra"])
                sensor.event(event, default=self.default)
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)

    def event_of(self, record: logging.LogRecord) -> Dict[str, Any]:
        """The event that `record` becomes."""
        event: Dict[str, Any] = {
            "kind": "log",
            "logger": record.name,
            "level": record.levelname,
            "levelno": record.levelno,
            "message": self._message(record),
            "created": _iso_utc(record.created),
            "file": record.pathname,
            "line": record.lineno,
            "function": record.funcName,
            "thread": record.threadName,
            "process": record.process,
        }
        task = getattr(record, "taskName", None)
        if task is not None:
            event["taskName"] = task
        exception = self._exception_text(record)
        if exception:
            event["exception"] = exception
        if record.stack_info:
            event["stack"] = record.stack_info
        event["extra"] = {key: value for key, value in vars(record).items()
                          if key not in _RECORD_ATTRIBUTES}
        return event

    def _message(self, record: logging.LogRecord) -> str:
        if self.formatter is None:
            return record.getMessage()
        # The formatter makes the text alone: the traceback and the stack
        # have fields of their own.
        return self.formatter.format(_without_exception(record))

    def _spoolable_extra(self, extra: Dict[str, Any]) -> Dict[str, Any]:
        return {key: value if _spoolable(value, self.default) else _safe_repr(value)
                for key, value in extra.items()}

    def _exception_text(self, record: logging.LogRecord) -> Optional[str]:
        if record.exc_info:
            formatter = self.formatter or _EXCEPTION_FORMATTER
            return formatter.formatException(record.exc_info)
        # A record that went through a QueueHandler, or was formatted by
        # another handler, may carry only the text.
        return record.exc_text or None


# The date and time up to the second of the latest record: records come
# many to a second, and the calendar conversion is the costly part.
_latest_second = (0, "1970-01-01T00:00:00")


def _iso_utc(created: float) -> str:
    """`created` (seconds since the epoch) as ISO 8601 UTC with
    microseconds, as datetime's isoformat writes it."""
    global _latest_second
    second = int(created // 1)
    micros = round((created - second) * 1e6)
    if micros == 1_000_000:
        second, micros = second + 1, 0
    cached_second, prefix = _latest_second
    if second != cached_second:
        prefix = datetime.datetime.fromtimestamp(second, _UTC).strftime("%Y-%m-%dT%H:%M:%S")
        _latest_second = (second, prefix)
    return f"{prefix}.{micros:06d}+00:00"


def _without_exception(record: logging.LogRecord) -> logging.LogRecord:
    shadow = copy.copy(record)
    shadow.exc_info = None
    shadow.exc_text = None
    shadow.stack_info = None
    return shadow


def _spoolable(value: Any, default: Optional[Default]) -> bool:
    """Whether `value` can stand in an event's "extra", three levels deep."""
    try:
        dumps([[value]], default=default)
    except (ValueError, TypeError, RecursionError):
        return False
    return True


def _safe_repr(value: Any) -> str:
    try:
        return repr(value)
    except Exception:  # a broken __repr__ must not cost the record either
        return f"<{type(value).__name__} object, repr failed>"


class SpoolQueueHandler(logging.handlers.QueueHandler):
    """A `QueueHandler` for a `QueueListener` that feeds a `SpoolHandler`.

    The standard `prepare` formats the traceback and stack into the message
    and drops them; this one merges the arguments into the message (so the
    record can cross a process queue) but keeps the formatted traceback in
    `exc_text` and the stack in `stack_info`, where `SpoolHandler` finds
    them. The record's own time, level and extra fields travel unchanged.
    """

    def prepare(self, record: logging.LogRecord) -> logging.LogRecord:
        message = record.getMessage()
        exception = record.exc_text
        if record.exc_info:
            exception = (self.formatter or _EXCEPTION_FORMATTER).formatException(record.exc_info)
        prepared = copy.copy(record)
        prepared.message = message
        prepared.msg = message
        prepared.args = None
        prepared.exc_info = None
        prepared.exc_text = exception
        return prepared
