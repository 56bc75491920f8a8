"""A host that fails over between two centrals (host.conf's chain: the
first central, the second while the first is suspended, the first again
while both are down), both loading into one PostgreSQL. Each case runs a
writer through the real library, strikes the first central (or both),
lets it come back (or not), and then accounts for every record:

- which central stored each row (the loader's session carries its
  central's name), when the host moved to the second central and when it
  came back to the first, printed as figures;
- the records rsyslog dropped at a switch (it drops the one record whose
  send found the central gone, and what was in flight to a central that
  was down when it stopped) are still in the spool: a restart with
  imfile-state-guard --reread brings them in, and then
- rows stored = records written less those the size cap deleted unread
  (counted apart through the rename shim), no record stored twice, every
  stored jsonb equal to its spooled line.
"""
import os
import signal
import time
import unittest

from pipeline import PostgresPipeline, check_every_record, finish_writer, ids_in, require, settled, wait_for

# Three threads, some 700 records/s; each case writes on until after the
# central is back (250 events a second per thread): a host resends what it
# had in flight to a central, and comes back to it, only with a next record
# to send.
PLAN = {"threads": 3, "pace": 0.004, "sizes": [16, 2048]}
# Catches a host that never switches, not a slow one.
SWITCH_BOUND_S = 60
# Longer than the host's RELP timeout (3 s in the tests) three times over:
# a full window waits that long, then a new session waits as long again.
HANG_S = 12

STORED_BY = """
CREATE TABLE stored_by (id text, central text, received timestamptz);
GRANT INSERT ON stored_by TO PUBLIC;
CREATE FUNCTION note_stored_by() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO stored_by VALUES (NEW.record->'event'->>'id',
                                  substr(current_setting('application_name'), length('tervin-central ') + 1),
                                  NEW.received);
    RETURN NULL;
END $$;
-- Fires for rows stored, not for repeats (ON CONFLICT DO NOTHING).
CREATE TRIGGER note_stored_by AFTER INSERT ON spool_event FOR EACH ROW EXECUTE FUNCTION note_stored_by();
"""


