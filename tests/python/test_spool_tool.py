"""python -m tervin.spool on fixture spools, and following a spool that the
library writes."""
from __future__ import annotations

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Any, Dict, List, Optional, Sequence

from support import PACKAGE_PARENT, LibraryTestCase, child_env, run_python, spool_dir

CAP = 10_485_760
MIB = 1_048_576


def record(ts: str, event: object) -> bytes:
    """One spool line as the library writes it."""
    return json.dumps({"event": event, "ts": ts}, separators=(",", ":")).encode() + b"\n"


def write(directory: str, name: str, data: bytes, mode: str = "ab") -> None:
    with open(os.path.join(directory, name), mode) as f:
        f.write(data)


def dead_pid() -> int:
    """The id of a process that has ended."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def run_tool(arguments: Sequence[str], home: Optional[str] = None,
             env: Optional[Dict[str, Optional[str]]] = None) -> subprocess.CompletedProcess:
    environment = child_env(home, env, library=False)
    environment["PYTHONPATH"] = PACKAGE_PARENT
    return subprocess.run([sys.executable, "-m", "tervin.spool", *arguments], env=environment,
                          capture_output=True, text=True, timeout=120)


class SpoolTestCase(unittest.TestCase):
    def setUp(self) -> None:
        scratch = tempfile.TemporaryDirectory(prefix="tervin-spool-")
        self.addCleanup(scratch.cleanup)
        self.home = scratch.name
        self.spool = spool_dir(self.home)
        os.makedirs(self.spool)

    def tool(self, *arguments: str) -> subprocess.CompletedProcess:
        return run_tool([*arguments, "--spool", self.spool])

    def tool_json(self, *arguments: str) -> Any:
        done = self.tool(*arguments, "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)


class ListingTest(SpoolTestCase):
    def test_ls_lists_files_by_pid_tid_and_generation(self) -> None:
        write(self.spool, "python-20-21.1.ndjson", record("2024-05-01T12:00:03+00:00", 3))
        write(self.spool, "python-20-21.0.ndjson",
              record("2024-05-01T12:00:02.5+00:00", "bad fraction")
              + record("2024-05-01T12:00:01.000000001+00:00", 1)
              + record("2024-05-01T12:00:00+00:00", 0))
        write(self.spool, "python-7-9.0.ndjson", b'{"event":{"a\n')
        write(self.spool, "extra.ndjson", record("2024-05-01T11:00:00.000+00:00", None))
        write(self.spool, "notes.txt", b"not a spool file\n")
        listing = self.tool_json("ls")
        self.assertEqual([(f["file"], f["pid"], f["tid"], f["generation"], f["records"],
                           f["torn"], f["newest"]) for f in listing], [
            ("python-7-9.0.ndjson", 7, 9, 0, 0, 1, None),
            ("python-20-21.0.ndjson", 20, 21, 0, 2, 1, "2024-05-01T12:00:01.000000001+00:00"),
            ("python-20-21.1.ndjson", 20, 21, 1, 1, 0, "2024-05-01T12:00:03+00:00"),
            ("extra.ndjson", None, None, None, 1, 0, "2024-05-01T11:00:00.000+00:00")])
        self.assertEqual(listing[1]["size"], os.path.getsize(
            os.path.join(self.spool, "python-20-21.0.ndjson")))
        table = self.tool("ls").stdout.splitlines()
        self.assertEqual(table[0].split(), ["PID", "TID", "GEN", "SIZE", "RECORDS", "NEWEST", "FILE"])
        self.assertEqual(len(table), 5)

    def test_stats_totals_rate_and_collector_downtime(self) -> None:
        # Thread 21 writes a 100-byte record every second for 10 s; an old
        # record 20 minutes earlier lies outside the rate's window.
        padding = "x" * (100 - len(record("2024-05-01T12:00:00+00:00", "")))
        lines = [record(f"2024-05-01T12:00:{second:02d}+00:00", padding) for second in range(11)]
        self.assertEqual({len(line) for line in lines}, {100})
        write(self.spool, "python-20-21.0.ndjson", record("2024-05-01T11:40:00+00:00", 0))
        write(self.spool, "python-20-21.1.ndjson", b"".join(lines[:5]))
        write(self.spool, "python-20-22.0.ndjson", b"".join(lines[5:]))
        stats = self.tool_json("stats")
        total = sum(os.path.getsize(os.path.join(self.spool, name)) for name in os.listdir(self.spool))
        self.assertEqual((stats["files"], stats["records"], stats["bytes"]), (3, 12, total))
        self.assertAlmostEqual(stats["cap_share"], total / CAP)
        [process] = stats["processes"]
        self.assertEqual([(t["tid"], t["files"], t["records"]) for t in process["threads"]],
                         [(21, 2, 6), (22, 1, 6)])
        rate = stats["rate"]
        self.assertEqual((rate["records"], rate["window_seconds"], rate["writing_threads"]),
                         (11, 10, 2))
        self.assertAlmostEqual(rate["bytes_per_second"], 100.0)
        self.assertAlmostEqual(stats["collector_downtime_seconds"], (CAP - 2 * MIB) / 100.0)
        text = self.tool("stats").stdout
        self.assertIn("100 bytes/s", text)
        self.assertIn("may be down 23 h 18 min", text)


class ValidateTest(SpoolTestCase):
    def test_reports_each_line_that_is_not_a_whole_record(self) -> None:
        good = record("2024-05-01T12:00:00.123+00:00", {"a": 1})
        bad_lines = [
            (b'{"event":{"a', "not whole JSON"),
            (b"", None),  # the library's line break after a torn line
            (record("2024-05-01T12:00:00.12+00:00", 1), '"ts" is not a valid timestamp'),
            (record("2024-05-01T12:00:00Z", 1), '"ts" is not a valid timestamp'),
            (record("2024-13-01T12:00:00+00:00", 1), '"ts" is not a valid timestamp'),
            (record("2024-02-30T24:00:00+00:00", 1), '"ts" is not a valid timestamp'),
            (b'{"event":1,"ts":"2024-05-01T12:00:00+00:00","x":2}',
             'not an object of exactly "event" and "ts"'),
            (b'[1]', 'not an object of exactly "event" and "ts"'),
            (b'{"event":NaN,"ts":"2024-05-01T12:00:00+00:00"}', "not whole JSON"),
            (b'{"event":"\xff","ts":"2024-05-01T12:00:00+00:00"}', "not valid UTF-8"),
        ]
        content = good + b"".join(line.rstrip(b"\n") + b"\n" for line, _ in bad_lines) + good
        write(self.spool, "python-20-21.0.ndjson", content)
        write(self.spool, "python-20-22.0.ndjson", good)
        done = self.tool("validate")
        self.assertEqual(done.returncode, 1)
        expected = [f"python-20-21.0.ndjson:{number}: {reason}"
                    for number, (_, reason) in enumerate(bad_lines, start=2) if reason]
        self.assertEqual(done.stdout.splitlines()[:-1], expected)
        self.assertEqual(done.stdout.splitlines()[-1], "2 files, 3 records, 9 torn lines")
        report = self.tool("validate", "--json")
        self.assertEqual(report.returncode, 1)
        self.assertEqual(json.loads(report.stdout)["problems"][0],
                         {"file": "python-20-21.0.ndjson", "line": 2, "reason": "not whole JSON"})

    def test_an_unfinished_last_line_is_torn_only_when_its_writer_is_gone(self) -> None:
        good = record("2024-05-01T12:00:00+00:00", 1)
        write(self.spool, f"python-{os.getpid()}-1.0.ndjson", good + good[:20])
        done = self.tool("validate")
        self.assertEqual((done.returncode, done.stdout),
                         (0, "1 file, 1 record, 0 torn lines, 1 record still being written\n"))
        gone = dead_pid()
        write(self.spool, f"python-{gone}-1.0.ndjson", good + good[:-1])
        done = self.tool("validate")
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"python-{gone}-1.0.ndjson:2: no newline at the end", done.stdout)


class CatTest(SpoolTestCase):
    def test_records_merge_in_the_order_of_their_instants(self) -> None:
        write(self.spool, "python-1-1.0.ndjson",
              record("2024-05-01T12:00:00.000000001+00:00", "b")
              + record("2024-05-01T12:00:01+00:00", "e"))
        write(self.spool, "python-2-2.0.ndjson",
              record("2024-05-01T11:59:59.999999999+00:00", "a")
              + b'{"torn\n'
              + record("2024-05-01T12:00:00.001+00:00", "d"))
        write(self.spool, "python-3-3.0.ndjson", record("2024-05-01T12:00:00.000001+00:00", "c"))
        raw = self.tool("cat", "--json")
        self.assertEqual([json.loads(line)["event"] for line in raw.stdout.splitlines()],
                         ["a", "b", "c", "d", "e"])
        self.assertIn("skipped 1 torn line", raw.stderr)
        readable = self.tool("cat", "-n", "2").stdout.splitlines()
        self.assertEqual(readable, ['2024-05-01T12:00:00.001+00:00  2/2  "d"',
                                    '2024-05-01T12:00:01+00:00  1/1  "e"'])


class CommandLineTest(unittest.TestCase):
    def test_a_missing_or_unreadable_spool_is_one_line_and_exit_2(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            plain_file = os.path.join(scratch, "file")
            open(plain_file, "w").close()
            for command in ("ls", "stats", "validate", "cat", "follow"):
                for spool in (os.path.join(scratch, "missing"), plain_file):
                    if command == "follow" and spool != plain_file:
                        continue  # follow waits for a missing spool
                    with self.subTest(command=command, spool=spool):
                        done = run_tool([command, "--spool", spool])
                        self.assertEqual((done.returncode, done.stdout), (2, ""))
                        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                        self.assertIn(f"cannot read spool {spool}", done.stderr)

    def test_a_file_that_cannot_be_read_is_named(self) -> None:
        # Mode 000 stops no root, so the read error is made up.
        from tervin import spool as tool
        path = "/srv/spool/python-1-1.0.ndjson"
        for failing, expected in [(path, f"cannot read spool file {path}: Permission denied"),
                                  ("/srv/spool", "cannot read spool /srv/spool: Permission denied")]:
            error = PermissionError(13, "Permission denied", failing)
            self.assertEqual(str(tool._unreadable("/srv/spool", error)), expected)

    def test_stats_without_a_second_of_records_gives_no_rate(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            write(scratch, "python-1-1.0.ndjson",
                  record("2024-05-01T12:00:00+00:00", 1) + record("2024-05-01T12:00:00.2+00:00", 2))
            done = run_tool(["stats", "--spool", scratch])
            self.assertIn("not enough records", done.stdout)
            self.assertNotIn("bytes/s", done.stdout)

    def test_the_default_spool_is_the_one_the_library_uses(self) -> None:
        probe = [sys.executable, "-c",
                 "from tervin._spoolread import default_spool_dir; print(default_spool_dir())"]
        base = {k.encode(): v.encode() for k, v in child_env(None, library=False).items()}
        base[b"PYTHONPATH"] = PACKAGE_PARENT.encode()
        for home, expected in [(b"/srv/app", "/srv/app/.vellomar/event-spool"),
                               (b"/srv/app/", "/srv/app//.vellomar/event-spool"),
                               (b"", "/.vellomar/event-spool"),
                               (b"/srv/\xff", "/tmp/.vellomar/event-spool"),
                               (None, "/tmp/.vellomar/event-spool")]:
            with self.subTest(home=home):
                env = dict(base)
                if home is not None:
                    env[b"HOME"] = home
                done = subprocess.run(probe, env=env, capture_output=True, timeout=60)
                self.assertEqual(done.stdout.decode().strip(), expected, done.stderr)


def write_new(directory: str, name: str, data: bytes) -> None:
    """Creates the spool directory and one file in it, as the library's
    first event does."""
    os.makedirs(directory, exist_ok=True)
    write(directory, name, data)


class Follow:
    """A running `follow`, whose output lines arrive in a queue."""

    def __init__(self, spool: str, *options: str) -> None:
        environment = child_env(None, library=False)
        environment["PYTHONPATH"] = PACKAGE_PARENT
        self.process = subprocess.Popen(
            [sys.executable, "-m", "tervin.spool", "follow", "--spool", spool,
             "--interval", "0.02", *options],
            env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines: "queue.Queue[str]" = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.put(line)

    def expect(self, count: int, timeout: float = 30) -> List[str]:
        """The next `count` lines; fails when they do not come in time."""
        lines = []
        for _ in range(count):
            try:
                lines.append(self.lines.get(timeout=timeout))
            except queue.Empty:
                self.stop()
                raise AssertionError(f"follow printed only {lines}")
        return lines

    def stop(self) -> str:
        """Interrupts it; returns its standard error. Lines it printed and
        nobody took make a test fail: nothing may come twice."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        _, stderr = self.process.communicate(timeout=30)
        self.reader.join(timeout=30)
        extra = []
        while not self.lines.empty():
            extra.append(self.lines.get())
        if extra:
            raise AssertionError(f"follow printed more than expected: {extra}")
        return stderr


