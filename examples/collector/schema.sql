-- The central database that tervin-central loads (central.conf).
--
--   createdb tervin && psql -d tervin -v ON_ERROR_STOP=1 -f schema.sql
--   psql -d tervin -c "CREATE ROLE tervin_central LOGIN; GRANT tervin_loader TO tervin_central;"
--
-- A shard of a store split over several databases (coordinator.sql) is
-- created with the coordinator's number of buckets, and then holds the
-- buckets the operator gives it:
--
--   psql -d tervin -v ON_ERROR_STOP=1 -v buckets=64 -f schema.sql
--   psql -d tervin -c "SELECT spool_add_bucket(b) FROM generate_series(0, 31) AS b;"
--
-- Every spool record becomes one row of spool_event, keyed by where it was
-- read: the host, the spool file's path, the byte offset of its line, and
-- the record's own "ts" (a file name comes back when a process id is
-- reused, and its first records then sit at the offsets of the earlier
-- process's). A record may arrive more than once (RELP resends what it saw
-- no acknowledgement for, a loader redoes a batch whose commit it did not
-- see); the unique key absorbs every repeat.

-- How this database partitions spool_event: buckets = 0 for a single
-- database (by day only), or the number of buckets of a sharded store
-- (by bucket of the host first, by day within each bucket).
\if :{?buckets}
\set single_database false
\set spool_event_partitioning 'HASH (host)'
\else
\set single_database true
\set buckets 0
\set spool_event_partitioning 'RANGE (ts)'
\endif
CREATE TABLE spool_layout (
    buckets integer NOT NULL CHECK (buckets >= 0)
);
INSERT INTO spool_layout VALUES (:buckets);

-- Records by day of their "ts" (on a shard: by bucket, then by day). The
-- column is the record's "ts" text as spooled: fixed layout ending in
-- +00:00, so with the "C" collation its text order is time order and its 0
-- to 9 fraction digits stay exact. A record without a valid "ts" is stored
-- with ts = '' in a DEFAULT partition (never NULL: a NULL would let
-- repeats past the unique key).
CREATE TABLE spool_event (
    host        text        NOT NULL,
    file        text        NOT NULL,
    file_offset bigint      NOT NULL,
    ts          text        COLLATE "C" NOT NULL,
    received    timestamptz NOT NULL,
    record      jsonb       NOT NULL
) PARTITION BY :spool_event_partitioning;
\if :single_database
CREATE TABLE spool_event_default PARTITION OF spool_event DEFAULT;
\endif
CREATE UNIQUE INDEX spool_event_position ON spool_event (host, file, file_offset, ts);
-- The kind of an event: its "kind" member (the logging handler's "log",
-- your own events'), or the name of a lifecycle event such as the
-- "sensor_startup" record (event.meta.name).
CREATE INDEX spool_event_kind ON spool_event
    ((coalesce(record->'event'->>'kind', record->'event'->'meta'->>'name')), ts);

-- Lines that are no valid jsonb document, with the error that kept them
-- out: records holding \u0000, which jsonb cannot store (SQLSTATE 22P05),
-- torn or cut lines (22P02), and lines that are not valid UTF-8 (22021).
-- PostgreSQL cannot hold those as text at all: `line` has every invalid
-- sequence and NUL byte replaced by U+FFFD, and `raw` the exact bytes
-- (NULL for every other row). A frame that carried no spool position is
-- kept whole with file = '', file_offset = -1 and SQLSTATE P0002.
CREATE TABLE spool_rejected (
    host        text        NOT NULL,
    file        text        NOT NULL,
    file_offset bigint      NOT NULL,
    received    timestamptz NOT NULL,
    line        text        NOT NULL,
    raw         bytea,
    sqlstate    text        NOT NULL,
    error       text        NOT NULL
);
CREATE UNIQUE INDEX spool_rejected_position ON spool_rejected (host, file, file_offset, md5(line));

-- How many deliveries were repeats, per day of loading: the price of
-- at-least-once, and a sign of trouble when it grows.
CREATE TABLE spool_redelivered (
    day     date   PRIMARY KEY,
    records bigint NOT NULL
);

-- Records of days already dropped by the retention: counted, not stored.
CREATE TABLE spool_late (
    day     date   NOT NULL,
    host    text   NOT NULL,
    records bigint NOT NULL,
    PRIMARY KEY (day, host)
);

-- How far each central has loaded each of its journal segments. The
-- position moves in the same transaction as the rows it covers.
CREATE TABLE spool_progress (
    central  text        NOT NULL,
    segment  bigint      NOT NULL,
    position bigint      NOT NULL,
    updated  timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (central, segment)
);

-- The record's "ts" when it is a valid spool timestamp
-- (YYYY-MM-DDTHH:MM:SS, a fraction of 0, 3, 6 or 9 digits, +00:00, on a
-- day that exists), otherwise ''. Never raises: a bad "ts" must not
-- reject its record.
CREATE FUNCTION spool_ts(record jsonb) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $$
    SELECT CASE
        WHEN t IS NULL OR t !~ '^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])T([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9](\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00$'
            THEN ''
        WHEN substr(t, 1, 4) = '0000' THEN ''
        WHEN substr(t, 9, 2)::integer > extract(day FROM make_date(substr(t, 1, 4)::integer, substr(t, 6, 2)::integer, 1)
                                                        + interval '1 month' - interval '1 day') THEN ''
        ELSE t
    END
    FROM (SELECT record->>'ts' AS t) AS s
$$;

-- The tables whose partitions are days: spool_event itself in a single
-- database; on a shard, the partition of each bucket it holds
-- (spool_event_b<bucket>).
CREATE FUNCTION spool_day_parents() RETURNS SETOF text
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
    SELECT 'spool_event' FROM pg_partitioned_table
    WHERE partrelid = 'spool_event'::regclass AND partstrat = 'r'
    UNION ALL
    SELECT c.relname::text FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
    WHERE i.inhparent = 'spool_event'::regclass AND c.relkind = 'p'
$$;

-- The partition of one day in one day parent: <parent>_YYYYMMDD for ts
-- from 'YYYY-MM-DD' up to the next day. Rows of that day that reached the
-- parent's DEFAULT partition while the day had none (a host whose clock
-- runs ahead) are moved into it first: PostgreSQL refuses to attach a
-- partition whose rows DEFAULT holds. Idempotent; several centrals may
-- call it at once.
CREATE FUNCTION spool_create_day_in(parent text, day date) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    name text := parent || '_' || to_char(day, 'YYYYMMDD');
    low  text := to_char(day, 'YYYY-MM-DD');
    high text := to_char(day + 1, 'YYYY-MM-DD');
