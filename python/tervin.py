"""ctypes binding of libtervin.so for Python hosts.

    lib = Tervin("/path/to/libtervin.so")
    lib.init({"config_dir": "/etc/myapp"})
    lib.event({"name": "start"})          # raises TervinError on failure
    print(lib.runtime_info())

Texts come back through the library's per-thread result slot; each method
copies the text on the calling thread right after the call that stored it.
"""
import ctypes
import json
import os

OK = 0
NOT_INITIALIZED = 1
INVALID_ARGUMENTS = 2
IO_ERROR = 4


class TervinError(Exception):
    """A failed call: `code` is the return code, `message` the slot's text."""

    def __init__(self, code, message):
        super().__init__(f"{message} (code {code})")
        self.code = code
        self.message = message


def default_library_path():
    """$TERVIN_LIBRARY, else the release build next to this file."""
    env = os.environ.get("TERVIN_LIBRARY")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "build", "release", "libtervin.so")


def load(path=None):
    """Loads the shared library and declares the sixteen entry points."""
    lib = ctypes.CDLL(path or default_library_path())
    i32, text_out = ctypes.c_int32, ctypes.POINTER(ctypes.c_char_p)
    signatures = {
        "tervin_init": (i32, [ctypes.c_void_p, ctypes.c_char_p]),
        "tervin_init_forksafe": (i32, [ctypes.c_void_p, ctypes.c_char_p]),
        "tervin_event": (i32, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(i32)]),
        "tervin_get_sensor_config": (i32, []),
        "tervin_get_runtime_info": (i32, []),
        "tervin_get_sensor_id": (i32, [ctypes.POINTER(ctypes.c_int64)]),
        "tervin_last_error_msg": (ctypes.c_void_p, [text_out]),
        "tervin_last_sensor_config": (ctypes.c_void_p, [text_out]),
        "tervin_last_runtime_info": (ctypes.c_void_p, [text_out]),
        "tervin_last_modification": (ctypes.c_void_p, [text_out]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    for name in ("tervin_poll", "tervin_run", "tervin_reset", "tervin_tracing_stderr",
                 "tervin_tracing_file", "tervin_tracing_log"):
        getattr(lib, name).restype = i32
    return lib


def _text(address):
    return None if address is None else ctypes.string_at(address).decode("utf-8")


class Tervin:
    """A thin, Pythonic wrapper over the raw entry points."""

    def __init__(self, path=None):
        self.lib = load(path)

    def init(self, config=None):
        """config: a dict (serialized to JSON), a str/bytes JSON text, or None."""
        if isinstance(config, dict):
            config = json.dumps(config)
        if isinstance(config, str):
            config = config.encode("utf-8")
        return self.lib.tervin_init(None, config)

    def event(self, event):
        """Spools one event: a JSON-serializable value, or str/bytes JSON text."""
        if isinstance(event, str):
            data = event.encode("utf-8")
        elif isinstance(event, (bytes, bytearray)):
            data = bytes(event)
        else:
            data = json.dumps(event).encode("utf-8")
        status = ctypes.c_int32(-1)
        code = self.lib.tervin_event(data, len(data), ctypes.byref(status))
        if code != OK:
            raise TervinError(code, self.last_error())
        return status.value

    def sensor_config(self):
        code = self.lib.tervin_get_sensor_config()
        if code != OK:
            raise TervinError(code, self.last_error())
        return json.loads(_text(self.lib.tervin_last_sensor_config(None)))

    def runtime_info(self):
        self.lib.tervin_get_runtime_info()
        return json.loads(_text(self.lib.tervin_last_runtime_info(None)))

    def sensor_id(self):
        value = ctypes.c_int64(0)
        self.lib.tervin_get_sensor_id(ctypes.byref(value))
        return value.value

    def last_error(self):
        return _text(self.lib.tervin_last_error_msg(None))
