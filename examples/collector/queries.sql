-- Two questions the central database answers (schema.sql), and the
-- coordinator of a sharded store (coordinator.sql) alike:
--
--   psql -d tervin -f queries.sql
--
-- Written so that a coordinator sends every filter to the shards
-- (postgres_fdw sends only what it can prove gives the same answer there:
-- immutable built-in expressions, text compared under a column's own
-- collation): the time
-- bound is computed first and compared with ts as text, as ts is stored,
-- and the minute is taken from the text too. Each shard then reads only
-- the partitions of the days the bound reaches, and rows without a valid
-- "ts" (ts = '') never meet a cast.
SELECT to_char((now() - interval '1 hour') AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS') AS since_hour,
       to_char((now() - interval '1 day') AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS') AS since_day \gset

-- Events per process and minute over the last hour. A spool file is named
-- python-<pid>-<tid>.<generation>.ndjson, so the process is the host and
-- the pid taken from the file's name. Through a coordinator each shard
-- counts its own rows; the pid becomes a number only afterwards, as a cast
-- from text is not sent to a shard.
SELECT host, pid::int AS pid, minute, events
FROM (SELECT host,
             substring(file from '/python-([0-9]+)-[0-9]+\.[0-9]+\.ndjson$') AS pid,
             left(ts, 16) AS minute,
             count(*) AS events
      FROM spool_event
      WHERE ts >= :'since_hour'
      GROUP BY 1, 2, 3) AS counted
ORDER BY minute, host, pid;

-- The last 20 "sensor_startup" records of the last day, newest first. The
-- containment test travels to the shards; the index spool_event_kind
-- serves only its own expression,
--   coalesce(record->'event'->>'kind', record->'event'->'meta'->>'name') = 'sensor_startup',
-- which a coordinator keeps to itself (a text comparison over jsonb carries
-- no column's collation): use that form on a single database or on a shard.
SELECT host, ts, record->'event' AS event
FROM spool_event
WHERE record @> '{"event": {"meta": {"name": "sensor_startup"}}}' AND ts >= :'since_day'
ORDER BY ts DESC
LIMIT 20;