BEGIN
    IF to_regclass(name) IS NOT NULL THEN
        RETURN;
    END IF;
    PERFORM pg_advisory_xact_lock(hashtext('tervin spool_event partitions'));
    IF to_regclass(name) IS NOT NULL THEN
        RETURN;
    END IF;
    EXECUTE format('CREATE TABLE %I (LIKE %I INCLUDING DEFAULTS)', name, parent);
    EXECUTE format('WITH moved AS (DELETE FROM %I WHERE ts >= %L AND ts < %L RETURNING *)'
                   ' INSERT INTO %I SELECT * FROM moved', parent || '_default', low, high, name);
    EXECUTE format('ALTER TABLE %I ATTACH PARTITION %I FOR VALUES FROM (%L) TO (%L)', parent, name, low, high);
END
$$;

-- The partitions of one day, in every day parent.
CREATE FUNCTION spool_create_day(day date) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    parent text;
BEGIN
    FOR parent IN SELECT spool_day_parents() LOOP
        PERFORM spool_create_day_in(parent, day);
    END LOOP;
END
$$;

-- The partition of a day named by the loader ("YYYY-MM-DD", read from the
-- end of a record), when the day exists and lies between the retention
-- and the days created ahead; anything else is left to the DEFAULT
-- partition or counted as late.
CREATE FUNCTION spool_ensure_day(day_text text, retention_days integer, days_ahead integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    day date;
BEGIN
    IF spool_ts(jsonb_build_object('ts', day_text || 'T00:00:00+00:00')) = '' THEN
        RETURN;
    END IF;
    day := day_text::date;
    IF day >= current_date - retention_days AND day <= current_date + days_ahead THEN
        PERFORM spool_create_day(day);
    END IF;
END
$$;

-- The day partitions of every day parent, with their days.
CREATE FUNCTION spool_day_partitions(OUT parent text, OUT name text, OUT day date) RETURNS SETOF record
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
    SELECT p.parent, c.relname::text,
           CASE WHEN c.relname ~ ('^' || p.parent || '_[0-9]{8}$') THEN to_date(right(c.relname, 8), 'YYYYMMDD') END
    FROM spool_day_parents() AS p(parent)
    JOIN pg_inherits i ON i.inhparent = p.parent::regclass JOIN pg_class c ON c.oid = i.inhrelid
    WHERE c.relkind = 'r' AND c.relname ~ ('^' || p.parent || '_[0-9]{8}$')
$$;

-- Creates today and the days ahead, drops the days past the retention.
CREATE FUNCTION spool_maintain(retention_days integer, days_ahead integer) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $$
DECLARE
    part text;
BEGIN
    FOR i IN 0 .. days_ahead LOOP
        PERFORM spool_create_day(current_date + i);
    END LOOP;
    PERFORM pg_advisory_xact_lock(hashtext('tervin spool_event partitions'));
    FOR part IN SELECT d.name FROM spool_day_partitions() AS d WHERE d.day < current_date - retention_days LOOP
        EXECUTE format('DROP TABLE %I', part);
    END LOOP;
END
$$;

-- On a shard: the bucket of a host, as PostgreSQL's hash partitioning of
-- the host name places it (the coordinator asks the same of its own
-- spool_event, so both agree). NULL in a single database.
CREATE FUNCTION spool_bucket_of(host text) RETURNS integer
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
    SELECT b FROM spool_layout AS l, generate_series(0, l.buckets - 1) AS b
    WHERE satisfies_hash_partition('spool_event'::regclass, l.buckets, b, host)
$$;

-- On a shard: takes a bucket (its partition spool_event_b<bucket>, with a
-- DEFAULT and the days the shard's other buckets have). Idempotent.
CREATE FUNCTION spool_add_bucket(bucket integer) RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    buckets integer := (SELECT l.buckets FROM spool_layout AS l);
    name text := 'spool_event_b' || bucket;
    day date;
BEGIN
    IF buckets = 0 OR bucket < 0 OR bucket >= buckets THEN
        RAISE EXCEPTION 'this database holds no bucket %: its spool_layout has % buckets', bucket, buckets;
    END IF;
    PERFORM pg_advisory_xact_lock(hashtext('tervin spool_event partitions'));
    IF to_regclass(name) IS NOT NULL THEN
        RETURN;
    END IF;
    EXECUTE format('CREATE TABLE %I PARTITION OF spool_event FOR VALUES WITH (MODULUS %s, REMAINDER %s)'
                   ' PARTITION BY RANGE (ts)', name, buckets, bucket);
    EXECUTE format('CREATE TABLE %I PARTITION OF %I DEFAULT', name || '_default', name);
    FOR day IN SELECT DISTINCT d.day FROM spool_day_partitions() AS d LOOP
        PERFORM spool_create_day_in(name, day);
    END LOOP;
END
$$;

-- On a shard: gives a bucket up once its rows are on another shard
-- (tervin-central move-bucket): drops its partition and its rejected rows.
CREATE FUNCTION spool_drop_bucket(bucket integer) RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
    PERFORM pg_advisory_xact_lock(hashtext('tervin spool_event partitions'));
    EXECUTE format('DROP TABLE IF EXISTS %I', 'spool_event_b' || bucket);
    DELETE FROM spool_rejected WHERE spool_bucket_of(host) = bucket;
END
$$;

-- The session's staging table, into which the loader COPYs a batch: one
-- row per journal entry, `raw` holding the exact bytes of a line that is
-- not valid UTF-8 (its `line` then has U+FFFD in their place), file_offset
-- -1 for a frame without a spool position, and `ts_hint` the record's "ts"
-- as the loader read it from the end of the line when it is valid by
-- spool_ts()'s rule ('' otherwise): a row whose parsed "ts" equals its
-- hint needs no check here.
CREATE FUNCTION spool_create_stage() RETURNS void
LANGUAGE sql AS $$
    CREATE TEMPORARY TABLE IF NOT EXISTS spool_stage (
        seq         integer     NOT NULL,
        host        text        NOT NULL,
        file        text        NOT NULL,
        file_offset bigint      NOT NULL,
        received    timestamptz NOT NULL,
        line        text        NOT NULL,
        raw         bytea,
        ts_hint     text        COLLATE "C" NOT NULL DEFAULT ''
    ) ON COMMIT DELETE ROWS;
$$;

-- Stores the rows of the session's staging table (pg_temp.spool_stage)
-- with seq in [low, high]: records of days before keep_from are counted in
-- spool_late, the others go into spool_event, repeats absorbed. Raises on
-- the first row that PostgreSQL cannot take as a record. `parsed` counts
-- the rows read, so parsed - late - stored were repeats.
CREATE FUNCTION spool_store_rows(low integer, high integer, keep_from text,
                                 OUT stored bigint, OUT parsed bigint, OUT late bigint)
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
    -- Only rows whose hint is old or missing can be late; only they are
    -- parsed here.
    WITH candidates AS (
        SELECT s.host, CASE WHEN r.record->>'ts' = s.ts_hint THEN s.ts_hint ELSE spool_ts(r.record) END AS ts
        FROM pg_temp.spool_stage s CROSS JOIN LATERAL (SELECT s.line::jsonb) AS r(record)
        WHERE s.seq BETWEEN low AND high AND s.raw IS NULL AND s.file_offset >= 0
          AND (s.ts_hint = '' OR s.ts_hint < keep_from)
    ), grouped AS (
        SELECT left(ts, 10)::date AS day, host, count(*) AS records
        FROM candidates WHERE ts <> '' AND ts < keep_from GROUP BY 1, 2
    ), counted AS (
        INSERT INTO spool_late AS l (day, host, records) SELECT day, host, records FROM grouped
        ON CONFLICT (day, host) DO UPDATE SET records = l.records + excluded.records
    )
    SELECT coalesce(sum(records), 0) INTO late FROM grouped;

    -- OFFSET 0 keeps the planner from pulling the subqueries up, which
    -- would parse each line once for every use of the record (four times).
    INSERT INTO spool_event (host, file, file_offset, ts, received, record)
    SELECT p.host, p.file, p.file_offset, t.ts, p.received, p.record
    FROM (SELECT s.host, s.file, s.file_offset, s.received, s.line::jsonb AS record, s.ts_hint
          FROM pg_temp.spool_stage s
          WHERE s.seq BETWEEN low AND high AND s.raw IS NULL AND s.file_offset >= 0
          OFFSET 0) AS p
    CROSS JOIN LATERAL (SELECT CASE WHEN p.record->>'ts' = p.ts_hint THEN p.ts_hint ELSE spool_ts(p.record) END
                        OFFSET 0) AS t(ts)
    WHERE t.ts = '' OR t.ts >= keep_from
    ON CONFLICT DO NOTHING;
    GET DIAGNOSTICS stored = ROW_COUNT;

    SELECT count(*) INTO parsed FROM pg_temp.spool_stage s
    WHERE s.seq BETWEEN low AND high AND s.raw IS NULL AND s.file_offset >= 0;
END
$$;

-- Loads the session's staging table: lines that are not valid UTF-8 and
-- frames without a spool position go to spool_rejected; the rest is
-- stored set-based, the whole batch at once. When a line is no valid
-- jsonb (or its insert raises any other data error), the batch is stored
-- again in chunks, and only a chunk that fails row by row, each failing
-- row into spool_rejected with PostgreSQL's error: a bad line never blocks
-- or drops its neighbours, and the common case stays one statement. Any
-- other error (a full disk, a lost connection) fails the whole batch,
-- which the loader then repeats.
CREATE FUNCTION spool_load_stage(retention_days integer, chunk_rows integer DEFAULT 1000,
                                 OUT stored bigint, OUT repeated bigint, OUT rejected bigint, OUT late bigint)
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    keep_from text := to_char(current_date - retention_days, 'YYYY-MM-DD');
    total integer;
    low integer := 1;
    part record;
    r record;
    parsed bigint := 0;
BEGIN
    stored := 0; repeated := 0; rejected := 0; late := 0;
    INSERT INTO spool_rejected (host, file, file_offset, received, line, raw, sqlstate, error)
    SELECT host, file, file_offset, received, line, raw,
           CASE WHEN raw IS NOT NULL THEN '22021' ELSE 'P0002' END,
           CASE WHEN raw IS NOT NULL THEN 'invalid byte sequence for encoding "UTF8"'
                ELSE 'no spool position in the frame' END
    FROM pg_temp.spool_stage WHERE raw IS NOT NULL OR file_offset < 0
    ON CONFLICT DO NOTHING;
    GET DIAGNOSTICS rejected = ROW_COUNT;
    SELECT max(seq) INTO total FROM pg_temp.spool_stage;
    total := coalesce(total, 0);
    BEGIN
        SELECT * INTO part FROM spool_store_rows(1, total, keep_from);
        stored := part.stored; parsed := part.parsed; late := part.late;
    EXCEPTION WHEN data_exception THEN
        WHILE low <= total LOOP
            BEGIN
                SELECT * INTO part FROM spool_store_rows(low, low + chunk_rows - 1, keep_from);
                stored := stored + part.stored; parsed := parsed + part.parsed; late := late + part.late;
            EXCEPTION WHEN data_exception THEN
                FOR r IN SELECT * FROM pg_temp.spool_stage
                         WHERE seq BETWEEN low AND low + chunk_rows - 1 AND raw IS NULL AND file_offset >= 0
                         ORDER BY seq
                LOOP
                    BEGIN
                        SELECT * INTO part FROM spool_store_rows(r.seq, r.seq, keep_from);
                        stored := stored + part.stored; parsed := parsed + part.parsed; late := late + part.late;
                    EXCEPTION WHEN data_exception THEN
                        INSERT INTO spool_rejected (host, file, file_offset, received, line, sqlstate, error)
                        VALUES (r.host, r.file, r.file_offset, r.received, r.line, SQLSTATE, SQLERRM)
                        ON CONFLICT DO NOTHING;
                        rejected := rejected + 1;
                    END;
                END LOOP;
            END;
            low := low + chunk_rows;
        END LOOP;
    END;
    repeated := parsed - late - stored;
    IF repeated > 0 THEN
        INSERT INTO spool_redelivered AS d (day, records) VALUES (current_date, repeated)
        ON CONFLICT (day) DO UPDATE SET records = d.records + excluded.records;
    END IF;
END
$$;

-- Sends the rows of spool_rejected again through the loader's path, after
-- a fix that lets some of them in (a schema change, a repaired line):
--
--   SELECT * FROM spool_retry_rejected();            -- all rejected rows
--   SELECT * FROM spool_retry_rejected('22P02');     -- those of one SQLSTATE
--
-- In one transaction: the rows leave spool_rejected, the ones that pass
-- are stored (repeats absorbed, late days counted), and the ones that fail
-- again come back with their new error. Lines that are not valid UTF-8
-- (22021) and frames without a spool position (P0002) cannot pass and stay.
CREATE FUNCTION spool_retry_rejected(only_sqlstate text DEFAULT NULL, retention_days integer DEFAULT 30,
                                     OUT stored bigint, OUT repeated bigint, OUT rejected bigint, OUT late bigint)
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
    PERFORM spool_create_stage();
    DELETE FROM pg_temp.spool_stage;
    WITH moved AS (
        DELETE FROM spool_rejected
        WHERE raw IS NULL AND file_offset >= 0 AND (only_sqlstate IS NULL OR sqlstate = only_sqlstate)
        RETURNING host, file, file_offset, received, line
    )
    INSERT INTO pg_temp.spool_stage (seq, host, file, file_offset, received, line)
    SELECT row_number() OVER (), host, file, file_offset, received, line FROM moved;
    SELECT l.stored, l.repeated, l.rejected, l.late INTO stored, repeated, rejected, late
    FROM spool_load_stage(retention_days) AS l;
    DELETE FROM pg_temp.spool_stage;
END
$$;
REVOKE ALL ON FUNCTION spool_retry_rejected(text, integer) FROM PUBLIC;

-- What a central's loader may do: load, and keep its progress. Partitions
-- are created and dropped only through the functions above, which run
-- with the owner's rights.
DO $$ BEGIN
    CREATE ROLE tervin_loader NOLOGIN;
EXCEPTION WHEN duplicate_object THEN
END $$;
GRANT SELECT, INSERT ON spool_event TO tervin_loader;
GRANT INSERT ON spool_rejected TO tervin_loader;
GRANT SELECT, INSERT, UPDATE ON spool_redelivered, spool_late TO tervin_loader;
GRANT SELECT, INSERT, UPDATE, DELETE ON spool_progress TO tervin_loader;
REVOKE ALL ON FUNCTION spool_create_day(date), spool_create_day_in(text, date),
                       spool_ensure_day(text, integer, integer),
                       spool_maintain(integer, integer), spool_add_bucket(integer),
                       spool_drop_bucket(integer) FROM PUBLIC;
GRANT SELECT ON spool_layout TO tervin_loader;
GRANT EXECUTE ON FUNCTION spool_ensure_day(text, integer, integer), spool_maintain(integer, integer),
                          spool_create_stage(), spool_day_parents(), spool_day_partitions(),
                          spool_bucket_of(text),
                          spool_ts(jsonb), spool_store_rows(integer, integer, text),
                          spool_load_stage(integer, integer) TO tervin_loader;
