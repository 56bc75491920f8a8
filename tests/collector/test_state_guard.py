"""imfile-state-guard's rule, case by case: a saved imfile position survives
only when it carries the content hash and names a file that still has the
inode in the position's name. Needs no rsyslog: the state files are written
here in the form rsyslog 8.2302 writes them."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

GUARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "collector",
                     "imfile-state-guard")


class StateGuardTest(unittest.TestCase):

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="tervin-guard-")
        self.addCleanup(self._tmp.cleanup)
        self.state_dir = os.path.join(self._tmp.name, "state")
        os.mkdir(self.state_dir)
        self.spool_file = os.path.join(self._tmp.name, "python-1-2.0.ndjson")
        with open(self.spool_file, "w") as f:
            f.write('{"event":1,"ts":"2026-01-01T00:00:00+00:00"}\n')
        self.inode = os.stat(self.spool_file).st_ino

    def state(self, name, filename=None, text=None):
        if text is None:
            # json-c escapes "/" as rsyslog writes it.
            text = json.dumps({"filename": filename or self.spool_file, "prev_was_nl": 1,
                               "curr_offs": 47, "strt_offs": 0}).replace("/", "\\/")
        with open(os.path.join(self.state_dir, name), "w") as f:
            f.write(text)
        return name

    def guard(self, *options):
        """Runs the guard; returns what is left and what it reported."""
        result = subprocess.run([sys.executable, GUARD, *options, self.state_dir], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return sorted(os.listdir(self.state_dir)), result.stdout

    def test_which_positions_survive(self):
        other = os.path.join(self._tmp.name, "python-1-3.0.ndjson")
        open(other, "w").close()
        kept = self.state(f"imfile-state:{self.inode}:00112233aabbccdd")
        removed = [
            self.state(f"imfile-state:{self.inode}"),                         # no hash
            self.state("imfile-state:999999999:00112233aabbccdd",              # file gone
                       filename=os.path.join(self._tmp.name, "gone.ndjson")),
            self.state(f"imfile-state:{os.stat(other).st_ino + 1}:0011223344556677",  # other inode now
                       filename=other),
            self.state(f"imfile-state:{self.inode}:8899aabbccddeeff", text="{ not json"),
            self.state(f"imfile-state:{self.inode}:aabbccddeeff0011", text='["no", "object"]'),
        ]
        unrelated = self.state("spool_forward.qi", text="queue bookkeeping")
        left, report = self.guard()
        self.assertEqual(left, sorted([kept, unrelated]))
        for name in removed:
            self.assertIn(f"removed {name} (", report)

    def test_reread_removes_every_position(self):
        self.state(f"imfile-state:{self.inode}:00112233aabbccdd")  # one the rule alone keeps
        self.state(f"imfile-state:{self.inode}")
        unrelated = self.state("spool_forward.qi", text="queue bookkeeping")
        left, report = self.guard("--reread")
        self.assertEqual(left, [unrelated])
        self.assertEqual(report.count("(--reread)"), 2)

    def test_a_missing_directory_is_an_error(self):
        result = subprocess.run([sys.executable, GUARD, os.path.join(self._tmp.name, "missing")],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("No such file or directory", result.stderr)


if __name__ == "__main__":
    unittest.main()
