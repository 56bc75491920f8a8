-- The coordinator of a store split over several PostgreSQL databases (the
-- shards, each created from schema.sql with the same number of buckets):
-- the one place to query every shard, and the bucket map that every
-- central reads to know which shard takes which host's records.
--
--   createdb tervin && psql -d tervin -v ON_ERROR_STOP=1 -v buckets=64 -f coordinator.sql
--   psql -d tervin -c "SELECT spool_add_shard('shard_a', 'db-a.example.net', 5432, 'tervin');"
--   psql -d tervin -c "CREATE USER MAPPING FOR PUBLIC SERVER shard_a OPTIONS (user 'tervin_reader');"
--   ... the same for shard_b ...
--   psql -d tervin -c "SELECT spool_assign_all(ARRAY['shard_a', 'shard_b']);"
--
-- Each host belongs to one of a fixed number of buckets, by PostgreSQL's
-- own hash partitioning of its name: spool_event here is partitioned by
-- that hash, and the partition of each bucket is a postgres_fdw foreign
-- table on the shard that holds the bucket (its spool_event_b<bucket>).
-- A query that names a host reaches that host's shard only; a query over
-- every host runs on all shards at once (async_capable), and with
-- partitionwise aggregation each shard counts its own rows.
--
-- PostgreSQL keeps no unique index over foreign partitions: the unique key
-- lives on the shards, which the loaders write to directly. Rows are never
-- written here.

\if :{?buckets}
\else
\echo 'coordinator.sql needs the number of buckets: psql -v buckets=64 -f coordinator.sql'
\quit
\endif

CREATE EXTENSION IF NOT EXISTS postgres_fdw;
ALTER DATABASE :"DBNAME" SET enable_partitionwise_aggregate = on;

CREATE TABLE spool_layout (
    buckets integer NOT NULL CHECK (buckets > 0)
);
INSERT INTO spool_layout VALUES (:buckets);

CREATE TABLE spool_event (
    host        text        NOT NULL,
    file        text        NOT NULL,
    file_offset bigint      NOT NULL,
    ts          text        COLLATE "C" NOT NULL,
    received    timestamptz NOT NULL,
    record      jsonb       NOT NULL
) PARTITION BY HASH (host);

-- The bucket map: which shard holds each bucket, and its version, which
-- grows with every change. The centrals read it; a shard's name is its
-- foreign server's here and its "shard.<name>" line in central.conf.
CREATE TABLE spool_bucket (
    bucket integer PRIMARY KEY CHECK (bucket >= 0),
    shard  text    NOT NULL CHECK (shard ~ '^[a-z_][a-z0-9_]{0,62}$')
);
CREATE TABLE spool_map (
    version bigint NOT NULL
);
INSERT INTO spool_map VALUES (0);

-- Every central that loads into the shards, and the map version it has
-- switched to: a central takes a new map at a point of its journal, and
-- says so once every record before that point that goes by the old map
-- is committed on the shard the old map named. A bucket's old rows are
-- copied only when every central has said so.
CREATE TABLE spool_central (
    central text        PRIMARY KEY,
    version bigint      NOT NULL DEFAULT 0,
    seen    timestamptz NOT NULL DEFAULT now()
);

-- A bucket on its way to another shard (tervin-central move-bucket): the
-- map version that moved it, so an interrupted move can be run again.
CREATE TABLE spool_bucket_move (
    bucket     integer     PRIMARY KEY,
    from_shard text        NOT NULL,
    to_shard   text        NOT NULL,
    version    bigint      NOT NULL,
    started    timestamptz NOT NULL DEFAULT now()
);

