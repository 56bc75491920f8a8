-- Two questions the central database answers (schema.sql).

-- Events per process and minute over the last hour. A spool file is named
-- python-<pid>-<tid>.<generation>.ndjson, so the process is the host and
-- the pid taken from the file's name. The bound is compared as text, as ts
-- is stored: only the partitions of the days it reaches are read, and rows
-- without a valid "ts" (ts = '') never meet the cast.
SELECT host,
       substring(file from '/python-([0-9]+)-[0-9]+\.[0-9]+\.ndjson$')::int AS pid,
       date_trunc('minute', ts::timestamptz) AS minute,
       count(*) AS events
FROM spool_event
WHERE ts >= to_char((now() - interval '1 hour') AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS')
GROUP BY 1, 2, 3
ORDER BY 3, 1, 2;

-- The last 20 events of one kind (here the "sensor_startup" records),
-- newest first; the expression is spool_event_kind's, so the index serves it.
SELECT host, ts, record->'event' AS event
FROM spool_event
WHERE coalesce(record->'event'->>'kind', record->'event'->'meta'->>'name') = 'sensor_startup'
ORDER BY ts DESC
LIMIT 20;
