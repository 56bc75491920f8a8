"""tervin-central as an operator meets it: one-line errors for a bad
configuration or a missing journal directory, a database that cannot be
reached (retried, never fatal, its connection secret never shown), and a
second daemon under a name that is already loading."""
import os
import signal
import subprocess
import tempfile
import time
import unittest

from pipeline import CENTRAL, PostgresPipeline, free_port, relp_listening, require, wait_for
from skip_policy import skip

SECRET = "s3cret-never-logged"


def central_missing(testcase):
    if not os.access(CENTRAL, os.X_OK):
        skip(testcase, "tervin-central is not built (packages librelp-dev and libpq-dev)")


class ConfigurationTest(unittest.TestCase):

    def setUp(self):
        central_missing(self)
        self.dir = tempfile.mkdtemp(prefix="tervin-central-conf-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.journal = os.path.join(self.dir, "journal")
        os.mkdir(self.journal)

    def conf(self, text):
        path = os.path.join(self.dir, "central.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def base(self, **settings):
        values = {"journal_dir": self.journal, "central_name": "c1", "listen_port": str(free_port()),
                  "database": f"postgresql:///tervin?host={self.dir}/nowhere&password={SECRET}"}
        values.update(settings)
        return "".join(f"{k} = {v}\n" for k, v in values.items() if v is not None)

    def run_central(self, *args):
        return subprocess.run([CENTRAL, *args], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)

    def test_bad_configurations_fail_with_one_line(self):
        cases = [
            (self.base(listen_port="http"), 2, ":3: invalid value for listen_port \"http\""),
            (self.base() + "flush = yes\n", 2, ":5: unknown setting \"flush\""),
            (self.base(database=None), 2, ": database is not set"),
            (self.base(journal_max_bytes="10m"), 2, "must hold two segments plus the largest frame"),
            (self.base(journal_dir=os.path.join(self.dir, "absent")), 1,
             "absent: No such file or directory (os error 2)"),
        ]
        for text, status, message in cases:
            path = self.conf(text)
            for args in (["--config", path], ["check-config", "--config", path]):
                with self.subTest(message=message, args=args[0]):
                    result = self.run_central(*args)
                    self.assertEqual(result.returncode, status)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertTrue(result.stderr.startswith("tervin-central: "))
                    self.assertNotIn(SECRET, result.stderr)
        missing = self.run_central("--config", os.path.join(self.dir, "none.conf"))
        self.assertEqual((missing.returncode, missing.stderr.count("\n")), (2, 1))
        self.assertIn("cannot read configuration", missing.stderr)
        self.assertEqual(self.run_central("check-config", "--config", self.conf(self.base())).returncode, 0)

    def test_unreachable_database_is_retried_and_its_secret_never_shown(self):
        port = free_port()
        path = self.conf(self.base(listen_port=str(port), backoff_max_ms="200"))
        with open(os.path.join(self.dir, "log"), "w+") as log:
            process = subprocess.Popen([CENTRAL, "--config", path], stdout=log, stderr=subprocess.STDOUT,
                                       stdin=subprocess.DEVNULL)
            try:
                wait_for(relp_listening(port), 30, "the central to listen")
                time.sleep(2)  # several tries at 200 ms
                self.assertIsNone(process.poll(), "the central exited while the database was down")
            finally:
                process.send_signal(signal.SIGTERM)
                status = process.wait(timeout=15)
            log.seek(0)
            text = log.read()
        self.assertEqual(status, 0)
        self.assertIn("cannot connect to the database", text)
        self.assertNotIn(SECRET, text)
        # Throttled: one report and perhaps one repeat, not one per try.
        self.assertLessEqual(text.count("cannot connect to the database"), 2, text)


class NameLockTest(unittest.TestCase):

    def setUp(self):
        require(self)

    def test_a_second_central_under_a_loading_name_waits(self):
        p = PostgresPipeline(self)
        second = p.ws.central(free_port(), p.db, p.database, name="central-1").start()
        wait_for(lambda: "another tervin-central is loading as \"central-1\"" in second.log(), 30,
                 "the second central to notice the first")
        p.central.stop()
        wait_for(lambda: "connected to the database" in second.log(), 30, "the second central to take over")


if __name__ == "__main__":
    unittest.main()
