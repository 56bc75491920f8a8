"""Where the package finds libtervin.so: TERVIN_LIBRARY, an installed
prefix, the dynamic loader's path, the source tree's release build; and the
package as `cmake --install` and pip install it."""
from __future__ import annotations

import glob
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from support import LIBRARY, PACKAGE_PARENT, SOURCE_DIR, LibraryTestCase, child_env, run_python
from skip_policy import skip

BUILD_DIR = os.environ.get("TERVIN_BUILD_DIR", "")
CMAKE = os.environ.get("TERVIN_CMAKE", "")


def loader_finds_an_installed_library() -> bool:
    """True when the dynamic loader finds a libtervin.so.0 by name here."""
    probe = [sys.executable, "-c", "import ctypes; ctypes.CDLL('libtervin.so.0')"]
    environment = child_env(None, library=False)
    return subprocess.run(probe, env=environment, capture_output=True, timeout=60).returncode == 0


class DiscoveryTest(LibraryTestCase):
    def copy_package(self, parent: str) -> str:
        shutil.copytree(os.path.join(PACKAGE_PARENT, "tervin"), os.path.join(parent, "tervin"),
                        ignore=shutil.ignore_patterns("__pycache__", "_location.py"))
        return parent

    def find(self, package_parent: str, env: dict) -> list:
        return self.run_python('''
            try:
                emit([tervin.find_library(), tervin.Tervin().sensor_id(), loaded_library()])
            except tervin.LibraryNotFound as error:
                emit(["not found", str(error)])
        ''', env=env, library=False, package_parent=package_parent).values[0]

    def test_tervin_library_comes_first_and_is_not_second_guessed(self) -> None:
        missing = os.path.join(self.home, "missing.so")
        roundabout = os.path.join(self.home, ".", "lib", "..", "missing.so")
        result = self.run_python(f'''
            emit(tervin.find_library())
            os.environ["TERVIN_LIBRARY"] = {roundabout!r}
            try:
                tervin.Tervin()
            except tervin.LibraryNotFound as error:
                emit(str(error))
        ''')
        self.assertEqual(result.values[0], LIBRARY)
        self.assertIn(missing, result.values[1])

    def test_the_dynamic_loader_path(self) -> None:
        lib_dir = os.path.join(self.home, "lib")
        os.makedirs(lib_dir)
        shutil.copy(LIBRARY, os.path.join(lib_dir, "libtervin.so.0"))
        parent = self.copy_package(os.path.join(self.home, "pkg"))
        found = self.find(parent, {"LD_LIBRARY_PATH": lib_dir})
        self.assertEqual(found, ["libtervin.so.0", 1, [os.path.join(lib_dir, "libtervin.so.0")]])

    def test_the_source_tree_release_build_and_nothing_at_all(self) -> None:
        if loader_finds_an_installed_library():
            skip(self, "a libtervin.so.0 is installed where the dynamic loader finds it, "
                          "and that place is searched before the source tree")
        tree = os.path.join(self.home, "tree")
        parent = self.copy_package(os.path.join(tree, "python"))
        self.assertEqual(self.find(parent, {})[0], "not found")
        release = os.path.join(tree, "build", "release")
        os.makedirs(release)
        shutil.copy(LIBRARY, os.path.join(release, "libtervin.so"))
        found = self.find(parent, {})
        self.assertEqual(found, [os.path.join(release, "libtervin.so"), 1,
                                 [os.path.join(release, "libtervin.so")]])


class InstalledPrefixTest(LibraryTestCase):
    def setUp(self) -> None:
        super().setUp()
        if not BUILD_DIR or not CMAKE:
            skip(self, "TERVIN_BUILD_DIR and TERVIN_CMAKE are not set: run through ctest")

    def test_the_installed_package_finds_the_installed_library(self) -> None:
        prefix = os.path.join(self.home, "prefix")
        install = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix],
                                 capture_output=True, text=True, timeout=300)
        self.assertEqual(install.returncode, 0, install.stderr)
        minor = sys.version_info[1] if sys.executable == "/usr/bin/python3" else None
        [site_dir] = glob.glob(os.path.join(prefix, "lib", "python3*", "dist-packages"))
        if minor is not None:
            # The directory that Debian's interpreter searches below /usr/local.
            relative = os.path.join("lib", f"python3.{minor}", "dist-packages")
            self.assertEqual(site_dir, os.path.join(prefix, relative))
            self.assertIn(os.path.join("/usr/local", relative), sys.path)
        # The tree works wherever it is moved.
        moved = os.path.join(self.home, "moved")
        os.rename(prefix, moved)
        site_dir = site_dir.replace(prefix, moved)
        result = run_python('''
            emit([tervin.__file__, tervin.__version__, tervin.find_library()])
            tervin.event("installed")
            emit(loaded_library())
            speedups = tervin._library.SPEEDUPS
            emit(speedups.__file__ if speedups is not None else None)
        ''', home=self.home, library=False, package_parent=site_dir,
            env={"TERVIN_SPEEDUPS": None})
        package_file, version, found = result.values[0]
        self.assertEqual(package_file, os.path.join(site_dir, "tervin", "__init__.py"))
        self.assertEqual(version, self.project_version())
        self.assertEqual(found, os.path.join(moved, "lib", "libtervin.so.0"))
        self.assertEqual(result.values[1], [os.path.realpath(found)])
        if os.environ.get("TERVIN_SPEEDUPS") and os.environ.get("TERVIN_PURE_PYTHON") != "1":
            # The fast path is installed beside the package.
            self.assertEqual(os.path.dirname(result.values[2]), os.path.join(site_dir, "tervin"))
        listing = subprocess.run([os.path.join(moved, "bin", "tervin-spool"), "ls", "--json"],
                                 env=child_env(self.home, library=False), capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertEqual([entry["records"] for entry in json.loads(listing.stdout)], [1])

    def project_version(self) -> str:
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            for line in f:
                if line.startswith("project(tervin VERSION "):
                    return line.split()[2]
        raise AssertionError("no project version in CMakeLists.txt")


class WheelTest(unittest.TestCase):
    def test_pyproject_builds_a_typed_wheel_with_the_console_script(self) -> None:
        missing = [module for module in ("pip", "setuptools", "wheel")
                   if importlib.util.find_spec(module) is None]
        if missing:
            skip(self, f"{', '.join(missing)} not installed for {sys.executable}: "
                          f"no build backend to try pyproject.toml with")
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "python")
            shutil.copytree(PACKAGE_PARENT, source,
                            ignore=shutil.ignore_patterns("__pycache__", "CMakeLists.txt", "*.in"))
            built = subprocess.run(
                [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index",
                 "--no-deps", "--quiet", source, "-w", os.path.join(scratch, "out")],
                capture_output=True, text=True, timeout=300)
            self.assertEqual(built.returncode, 0, built.stderr)
            [wheel] = glob.glob(os.path.join(scratch, "out", "tervin-*.whl"))
            with zipfile.ZipFile(wheel) as archive:
                names = archive.namelist()
                [entry_points] = [n for n in names if n.endswith("entry_points.txt")]
                scripts = archive.read(entry_points).decode()
        sys.path.insert(0, PACKAGE_PARENT)
        import tervin
        self.assertTrue(os.path.basename(wheel).startswith(f"tervin-{tervin.__version__}-"))
        self.assertIn("tervin/py.typed", names)
        self.assertIn("tervin/spool.py", names)
        self.assertIn("tervin-spool = tervin.spool:main", scripts)


if __name__ == "__main__":
    unittest.main()
