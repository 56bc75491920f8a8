"""Finding and loading libtervin.so, and the `Tervin` class over it."""
from __future__ import annotations

import ctypes
import importlib
import importlib.util
import json
import os
import threading
import warnings
from collections.abc import Mapping
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from ._convert import Default, check_depth, dumps, event_text
from ._errors import OK, error_for_code
from ._version import __version__

PathLike = Union[str, "os.PathLike[str]"]
JsonText = Union[str, bytes, bytearray, memoryview]

_MAJOR = __version__.split(".")[0]
_SONAME = f"libtervin.so.{_MAJOR}"
_HERE = os.path.dirname(os.path.abspath(__file__))

_I32 = ctypes.c_int32
_TEXT_OUT = ctypes.POINTER(ctypes.c_char_p)
_SIGNATURES: Dict[str, Tuple[Any, List[Any]]] = {
    "tervin_init": (_I32, [ctypes.c_void_p, ctypes.c_char_p]),
    "tervin_init_forksafe": (_I32, [ctypes.c_void_p, ctypes.c_char_p]),
    "tervin_event": (_I32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_I32)]),
    "tervin_get_sensor_config": (_I32, []),
    "tervin_get_runtime_info": (_I32, []),
    "tervin_get_sensor_id": (_I32, [ctypes.POINTER(ctypes.c_int64)]),
    # The readers return the text's address; c_void_p keeps ctypes from
    # copying it into a bytes object before the caller asks for one.
    "tervin_last_error_msg": (ctypes.c_void_p, [_TEXT_OUT]),
    "tervin_last_sensor_config": (ctypes.c_void_p, [_TEXT_OUT]),
    "tervin_last_runtime_info": (ctypes.c_void_p, [_TEXT_OUT]),
    "tervin_last_modification": (ctypes.c_void_p, [_TEXT_OUT]),
}
# Entry points that do nothing in this edition: any arguments, result 0.
_NO_OPS = ("tervin_poll", "tervin_run", "tervin_reset", "tervin_tracing_stderr",
           "tervin_tracing_file", "tervin_tracing_log")


def _load_speedups() -> Any:
    """The compiled fast path, or None for the pure-Python one: when
    TERVIN_PURE_PYTHON=1, or when no extension is installed beside the
    package. TERVIN_SPEEDUPS may name the module file of a build tree."""
    if os.environ.get("TERVIN_PURE_PYTHON") == "1":
        return None
    explicit = os.environ.get("TERVIN_SPEEDUPS")
    try:
        if not explicit:
            return importlib.import_module(f"{__package__}._speedups")
        spec = importlib.util.spec_from_file_location(f"{__package__}._speedups", explicit)
        if spec is None or spec.loader is None:
            return None
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    except ImportError:
        return None


SPEEDUPS = _load_speedups()


class LibraryNotFound(OSError):
    """No libtervin.so was found where `find_library` looks."""


def _installed_library() -> Optional[str]:
    """The library that `cmake --install` put beside this package, if any."""
    try:
        location = importlib.import_module(f"{__package__}._location")  # written at installation
    except ImportError:
        return None
    path = os.path.normpath(os.path.join(_HERE, location.LIBRARY))
    return path if os.path.exists(path) else None


def _on_system_path() -> Optional[str]:
    """The library's name when the dynamic loader finds it by name
    (LD_LIBRARY_PATH, the loader cache, the default directories)."""
    for name in (_SONAME, "libtervin.so"):
        try:
            ctypes.CDLL(name)
        except OSError:
            continue
        return name
    return None


def _source_tree_build() -> Optional[str]:
    path = os.path.normpath(os.path.join(_HERE, "..", "..", "build", "release", "libtervin.so"))
    return path if os.path.exists(path) else None