class FailoverTest(unittest.TestCase):

    def setUp(self):
        require(self)

    def start(self):
        p = PostgresPipeline(self, second_central=True)
        p.sql(STORED_BY)
        p.graveyard = p.ws.path("graveyard")
        os.mkdir(p.graveyard)
        p.first = p.central
        return p

    def write(self, p, prefix, seconds):
        writer = p.ws.writer(dict(PLAN, prefix=prefix, events=250 * seconds), p.graveyard)
        time.sleep(2)
        return writer

    # -- where the records went -------------------------------------------

    def received(self, p, central, since, last=False):
        """Seconds from `since` (epoch) to the first (or last) row that
        `central` received at or after it; None while there is none."""
        rows = p.sql(f"SELECT extract(epoch FROM {'max' if last else 'min'}(received)) FROM stored_by"
                     f" WHERE central = '{central}' AND received >= to_timestamp({since});")
        return float(rows[0][0]) - since if rows and rows[0][0] else None

    def wait_received(self, p, central, since, what):
        wait_for(lambda: self.received(p, central, since) is not None, SWITCH_BOUND_S, what)
        return self.received(p, central, since)

    def failed_over(self, p, fault_at):
        """The host's time from the fault to a first row through the second central."""
        return self.wait_received(p, "central-2", fault_at, "records through the second central")

    def came_back(self, p, back_at):
        """Seconds from the first central's return to the host's last record
        through the second; the rows after that went to the first."""
        wait_for(lambda: self.received(p, "central-1", back_at) is not None, SWITCH_BOUND_S,
                 "records through the first central again")
        last_second = self.received(p, "central-2", back_at, last=True) or 0.0
        later = p.sql(f"SELECT count(*) FROM stored_by WHERE central = 'central-1'"
                      f" AND received > to_timestamp({back_at + last_second});")[0][0]
        self.assertGreater(int(later), 0, "records pinned to the second central after the first came back")
        return last_second

    def stored_by(self, p):
        return dict(p.sql("SELECT central, count(*) FROM stored_by GROUP BY central ORDER BY central;"))

    # -- the accounting -----------------------------------------------------

    def account(self, p, writer, case, **figures):
        """Waits for the rows to settle, takes what rsyslog dropped back from
        the spool (a restart with --reread), then checks every record."""
        summary = finish_writer(writer)
        self.assertEqual(summary["failed"], [])
        written = set(summary["ids"])
        wait_for(settled(lambda: len(p.stored_ids()), seconds=5), 120, "the row count to settle", interval=1)
        live = ids_in(p.ws.spool)
        dropped = written - set(p.stored_ids())
        self.assertLessEqual(dropped, set(live) | set(ids_in(p.graveyard)), "a dropped record is not in the spool")
        by_central = self.stored_by(p)
        repeats = p.figures()["redelivered"]

        p.host.stop()
        p.host.start(reread=True)
        stored, lost_to_cap = check_every_record(self, p, written, live)

        figures.update(case=case, written=len(written), stored=len(stored), lost_to_cap=len(lost_to_cap),
                       dropped_at_switch=len(dropped), redelivered_at_switch=repeats,
                       redelivered_with_reread=p.figures()["redelivered"], stored_by=by_central)
        print(f"\nfailover figures: {figures}")
        return figures

    # -- the cases ------------------------------------------------------------

    def test_first_central_killed_then_restarted(self):
        p = self.start()
        writer = self.write(p, "killed", seconds=14)
        fault_at = time.time()
        p.first.kill()
        failover_s = self.failed_over(p, fault_at)
        time.sleep(3)
        back_at = time.time()
        p.first.start()
        back_s = self.came_back(p, back_at)
        self.account(p, writer, "SIGKILL of the first central, restarted", failover_s=round(failover_s, 2),
                     back_s=round(back_s, 2))

    def test_first_central_hung_longer_than_the_timeout(self):
        p = self.start()
        writer = self.write(p, "hung", seconds=HANG_S + 10)
        fault_at = time.time()
        os.kill(p.first.service.pid, signal.SIGSTOP)
        try:
            failover_s = self.failed_over(p, fault_at)
            time.sleep(max(0.0, fault_at + HANG_S - time.time()))
        finally:
            back_at = time.time()
            os.kill(p.first.service.pid, signal.SIGCONT)
        back_s = self.came_back(p, back_at)
        # What the hung central had read before it stopped is journaled after
        # SIGCONT and resent by the host as well: repeats, stored once.
        self.account(p, writer, f"SIGSTOP of the first central for {HANG_S} s, then SIGCONT",
                     failover_s=round(failover_s, 2), back_s=round(back_s, 2))

    def test_both_down_then_only_the_first_back(self):
        p = self.start()
        writer = self.write(p, "bothdown", seconds=18)
        p.first.kill()
        p.second.kill()
        time.sleep(3)
        # A restart meanwhile: the ruleset's queue is saved on disk and read back.
        p.host.stop()
        self.assertTrue([n for n in os.listdir(p.host.work) if n.startswith("spool_forward")],
                        "no queue on disk after a stop with both centrals down")
        p.host.start()
        time.sleep(3)
        back_at = time.time()
        p.first.start()
        back_s = self.wait_received(p, "central-1", back_at, "records through the first central")
        time.sleep(3)
        p.second.start()
        figures = self.account(p, writer, "both centrals down (host restarted meanwhile), then the first back",
                               back_s=round(back_s, 2))
        self.assertNotIn("central-2", figures["stored_by"], "records went to the second central")

    def test_first_central_gone_and_the_host_restarted(self):
        p = self.start()
        writer = self.write(p, "gone", seconds=10)
        fault_at = time.time()
        p.first.kill()
        failover_s = self.failed_over(p, fault_at)
        # What the host had in flight to the first central lives in librelp's
        # memory only, resent to that central alone; the restart drops it.
        p.host.stop()
        p.host.start()
        figures = self.account(p, writer, "first central gone for good, host restarted",
                               failover_s=round(failover_s, 2))
        self.assertGreater(figures["dropped_at_switch"], 1, "nothing was in flight to the first central")


if __name__ == "__main__":
    unittest.main()