def stop_quietly(process: "subprocess.Popen[str]") -> None:
    """Ends a follow that a failed test left running."""
    if process.poll() is None:
        process.kill()
        process.communicate()


def events_of(lines: List[str]) -> List[Any]:
    return [json.loads(line)["event"] for line in lines]


class FollowFixtureTest(SpoolTestCase):
    def follow(self, *options: str) -> Follow:
        follow = Follow(self.spool, *options)
        self.addCleanup(stop_quietly, follow.process)
        return follow

    def test_rollover_new_threads_and_unfinished_lines(self) -> None:
        ts = "2024-05-01T12:00:{:02d}+00:00".format
        write(self.spool, "python-5-6.0.ndjson", b"".join(record(ts(i), i) for i in range(3)))
        follow = self.follow("--json", "-n", "2")
        self.assertEqual(events_of(follow.expect(2)), [1, 2])
        write(self.spool, "python-5-6.0.ndjson", record(ts(3), 3) + record(ts(4), 4)[:15])
        self.assertEqual(events_of(follow.expect(1)), [3])
        write(self.spool, "python-5-6.0.ndjson", record(ts(4), 4)[15:])
        self.assertEqual(events_of(follow.expect(1)), [4])
        # The thread rolls over to generation 1, and a new thread starts.
        write(self.spool, "python-5-6.1.ndjson", record(ts(5), 5))
        write(self.spool, "python-5-7.0.ndjson", record(ts(6), 6))
        self.assertEqual(events_of(follow.expect(2)), [5, 6])
        write(self.spool, "python-5-6.1.ndjson", record(ts(7), 7))
        self.assertEqual(events_of(follow.expect(1)), [7])
        self.assertEqual(follow.stop(), "")
        self.assertEqual(follow.process.returncode, 0)

    def test_a_spool_that_does_not_exist_yet_is_waited_for(self) -> None:
        os.rmdir(self.spool)
        os.rmdir(os.path.dirname(self.spool))
        follow = self.follow("--json")
        time.sleep(1.0)
        self.assertIsNone(follow.process.poll(), "follow gave up on a missing spool")
        write_new(self.spool, "python-5-6.0.ndjson", record("2024-05-01T12:00:00+00:00", "first"))
        self.assertEqual(events_of(follow.expect(1)), ["first"])
        follow.stop()

    def test_deleted_files_and_files_written_again_under_the_same_name(self) -> None:
        ts = "2024-05-01T12:01:{:02d}+00:00".format
        old, current = "python-5-6.0.ndjson", "python-5-6.1.ndjson"
        write(self.spool, old, record(ts(0), 0))
        follow = self.follow("--json", "-n", "1")
        self.assertEqual(events_of(follow.expect(1)), [0])
        write(self.spool, current, record(ts(1), 1))
        self.assertEqual(events_of(follow.expect(1)), [1])
        # The cap deletes both; the thread's next record recreates its file,
        # which is shorter than what was read of the old one.
        os.unlink(os.path.join(self.spool, old))
        os.unlink(os.path.join(self.spool, current))
        write(self.spool, "python-5-7.0.ndjson", record(ts(2), 2))
        self.assertEqual(events_of(follow.expect(1)), [2])
        write(self.spool, current, record(ts(3), 3))
        self.assertEqual(events_of(follow.expect(1)), [3])
        # Deleted and at once written again, longer than before.
        os.unlink(os.path.join(self.spool, current))
        write(self.spool, current, record(ts(4), "x" * 100) + b'{"torn\n' + record(ts(5), 5))
        self.assertEqual(events_of(follow.expect(2)), ["x" * 100, 5])
        stderr = follow.stop()
        self.assertEqual(stderr, f"tervin-spool: skipped a torn line: {current}:2: not whole JSON\n")


class FollowLibraryTest(LibraryTestCase):
    def test_follow_prints_every_record_once_across_real_rollovers(self) -> None:
        spool = spool_dir(self.home)
        run_python('tervin.event("before")', home=self.home)
        follow = Follow(spool, "--json", "-n", "1")
        self.addCleanup(stop_quietly, follow.process)
        self.assertEqual(events_of(follow.expect(1)), ["before"])
        # Two threads write 2.4 MiB each: both roll over twice.
        self.run_python('''
            import threading
            def write(thread):
                for seq in range(600):
                    tervin.event({"thread": thread, "seq": seq, "pad": "x" * 4000})
            threads = [threading.Thread(target=write, args=(n,)) for n in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        ''')
        self.assertGreaterEqual(len(os.listdir(spool)), 7)
        events = events_of(follow.expect(1200, timeout=60))
        follow.stop()
        for thread in range(2):
            self.assertEqual([e["seq"] for e in events if e["thread"] == thread], list(range(600)))


if __name__ == "__main__":
    unittest.main()
