"""Events that cannot be spooled: code 4 with the I/O error's message,
out_status untouched, and nothing written anywhere else; initialization
meets the same obstacles without a word. None of the cases relies on
permission bits, so they hold when the tests run as root."""
import os
import unittest

from harness import HostTestCase, skip
from isolation import private_tmp, require
from spool_snippets import with_helpers

EEXIST = "I/O error: File exists (os error 17)"
ENOTDIR = "I/O error: Not a directory (os error 20)"
EISDIR = "I/O error: Is a directory (os error 21)"
ELOOP = "I/O error: Too many levels of symbolic links (os error 40)"
EACCES = "I/O error: Permission denied (os error 13)"


class EventFailureTest(HostTestCase):
    def test_spool_directory_that_cannot_be_created(self):
        cases = [
            (".vellomar/event-spool", EEXIST),   # a regular file in its place
            (".vellomar", ENOTDIR),              # a regular file above it
        ]
        for blocker, message in cases:
            with self.subTest(blocker=blocker):
                home = os.path.join(self.home, blocker.replace("/", "_"))
                os.makedirs(os.path.dirname(os.path.join(home, blocker)), exist_ok=True)
                with open(os.path.join(home, blocker), "wb") as f:
                    f.write(b"keep")
                result = self.run_host(with_helpers('''
                    emit(lib.tervin_init(None, b"{}"), lib.tervin_get_sensor_config(), last_error())
                    emit(event(b"1"), event(b"2"))
                '''), home=home)
                self.assertEqual(result.values, [[0, 0, None], [[4, 7, message]] * 2])
                with open(os.path.join(home, blocker), "rb") as f:
                    self.assertEqual(f.read(), b"keep")

    def test_spool_file_name_taken_by_something_else(self):
        target = os.path.join(self.home, "target")
        with open(target, "wb") as f:
            f.write(b"small\n")
        missing = os.path.join(self.home, "missing")
        result = self.run_host(with_helpers(f'''
            spool = spool_of(os.environ["HOME"])
            os.makedirs(spool)
            path = os.path.join(spool, file_name(0))
            os.mkdir(path)
            emit(event(b"1"))
            os.rmdir(path)
            os.symlink({missing!r}, path)             # dangling
            emit(event(b"1"))
            os.unlink(path)
            os.symlink({target!r}, path)              # to a small file
            emit(event(b"1"))
        '''))
        self.assertEqual(result.values, [[[4, 7, EISDIR]], [[4, 7, ELOOP]], [[4, 7, ELOOP]]])
        self.assertFalse(os.path.lexists(missing))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"small\n")

    def test_a_failure_leaves_the_generation_and_the_next_event_succeeds(self):
        result = self.run_host(with_helpers('''
            spool = spool_of(os.environ["HOME"])
            os.makedirs(spool)
            path = os.path.join(spool, file_name(0))
            os.mkdir(path)
            emit(event(b"1"))
            os.rmdir(path)
            emit(event(b"2"), os.listdir(spool) == [file_name(0)])
        '''))
        self.assertEqual(result.values, [[[4, 7, EISDIR]], [[0, 0, None], True]])

    def test_a_spool_directory_removed_before_the_open_is_created_again(self):
        # The shim removes the directory between the metadata read, which
        # found the file, and the open; with "block" it leaves a regular file
        # in its place, so that the creation fails and reports why.
        shim = os.environ.get("TERVIN_VANISH_SHIM")
        if not shim:
            skip(self, "TERVIN_VANISH_SHIM is not set: run the host tests through ctest")
        snippet = with_helpers('''
            spool = spool_of(os.environ.get("HOME", "/tmp"))
            emit(event(b"1"))
            os.environ["TERVIN_VANISH"] = spool
            emit(event(b"2"))
            emit(sorted(os.listdir(spool)) if os.path.isdir(spool) else None)
            if os.path.isdir(spool):
                with open(os.path.join(spool, file_name(0)), "rb") as f:
                    emit([line[:12].decode() for line in f])
        ''')
        cases = [
            # spool below, a file left in the directory's place?, second event
            ("HOME", None, [0, 0, None]),
            ("HOME", "1", [4, 7, EEXIST]),
            ("/tmp", None, [0, 0, None]),
            ("/tmp", "1", [4, 7, EACCES]),  # not a directory: the check fails
        ]
        for where, block, second in cases:
            wrap = private_tmp() if where == "/tmp" else None
            if wrap:
                require(self, wrap)
            with self.subTest(where=where, block=block):
                home = os.path.join(self.home, f"{where.strip('/')}-{block}")
                os.makedirs(home)
                result = self.run_host(snippet, home=home if where == "HOME" else None,
                                       env={"TERVIN_VANISH_BLOCK": block}, wrap=wrap, preload=shim)
                self.assertEqual(result.values[:2], [[[0, 0, None]], [second]])
                if block is None:
                    [names], [lines] = result.values[2:]
                    self.assertEqual(len(names), 1)
                    self.assertEqual(lines, ['{"event":2,"'])  # the first record went with the directory
                else:
                    self.assertEqual(result.values[2:], [[None]])


if __name__ == "__main__":
    unittest.main()
