#!/usr/bin/env python3
"""Fan-in benchmark of the collector: many hosts' rsyslogs into one
tervin-central and one PostgreSQL, all on this machine, every process
started and stopped here (tests/collector/pipeline.py).

    python3 bench/fanin.py build/bench [--fixture small|2k] [--hosts 8]
                           [--seconds 60] [--loader-rows 300000] [--runs 1]

Each run, for the fixture chosen (small: bench/data/event_small.json, a
record of about 190 bytes; 2k: bench/data/event_2k.json, about 2 KB):

1. PostgreSQL alone: journal_fill writes loader-rows records as a journal
   and as the loader's COPY batches; psql loads the batches (COPY into a
   temporary table, INSERT ... SELECT ... ON CONFLICT DO NOTHING into an
   empty spool_event, one transaction per batch of batch_rows). Its rate
   is R, the yardstick of everything else in the run.
2. The loader alone: tervin-central drains the same journal into another
   empty database.
3. End to end at 0.3 R offered: writers through the real library (one
   process per host, paced), `hosts` host rsyslogs with their own host
   names and spools, RELP into tervin-central. Sustained means: the rows
   committed over `seconds` match what was offered, and the backlog
   (written less loaded) over the last half of it stays flat.
4. End to end at R/10 offered, for the lag: from the record's own "ts"
   to the central's receive time (the hosts' share) and to its row's
   commit time (track_commit_timestamp).
5. One host's ceiling: a spool of about 8 MiB written while the host's
   rsyslog is down, then the time from its start to the commit of the
   last row.

With --shards N, stages 3 to 5 give way to a sharded store of N shard
clusters and a coordinator (coordinator.sql), with a journal of 64 hosts
spread over the shards by their buckets: PostgreSQL alone on one shard
taking its share of the rows, then on every shard at once, each its
share; and one central with a loader per shard draining the journal into
them (to each shard's last commit).

Stages 3 to 5 run once for each form of the host's configuration, one
after the other in the same run: "failover", examples/collector/host.conf
with a second (idle) central to fail over to, and "previous",
bench/host-previous.conf, the single-central form it replaced (the queue
on the action, rsyslog's default batches). The summary gives the ratio of
the two, each run's own ratio first, then their median.

CPU per row for each stage comes from /proc: the writers, the host
rsyslogs, the central's receiving and loading threads (by name), and
PostgreSQL (the postmaster, its children, and the children it reaped).
The sync settings are off (the journal's, and PostgreSQL's fsync, as in
the tests): the figures are what the processes cost, not the disk.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "collector"))
sys.path.insert(0, os.path.join(ROOT, "tests"))

FIXTURES = {"small": os.path.join(HERE, "data", "event_small.json"),
            "2k": os.path.join(HERE, "data", "event_2k.json")}
BATCH_ROWS = 5000
HOST_FORMS = ("failover", "previous")
PREVIOUS_HOST_CONF = os.path.join(HERE, "host-previous.conf")
# Below the spool's 10 MiB cap, so that nothing is deleted before it is read.
CEILING_SPOOL_BYTES = 8 << 20
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

WRITER = r"""
import ctypes, os, sys, time
lib = ctypes.CDLL(os.environ["TERVIN_LIBRARY"])
event = open(sys.argv[1], "rb").read().strip()
rate, seconds, counter = float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
status = ctypes.c_int32()
start = time.monotonic()
written, reported = 0, 0.0

def report():
    with open(counter + ".new", "w") as f:
        f.write(str(written))
    os.replace(counter + ".new", counter)

while True:
    now = time.monotonic() - start
    if now >= seconds:
        break
    while written < int(now * rate) + 1:
        if lib.tervin_event(event, len(event), ctypes.byref(status)) != 0:
            sys.exit("tervin_event failed")
        written += 1
    if now - reported >= 0.2:
        report()
        reported = now
    time.sleep(0.002)