-- The bucket of a host, as PostgreSQL's hash partitioning of the host name
-- places it (the shards' spool_bucket_of agrees: same hash, same modulus).
CREATE FUNCTION spool_bucket_of(host text) RETURNS integer
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
    SELECT b FROM spool_layout AS l, generate_series(0, l.buckets - 1) AS b
    WHERE satisfies_hash_partition('spool_event'::regclass, l.buckets, b, host)
$$;

-- A shard's foreign server. Its user mappings are the site's own: the
-- role the coordinator's users read the shard as. fdw_tuple_cost is what
-- the planner counts for a row fetched from a shard: at PostgreSQL 15's
-- default (0.01) a row seems free to fetch, and it counts rows here
-- rather than have each shard count its own; 0.2 is what later releases
-- take.
CREATE FUNCTION spool_add_shard(shard text, host text, port integer, dbname text) RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
BEGIN
    IF shard !~ '^[a-z_][a-z0-9_]{0,62}$' THEN
        RAISE EXCEPTION 'a shard''s name is a lower-case identifier: %', shard;
    END IF;
    EXECUTE format('CREATE SERVER %I FOREIGN DATA WRAPPER postgres_fdw'
                   ' OPTIONS (host %L, port %L, dbname %L, async_capable ''true'', fetch_size ''10000'','
                   ' fdw_tuple_cost ''0.2'')',
                   shard, host, port::text, dbname);
END
$$;

-- Points the coordinator's partition of a bucket at the shard the map
-- names for it (its spool_event_b<bucket>). Idempotent.
CREATE FUNCTION spool_point_bucket(bucket integer) RETURNS void
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    name text := 'spool_event_b' || bucket;
    target text := (SELECT b.shard FROM spool_bucket AS b WHERE b.bucket = spool_point_bucket.bucket);
    pointed text := (SELECT s.srvname FROM pg_foreign_table t JOIN pg_foreign_server s ON s.oid = t.ftserver
                     WHERE t.ftrelid = to_regclass(name));
BEGIN
    IF target IS NULL THEN
        RAISE EXCEPTION 'bucket % is not in the map', bucket;
    END IF;
    IF pointed IS NOT DISTINCT FROM target THEN
        RETURN;
    END IF;
    IF pointed IS NOT NULL THEN
        EXECUTE format('DROP FOREIGN TABLE %I', name);
    END IF;
    EXECUTE format('CREATE FOREIGN TABLE %I PARTITION OF spool_event FOR VALUES WITH (MODULUS %s, REMAINDER %s)'
                   ' SERVER %I OPTIONS (schema_name ''public'', table_name %L)',
                   name, (SELECT l.buckets FROM spool_layout AS l), bucket, target, name);
END
$$;

-- Moves a bucket to a shard in the map and returns the map's new version.
-- The move of its rows is tervin-central move-bucket's.
CREATE FUNCTION spool_assign_bucket(bucket integer, shard text) RETURNS bigint
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    version bigint;
BEGIN
    IF NOT EXISTS (SELECT FROM pg_foreign_server WHERE srvname = shard) THEN
        RAISE EXCEPTION 'no shard named %: spool_add_shard() first', shard;
    END IF;
    IF bucket < 0 OR bucket >= (SELECT l.buckets FROM spool_layout AS l) THEN
        RAISE EXCEPTION 'no bucket %', bucket;
    END IF;
    INSERT INTO spool_bucket AS b VALUES (bucket, shard)
    ON CONFLICT ON CONSTRAINT spool_bucket_pkey DO UPDATE SET shard = excluded.shard;
    UPDATE spool_map AS m SET version = m.version + 1 RETURNING m.version INTO version;
    RETURN version;
END
$$;

-- The first map of an empty store: bucket b goes to shards[b mod n], and
-- every partition points at its shard. The shards must hold their buckets
-- (spool_add_bucket) before any central loads.
CREATE FUNCTION spool_assign_all(shards text[]) RETURNS bigint
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    buckets integer := (SELECT l.buckets FROM spool_layout AS l);
    version bigint;
BEGIN
    IF EXISTS (SELECT FROM spool_bucket) THEN
        RAISE EXCEPTION 'the map is set already: move single buckets with tervin-central move-bucket';
    END IF;
    FOR b IN 0 .. buckets - 1 LOOP
        version := spool_assign_bucket(b, shards[1 + b % cardinality(shards)]);
        PERFORM spool_point_bucket(b);
    END LOOP;
    RETURN version;
END
$$;

-- What a central reads: the map's version and the shard of every bucket,
-- in bucket order, separated by spaces (NULL shards: an incomplete map).
CREATE FUNCTION spool_current_map(OUT version bigint, OUT buckets integer, OUT shards text)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = public, pg_temp AS $$
    SELECT m.version, l.buckets,
           (SELECT string_agg(coalesce(b.shard, ''), ' ' ORDER BY n)
            FROM generate_series(0, l.buckets - 1) AS n LEFT JOIN spool_bucket AS b ON b.bucket = n)
    FROM spool_map AS m, spool_layout AS l
$$;

-- A central says it is alive and which map version it has switched to.
CREATE FUNCTION spool_report_central(central text, version bigint) RETURNS bigint
LANGUAGE sql SECURITY DEFINER SET search_path = public, pg_temp AS $$
    INSERT INTO spool_central AS c (central, version, seen) VALUES (central, version, now())
    ON CONFLICT ON CONSTRAINT spool_central_pkey
    DO UPDATE SET version = greatest(c.version, excluded.version), seen = now()
    RETURNING c.version
$$;

-- The start of a move: records it and changes the map, once; a move
-- already under way for the bucket is returned as it is.
CREATE FUNCTION spool_begin_move(bucket integer, to_shard text, OUT from_shard text, OUT version bigint)
LANGUAGE plpgsql SET search_path = public, pg_temp AS $$
DECLARE
    pending spool_bucket_move;
BEGIN
    SELECT * INTO pending FROM spool_bucket_move AS m WHERE m.bucket = spool_begin_move.bucket;
    IF FOUND THEN
        IF pending.to_shard <> to_shard THEN
            RAISE EXCEPTION 'bucket % is on its way from % to %: finish that move first',
                bucket, pending.from_shard, pending.to_shard;
        END IF;
        from_shard := pending.from_shard;
        version := pending.version;
        RETURN;
    END IF;
    from_shard := (SELECT b.shard FROM spool_bucket AS b WHERE b.bucket = spool_begin_move.bucket);
    IF from_shard IS NULL THEN
        RAISE EXCEPTION 'bucket % is not in the map', bucket;
    END IF;
    IF from_shard = to_shard THEN
        version := NULL;
        RETURN;
    END IF;
    version := spool_assign_bucket(bucket, to_shard);
    INSERT INTO spool_bucket_move VALUES (bucket, from_shard, to_shard, version);
END
$$;

-- What the move waits for: the centrals that have not yet switched to
-- the given map version, with when each was last seen.
CREATE FUNCTION spool_centrals_behind(version bigint, OUT central text, OUT at_version bigint, OUT seen timestamptz)
RETURNS SETOF record
LANGUAGE sql STABLE SET search_path = public, pg_temp AS $$
    SELECT c.central, c.version, c.seen FROM spool_central AS c
    WHERE c.version < spool_centrals_behind.version ORDER BY 1
$$;

-- What the centrals may do here: read the map and report.
DO $$ BEGIN
    CREATE ROLE tervin_loader NOLOGIN;
EXCEPTION WHEN duplicate_object THEN
END $$;
REVOKE ALL ON FUNCTION spool_add_shard(text, text, integer, text), spool_point_bucket(integer),
                       spool_assign_bucket(integer, text), spool_assign_all(text[]),
                       spool_report_central(text, bigint), spool_begin_move(integer, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION spool_current_map(), spool_report_central(text, bigint) TO tervin_loader;
