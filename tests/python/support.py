"""Helpers for the package's tests: fresh interpreters with a private HOME,
the package from this source tree, and the library under test.

    result = run_python('''
        tervin.event("hello")
        emit(os.getpid())
    ''', home=self.home)
    self.assertEqual(len(result.values), 1)

Inside a snippet `tervin`, `os`, `sys` and `json` are imported and
`emit(value)` records one JSON value that the parent gets back in
`result.values`; `loaded_library()` lists the libtervin files mapped.
"""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest
from typing import Any, Dict, List, Optional

from skip_policy import skip

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_PARENT = os.path.normpath(os.path.join(HERE, "..", "..", "python"))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
LIBRARY = os.environ.get("TERVIN_LIBRARY", "")
SITE_FILE = "/etc/vellomar.env"
IDENTITY_VARIABLES = ("HOME", "VLM_PRINCIPAL", "VLM_COMPONENT_ID", "TERVIN_POLICY_HINT",
                      "TERVIN_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")

_PRELUDE = '''
import json, os, sys
sys.path.insert(0, {package_parent!r})
import tervin
def emit(value):
    with open(os.environ["TEST_RESULTS"], "a") as results:
        results.write(json.dumps(value) + "\\n")
def loaded_library():
    with open("/proc/self/maps") as maps:
        return sorted({{line.split()[-1] for line in maps if "libtervin" in line}})
'''


class Result:
    """What a child interpreter left: exit status, output and emitted values."""

    def __init__(self, returncode: int, stdout: str, stderr: str, values: List[Any]) -> None:
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.values = values


def child_env(home: Optional[str], extra: Optional[Dict[str, Optional[str]]] = None,
              library: bool = True) -> Dict[str, str]:
    """The environment of a child: no identity variables from outside,
    HOME as given, and the library under test unless `library` is false."""
    env = {key: value for key, value in os.environ.items() if key not in IDENTITY_VARIABLES}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if home is not None:
        env["HOME"] = home
    if library and LIBRARY:
        env["TERVIN_LIBRARY"] = LIBRARY
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def site_file_mask() -> List[str]:
    """A command prefix that hides the machine's own site file: a private
    mount namespace with /dev/null bound over it, which the library reads as
    no site file. Nothing where there is no site file."""
    if not os.path.exists(SITE_FILE):
        return []
    unshare = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        unshare.insert(1, "--map-root-user")
    return unshare + ["sh", "-c", f'mount --bind /dev/null {SITE_FILE} && exec "$0" "$@"']


def run_python(snippet: str, home: Optional[str], env: Optional[Dict[str, Optional[str]]] = None,
               library: bool = True, timeout: float = 120, check: bool = True,
               package_parent: str = PACKAGE_PARENT) -> Result:
    """Runs `snippet` after the prelude in a fresh interpreter that imports
    the package from `package_parent`."""
    with tempfile.TemporaryDirectory(prefix="tervin-results-") as scratch:
        results = os.path.join(scratch, "results")
        environment = child_env(home, env, library)
        environment["TEST_RESULTS"] = results
        code = _PRELUDE.format(package_parent=package_parent) + textwrap.dedent(snippet)
        command = site_file_mask() + [sys.executable, "-c", code]
        process = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            raise AssertionError(f"child interpreter did not finish within {timeout} s")
        values = []
        if os.path.exists(results):
            with open(results) as f:
                values = [json.loads(line) for line in f]
    result = Result(process.returncode, stdout.decode(errors="replace"),
                    stderr.decode(errors="replace"), values)
    if check and result.returncode != 0:
        raise AssertionError(f"child interpreter failed ({result.returncode}):\n{result.stderr}")
    return result


def spool_dir(home: str) -> str:
    return os.path.join(home, ".vellomar", "event-spool")


def spooled_records(home: str) -> Dict[str, List[Any]]:
    """{file name: [each record line, parsed]} of the spool below `home`."""
    directory = spool_dir(home)
    files: Dict[str, List[Any]] = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = [json.loads(line) for line in f.read().splitlines() if line]
    return files


def spooled_events(home: str) -> Dict[str, List[Any]]:
    """{file name: [event of each record line]} of the spool below `home`."""
    return {name: [record["event"] for record in records]
            for name, records in spooled_records(home).items()}


def all_records(home: str) -> List[Any]:
    return [record for records in spooled_records(home).values() for record in records]


def all_events(home: str) -> List[Any]:
    return [record["event"] for record in all_records(home)]


class LibraryTestCase(unittest.TestCase):
    """A private, empty HOME in self.home; the library under test is needed."""

    def setUp(self) -> None:
        if not LIBRARY:
            skip(self, "TERVIN_LIBRARY is not set: run these tests through ctest")
        scratch = tempfile.TemporaryDirectory(prefix="tervin-python-")
        self.addCleanup(scratch.cleanup)
        self.home = scratch.name

    def run_python(self, snippet: str, **kwargs: object) -> Result:
        kwargs.setdefault("home", self.home)
        return run_python(snippet, **kwargs)  # type: ignore[arg-type]