report()
"""


FILL = r"""
import ctypes, os, sys
lib = ctypes.CDLL(os.environ["TERVIN_LIBRARY"])
event = open(sys.argv[1], "rb").read().strip()
status = ctypes.c_int32()
for _ in range(int(sys.argv[2])):
    if lib.tervin_event(event, len(event), ctypes.byref(status)) != 0:
        sys.exit("tervin_event failed")
"""


def cpu_seconds(pid, task=None):
    path = f"/proc/{pid}/task/{task}/stat" if task else f"/proc/{pid}/stat"
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # utime, stime, cutime, cstime are fields 14-17 (1-based) of stat.
    return sum(int(x) for x in fields[11:15]) / CLOCK_TICKS


def threads_named(pid, name):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() == name:
                    found.append(task)
        except OSError:
            pass
    return found


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [int(x) for x in out.split()]


class Stages:
    """CPU seconds of each stage, read twice and subtracted."""

    def __init__(self, writers, hosts, central, postgres):
        self.writers, self.hosts, self.central, self.postgres = writers, hosts, central, postgres

    def read(self):
        postmaster = self.postgres.service.pid
        central = self.central.service.pid
        return {
            "writers": sum(cpu_seconds(p.pid) for p in self.writers),
            "host rsyslogs": sum(cpu_seconds(h.service.pid) for h in self.hosts),
            "central receive": sum(cpu_seconds(central, t) for t in threads_named(central, "tervin-receive")),
            "central loader": sum(cpu_seconds(central, t) for t in threads_named(central, "tervin-loader")),
            "postgresql": cpu_seconds(postmaster) + sum(cpu_seconds(c) for c in children(postmaster)),
        }


def status_rows(central):
    try:
        with open(os.path.join(central.journal, "status")) as f:
            for line in f:
                if line.startswith("database:"):
                    return int(line.split("rows loaded ")[1].split(",")[0])
    except (OSError, IndexError, ValueError):
        pass
    return 0


def fresh_database(db, name):
    db.create_database(name)
    db.psql("SELECT spool_maintain(30, 2);", name)
    return name


def fill_journal(ws, build, fixture, rows, hosts=8, tag=""):
    """journal_fill's journal and its rows as COPY batches of BATCH_ROWS."""
    journal = ws.path(f"prewritten-journal{tag}")
    batches = ws.path(f"copy-batches{tag}")
    os.makedirs(journal)
    os.makedirs(batches)
    subprocess.run([os.path.join(build, "bench", "journal_fill"), fixture, str(rows), journal, batches,
                    str(BATCH_ROWS), str(hosts)], check=True, capture_output=True)
    os.chmod(batches, 0o755)
    return journal, [os.path.join(batches, batch) for batch in sorted(os.listdir(batches))]


def copy_batches_seconds(db, name, batch_files):
    """Seconds psql takes to store the batches, one transaction each: COPY
    into the staging table, INSERT ... SELECT ... ON CONFLICT DO NOTHING."""
    script = ["SELECT spool_create_stage();"]
    for batch in batch_files:
        script.append(f"BEGIN;\n\\copy spool_stage FROM '{batch}'")
        script.append("INSERT INTO spool_event (host, file, file_offset, ts, received, record)"
                      " SELECT host, file, file_offset, r->>'ts', received, r"
                      " FROM (SELECT *, line::jsonb AS r FROM spool_stage OFFSET 0) s ON CONFLICT DO NOTHING;"
                      " COMMIT;")
    started = time.monotonic()
    db.psql("\n".join(script) + "\n", name)
    return time.monotonic() - started


def postgres_alone(ws, db, build, fixture, rows):
    """Seconds PostgreSQL takes for the COPY batches from psql."""
    journal, batch_files = fill_journal(ws, build, fixture, rows)
    name = fresh_database(db, "pg_alone")
    seconds = copy_batches_seconds(db, name, batch_files)
    assert db.scalar("SELECT count(*) FROM spool_event;", name) == str(rows)
    return seconds, journal


def drain_journal(central, journal, rows):
    """Starts the central on a journal written beforehand and returns once it
    has loaded every row; returns when it was started."""
    os.rmdir(central.journal)
    os.rename(journal, central.journal)
    started = time.time()
    central.start()
    while status_rows(central) < rows:
        time.sleep(0.2)
    return started


