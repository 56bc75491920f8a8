"""The facts the package copies from the library, held to the library.

`pip install ./python` builds no C++, so the package keeps its own copies
of the spool constants, the spool's place, the record's shape and the
export list. Each is checked here against where the library states it: the
C++ sources and the public header, and the shared library's own output.
"""
from __future__ import annotations

import json
import os
import re
import sys
import unittest

from support import SOURCE_DIR, LibraryTestCase

sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
from tervin import _library, _spoolread  # noqa: E402  (after the path is set)


def source(path: str) -> str:
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
        return f.read()


def cpp_constant(path: str, name: str) -> str:
    """The initializer of `constexpr ... name = <value>;` in a source file."""
    found = re.search(r"constexpr [^=;]*\b" + re.escape(name) + r"\s*=\s*([^;]+);", source(path))
    if found is None:
        raise AssertionError(f"{path} no longer defines {name}")
    return found.group(1).strip()


def cpp_integer(path: str, name: str) -> int:
    return int(cpp_constant(path, name).replace("'", ""))


def cpp_text(path: str, name: str) -> str:
    return json.loads(cpp_constant(path, name))  # a plain C++ string literal reads as JSON


class SpoolConstants(unittest.TestCase):
    def test_size_cap_and_rollover_are_the_library_s(self) -> None:
        self.assertEqual(_spoolread.SPOOL_SIZE_CAP,
                         cpp_integer("src/spool/spool_size_cap.h", "SPOOL_SIZE_CAP"))
        self.assertEqual(_spoolread.ROLLOVER_SIZE,
                         cpp_integer("src/spool/spool_generation.h", "SPOOL_FILE_ROLLOVER"))

    def test_spool_place_follows_the_library_s_rule(self) -> None:
        below_home = cpp_text("src/spool/spool_paths.cpp", "kSpoolBelowHome")
        fallback = cpp_text("src/spool/spool_paths.cpp", "kFallbackHome")
        cases = {b"/home/user": "/home/user" + below_home,
                 b"": below_home,
                 b"/home/\xff": fallback + below_home,  # not UTF-8
                 None: fallback + below_home}
        saved = os.environb.get(b"HOME")
        self.addCleanup(lambda: os.environb.__setitem__(b"HOME", saved) if saved is not None
                        else os.environb.pop(b"HOME", None))
        for home, expected in cases.items():
            with self.subTest(home=home):
                if home is None:
                    os.environb.pop(b"HOME", None)
                else:
                    os.environb[b"HOME"] = home
                self.assertEqual(_spoolread.default_spool_dir(), expected)


class ExportList(unittest.TestCase):
    def test_package_declares_exactly_the_header_s_functions(self) -> None:
        declared = set(re.findall(r"^[a-z_0-9 ]+ \*?(tervin_[a-z_0-9]+)\(", source("include/tervin.h"),
                                  re.MULTILINE))
        self.assertEqual(len(declared), 16)
        self.assertEqual(set(_library._SIGNATURES) | set(_library._NO_OPS), declared)
        self.assertFalse(set(_library._SIGNATURES) & set(_library._NO_OPS))


class RecordShape(LibraryTestCase):
    def test_library_s_record_is_what_the_reader_expects(self) -> None:
        result = self.run_python('''
            import ctypes
            lib = tervin.load(os.environ["TERVIN_LIBRARY"])
            status = ctypes.c_int32(-1)
            text = b'{"b":1,"a":[true]}'
            emit(lib.tervin_event(text, len(text), ctypes.byref(status)))
            from tervin._spoolread import default_spool_dir
            emit(default_spool_dir())
        ''')
        self.assertEqual(result.values[0], 0)
        directory = os.path.join(self.home, ".vellomar", "event-spool")
        self.assertEqual(result.values[1], directory)  # the package's own reckoning
        (name,) = os.listdir(directory)
        self.assertTrue(_spoolread.is_spool_name(name), name)
        with open(os.path.join(directory, name), "rb") as f:
            (line,) = f.read().splitlines()
        self.assertEqual(_spoolread.check_record(line)[1], None, line)
        self.assertEqual(_spoolread.event_text(line), b'{"a":[true],"b":1}')
        self.assertTrue(line.startswith(_spoolread._RECORD_HEAD), line)
        self.assertIn(_spoolread._RECORD_TS, line)


if __name__ == "__main__":
    unittest.main()
