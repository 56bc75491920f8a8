-- Moves a database of the former rsyslog central (one unpartitioned
-- spool_event filled by spool_ingest()) to tervin-central's schema. Run it
-- once, with no central loading, from this folder:
--
--   psql -d tervin -v ON_ERROR_STOP=1 -f migrate-unpartitioned.sql
--
-- The old tables are renamed to *_unpartitioned, schema.sql creates the new
-- ones, and every old row is moved: records into their day's partition (a
-- record without a valid "ts" into DEFAULT with ts = ''), repeats absorbed
-- by the unique key, rejected lines and redelivery counts as they were.
-- The renamed tables stay until you drop them:
--   DROP TABLE spool_event_unpartitioned, spool_rejected_unpartitioned,
--              spool_redelivered_unpartitioned;
\set ON_ERROR_STOP on
BEGIN;
DROP FUNCTION spool_ingest(text, text, text);
ALTER TABLE spool_event RENAME TO spool_event_unpartitioned;
ALTER INDEX spool_event_position RENAME TO spool_event_unpartitioned_position;
ALTER INDEX spool_event_kind RENAME TO spool_event_unpartitioned_kind;
ALTER TABLE spool_rejected RENAME TO spool_rejected_unpartitioned;
ALTER INDEX spool_rejected_position RENAME TO spool_rejected_unpartitioned_position;
ALTER TABLE spool_redelivered RENAME TO spool_redelivered_unpartitioned;
ALTER TABLE spool_redelivered_unpartitioned RENAME CONSTRAINT spool_redelivered_pkey
    TO spool_redelivered_unpartitioned_pkey;

\ir schema.sql

-- A partition for every day the old rows hold, then the rows.
SELECT spool_create_day(day)
FROM (SELECT DISTINCT left(spool_ts(record), 10)::date AS day
      FROM spool_event_unpartitioned WHERE spool_ts(record) <> '') AS days;
INSERT INTO spool_event (host, file, file_offset, ts, received, record)
SELECT host, file, file_offset, spool_ts(record), received, record FROM spool_event_unpartitioned
ON CONFLICT DO NOTHING;
INSERT INTO spool_rejected (host, file, file_offset, received, line, sqlstate, error)
SELECT host, file, file_offset, received, line, sqlstate, error FROM spool_rejected_unpartitioned
ON CONFLICT DO NOTHING;
INSERT INTO spool_redelivered (day, records)
SELECT day, records FROM spool_redelivered_unpartitioned;
COMMIT;

SELECT (SELECT count(*) FROM spool_event_unpartitioned) AS old_rows,
       (SELECT count(*) FROM spool_event) AS moved_rows,
       (SELECT count(*) FROM spool_rejected) AS rejected_rows;
