"""Helpers for host-level tests: each case runs in a fresh Python process
that loads the real libtervin.so, with a private HOME of its own.

    result = run_host('''
        out = ctypes.c_int32(7)
        emit(lib.tervin_event(b"42", 2, ctypes.byref(out)), out.value)
    ''', home=tmp)
    self.assertEqual(result.values, [[0, 0]])

Inside the snippet: `lib` (the raw ctypes library with declared
signatures), `ctypes`, `os`, `json`, `threading`, `last_error()`,
`last_text(reader_name)` and `emit(*values)`, which records one JSON line
that the parent gets back in `result.values`.
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest

from skip_policy import KERNEL, SANITIZER, skip  # noqa: F401 (re-exported to the tests)

HERE = os.path.dirname(os.path.abspath(__file__))
SITE_FILE = "/etc/vellomar.env"
PYTHON_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "python"))
LIBRARY = os.environ.get("TERVIN_LIBRARY", "")

# The library and the binding are reached through descriptors that the
# test runner opened (/proc/self/fd/N): a host that runs as another user, or
# under a private /tmp that hides a checkout below /tmp, still loads them.
_PRELUDE = r'''
import ctypes, json, os, sys, threading
sys.path.insert(0, "/proc/self/fd/{python_fd}")
import tervin as _binding
lib = _binding.load("/proc/self/fd/{library_fd}")
_out = os.fdopen(3, "w", buffering=1)
def emit(*values):
    _out.write(json.dumps(list(values)) + "\n")
def last_text(reader):
    address = getattr(lib, reader)(None)
    return None if address is None else ctypes.string_at(address).decode("utf-8")
def last_error():
    return last_text("tervin_last_error_msg")
'''

class HostResult:
    def __init__(self, returncode, values, stdout, stderr):
        self.returncode = returncode
        self.values = values
        self.stdout = stdout
        self.stderr = stderr


def _read_all(fd):
    with os.fdopen(fd, "rb") as f:
        return f.read()


def base_env(home):
    """A minimal environment: no identity variables leak in from outside."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("HOME", "VLM_PRINCIPAL", "VLM_COMPONENT_ID", "TERVIN_POLICY_HINT")}
    if home is not None:
        env["HOME"] = home
    return env


def site_file_mask():
    """The machine's own site file never reaches a test. Where one exists,
    the host runs in a private mount namespace with /dev/null bound over it,
    which the library reads as no site file (it is not a regular file)."""
    if not os.path.exists(SITE_FILE):
        return []
    if os.geteuid() == 0:
        unshare = ["unshare", "--mount", "--propagation", "private"]
    else:
        unshare = ["unshare", "--map-root-user", "--mount", "--propagation", "private"]
    return unshare + ["sh", "-c", f'mount --bind /dev/null {SITE_FILE} && exec "$0" "$@"']


def _open_above_3(path, flags):
    """`path` opened on a descriptor of 10 or more: the child's fd 3 becomes
    the values pipe, so a descriptor that happened to be 3 (a runner started
    with fd 3 closed) would be overwritten there."""
    fd = os.open(path, flags)
    try:
        return fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    finally:
        os.close(fd)


def run_host(snippet, home=None, env=None, cwd=None, wrap=None, timeout=120, check=True, preload=None):
    """Runs `snippet` in a fresh interpreter. `home`: HOME for the child
    (None leaves it unset). `env`: extra variables (a value of None removes
    one; bytes values are passed as raw bytes). `wrap`: a command prefix such
    as ["unshare", "--mount", ...] to run the interpreter under. `preload`: a
    shim to preload after whatever the test run preloads already (the
    sanitizer runtime, which must come first); like the library, it is
    handed over as an open descriptor, so that a private /tmp cannot hide it."""
    child_env = base_env(home)
    child_env = {os.fsencode(k): os.fsencode(v) for k, v in child_env.items()}
    for key, value in (env or {}).items():
        key = os.fsencode(key)
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = value if isinstance(value, bytes) else os.fsencode(value)
    library_fd = _open_above_3(LIBRARY, os.O_RDONLY | os.O_CLOEXEC)
    python_fd = _open_above_3(PYTHON_DIR, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    inherited = [library_fd, python_fd]
    if preload:
        shim_fd = _open_above_3(preload, os.O_RDONLY | os.O_CLOEXEC)
        inherited.append(shim_fd)
        preloaded = [child_env.get(b"LD_PRELOAD", b""), os.fsencode(f"/proc/self/fd/{shim_fd}")]
        child_env[b"LD_PRELOAD"] = b":".join(filter(None, preloaded))
    code = _PRELUDE.format(python_fd=python_fd, library_fd=library_fd) + textwrap.dedent(snippet)
    read_fd, write_fd = os.pipe()
    command = site_file_mask() + (wrap or []) + [sys.executable, "-c", code]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        # fd 3 must be in pass_fds too: the child closes every other
        # descriptor after preexec_fn has run.
        try:
            process = subprocess.Popen(command, env=child_env, cwd=cwd, stdout=out, stderr=err,
                                       pass_fds=(write_fd, 3, *inherited),
                                       preexec_fn=lambda: os.dup2(write_fd, 3), start_new_session=True)
        finally:
            os.close(write_fd)
            for fd in inherited:
                os.close(fd)
        chunks = []
        reader = threading.Thread(target=lambda: chunks.append(_read_all(read_fd)), daemon=True)
        reader.start()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # A hung library call must fail the test, not hang the suite.
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise AssertionError(f"host process did not finish within {timeout} s")
        finally:
            reader.join(timeout=10)
        lines = b"".join(chunks).decode()
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    values = [json.loads(line) for line in lines.splitlines() if line]
    result = HostResult(process.returncode, values, stdout, stderr)
    if check and process.returncode != 0:
        raise AssertionError(f"host process failed ({process.returncode}):\n{stderr}")
    return result


def spool_files(home):
    """{file name: [lines]} of the spool below `home`."""
    directory = os.path.join(home, ".vellomar", "event-spool")
    files = {}
    if os.path.isdir(directory):
        for name in sorted(os.listdir(directory)):
            with open(os.path.join(directory, name), "rb") as f:
                files[name] = f.read().decode("utf-8").splitlines()
    return files


class HostTestCase(unittest.TestCase):
    """Gives every test a private, empty HOME in self.home."""

    def setUp(self):
        if not LIBRARY:
            skip(self, "TERVIN_LIBRARY is not set: run the host tests through ctest")
        self._tmp = tempfile.TemporaryDirectory(prefix="tervin-host-")
        self.home = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def run_host(self, snippet, **kwargs):
        kwargs.setdefault("home", self.home)
        return run_host(snippet, **kwargs)
