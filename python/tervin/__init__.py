"""Spool runtime events from Python through libtervin.so.

    import tervin

    tervin.init(config_dir="/etc/myapp")         # once in every process
    tervin.event({"name": "login", "user": 7})   # any value; a str is a JSON string
    tervin.event_json('{"name": "logout"}')      # text that already is JSON
    tervin.runtime_info()                        # {"component_id": ..., "principal": ...}

The module-level functions use one library per process, found by
`find_library()` on first use; `Tervin(path)` loads an explicit one.
`tervin.logging.SpoolHandler` routes the `logging` module into the spool,
and ``python -m tervin.spool`` lists, checks and follows a spool.
"""
from __future__ import annotations

import os
import threading
from collections.abc import Mapping
from typing import Any, Dict, Optional, Union

from ._convert import Default, dumps
from ._errors import (INVALID_ARGUMENTS, IO_ERROR, NOT_INITIALIZED, OK, InvalidArguments,
                      IoError, NotInitialized, RecordWriteError, TervinError)
from ._library import JsonText, LibraryNotFound, PathLike, Tervin, find_library, load
from ._version import __version__

__all__ = [
    "__version__", "init", "event", "event_json", "sensor_config", "runtime_info",
    "sensor_id", "default_library", "dumps", "find_library", "load", "Tervin",
    "TervinError", "NotInitialized", "InvalidArguments", "IoError", "RecordWriteError",
    "LibraryNotFound",
    "OK", "NOT_INITIALIZED", "INVALID_ARGUMENTS", "IO_ERROR",
]

# Shown and documented as tervin.X, where users import them from.
for _exported in (TervinError, NotInitialized, InvalidArguments, IoError, RecordWriteError,
                  LibraryNotFound, Tervin):
    _exported.__module__ = __name__

_default: Optional[Tervin] = None
_default_lock = threading.Lock()


def _fresh_lock_in_child() -> None:
    # A fork while another thread was loading the library would leave the
    # child a lock that nobody releases.
    global _default_lock
    _default_lock = threading.Lock()


os.register_at_fork(after_in_child=_fresh_lock_in_child)


def default_library() -> Tervin:
    """The process's shared `Tervin`, loaded from `find_library()` on first
    use. Loading calls nothing in the library: `init` is yours to call."""
    global _default
    instance = _default
    if instance is None:
        with _default_lock:
            if _default is None:
                _default = Tervin()
            instance = _default
    return instance


def init(config: Union[None, Mapping[str, Any], JsonText] = None, *,
         config_dir: Optional[PathLike] = None) -> None:
    """Initializes the library in this process (see `Tervin.init`)."""
    default_library().init(config, config_dir=config_dir)


def event(value: Any, *, default: Optional[Default] = None) -> None:
    """Spools one event serialized from any value (see `Tervin.event`)."""
    default_library().event(value, default=default)


def event_json(text: JsonText) -> None:
    """Spools one event given as JSON text (see `Tervin.event_json`)."""
    default_library().event_json(text)


def sensor_config() -> Any:
    """The sensor configuration document (see `Tervin.sensor_config`)."""
    return default_library().sensor_config()


def runtime_info() -> Dict[str, Any]:
    """The component id and principal of this process."""
    return default_library().runtime_info()


def sensor_id() -> int:
    """The sensor id (always 1 in this edition)."""
    return default_library().sensor_id()