def loader_alone(ws, db, journal, rows):
    """Seconds tervin-central takes to drain the journal into an empty
    table: from its start to the commit of its last batch
    (track_commit_timestamp), watched through its status file so that the
    watching costs the database nothing."""
    from pipeline import free_port
    name = fresh_database(db, "loader_alone")
    central = ws.central(free_port(), db, name, name="alone", settings={"batch_rows": str(BATCH_ROWS)})
    started = drain_journal(central, journal, rows)
    last_commit = float(db.scalar("SELECT extract(epoch FROM max(pg_xact_commit_timestamp(xmin))) FROM spool_event;",
                                  name))
    assert db.scalar("SELECT count(*) FROM spool_event;", name) == str(rows)
    cpu = cpu_seconds(central.service.pid)
    central.stop()
    return last_commit - started, cpu


def steady_rate(db, name):
    """Rows/s between a database's first and last commit: what the loader
    keeps up once connected, without its start (rows of the first commit
    left out)."""
    later, first, last = db.psql(
        "SELECT count(*) FILTER (WHERE c > first), extract(epoch FROM first), extract(epoch FROM last)"
        " FROM (SELECT pg_xact_commit_timestamp(xmin) AS c, min(pg_xact_commit_timestamp(xmin)) OVER () AS first,"
        " max(pg_xact_commit_timestamp(xmin)) OVER () AS last FROM spool_event) AS commits GROUP BY first, last;",
        name)[0]
    return int(later), float(first), float(last)


def start_centrals(ws, db, name, form):
    """The central a host sends to, and for the failover form the idle
    second central it would fail over to."""
    from pipeline import free_port
    settings = {"batch_rows": str(BATCH_ROWS), "batch_age_ms": "200"}
    central = ws.central(free_port(), db, name, name=f"{name}-1", settings=settings).start()
    second = ws.central(free_port(), db, name, name=f"{name}-2", settings=settings).start() \
        if form == "failover" else None
    return central, second


def start_host(ws, form, centrals, name, spool, label):
    """One host rsyslog of the form named, with the production timings."""
    from pipeline import Rsyslog
    central, second = centrals
    if form == "failover":
        return ws.host(central.port, relp_timeout=10, name=name, spool=spool, label=label,
                       second_port=second.port).start()
    return Rsyslog(ws, "host", {
        'global(': f'global(\n    localHostname="{name}"',
        'file="/home/*/.vellomar/event-spool/*.ndjson"': f'file="{spool}/*.ndjson"',
        'target="collector.example.net"': 'target="127.0.0.1"',
        'port="2514"': f'port="{central.port}"',
    }, label=label, source=PREVIOUS_HOST_CONF).start()


def stop_all(rsyslogs, centrals):
    for rsyslog in rsyslogs:
        rsyslog.stop()
    for central in centrals:
        if central is not None:
            central.stop()