def find_library() -> str:
    """Where the shared library is: $TERVIN_LIBRARY when set, else the one
    installed beside this package, else the one the dynamic loader finds by
    name, else the release build of the source tree this package sits in.

    Raises LibraryNotFound when none of them exists.
    """
    explicit = os.environ.get("TERVIN_LIBRARY")
    if explicit:
        if os.sep not in explicit:
            return explicit  # a bare name, for the dynamic loader to search
        path = os.path.abspath(explicit)
        if not os.path.isfile(path):
            raise LibraryNotFound(f"libtervin.so not found: TERVIN_LIBRARY names {path}, "
                                  f"which is not a file")
        return path
    finders: List[Callable[[], Optional[str]]] = [_installed_library, _on_system_path,
                                                  _source_tree_build]
    for finder in finders:
        found = finder()
        if found:
            return found
    raise LibraryNotFound(
        f"libtervin.so not found: TERVIN_LIBRARY is not set, no library is installed beside "
        f"{_HERE}, the dynamic loader finds no {_SONAME}, and there is no "
        f"{os.path.join(_HERE, '..', '..', 'build', 'release', 'libtervin.so')}")


def load(path: Optional[PathLike] = None) -> ctypes.CDLL:
    """Loads the shared library at `path` (default: `find_library()`) and
    returns the raw ctypes library with all sixteen entry points declared."""
    where = os.fspath(path) if path else find_library()
    try:
        lib = ctypes.CDLL(where)
    except OSError as error:
        raise LibraryNotFound(f"libtervin.so could not be loaded from {where}: {error}") from error
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    for name in _NO_OPS:
        getattr(lib, name).restype = _I32
    return lib


def _config_text(config: Union[None, Mapping[str, Any], JsonText], config_dir: Optional[PathLike]) -> bytes:
    if config_dir is not None:
        if config is None:
            config = {}
        if not isinstance(config, Mapping):
            raise TypeError("config_dir= goes with a mapping config or none, not with JSON text")
        config = {**config, "config_dir": os.fspath(config_dir)}
    if config is None:
        text = b"{}"
    elif isinstance(config, Mapping):
        text = dumps(config)
    elif isinstance(config, str):
        text = config.encode("utf-8")
    elif isinstance(config, (bytes, bytearray, memoryview)):
        text = bytes(config)
    else:
        raise TypeError(f"config must be a mapping, str or bytes, not {type(config).__name__}")
    if b"\0" in text:
        raise ValueError("the configuration text holds a NUL byte")
    return text


_TOO_DEEP = "recursion limit exceeded"
CONFIG_FILE = "vellomar-oss.json"
_warned_config_dirs: set = set()


def _config_problem(config_dir: str) -> Optional[str]:
    if not os.path.isdir(config_dir):
        return "does not exist or is not a directory"
    path = os.path.join(config_dir, CONFIG_FILE)
    try:
        with open(path, "rb") as source:
            json.loads(source.read().decode("utf-8"), parse_constant=_no_constant)
    except OSError as error:
        return f"has no readable {CONFIG_FILE} ({error.strerror or error})"
    except ValueError as error:
        return f"holds a {CONFIG_FILE} that is not JSON ({error})"
    return None


def _no_constant(name: str) -> Any:
    raise ValueError(f"{name} is not JSON")


def _warn_if_unusable(config_dir: str) -> None:
    """Warns, once per directory, when the library will silently keep its
    default configuration because the directory or its file is unusable."""
    if config_dir in _warned_config_dirs:
        return
    problem = _config_problem(config_dir)
    if problem is not None:
        _warned_config_dirs.add(config_dir)
        warnings.warn(f"tervin.init: config_dir {config_dir} {problem}; the library keeps "
                      f"its default configuration", RuntimeWarning, stacklevel=4)


class _StatusSlot(threading.local):
    """The integer that tervin_event writes on success, one per thread, so
    that an event needs no new ctypes objects and threads share no memory."""

    def __init__(self) -> None:
        self.value = _I32(-1)
        self.pointer = ctypes.byref(self.value)


