"""tervin._speedups, the compiled fast path: held to the pure-Python path
byte for byte over the conversion table and a generated corpus, loaded only
when allowed, calling the library of its own Tervin instance, and letting
other threads run while the library writes."""
from __future__ import annotations

import os
import unittest

import speedups_differential
from support import LibraryTestCase, all_events
from skip_policy import skip
from test_package import CONVERSIONS, FAILURES

from tervin._library import SPEEDUPS

FORCED_PURE = os.environ.get("TERVIN_PURE_PYTHON") == "1"
CORPUS_VALUES = 30_000


class LoadingTest(unittest.TestCase):
    def test_the_switch_and_the_build_decide(self) -> None:
        if FORCED_PURE:
            self.assertIsNone(SPEEDUPS)
        elif os.environ.get("TERVIN_SPEEDUPS"):
            self.assertIsNotNone(SPEEDUPS, "the built module did not load")
        else:
            skip(self, "the build found no Python development files")


class DifferentialTest(unittest.TestCase):
    def setUp(self) -> None:
        if FORCED_PURE:
            self.skipTest("TERVIN_PURE_PYTHON=1 switches the fast path off in this run")
        if SPEEDUPS is None:
            skip(self, "tervin._speedups is not loaded: the build found no Python "
                       "development files")

    def test_the_conversion_table(self) -> None:
        for name, value, _ in CONVERSIONS:
            with self.subTest(name):
                self.assertIsNone(speedups_differential.compare(value))
        # Every failure is the pure path's: the fast path declines them all.
        for name, value, _, _ in FAILURES:
            with self.subTest(name):
                self.assertIsNone(SPEEDUPS.encode(value))

    def test_a_generated_corpus(self) -> None:
        count, taken, differences = speedups_differential.run(CORPUS_VALUES, seed=18)
        self.assertEqual(differences, [])
        # Both paths are exercised to a good part.
        self.assertGreater(taken, count // 5)
        self.assertLess(taken, count - count // 5)


class LibraryCallTest(LibraryTestCase):
    def test_an_instance_spools_through_its_own_library(self) -> None:
        result = self.run_python('''
            import ctypes
            library = tervin.Tervin(os.environ["TERVIN_LIBRARY"])
            own = ctypes.cast(library.lib.tervin_event, ctypes.c_void_p).value
            emit(library._event_address == own)
            library.event({"via": "instance", "n": [1, 2.5, None]})
            tervin.event({"via": "module"})
            emit(loaded_library())
        ''')
        same_address, mapped = result.values
        self.assertTrue(same_address)
        self.assertEqual(len(mapped), 1)
        self.assertEqual(all_events(self.home), [{"n": [1, 2.5, None], "via": "instance"},
                                                 {"via": "module"}])

    def test_threads_reach_the_library_writes_together(self) -> None:
        shim = os.environ.get("TERVIN_COMPANY_SHIM")
        if not shim:
            skip(self, "TERVIN_COMPANY_SHIM is not set: run these tests through ctest")
        marker = os.path.join(self.home, "met")
        preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))
        # Each spool write waits for a second thread's; only a call made
        # without the interpreter lock lets the other thread get there.
        self.run_python('''
            import threading
            tervin.event("load and create the spool first")
            threads = [threading.Thread(target=tervin.event, args=({"thread": n},))
                       for n in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        ''', env={"LD_PRELOAD": preload, "TERVIN_COMPANY_FILE": marker})
        self.assertTrue(os.path.exists(marker))
        self.assertEqual(len(all_events(self.home)), 3)


if __name__ == "__main__":
    unittest.main()