def end_to_end(ws, db, build, fixture, hosts, rate, seconds, form, warmup=10):
    """Runs the pipeline at `rate` records/s offered for warmup + seconds;
    returns its figures."""
    tag = f"{form}-{int(rate)}"
    name = fresh_database(db, f"e2e_{form}_{int(rate)}")
    centrals = start_centrals(ws, db, name, form)
    central = centrals[0]
    rsyslogs, writers = [], []
    for i in range(hosts):
        home = ws.path(f"home-{tag}-{i}")
        spool = os.path.join(home, ".vellomar", "event-spool")
        os.makedirs(spool)
        rsyslogs.append(start_host(ws, form, centrals, f"bench-host-{i}", spool, f"host-{tag}-{i}"))
        env = dict(os.environ, HOME=home, TERVIN_LIBRARY=os.path.join(build, "libtervin.so"))
        env.pop("LD_PRELOAD", None)
        writers.append(subprocess.Popen(
            [sys.executable, "-c", WRITER, fixture, str(rate / hosts), str(warmup + seconds),
             os.path.join(home, "written")], env=env))
    stages = Stages(writers, rsyslogs, central, db)
    time.sleep(warmup)

    def written():
        total = 0
        for i in range(hosts):
            try:
                with open(ws.path(f"home-{tag}-{i}", "written")) as f:
                    total += int(f.read() or 0)
            except (OSError, ValueError):
                pass
        return total

    samples = []
    cpu_before = stages.read()
    loaded_before = status_rows(central)
    written_before = written()
    for second in range(seconds):
        time.sleep(1)
        w, l = written(), status_rows(central)
        samples.append((second + 1, w, l, w - l))
    cpu_after = stages.read()
    loaded = status_rows(central) - loaded_before
    written_in_window = written() - written_before
    for writer in writers:
        writer.wait(timeout=60)
    total = written()
    deadline = time.monotonic() + 600
    while int(db.scalar("SELECT count(*) FROM spool_event;", name)) < total and time.monotonic() < deadline:
        time.sleep(0.5)
    stored = int(db.scalar("SELECT count(*) FROM spool_event;", name))
    lag = db.psql("""
        SELECT percentile_cont(0.5) WITHIN GROUP (ORDER BY c), percentile_cont(0.99) WITHIN GROUP (ORDER BY c), max(c),
               percentile_cont(0.5) WITHIN GROUP (ORDER BY r), percentile_cont(0.99) WITHIN GROUP (ORDER BY r), max(r)
        FROM (SELECT extract(epoch FROM pg_xact_commit_timestamp(xmin) - ts::timestamptz) AS c,
                     extract(epoch FROM received - ts::timestamptz) AS r
              FROM spool_event WHERE ts <> '') AS lags;""", name)[0]
    half = samples[len(samples) // 2][3]
    last = samples[-1][3]
    stop_all(rsyslogs, centrals)
    cpu = {stage: cpu_after[stage] - cpu_before[stage] for stage in cpu_before}
    return {
        "offered_rows_per_s": rate,
        "written_rows_per_s": written_in_window / seconds,
        "committed_rows_per_s": loaded / seconds,
        "backlog_mid": half, "backlog_end": last,
        # Held: the rows committed keep up with the rows written, and the
        # backlog does not grow over the second half (a batch's worth of
        # slack: it moves by a batch at each commit).
        "sustained": last - half <= max(rate * 1.0, BATCH_ROWS) and loaded >= 0.97 * written_in_window,
        "written": total, "stored": stored,
        "lag_commit_s": [float(x) for x in lag[:3]], "lag_receive_s": [float(x) for x in lag[3:]],
        "cpu_us_per_row": {stage: round(1e6 * value / max(loaded, 1), 1) for stage, value in cpu.items()},
    }


def host_ceiling(ws, db, build, fixture, form):
    """Rows/s one host forwards from a spool written while its rsyslog was
    down: from the rsyslog's start to the commit of the last row."""
    name = fresh_database(db, f"ceiling_{form}")
    centrals = start_centrals(ws, db, name, form)
    home = ws.path(f"home-ceiling-{form}")
    spool = os.path.join(home, ".vellomar", "event-spool")
    os.makedirs(spool)
    with open(fixture, "rb") as f:
        line_bytes = len(f.read().strip()) + 50
    records = CEILING_SPOOL_BYTES // line_bytes
    env = dict(os.environ, HOME=home, TERVIN_LIBRARY=os.path.join(build, "libtervin.so"))
    env.pop("LD_PRELOAD", None)
    subprocess.run([sys.executable, "-c", FILL, fixture, str(records)], env=env, check=True)
    started = time.time()
    host = start_host(ws, form, centrals, "bench-ceiling", spool, f"host-ceiling-{form}")
    while status_rows(centrals[0]) + (status_rows(centrals[1]) if centrals[1] else 0) < records:
        time.sleep(0.1)
    last_commit = float(db.scalar("SELECT extract(epoch FROM max(pg_xact_commit_timestamp(xmin))) FROM spool_event;",
                                  name))
    stop_all([host], centrals)
    return records / (last_commit - started)


# -- shards ------------------------------------------------------------------

# Hosts in the shard stages' journal: enough for the buckets to spread them
# over the shards about evenly.
SHARD_HOSTS = 64
CLUSTER_SETTINGS = ("track_commit_timestamp=on", "max_connections=100")


def batches_by_shard(store, batch_files):
    """The rows of the batches split by the shard of each row's host and
    cut into batches of BATCH_ROWS again: {shard: [files]}."""
    shard_of_host, lines = {}, {name: [] for name in store.shards}
    for batch in batch_files:
        with open(batch) as f:
            for line in f:
                host = line.split("\t", 2)[1]
                if host not in shard_of_host:
                    shard_of_host[host] = store.shard_of_bucket(store.bucket_of(host))
                lines[shard_of_host[host]].append(line)
    files = {}
    for name, rows in lines.items():
        files[name] = []
        for start in range(0, len(rows), BATCH_ROWS):
            path = os.path.join(os.path.dirname(batch_files[0]), f"{name}-{start // BATCH_ROWS:06d}.copy")
            with open(path, "w") as out:
                out.writelines(rows[start:start + BATCH_ROWS])
            files[name].append(path)
    return files, {name: len(rows) for name, rows in lines.items()}


def shard_database(store, shard, name):
    """An empty database of the store's layout on a shard's cluster, holding
    the buckets the store gives that shard."""
    shards = list(store.shards)
    db = store.shards[shard]
    db.create_database(name, buckets=store.buckets)
    db.psql(f"SELECT spool_add_bucket(b) FROM generate_series({shards.index(shard)}, {store.buckets - 1},"
            f" {len(shards)}) AS b; SELECT spool_maintain(30, 2);", name)
    return db


def postgres_on_shards(store, batches, rows):
    """PostgreSQL alone on the shards: the first shard taking its share by
    itself, then every shard taking its share at the same time."""
    import threading
    first = next(iter(store.shards))
    alone = copy_batches_seconds(shard_database(store, first, "pg_one"), "pg_one", batches[first])
    seconds = {}

    def load(shard):
        seconds[shard] = copy_batches_seconds(store.shards[shard], "pg_all", batches[shard])
    for shard in store.shards:
        shard_database(store, shard, "pg_all")
    threads = [threading.Thread(target=load, args=(shard,)) for shard in store.shards]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {"one_shard": rows[first] / alone,
            "all_shards": sum(rows.values()) / max(seconds.values()),
            "per_shard": {shard: rows[shard] / seconds[shard] for shard in store.shards}}


def loader_into_shards(ws, store, journal, rows):
    """One central draining the journal into the shards, a loader each: from
    its start to each shard's last commit."""
    from pipeline import free_port
    central = ws.sharded_central(free_port(), store, name="shards-alone", settings={"batch_rows": str(BATCH_ROWS)})
    started = drain_journal(central, journal, rows)
    per_shard, steady = {}, {}
    for shard, db in store.shards.items():
        stored, last = db.psql("SELECT count(*), extract(epoch FROM max(pg_xact_commit_timestamp(xmin)))"
                               " FROM spool_event;", store.DATABASE)[0]
        per_shard[shard] = (int(stored), float(last))
        steady[shard] = steady_rate(db, store.DATABASE)
    assert sum(stored for stored, _ in per_shard.values()) == rows
    cpu = cpu_seconds(central.service.pid)
    central.stop()
    last = max(commit for _, commit in per_shard.values())
    span = max(s[2] for s in steady.values()) - min(s[1] for s in steady.values())
    return {"rows_per_s": rows / (last - started), "cpu_us_per_row": 1e6 * cpu / rows,
            "per_shard": {shard: stored / (commit - started) for shard, (stored, commit) in per_shard.items()},
            "steady_rows_per_s": sum(s[0] for s in steady.values()) / span,
            "steady_per_shard": {shard: later / (last - first) for shard, (later, first, last) in steady.items()},
            "share": {shard: stored / rows for shard, (stored, _) in per_shard.items()}}


def shard_stages(ws, build, fixture, rows, shards):
    from pipeline import ShardedStore
    store = ShardedStore(ws, shards=[f"shard_{i}" for i in range(shards)], settings=CLUSTER_SETTINGS)
    journal, batch_files = fill_journal(ws, build, fixture, rows, SHARD_HOSTS, tag="-shards")
    batches, shard_rows = batches_by_shard(store, batch_files)
    result = {"postgres": postgres_on_shards(store, batches, shard_rows),
              "loader": loader_into_shards(ws, store, journal, rows)}
    print(f"  shards: {json.dumps(result)}", flush=True)
    return result


def one_run(build, fixture, hosts, seconds, loader_rows, shards=0):
    from pipeline import Workspace
    with Workspace() as ws:
        db = ws.postgres(settings=CLUSTER_SETTINGS)
        pg_seconds, journal = postgres_alone(ws, db, build, fixture, loader_rows)
        r = loader_rows / pg_seconds
        loader_seconds, loader_cpu = loader_alone(ws, db, journal, loader_rows)
        result = {"R": r, "loader_alone": loader_rows / loader_seconds,
                  "loader_alone_cpu_us_per_row": 1e6 * loader_cpu / loader_rows}
        print(f"  PostgreSQL alone R = {r:,.0f} rows/s; loader alone {result['loader_alone']:,.0f} rows/s "
              f"({result['loader_alone'] / r:.2f} R)", flush=True)
        if shards:
            later, first, last = steady_rate(db, "loader_alone")
            result["loader_alone_steady"] = later / (last - first)
            result["shards"] = shard_stages(ws, build, fixture, loader_rows, shards)
            return result
        for form in HOST_FORMS:
            result[form] = {
                "e2e": end_to_end(ws, db, build, fixture, hosts, 0.3 * r, seconds, form),
                "lag": end_to_end(ws, db, build, fixture, hosts, 0.1 * r, max(30, seconds // 2), form),
                "ceiling": host_ceiling(ws, db, build, fixture, form),
            }
            print(f"  {form}: end to end at 0.3 R: {json.dumps(result[form]['e2e'])}", flush=True)
            print(f"  {form}: end to end at R/10: {json.dumps(result[form]['lag'])}", flush=True)
            print(f"  {form}: one host's ceiling {result[form]['ceiling']:,.0f} rows/s", flush=True)
        return result


def side_by_side_rows(runs):
    """(label, path into a form's figures, format) of the figures compared."""
    rows = [("one host's ceiling, rows/s", ["ceiling"], "{:,.0f}"),
            ("end to end at 0.3 R, committed rows/s", ["e2e", "committed_rows_per_s"], "{:,.0f}")]
    for i, label in enumerate(("p50", "p99", "max")):
        rows.append((f"lag ts -> commit at R/10, {label} s", ["lag", "lag_commit_s", i], "{:.2f}"))
    rows.append(("lag ts -> receive at R/10, p99 s", ["lag", "lag_receive_s", 1], "{:.3f}"))
    for stage in runs[0][HOST_FORMS[0]]["e2e"]["cpu_us_per_row"]:
        rows.append((f"CPU µs per row at 0.3 R: {stage}", ["e2e", "cpu_us_per_row", stage], "{:.1f}"))
    return rows


def print_side_by_side(runs, figure, median):
    """Each figure for both host forms, and failover over previous: each
    run's own ratio, then their median."""
    new, old = HOST_FORMS
    print(f"\n| figure | {new} | {old} | {new} / {old} (runs) |\n|---|---:|---:|---:|")
    for label, path, form in side_by_side_rows(runs):
        ratios = [figure(run, [new] + path) / figure(run, [old] + path) if figure(run, [old] + path) else float("nan")
                  for run in runs]
        print(f"| {label} | {form.format(median([new] + path))} | {form.format(median([old] + path))} | "
              f"{statistics.median(ratios):.2f} ({', '.join(f'{x:.2f}' for x in ratios)}) |")
    print(f"| (loader alone, whole process, CPU µs per row) | {median(['loader_alone_cpu_us_per_row']):.1f} | | |")


def print_shards(runs, shards, median, median_ratio):
    """The capacity of the shards beside one database's, in the same runs."""
    names = [f"shard_{i}" for i in range(shards)]
    rows = [
        ("PostgreSQL alone, one shard taking its share", ["shards", "postgres", "one_shard"]),
        (f"PostgreSQL alone, {shards} shards at once, together", ["shards", "postgres", "all_shards"]),
    ] + [(f"  of which {name}", ["shards", "postgres", "per_shard", name]) for name in names] + [
        (f"one central, a loader per shard, into {shards} shards", ["shards", "loader", "rows_per_s"]),
    ] + [(f"  of which {name}'s loader", ["shards", "loader", "per_shard", name]) for name in names] + [
        ("once started (first commit to last): the loader into one database", ["loader_alone_steady"]),
        (f"once started: one central into {shards} shards", ["shards", "loader", "steady_rows_per_s"]),
    ] + [(f"  of which {name}'s loader", ["shards", "loader", "steady_per_shard", name]) for name in names]
    for label, path in rows:
        print(f"| {label} | {median(path):,.0f} rows/s | {median_ratio(path):.2f} |")
    shares = ", ".join(f"{name} {median(['shards', 'loader', 'share', name]):.2f}" for name in names)
    print(f"\nshare of the rows by shard: {shares}; CPU per row of the central loading the shards"
          f" {median(['shards', 'loader', 'cpu_us_per_row']):.1f} µs, loading one database"
          f" {median(['loader_alone_cpu_us_per_row']):.1f} µs")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", help="a build tree with libtervin.so, src/central/tervin-central and bench/journal_fill")
    parser.add_argument("--fixture", choices=sorted(FIXTURES), default="small")
    parser.add_argument("--hosts", type=int, default=8)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--loader-rows", type=int, default=300_000)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--shards", type=int, default=0,
                        help="instead of the end-to-end stages, PostgreSQL and the loader on this many shards")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["TERVIN_CENTRAL"] = os.path.join(build, "src", "central", "tervin-central")
    os.environ["TERVIN_LIBRARY"] = os.path.join(build, "libtervin.so")
    import pipeline
    pipeline.CENTRAL = os.environ["TERVIN_CENTRAL"]
    runs = []
    for n in range(args.runs):
        print(f"run {n + 1} of {args.runs}, fixture {args.fixture} ({FIXTURES[args.fixture]}), {args.hosts} hosts",
              flush=True)
        runs.append(one_run(build, FIXTURES[args.fixture], args.hosts, args.seconds, args.loader_rows, args.shards))

    def figure(run, path):
        for key in path:
            run = run[key]
        return run

    def median(path):
        return statistics.median(figure(run, path) for run in runs)

    def median_ratio(path):
        """The median of each run's figure over that run's own R."""
        return statistics.median(figure(run, path) / run["R"] for run in runs)

    print(f"\nmedians of {len(runs)} runs, fixture {args.fixture} (ratios: the median of each run's own ratio):")
    r = median(["R"])
    print(f"| figure | value | ratio to R |\n|---|---:|---:|")
    print(f"| PostgreSQL alone (R) | {r:,.0f} rows/s | 1.00 |")
    print(f"| loader alone | {median(['loader_alone']):,.0f} rows/s | {median_ratio(['loader_alone']):.2f} |")
    if args.shards:
        print_shards(runs, args.shards, median, median_ratio)
        return
    for form in HOST_FORMS:
        e2e = median([form, "e2e", "committed_rows_per_s"])
        print(f"| {form}: end to end, 0.3 R offered, {args.hosts} hosts | {e2e:,.0f} rows/s "
              f"(sustained: {all(run[form]['e2e']['sustained'] for run in runs)}) | "
              f"{median_ratio([form, 'e2e', 'committed_rows_per_s']):.2f} |")
    print_side_by_side(runs, figure, median)


if __name__ == "__main__":
    main()