class Tervin:
    """One loaded library and its calls.

    Every method copies a result text out of the calling thread's result
    slot right after the call that stored it, on the same thread, so any
    number of threads may share one instance, before and after `fork`.
    """

    path: str
    lib: ctypes.CDLL

    def __init__(self, path: Optional[PathLike] = None) -> None:
        """Loads the library at `path`, or the one `find_library()` finds."""
        self.path = os.fspath(path) if path else find_library()
        self.lib = load(self.path)
        self._tervin_event = self.lib.tervin_event
        # The fast path calls this library's own entry point, never another copy.
        self._event_address = ctypes.cast(self._tervin_event, ctypes.c_void_p).value
        self._status = _StatusSlot()

    def __repr__(self) -> str:
        return f"Tervin({self.path!r})"

    def init(self, config: Union[None, Mapping[str, Any], JsonText] = None, *,
             config_dir: Optional[PathLike] = None) -> None:
        """Initializes the library in this process: keeps the sensor
        configuration (first call only), brings the spool under its size cap
        and spools a "sensor_startup" record.

        `config` is a mapping (serialized as `event` does) or a str/bytes
        holding the configuration's JSON text; `config_dir=` names the
        directory of "vellomar-oss.json" and may be combined with a mapping.
        Nothing calls this for you: each process, a `spawn` worker too,
        calls it itself. The library reports no failure here.
        """
        text = _config_text(config, config_dir)
        if config_dir is not None:
            _warn_if_unusable(os.fspath(config_dir))
        self.lib.tervin_init(None, text)

    def event(self, value: Any, *, default: Optional[Default] = None) -> None:
        """Spools one event: `value` serialized as compact UTF-8 JSON (a str
        becomes a JSON string; see `tervin.dumps` for every conversion).

        Raises ValueError or TypeError before calling the library when the
        value cannot be serialized, and a TervinError subclass when the
        library refuses or cannot write the record.
        """
        if SPEEDUPS is not None:
            # The values of exact built-in types, without the GIL around the
            # library call; None for anything it leaves to the code below.
            code = SPEEDUPS.spool(self._event_address, value)
            if code is not None:
                if code != OK:
                    self._raise_event_error(code, value, default)
                return
        data = event_text(value, default)
        code = self._tervin_event(data, len(data), self._status.pointer)
        if code != OK:
            self._raise_event_error(code, value, default)

    def event_json(self, text: JsonText) -> None:
        """Spools one event given as JSON text (str or bytes), which the
        library parses; InvalidArguments tells why it is not acceptable."""
        if isinstance(text, str):
            # Lone surrogates go through, so the library names the fault.
            data = text.encode("utf-8", errors="surrogatepass")
        elif isinstance(text, (bytes, bytearray, memoryview)):
            data = bytes(text)
        else:
            # bytes(200_000_000) would be 200 MB of zeros, not an error.
            raise TypeError(f"event_json takes str, bytes, bytearray or memoryview, "
                            f"not {type(text).__name__}")
        code = self._tervin_event(data, len(data), self._status.pointer)
        if code != OK:
            raise error_for_code(code, self._slot_text("tervin_last_error_msg") or "")

    def _raise_event_error(self, code: int, value: Any, default: Optional[Default]) -> None:
        error = error_for_code(code, self._slot_text("tervin_last_error_msg") or "")
        if _TOO_DEEP in error.message:
            check_depth(value, default)  # raises the ValueError that names the path
        raise error

    def sensor_config(self) -> Any:
        """The sensor configuration document (parsed). Raises NotInitialized
        before the first `init` of the process."""
        code = self.lib.tervin_get_sensor_config()
        if code != OK:
            raise error_for_code(code, self._slot_text("tervin_last_error_msg") or "")
        return json.loads(self._slot_text("tervin_last_sensor_config") or "null")

    def runtime_info(self) -> Dict[str, Any]:
        """{"component_id": ..., "principal": ... or None} of this process."""
        self.lib.tervin_get_runtime_info()
        info: Dict[str, Any] = json.loads(self._slot_text("tervin_last_runtime_info") or "{}")
        return info

    def sensor_id(self) -> int:
        """The sensor id (always 1 in this edition)."""
        value = ctypes.c_int64(0)
        self.lib.tervin_get_sensor_id(ctypes.byref(value))
        return value.value

    def _slot_text(self, reader: str) -> Optional[str]:
        address = getattr(self.lib, reader)(None)
        if address is None:
            return None
        return ctypes.string_at(address).decode("utf-8")
