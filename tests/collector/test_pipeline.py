"""The collector of examples/collector, end to end: records written through
the real library travel from the spool through a host rsyslog (imfile), RELP
and a central rsyslog into PostgreSQL, or into one file on a single machine.

Each test starts what it needs in a temporary directory and stops it by pid
(pipeline.py). Counts are bounded so the whole module stays within a few
minutes on two cores; completion is awaited by polling with a deadline.
"""
import datetime
import itertools
import os
import time
import unittest

from pipeline import (PostgresPipeline, Workspace, finish_writer, load_spooled, require, settled,
                      show_logs_on_failure, spooled_lines, wait_for)
from skip_policy import KERNEL, skip

# The library spools \u0000 as such; jsonb cannot hold it.
NUL_EVENT = '{"id": "nul", "text": "a\\u0000b"}'
# Above host.conf's maxMessageSize of 1 MiB: it arrives cut.
OVERSIZED_PAD = 1_200_000
TORN_FILE = "python-1-1.0.ndjson"


def torn_lines():
    """A line cut by a failed write, ending inside a UTF-8 sequence, NUL
    bytes as a crash can leave them, then a whole record behind them."""
    now = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="microseconds")
    return (b'{"event":{"id":"torn","text":"\xc3\xa9\xc3\n'
            b'\x00\x00{"event":{"id":"zeroed"}}\n'
            b'{"event":{"id":"after-torn"},"ts":"' + now.encode() + b'"}\n')


class PipelineIntoPostgresTest(unittest.TestCase):

    def setUp(self):
        require(self)

    def test_every_record_arrives_once_through_restarts(self):
        p = PostgresPipeline(self)
        torn_text = torn_lines()
        with open(os.path.join(p.ws.spool, TORN_FILE), "wb") as f:
            f.write(torn_text)
        plan = {"prefix": "run", "threads": 4, "events": 1500, "pace": 0.006,
                "short_lived": 500, "short_events": 3, "sizes": [16, 4096],
                "big": [300_000, 900_000, OVERSIZED_PAD], "raw": [NUL_EVENT]}
        writer = p.ws.writer(plan)

        # While the threads write: the central rsyslog restarts, the
        # collector's database sessions are killed, PostgreSQL restarts.
        time.sleep(2)
        p.central.stop()
        time.sleep(1)
        p.central.start()
        time.sleep(2)
        p.sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'tervin_central';")
        time.sleep(1)
        p.db.stop()
        time.sleep(2)
        p.db.start()
        summary = finish_writer(writer)
        self.assertEqual(summary["failed"], [])

        oversized = "run-big-2"
        expected = set(summary["ids"]) - {oversized} | {"after-torn"}
        wait_for(lambda: len(p.stored_ids()) >= len(expected), 180,
                 f"{len(expected)} rows in spool_event")
        stored = p.stored_ids()
        self.assertEqual(len(stored), len(set(stored)), "an event is stored twice")
        self.assertEqual(set(stored), expected)

        # Each row is its spooled line, by PostgreSQL's own jsonb comparison,
        # and sits at that line's file and offset.
        lines = [line for line in spooled_lines(p.ws.spool) if not line[0].endswith(TORN_FILE)]
        load_spooled(p, lines)
        equal, rejected_nul, cut = p.sql(r"""
            SELECT (SELECT count(*) FROM spooled s JOIN spool_event e USING (file, file_offset)
                    WHERE strpos(s.line, '\u0000') = 0 AND e.record = s.line::jsonb),
                   (SELECT count(*) FROM spooled s JOIN spool_rejected r USING (file, file_offset)
                    WHERE r.line = s.line AND r.sqlstate = '22P05'),
                   (SELECT count(*) FROM spooled s JOIN spool_rejected r USING (file, file_offset)
                    WHERE s.line LIKE '{"event":{"id":"run-big-2"%' AND r.sqlstate = '22P02'
                      AND length(r.line) < length(s.line) AND starts_with(s.line, r.line));""")[0]
        self.assertEqual(int(equal), len(lines) - 2, "rows unequal to their spooled line")
        self.assertEqual(int(rejected_nul), 1, "the record holding \\u0000 is not in spool_rejected")
        self.assertEqual(int(cut), 1, "the record above the size limit is not in spool_rejected, cut")
        # The torn line ends inside a UTF-8 sequence: it is kept with its
        # exact bytes. The zeroed one starts with NUL bytes, which end the
        # line for rsyslog: what came before them arrives as a torn line.
        torn = p.sql("SELECT file_offset, sqlstate, encode(raw, 'hex') FROM spool_rejected WHERE file LIKE '%/"
                     + TORN_FILE + "' ORDER BY file_offset;")
        first_line = torn_text.split(b"\n")[0]
        self.assertEqual(torn, [["0", "22021", first_line.hex()], [str(torn_text.index(b"\x00")), "22P02", ""]])

        figures = p.figures()
        figures.update(written=len(summary["ids"]) + 1, seconds_writing=round(summary["seconds"], 1))
        print(f"\ncollector figures, restarts run: {figures}")

    def test_burst_accounts_for_every_record_the_cap_deleted(self):
        p = PostgresPipeline(self)
        graveyard = p.ws.path("graveyard")
        os.mkdir(graveyard)
        load = {"threads": 6, "sizes": [1000, 6000]}
        written = []
        # About 8 MiB with the collector running, 15 MiB while it is down
        # (beyond the 10 MiB the cap keeps), 3 MiB after it is back.
        written += p.ws.write_events(dict(load, prefix="before", events=500), graveyard)["ids"]
        p.host.stop()
        written += p.ws.write_events(dict(load, prefix="down", events=1000), graveyard)["ids"]
        p.host.start()
        written += p.ws.write_events(dict(load, prefix="after", threads=4, events=300), graveyard)["ids"]

        def ids_in(directory):
            return {line.split(b'"id":"', 1)[1].split(b'"', 1)[0].decode()
                    for _, _, line in spooled_lines(directory) if b'"id":"' in line}
        live = ids_in(p.ws.spool)
        wait_for(lambda: live <= set(p.stored_ids()), 180, "every record still in the spool to arrive")
        # Records the collector may still read from deleted files it holds open.
        wait_for(settled(lambda: len(p.stored_ids())), 60, "the row count to settle", interval=1)

        stored = set(p.stored_ids())
        buried = ids_in(graveyard)
        lost_to_cap = {i for i in written if i not in stored and i in buried}
        missed = {i for i in written if i not in stored and i in live}
        unaccounted = {i for i in written if i not in stored and i not in buried and i not in live}
        figures = p.figures()
        figures.update(written=len(written), lost_to_cap=len(lost_to_cap), missed=len(missed),
                       unaccounted=len(unaccounted), buried_files=len(os.listdir(graveyard)))
        print(f"\ncollector figures, burst run: {figures}")
        self.assertEqual(missed, set(), "the collector missed records whose file was still there")
        self.assertEqual(unaccounted, set(), "records neither stored nor in any spool file")
        self.assertGreater(len(lost_to_cap), 0, "the outage outlasted the cap: some records must be lost")
        self.assertEqual(len(stored & set(written)) + len(lost_to_cap), len(written))


