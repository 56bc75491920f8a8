"""tervin-central under faults. Each case runs the whole pipeline (writer
through the real library, host rsyslog, RELP, tervin-central, PostgreSQL)
with a writer running, strikes once while records are in flight, lets
everything recover, and then accounts for every record:

- rows stored = records written less those the size cap deleted unread
  (the rename shim turns those deletions into renames, so they are
  counted apart),
- no record stored twice,
- every stored jsonb equal to its spooled line (PostgreSQL's comparison),
- every bad line in spool_rejected.

The pause points of the test build of the daemon (TERVIN_CENTRAL_PAUSE)
hold it at the moment a case needs, so that a kill hits that moment every
time.
"""
import datetime
import os
import signal
import time
import unittest

from pipeline import PostgresPipeline, check_every_record, finish_writer, ids_in, require, wait_for

# A few seconds of writing from three threads, with a handful of large records.
PLAN = {"threads": 3, "events": 1200, "pace": 0.004, "sizes": [16, 2048]}
BIG_RECORD_PAD = 900_000


class CentralFaultTest(unittest.TestCase):

    def setUp(self):
        require(self)

    def start(self, **central_settings):
        p = PostgresPipeline(self, **central_settings)
        p.graveyard = p.ws.path("graveyard")
        os.mkdir(p.graveyard)
        return p

    def write(self, p, prefix, **plan):
        return p.ws.writer(dict(PLAN, prefix=prefix, **plan), p.graveyard)

    def account(self, p, writer, case, also_stored=frozenset()):
        """Waits for every record still in the spool, then checks the
        accounting; returns the figures of the case."""
        summary = finish_writer(writer)
        self.assertEqual(summary["failed"], [])
        written = set(summary["ids"])
        _, lost_to_cap = check_every_record(self, p, written, ids_in(p.ws.spool), also_stored)

        wait_for(lambda: p.central.status()[0] == 0, 10, "the status to say the central keeps up")
        figures = p.figures()
        figures.update(case=case, written=len(written), lost_to_cap=len(lost_to_cap))
        print(f"\ncentral fault figures: {figures}")
        return figures

    # -- the host side ---------------------------------------------------

    def test_host_rsyslog_killed(self):
        p = self.start()
        writer = self.write(p, "hostkill")
        time.sleep(2)
        p.host.service.kill()
        time.sleep(1)
        p.host.start()
        self.account(p, writer, "SIGKILL of the host rsyslog")

    # -- the central's receiving side -------------------------------------

    def test_central_killed_in_the_middle_of_an_append(self):
        p = self.start()
        p.central.stop()
        p.central.start(pause=["append_mid_entry"])
        writer = self.write(p, "midappend", big=[BIG_RECORD_PAD])
        p.central.wait_paused("append_mid_entry")
        p.central.kill()
        # Half of the entry is in the journal; the restart cuts it off,
        # and the host, which saw no acknowledgement, sends it again.
        self.assertGreater(p.central.journal_bytes(), BIG_RECORD_PAD // 2)
        p.central.start()
        figures = self.account(p, writer, "SIGKILL of the central in the middle of an append")
        self.assertIn("cut a torn entry", p.central.log())
        self.assertIn("midappend-big-0", p.stored_ids())
        self.assertEqual(figures["rejected"], "0")

    def test_central_terminated_while_waiting_on_a_full_journal(self):
        # Room for about three segments: with the database down it fills.
        p = self.start(segment_bytes="1m", journal_max_bytes="3300k")
        p.db.stop()
        writer = self.write(p, "fulljournal", events=2500, sizes=[500, 4000])
        # What an operator sees: first a backlog that grows old, then a
        # central that takes no more.
        wait_for(lambda: p.central.status()[0] in (1, 3), 60, "the status to say the central falls behind")
        wait_for(lambda: "is at its limit" in p.central.log(), 120, "the journal to fill")
        wait_for(lambda: p.central.status()[0] == 3, 10, "the status to say the central stopped acknowledging")
        self.assertIn("state: stopped acknowledging", p.central.status()[1])
        started = time.monotonic()
        p.central.stop(signal.SIGTERM)
        self.assertLess(time.monotonic() - started, 10, "the central took long to stop while it waited")
        p.db.start()
        p.central.start()
        self.account(p, writer, "SIGTERM of the central waiting on a full journal")

    def test_journal_directory_full_for_longer_than_the_relp_timeout(self):
        p = self.start()
        writer = self.write(p, "diskfull")
        time.sleep(1.5)
        p.central.fail_appends(True)
        wait_for(lambda: "No space left on device" in p.central.log(), 30, "the failed append to be logged")
        time.sleep(6)  # twice the hosts' RELP timeout: their sessions break and resend
        p.central.fail_appends(False)
        self.account(p, writer, "journal directory full for 6 s")
        self.assertIn("journal appends resumed", p.central.log())

    # -- the loader ------------------------------------------------------

    def kill_loader_at(self, point, quiet_host=False):
        p = self.start()
        p.central.stop()
        p.central.start(pause=[point])
        writer = self.write(p, point.replace("_", ""))
        p.central.wait_paused(point)
        if quiet_host:
            # Nothing in flight at the kill, so RELP resends nothing: any
            # repeat afterwards would be the loader's own.
            p.host.stop()
        p.central.kill()
        p.central.start()
        if quiet_host:
            p.host.start()
        return self.account(p, writer, f"SIGKILL of the loader at {point}")

    def test_loader_killed_during_copy(self):
        self.kill_loader_at("loader_during_copy")

    def test_loader_killed_between_copy_and_commit(self):
        self.kill_loader_at("loader_before_commit")

    def test_loader_killed_right_after_commit(self):
        figures = self.kill_loader_at("loader_after_commit", quiet_host=True)
        # The committed batch is not loaded again: the position moved with it.
        self.assertEqual(figures["redelivered"], "0")

    def test_loader_session_terminated(self):
        p = self.start()
        writer = self.write(p, "terminated")
        time.sleep(2)
        terminated = p.sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                           " WHERE usename = 'tervin_central';")
        self.assertEqual(terminated, [["1"]])
        self.account(p, writer, "pg_terminate_backend of the loader's session")

    def test_postgres_immediate_stop_and_restart(self):
        p = self.start()
        writer = self.write(p, "pgcrash")
        time.sleep(2)
        p.db.service.stop(signal.SIGQUIT)  # immediate shutdown: no checkpoint, recovery at start
        time.sleep(3)
        p.db.start()
        self.account(p, writer, "PostgreSQL immediate stop and restart")

    # -- lines the database cannot take as they are ------------------------

    def test_bad_lines_never_block_or_drop_their_neighbours(self):
        p = self.start()
        writer = self.write(p, "badlines")
        now = datetime.datetime.now(datetime.timezone.utc)
        ahead = (now + datetime.timedelta(days=5)).strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")
        stamp = now.strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")
        bad = [
            ("invalid-utf8", b'{"event":{"id":"bad-utf8","text":"caf\xe9"},"ts":"' + stamp.encode() + b'"}'),
            ("nul", b'{"event":{"id":"bad-nul","text":"a\\u0000b"},"ts":"' + stamp.encode() + b'"}'),
            ("torn", b'{"event":{"id":"bad-torn","text":"cut he'),
            ("invalid-ts", b'{"event":{"id":"bad-ts"},"ts":"2026-02-30T00:00:00+00:00"}'),
            ("ahead", b'{"event":{"id":"bad-ahead"},"ts":"' + ahead.encode() + b'"}'),
        ]
        name = "python-1-1.0.ndjson"
        with open(os.path.join(p.ws.spool, name), "wb") as f:
            for _, line in bad:
                f.write(line + b"\n")
        figures = self.account(p, writer, "bad lines among good ones", also_stored={"bad-ts", "bad-ahead"})

        rejected = {row[0]: row[1:] for row in p.sql(
            "SELECT file_offset, sqlstate, coalesce(encode(raw, 'hex'), '') FROM spool_rejected"
            f" WHERE file LIKE '%/{name}';")}
        offsets, at = {}, 0
        for label, line in bad:
            offsets[label] = str(at)
            at += len(line) + 1
        self.assertEqual(rejected, {offsets["invalid-utf8"]: ["22021", bad[0][1].hex()],
                                    offsets["nul"]: ["22P05", ""],
                                    offsets["torn"]: ["22P02", ""]})
        self.assertEqual(figures["rejected"], "3")
        kept = {row[0]: row[1:] for row in p.sql(
            "SELECT record->'event'->>'id', tableoid::regclass::text, ts FROM spool_event"
            " WHERE record->'event'->>'id' IN ('bad-ts', 'bad-ahead');")}
        self.assertEqual(kept, {"bad-ts": ["spool_event_default", ""], "bad-ahead": ["spool_event_default", ahead]})

        # When its day comes (created ahead), the record moves out of DEFAULT:
        # attaching the day's partition would fail while DEFAULT holds it.
        day = ahead[:10]
        p.sql(f"SELECT spool_create_day('{day}');")
        moved = p.sql("SELECT tableoid::regclass::text FROM spool_event WHERE record->'event'->>'id' = 'bad-ahead';")
        self.assertEqual(moved, [["spool_event_" + day.replace("-", "")]])


if __name__ == "__main__":
    unittest.main()
