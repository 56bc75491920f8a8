"""The central database on its own: partitions and retention, records of
days already dropped, the example queries, and the migration from the
former rsyslog central's unpartitioned table."""
import os
import subprocess
import unittest

from pipeline import EXAMPLES, HERE, Workspace, require, show_logs_on_failure

STAGE_ROW = "INSERT INTO spool_stage VALUES ({seq}, 'h', 'f', {offset}, now(), '{line}', NULL);"


def record(event_id, ts):
    return f'{{"event":{{"id":"{event_id}","kind":"probe"}},"ts":"{ts}"}}'


class SchemaTest(unittest.TestCase):

    def setUp(self):
        require(self)
        self.ws = Workspace()
        self.addCleanup(self.ws.cleanup)
        show_logs_on_failure(self, self.ws)
        self.db = self.ws.postgres()

    def database(self, name="tervin", buckets=None):
        self.db.create_database(name, buckets=buckets)
        return name

    def sql(self, text, database="tervin"):
        return self.db.psql(text, database)

    def test_retention_drops_old_days_and_counts_late_records(self):
        self.database()
        self.sql("SELECT spool_create_day(current_date - 40); SELECT spool_create_day(current_date - 5);"
                 "SELECT spool_maintain(30, 2);")
        days = self.sql("SELECT to_date(substr(c.relname, 13), 'YYYYMMDD') - current_date FROM pg_inherits i"
                        " JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'spool_event'::regclass"
                        " AND c.relname <> 'spool_event_default' ORDER BY 1;")
        self.assertEqual([d[0] for d in days], ["-5", "0", "1", "2"])

        old = self.sql("SELECT to_char(current_date - 40, 'YYYY-MM-DD') || 'T01:02:03+00:00';")[0][0]
        now = self.sql("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') || '+00:00';")[0][0]
        rows = [STAGE_ROW.format(seq=1, offset=0, line=record("late", old)),
                STAGE_ROW.format(seq=2, offset=100, line=record("late-again", old)),
                STAGE_ROW.format(seq=3, offset=200, line=record("now", now))]
        loaded = self.sql("BEGIN; SELECT spool_create_stage();" + "".join(rows) +
                          "SELECT stored, repeated, rejected, late FROM spool_load_stage(30); COMMIT;")
        self.assertEqual(loaded, [["1", "0", "0", "2"]])
        self.assertEqual(self.sql("SELECT day - current_date, host, records FROM spool_late;"), [["-40", "h", "2"]])
        self.assertEqual(self.sql("SELECT record->'event'->>'id' FROM spool_event;"), [["now"]])

    def test_rejected_rows_are_retried_after_a_fix(self):
        self.database()
        self.sql("SELECT spool_maintain(30, 2);")
        now = self.sql("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') || '+00:00';")[0][0]
        # As if a line was cut on its way and repaired by hand afterwards, one
        # that is still no JSON, and one that was never valid UTF-8.
        self.sql("INSERT INTO spool_rejected (host, file, file_offset, received, line, raw, sqlstate, error) VALUES"
                 f" ('h', 'f', 0, now(), '{record('fixed', now)}', NULL, '22P02', 'invalid input syntax'),"
                 " ('h', 'f', 100, now(), '{\"event\":', NULL, '22P02', 'invalid input syntax'),"
                 " ('h', 'f', 200, now(), 'x\uFFFD', '\\x78ff', '22021', 'invalid byte sequence');")
        self.assertEqual(self.sql("SELECT * FROM spool_retry_rejected();"), [["1", "0", "1", "0"]])
        self.assertEqual(self.sql("SELECT record->'event'->>'id' FROM spool_event;"), [["fixed"]])
        self.assertEqual(self.sql("SELECT file_offset, sqlstate FROM spool_rejected ORDER BY 1;"),
                         [["100", "22P02"], ["200", "22021"]])

    def test_spool_ts_rule(self):
        """The rule the loader's hint follows too (tests/central/stage_rows_test.cpp
        holds the same table)."""
        self.database()
        cases = {"2026-12-15T20:00:00+00:00": True, "2026-12-15T20:00:00.123+00:00": True,
                 "2026-12-15T20:00:00.123456+00:00": True, "2026-12-15T20:00:00.123456789+00:00": True,
                 "2024-02-29T23:59:59+00:00": True, "2000-02-29T00:00:00+00:00": True,
                 "0001-01-01T00:00:00+00:00": True, "9999-12-31T23:59:59+00:00": True,
                 "2026-12-15T20:00:00.12+00:00": False, "2026-12-15T20:00:00.1234+00:00": False,
                 "2026-12-15T20:00:00.+00:00": False, "2026-12-15T20:00:00Z": False,
                 "2026-12-15T20:00:00+01:00": False, "2026-12-15 20:00:00+00:00": False,
                 "2026-13-01T00:00:00+00:00": False, "2026-00-01T00:00:00+00:00": False,
                 "2026-04-31T00:00:00+00:00": False, "2025-02-29T00:00:00+00:00": False,
                 "1900-02-29T00:00:00+00:00": False, "0000-01-01T00:00:00+00:00": False,
                 "2026-12-15T24:00:00+00:00": False, "2026-12-15T23:60:00+00:00": False,
                 "2026-12-15T23:59:60+00:00": False, "2026-1a-15T20:00:00+00:00": False, "": False}
        values = ", ".join(f"('{stamp}')" for stamp in cases)
        rows = self.sql(f"SELECT t, spool_ts(jsonb_build_object('ts', t)) = t AND t <> '' FROM (VALUES {values}) AS v(t);")
        self.assertEqual({t: valid == "t" for t, valid in rows}, cases)
        self.assertEqual(self.sql("SELECT spool_ts('{\"ts\": 5}'), spool_ts('{}');"), [["", ""]])

    def test_example_queries_run(self):
        self.database()
        now = self.sql("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00';")[0][0]
        line = ('{"event":{"meta":{"name":"sensor_startup"}},"ts":"' + now + '"}')
        self.sql("SELECT spool_maintain(30, 2); BEGIN; SELECT spool_create_stage();"
                 + STAGE_ROW.format(seq=1, offset=0, line=line).replace("'f'", "'/s/python-42-43.0.ndjson'")
                 + STAGE_ROW.format(seq=2, offset=90, line='{"event":{"meta":{"name":"sensor_startup"}}}')
                 + "SELECT spool_load_stage(30); COMMIT;")
        # The two results follow each other: 4 columns, then 3.
        with open(os.path.join(EXAMPLES, "queries.sql")) as f:
            rows = self.sql(f.read())
        per_minute = [r for r in rows if len(r) == 4]
        self.assertEqual([(r[0], r[1], r[2], r[3]) for r in per_minute], [("h", "42", now[:16], "1")])
        last = [r for r in rows if len(r) == 3]
        self.assertEqual([(r[0], r[1]) for r in last], [("h", now)])

    def test_a_shard_keeps_days_per_bucket_and_takes_only_its_buckets(self):
        self.database(buckets=4)
        self.sql("SELECT spool_add_bucket(0); SELECT spool_add_bucket(1);"
                 "SELECT spool_create_day(current_date - 40); SELECT spool_create_day(current_date - 5);"
                 "SELECT spool_maintain(30, 2); SELECT spool_add_bucket(2);")
        days = self.sql("SELECT parent, array_agg(day - current_date ORDER BY day) FROM spool_day_partitions()"
                        " GROUP BY 1 ORDER BY 1;")
        self.assertEqual(days, [[f"spool_event_b{b}", "{-5,0,1,2}"] for b in range(3)])

        host_of = {}
        for n in range(100):
            host_of.setdefault(int(self.sql(f"SELECT spool_bucket_of('h{n}');")[0][0]), f"h{n}")
        now = self.sql("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') || '+00:00';")[0][0]
        def load(host):
            row = STAGE_ROW.format(seq=1, offset=0, line=record("a", now)).replace("'h'", f"'{host}'")
            return self.sql(f"BEGIN; SELECT spool_create_stage();{row} SELECT stored FROM spool_load_stage(30); COMMIT;")
        self.assertEqual(load(host_of[0]), [["1"]])
        self.assertEqual(self.sql("SELECT tableoid::regclass FROM spool_event;"),
                         [["spool_event_b0_" + now[:10].replace("-", "")]])
        # A bucket the shard does not hold fails the whole batch, which the
        # loader then repeats: it waits rather than store the row elsewhere.
        with self.assertRaises(AssertionError) as failed:
            load(host_of[3])
        self.assertIn('no partition of relation "spool_event" found for row', str(failed.exception))

        self.sql(f"INSERT INTO spool_rejected VALUES ('{host_of[1]}', 'f', 0, now(), 'x', NULL, '22P02', 'e');"
                 "SELECT spool_drop_bucket(1);")
        self.assertEqual(self.sql("SELECT DISTINCT parent FROM spool_day_partitions() ORDER BY 1;"),
                         [["spool_event_b0"], ["spool_event_b2"]])
        self.assertEqual(self.sql("SELECT count(*) FROM spool_rejected;"), [["0"]])

    def test_migration_from_the_unpartitioned_table(self):
        self.db.psql("CREATE DATABASE old;")
        with open(os.path.join(HERE, "data", "unpartitioned_schema.sql")) as f:
            self.sql(f.read(), "old")
        now = self.sql("SELECT to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US') || '+00:00';",
                       "old")[0][0]
        origin = '[spool@32473 file="/s/f.ndjson" offset="{}"]'
        deliveries = [(0, record("a", now)), (0, record("a", now)),          # a repeat
                      (100, record("b", "2020-01-01T00:00:00+00:00")),     # an old day
                      (200, '{"event":{"id":"c"},"ts":"not a time"}'),     # no valid ts
                      (300, '{"event":{"id":"d","t":"\\u0000"}}')]         # rejected
        self.sql("".join(f"SELECT spool_ingest('h', '{origin.format(o)}', '{line}');" for o, line in deliveries),
                 "old")
        result = subprocess.run([os.path.join(self.db.bin, "psql"), "-h", self.db.dir, "-U", self.db.SUPERUSER,
                                 "-d", "old", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                                 "-f", "migrate-unpartitioned.sql"],
                                cwd=EXAMPLES, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["3|3|1"])
        moved = self.sql("SELECT record->'event'->>'id', tableoid::regclass::text, ts = '' FROM spool_event"
                         " ORDER BY 1;", "old")
        self.assertEqual(moved, [["a", "spool_event_" + now[:10].replace("-", ""), "f"],
                                 ["b", "spool_event_20200101", "f"],
                                 ["c", "spool_event_default", "t"]])
        self.assertEqual(self.sql("SELECT file_offset, sqlstate FROM spool_rejected;", "old"), [["300", "22P05"]])
        self.assertEqual(self.sql("SELECT sum(records) FROM spool_redelivered;", "old"), [["1"]])


if __name__ == "__main__":
    unittest.main()