class ReusedInodeTest(unittest.TestCase):
    """A spool file deleted (as the size cap does) and recreated by its
    thread's next record under the same name and, on ext4, with the same
    inode number. imfile took it for the deleted file and skipped as many
    bytes; imfile-state-guard, run before each start, prevents that. The
    single-machine variant is the reader here, so the copy it makes is
    checked too: every spooled line, byte for byte."""

    def setUp(self):
        require(self, need_postgres=False)
        self.ws = Workspace()
        self.addCleanup(self.ws.cleanup)
        show_logs_on_failure(self, self.ws)
        self.copy = self.ws.local_file().start()
        self.writer = self.ws.serving_writer()
        self.placeholders = itertools.count()

    def copied(self):
        try:
            with open(self.copy.output, "rb") as f:
                return f.read().split(b"\n")[:-1]
        except FileNotFoundError:
            return []

    def wait_copied(self, lines):
        wait_for(lambda: set(lines) <= set(self.copied()), 30, f"{len(lines)} lines in the copy")

    def spool_path(self, name):
        return os.path.join(self.ws.spool, name)

    def first_file_read_then_stopped(self):
        """A thread's file under 512 bytes, copied, then the reader stopped:
        its saved position names the file's inode alone."""
        _, name = self.writer.emit(0, "first", 3)
        first_lines = self.lines_of(name)
        self.wait_copied(first_lines)
        self.copy.stop()
        inode = os.stat(self.spool_path(name)).st_ino
        self.assertIn(f"imfile-state:{inode}", self.copy.state_files())
        return name, inode, first_lines

    def lines_of(self, name):
        with open(self.spool_path(name), "rb") as f:
            return f.read().split(b"\n")[:-1]

    def hold_inode(self, inode):
        """A placeholder file (the reader ignores it) that holds `inode`.
        ext4 hands out the lowest free inode number, so placeholders fill
        lower free numbers first; they stay until the workspace goes."""
        for _ in range(2000):
            path = self.spool_path(f"placeholder-{next(self.placeholders)}")
            open(path, "xb").close()
            got = os.stat(path).st_ino
            if got == inode:
                return path
            if got > inode:
                break
        skip(self, "the file system does not hand the freed inode number out again", KERNEL)

    def recreate(self, name, inode, count, placeholder=None):
        """Frees the inode number (held by `placeholder`, or by a new one)
        right before the thread's next records recreate its file, which then
        gets that number. Returns the file's lines and those of earlier tries
        whose file another process beat to the number: such a file is
        deleted again, as the cap would."""
        missed = []
        for attempt in range(5):
            placeholder = placeholder or self.hold_inode(inode)
            _, again = self.writer.emit(0, f"again{attempt}", count, pad=100, free=placeholder)
            self.assertEqual(again, name)
            if os.stat(self.spool_path(name)).st_ino == inode:
                return self.lines_of(name), missed
            missed += self.lines_of(name)
            os.unlink(self.spool_path(name))
            placeholder = None
        skip(self, "other processes kept taking the freed inode number first", KERNEL)

    def test_reused_inode_at_restart(self):
        name, inode, first_lines = self.first_file_read_then_stopped()
        os.unlink(self.spool_path(name))
        new_lines, _ = self.recreate(name, inode, 10)
        self.copy.start()
        self.wait_copied(new_lines)
        self.assertEqual(self.copied(), first_lines + new_lines)

    def test_reused_inode_while_running(self):
        name, inode, first_lines = self.first_file_read_then_stopped()
        # The deleted file's inode number is kept for later by a file the
        # reader ignores, so that it comes back while the reader runs.
        os.unlink(self.spool_path(name))
        placeholder = self.hold_inode(inode)
        self.copy.start()
        _, other = self.writer.emit(1, "other", 2)  # the reader is up once this is copied
        other_lines = self.lines_of(other)
        self.wait_copied(other_lines)
        new_lines, deleted_lines = self.recreate(name, inode, 10, placeholder)
        self.wait_copied(new_lines)
        copied = self.copied()
        self.assertEqual(len(copied), len(set(copied)), "a line copied twice")
        self.assertLessEqual(set(first_lines + other_lines), set(copied))
        self.assertLessEqual(set(copied), set(first_lines + other_lines + deleted_lines + new_lines))


if __name__ == "__main__":
    unittest.main()
