-- The schema of the rsyslog central (ompgsql) that tervin-central replaced,
-- kept as the starting point of the migration test.
--
--   createdb tervin && psql -d tervin -f schema.sql
--
-- Every spool record becomes one row of spool_event, keyed by where it was
-- read: the host, the spool file's path and the byte offset of its line. A
-- record arrives at least once (RELP resends after a lost acknowledgement, a
-- restarted collector re-reads from its last saved position), so the key is
-- unique and a repeated delivery is absorbed instead of stored twice.
--
-- A file name comes back when a process id is reused, and its first records
-- then sit at the same offsets as those of the earlier process; the record's
-- own timestamp is part of the key so that such a record is not mistaken for
-- a repeat.

CREATE TABLE spool_event (
    host        text        NOT NULL,
    file        text        NOT NULL,
    file_offset bigint      NOT NULL,
    received    timestamptz NOT NULL DEFAULT now(),
    record      jsonb       NOT NULL,
    -- The record's "ts" exactly as spooled: fixed layout, so its text order
    -- is time order. Cast to timestamptz for date arithmetic.
    ts          text        GENERATED ALWAYS AS (coalesce(record->>'ts', '')) STORED
);
CREATE UNIQUE INDEX spool_event_position ON spool_event (host, file, file_offset, ts);
-- The kind of an event: its "kind" member (the logging handler's "log",
-- your own events'), or the name of a lifecycle event such as the
-- "sensor_startup" record (event.meta.name).
CREATE INDEX spool_event_kind ON spool_event
    ((coalesce(record->'event'->>'kind', record->'event'->'meta'->>'name')), ts);

-- Lines that are not a valid jsonb document stay here as text, with the
-- error that kept them out: above all records holding \u0000, which jsonb
-- cannot store (SQLSTATE 22P05), and torn lines left by a failed write.
CREATE TABLE spool_rejected (
    host        text        NOT NULL,
    file        text        NOT NULL,
    file_offset bigint      NOT NULL,
    received    timestamptz NOT NULL DEFAULT now(),
    line        text        NOT NULL,
    sqlstate    text        NOT NULL,
    error       text        NOT NULL
);
CREATE UNIQUE INDEX spool_rejected_position ON spool_rejected (host, file, file_offset, md5(line));

-- How many deliveries were repeats, per day: the price of at-least-once,
-- and a sign of trouble when it grows (collector restarts, resent windows).
CREATE TABLE spool_redelivered (
    day     date   PRIMARY KEY,
    records bigint NOT NULL
);

-- Stores one delivery. `origin` is the structured data that host.conf's
-- template puts in front of each line, [spool@32473 file="path" offset="n"],
-- and `line` the spool line exactly as read. The line is parsed here rather
-- than in rsyslog so that a line PostgreSQL cannot take ends in
-- spool_rejected instead of failing the statement: a failing statement would
-- hold up the collector's queue behind it. Errors of the inserts themselves
-- (disk full, a database shutting down) are not caught: the statement fails
-- and rsyslog delivers the record again later.
CREATE FUNCTION spool_ingest(sender text, origin text, line text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    field text[];
    path  text;
    pos   bigint;
    doc   jsonb;
BEGIN
    field := regexp_match(origin,
        '^\[spool@32473 file="((?:[^"\\]|\\.)*)" offset="([0-9]{1,18})"\]$');
    IF field IS NULL THEN
        -- Not sent by host.conf's template: keep the line, position unknown.
        INSERT INTO spool_rejected (host, file, file_offset, line, sqlstate, error)
        VALUES (sender, '', -1, line, 'P0002', 'no spool position in ' || origin)
        ON CONFLICT DO NOTHING;
        RETURN;
    END IF;
    -- The path is escaped as a JSON string body; decode it as one.
    path := to_jsonb(('"' || field[1] || '"')::json) #>> '{}';
    pos := field[2]::bigint;
    BEGIN
        doc := line::jsonb;
    EXCEPTION WHEN others THEN
        INSERT INTO spool_rejected (host, file, file_offset, line, sqlstate, error)
        VALUES (sender, path, pos, line, SQLSTATE, SQLERRM)
        ON CONFLICT DO NOTHING;
        RETURN;
    END;
    INSERT INTO spool_event (host, file, file_offset, record)
    VALUES (sender, path, pos, doc)
    ON CONFLICT DO NOTHING;
    IF NOT FOUND THEN
        INSERT INTO spool_redelivered AS r (day, records) VALUES (current_date, 1)
        ON CONFLICT (day) DO UPDATE SET records = r.records + 1;
    END IF;
END
$$;

-- The collector's database role needs nothing but the function:
--   CREATE ROLE rsyslog LOGIN;
--   GRANT EXECUTE ON FUNCTION spool_ingest(text, text, text) TO rsyslog;
REVOKE ALL ON FUNCTION spool_ingest(text, text, text) FROM PUBLIC;
