"""A store split over two shards and queried through a coordinator
(coordinator.sql): two shard clusters and a coordinator cluster, one
tervin-central with a loader per shard, and four hosts, two in each shard's
buckets, each writing through the real library into its own spool and
shipping it with its own rsyslog. Each case accounts for every record:
stored once, on the shard of its host's bucket, and counted the same
through the coordinator."""
import json
import os
import re
import subprocess
import time
import unittest

import pipeline
from pipeline import (ShardedStore, Workspace, finish_writer, free_port, require, settled, show_logs_on_failure,
                      wait_for)

PLAN = {"threads": 2, "events": 300, "pace": 0.005, "sizes": [16, 1024]}


class Host:
    def __init__(self, ws, port, name, shard):
        self.name, self.shard = name, shard
        self.home = ws.path("home-" + name)
        os.makedirs(os.path.join(self.home, ".vellomar", "event-spool"))
        self.rsyslog = ws.host(port, name=name, spool=os.path.join(self.home, ".vellomar", "event-spool")).start()


class ShardedStoreTest(unittest.TestCase):

    def setUp(self):
        require(self)
        self.ws = Workspace()
        self.addCleanup(self.ws.cleanup)
        show_logs_on_failure(self, self.ws)
        self.store = ShardedStore(self.ws)
        self.port = free_port()
        self.central = self.ws.sharded_central(self.port, self.store)

    def start(self):
        self.central.start()
        self.hosts = [Host(self.ws, self.port, name, shard)
                      for shard, names in self.store.hosts_on_each_shard(2).items() for name in names]

    # -- writing and accounting -------------------------------------------

    def write(self, prefix, **plan):
        """One writer per host; returns {host name: writer}."""
        return {host.name: self.ws.writer(dict(PLAN, prefix=f"{prefix}-{host.name}", **plan), home=host.home)
                for host in self.hosts}

    def stored(self):
        """(shard, host, event id) of every row on every shard."""
        rows = []
        for shard in self.store.shards:
            rows += [(shard, host, event) for host, event in
                     self.store.shard_sql(shard, "SELECT host, record->'event'->>'id' FROM spool_event;")]
        return rows

    def account(self, writers):
        """Waits for every record, then checks that each is stored once, on
        its host's shard; returns {host name: records written}."""
        written = {}
        for name, writer in writers.items():
            summary = finish_writer(writer)
            self.assertEqual(summary["failed"], [])
            written[name] = set(summary["ids"])
        everything = set().union(*written.values())
        wait_for(lambda: everything <= {event for _, _, event in self.stored()}, 240,
                 f"{len(everything)} records to be stored")
        wait_for(settled(lambda: len(self.stored())), 60, "the row count to settle", interval=1)
        rows = self.stored()
        self.assertEqual(len(rows), len({event for _, _, event in rows}), "a record is stored twice")
        for host in self.hosts:
            shard = self.store.shard_of_bucket(self.store.bucket_of(host.name))
            here = {event for row_shard, row_host, event in rows if row_host == host.name}
            self.assertEqual(here, written[host.name], f"the records of {host.name}")
            self.assertEqual({row_shard for row_shard, row_host, _ in rows if row_host == host.name}, {shard},
                             f"the shard of {host.name}")
        # Every row in the partition of its host's bucket.
        for shard in self.store.shards:
            misplaced = self.store.shard_sql(shard, "SELECT count(*) FROM spool_event WHERE spool_bucket_of(host)"
                                             " <> substring(tableoid::regclass::text from '^spool_event_b([0-9]+)_')::int;")
            self.assertEqual(misplaced, [["0"]])
        through_coordinator = dict(self.store.sql("SELECT host, count(*) FROM spool_event GROUP BY host;"))
        self.assertEqual(through_coordinator, {name: str(len(ids)) for name, ids in written.items()})
        wait_for(lambda: self.central.status()[0] == 0, 30, "the status to say the central keeps up")
        repeats = {shard: int(self.store.shard_sql(shard, "SELECT coalesce(sum(records), 0) FROM spool_redelivered;")[0][0])
                   for shard in self.store.shards}
        print(f"\nsharded store figures: written {len(everything)}, stored per shard "
              f"{ {shard: sum(1 for row in rows if row[0] == shard) for shard in self.store.shards} }, "
              f"repeats absorbed per shard {repeats}")
        return {name: len(ids) for name, ids in written.items()}

    def execution_ms(self, db, sql):
        """The execution time PostgreSQL reports for `sql`, run a second
        time in the session: the coordinator's first query of a session also
        opens its connections to the shards."""
        out = db.psql(f"{sql}; EXPLAIN (ANALYZE, FORMAT JSON) {sql}", ShardedStore.DATABASE)
        lines = [row[0] for row in out]
        return json.loads("".join(lines[lines.index("["):]))[0]["Execution Time"]

    # -- the cases --------------------------------------------------------

    def move_bucket(self, host, **popen):
        """tervin-central move-bucket of the host's bucket to shard_b, started."""
        return subprocess.Popen([pipeline.CENTRAL, "move-bucket", str(self.store.bucket_of(host.name)), "shard_b",
                                 "--user", pipeline.Postgres.SUPERUSER, "--config", self.central.conf],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)

    def test_records_land_once_on_their_hosts_shard_and_are_queried_as_one(self):
        self.start()
        figures = self.account(self.write("spread"))
        self.assertEqual(len({host.shard for host in self.hosts}), 2)

        # A query naming a host reaches that host's shard only.
        host = self.hosts[0]
        plan = "\n".join(row[0] for row in self.store.sql(
            f"EXPLAIN (VERBOSE) SELECT count(*) FROM spool_event WHERE host = '{host.name}';"))
        scans = re.findall(r"Foreign Scan on public\.(spool_event_b\d+)", plan)
        self.assertEqual(scans, [f"spool_event_b{self.store.bucket_of(host.name)}"], plan)
        self.assertIn(f"WHERE ((host = '{host.name}'))", plan)
        server = self.store.sql(f"SELECT s.srvname FROM pg_foreign_table t JOIN pg_foreign_server s"
                                f" ON s.oid = t.ftserver WHERE t.ftrelid = '{scans[0]}'::regclass;")
        self.assertEqual(server, [[host.shard]])
        # One over every host runs on both shards at once, each counting its own rows.
        plan = "\n".join(row[0] for row in self.store.sql(
            "EXPLAIN (VERBOSE) SELECT host, count(*) FROM spool_event GROUP BY host;"))
        self.assertIn("Async Foreign Scan", plan)
        self.assertIn("Relations: Aggregate on", plan)

        # The example queries through the coordinator: their filters and
        # their counting travel to the shards.
        with open(os.path.join(pipeline.EXAMPLES, "queries.sql")) as f:
            queries = f.read()
        per_minute = [row for row in self.store.sql(queries) if len(row) == 4]
        self.assertEqual({row[0] for row in per_minute}, {host.name for host in self.hosts})
        self.assertEqual(sum(int(row[3]) for row in per_minute), sum(figures.values()))
        first = re.search(r"SELECT host, pid.*?;", queries, re.S).group(0)
        plan = "\n".join(row[0] for row in self.store.sql(
            "EXPLAIN (VERBOSE) " + first.replace(":'since_hour'", "'2000-01-01T00:00:00'")))
        self.assertNotIn("Filter:", plan)
        self.assertIn("Relations: Aggregate on", plan)
        self.assertIn("WHERE ((ts >= '2000-01-01T00:00:00'))", plan)

        shard = self.store.shards[host.shard]
        times = {
            "coordinator, one host": self.execution_ms(
                self.store.coordinator, f"SELECT count(*) FROM spool_event WHERE host = '{host.name}'"),
            "its shard, one host": self.execution_ms(
                shard, f"SELECT count(*) FROM spool_event WHERE host = '{host.name}'"),
            "coordinator, every host": self.execution_ms(
                self.store.coordinator, "SELECT host, count(*) FROM spool_event GROUP BY host"),
            "one shard, its hosts": self.execution_ms(shard, "SELECT host, count(*) FROM spool_event GROUP BY host"),
        }
        print(f"\nsharded figures: written per host {figures}; query ms {times}")

    def test_a_stopped_shard_holds_up_only_its_own_records(self):
        self.start()
        writers = self.write("outage", events=600)
        time.sleep(1.5)
        down = self.store.shards["shard_b"]
        down.stop()
        started = time.monotonic()

        def on_a():
            return int(self.store.shard_sql("shard_a", "SELECT count(*) FROM spool_event;")[0][0])
        before = on_a()
        wait_for(lambda: on_a() >= before + 200, 30, "shard_a to go on loading while shard_b is down")
        # Through the coordinator: a query that needs shard_b says so; one
        # that names a host of shard_a alone still answers.
        with self.assertRaises(AssertionError) as failed:
            self.store.sql("SELECT count(*) FROM spool_event;")
        self.assertIn('"shard_b"', str(failed.exception))
        host_a = next(host for host in self.hosts if host.shard == "shard_a")
        self.store.sql(f"SELECT count(*) FROM spool_event WHERE host = '{host_a.name}';")
        wait_for(lambda: "shard shard_b: not connected" in self.central.status()[1], 30,
                 "the status to show shard_b not connected")
        time.sleep(max(0.0, 6 - (time.monotonic() - started)))
        down.start()
        self.account(writers)
        self.assertRegex(self.central.log(), r"shard shard_b: .*(server closed the connection|cannot connect)")

    def test_a_bucket_moved_under_a_running_writer_loses_and_doubles_nothing(self):
        self.start()
        writers = self.write("move", events=600)
        time.sleep(1.5)
        host = next(host for host in self.hosts if host.shard == "shard_a")
        bucket = self.store.bucket_of(host.name)
        out, err = self.move_bucket(host).communicate(timeout=120)
        self.assertIn("every central has switched", out, err)
        self.assertIn(f"bucket {bucket} is on shard shard_b", out)
        print(f"\nmove-bucket: {out}")
        host.shard = "shard_b"
        self.account(writers)
        self.assertEqual(self.store.shard_sql("shard_a", f"SELECT to_regclass('spool_event_b{bucket}') IS NULL;"),
                         [["t"]])
        self.assertEqual(self.store.sql("SELECT count(*) FROM spool_bucket_move;"), [["0"]])
        # Run again, it finds the bucket where it is.
        again, err = self.move_bucket(host).communicate(timeout=60)
        self.assertIn("is on shard shard_b already", again, err)

    def test_a_move_waits_for_a_central_that_has_read_the_map(self):
        # The central's first look at the map is held right after it read
        # it: it has not gone by it yet, but may once the move has begun. The
        # move must wait for it, not count it out.
        self.central.hold("coordinator_map_read")
        self.start()
        wait_for(lambda: self.central.held_at("coordinator_map_read"), 30, "the central to read the map")
        writers = self.write("race", events=400)
        time.sleep(1.5)
        host = next(host for host in self.hosts if host.shard == "shard_a")
        move = self.move_bucket(host)
        time.sleep(3)
        self.assertIsNone(move.poll(), "the move went on without the central that had read the map")
        self.central.hold("coordinator_map_read", False)
        out, err = move.communicate(timeout=120)
        self.assertEqual(move.returncode, 0, err)
        self.assertIn("waiting for central central-1", out)
        host.shard = "shard_b"
        self.account(writers)


if __name__ == "__main__":
    unittest.main()
