"""Runs the collector of examples/collector on this machine for the tests.

Everything lives in one temporary directory and every process is started
here, in the foreground, and stopped by its pid: a private PostgreSQL
cluster (as an unprivileged user when the tests run as root, on a Unix
socket in the directory), tervin-central (the test build, with its pause
points) and rsyslogd instances with their own work directories, rendered
from the example configurations with local paths and a loopback port.

    with Workspace() as ws:
        db = ws.postgres()
        central = ws.central(port, db, db.create_database("tervin")).start()
        host = ws.host(port).start()
        ws.write_events(plan)             # through the real library

Missing packages skip a test with their cause, unless CI=true, where they
fail it: CI installs them.
"""
import ctypes
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from skip_policy import skip

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples", "collector")
PYTHON_DIR = os.path.join(ROOT, "python")
LIBRARY = os.environ.get("TERVIN_LIBRARY", "")
RENAME_SHIM = os.environ.get("TERVIN_RENAME_SHIM", "")
CENTRAL = os.environ.get("TERVIN_CENTRAL", "")
RSYSLOGD = "/usr/sbin/rsyslogd"
RSYSLOG_MODULE_DIRS = ("/usr/lib/x86_64-linux-gnu/rsyslog", "/usr/lib/*/rsyslog", "/usr/lib/rsyslog")
# Module -> the Debian package that ships it.
RSYSLOG_MODULES = {"imfile": "rsyslog", "omrelp": "rsyslog-relp"}
UNPRIVILEGED = 65534  # nobody / nogroup: PostgreSQL refuses to run as root
PR_SET_PDEATHSIG = 1


def _rsyslog_module_present(name):
    return any(glob.glob(os.path.join(pattern, name + ".so")) for pattern in RSYSLOG_MODULE_DIRS)


def postgres_bin():
    """The newest installed PostgreSQL's program directory, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


def missing(need_postgres):
    """Why the pipeline cannot run here: a list of causes, empty when it can."""
    causes = []
    if not LIBRARY:
        causes.append("TERVIN_LIBRARY is not set")
    if not os.access(RSYSLOGD, os.X_OK):
        causes.append(f"{RSYSLOGD} is missing (package rsyslog)")
    else:
        for module, package in RSYSLOG_MODULES.items():
            if module == "omrelp" and not need_postgres:
                continue
            if not _rsyslog_module_present(module):
                causes.append(f"rsyslog module {module} is missing (package {package})")
    if need_postgres and postgres_bin() is None:
        causes.append("PostgreSQL server programs are missing (package postgresql)")
    if need_postgres and not os.access(CENTRAL, os.X_OK):
        causes.append("tervin-central is not built (packages librelp-dev and libpq-dev)")
    return causes


def require(testcase, need_postgres=True):
    causes = missing(need_postgres)
    if causes:
        message = "collector pipeline cannot run: " + "; ".join(causes)
        skip(testcase, message + " (tools/install-packages installs them)")


def wait_for(condition, timeout, what, interval=0.2):
    """Polls `condition` until it returns a true value, which it returns."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _die_with_parent(sig):
    """For preexec_fn: the child gets `sig` when the test process dies, so a
    test killed at its timeout leaves no service behind."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")


def _as_unprivileged():
    os.setgroups([])
    os.setgid(UNPRIVILEGED)
    os.setuid(UNPRIVILEGED)


class Service:
    """One process started in the foreground and stopped by its pid."""

    def __init__(self, name, argv, log_path, preexec_fn=None, env=None, stop_signal=signal.SIGTERM):
        self.name = name
        self.stop_signal = stop_signal
        self.argv = argv
        self.log_path = log_path
        self.preexec_fn = preexec_fn
        self.env = env
        self.process = None

    @property
    def pid(self):
        return self.process.pid

    def start(self):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, preexec_fn=self.preexec_fn,
                                            env=self.env, start_new_session=True)
        return self

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Signals the process and waits for it; SIGKILL after `timeout`."""
        if not self.running():
            return
        os.kill(self.process.pid, sig)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise AssertionError(f"{self.name} (pid {self.process.pid}) ignored signal {sig} "
                                 f"for {timeout} s")

    def kill(self):
        if self.running():
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Postgres:
    """A private cluster listening only on a socket in its own directory."""

    SUPERUSER = "tervin"

    def __init__(self, workspace, settings=(), name="postgres"):
        self.name = name
        self.bin = postgres_bin()
        self.dir = workspace.path(name)
        self.data = os.path.join(self.dir, "data")
        self.as_nobody = os.geteuid() == 0
        os.mkdir(self.dir, 0o755)
        if self.as_nobody:
            os.chown(self.dir, UNPRIVILEGED, UNPRIVILEGED)
        self._run([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", self.SUPERUSER,
                   "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"],
                  log=os.path.join(self.dir, "initdb.log"))
        # Fast and quiet for a throwaway cluster: durability across a crash
        # of the machine is not what the tests look at.
        argv = [os.path.join(self.bin, "postgres"), "-D", self.data, "-c", "listen_addresses=",
                "-c", f"unix_socket_directories={self.dir}", "-c", "fsync=off",
                "-c", "full_page_writes=off", "-c", "max_connections=40"]
        for setting in settings:
            argv += ["-c", setting]
        # SIGQUIT: the postmaster takes its sessions down with it.
        # SIGINT stops it: a fast shutdown, which ends open sessions.
        self.service = workspace.service(name, argv, os.path.join(workspace.logs, f"{name}.log"),
                                         preexec_fn=lambda: self._as_owner(signal.SIGQUIT), stop_signal=signal.SIGINT)

    def _as_owner(self, death_signal=None):
        if self.as_nobody:
            _as_unprivileged()
        if death_signal is not None:
            _die_with_parent(death_signal)  # after the uid change, which clears it

    def _run(self, argv, log):
        with open(log, "wb") as out:
            result = subprocess.run(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    preexec_fn=self._as_owner, timeout=120)
        if result.returncode != 0:
            with open(log, errors="replace") as f:
                raise AssertionError(f"{argv[0]} failed:\n{f.read()}")

    def start(self):
        self.service.start()
        wait_for(lambda: self.service.running() and self.ready(), 60, "PostgreSQL to accept connections")
        return self

    def stop(self):
        self.service.stop(self.service.stop_signal)

    def ready(self):
        result = subprocess.run([os.path.join(self.bin, "pg_isready"), "-q", "-h", self.dir],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        return result.returncode == 0

    def psql(self, sql, database="postgres", user=SUPERUSER):
        """Runs `sql` and returns the rows of its last result, each a list of texts."""
        result = subprocess.run(
            [os.path.join(self.bin, "psql"), "-h", self.dir, "-U", user, "-d", database, "-X",
             "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1"],
            input=sql, capture_output=True, text=True, timeout=300)
        if result.returncode != 0:
            raise AssertionError(f"psql failed: {result.stderr}")
        return [line.split("\x1f") for line in result.stdout.splitlines() if line]

    def scalar(self, sql, database):
        return self.psql(sql, database)[0][0]

    def create_database(self, name, buckets=None, schema="schema.sql"):
        """A database with an example schema (a shard's or the coordinator's
        with `buckets`) and the central's own role."""
        self.psql(f"CREATE DATABASE {name};")
        with open(os.path.join(EXAMPLES, schema)) as f:
            self.psql((f"\\set buckets {buckets}\n" if buckets is not None else "") + f.read(), name)
        self.psql("DO $$ BEGIN CREATE ROLE tervin_central LOGIN; EXCEPTION WHEN duplicate_object THEN END $$;"
                  "GRANT tervin_loader TO tervin_central;", name)
        return name

    def conninfo(self, database):
        return f"postgresql:///{database}?host={self.dir}&user=tervin_central"


class ShardedStore:
    """The store of coordinator.sql on this machine: shards, each a cluster
    of its own, and a coordinator cluster that reaches them through
    postgres_fdw. Shard i of n holds the buckets b with b % n == i, as
    spool_assign_all() gives them out."""

    DATABASE = "tervin"

    def __init__(self, workspace, shards=("shard_a", "shard_b"), buckets=64, settings=()):
        self.buckets = buckets
        self.shards = {}
        for i, name in enumerate(shards):
            db = workspace.postgres(settings, name=f"postgres-{name}")
            db.create_database(self.DATABASE, buckets=buckets)
            db.psql(f"SELECT spool_add_bucket(b) FROM generate_series({i}, {buckets - 1}, {len(shards)}) AS b;",
                    self.DATABASE)
            self.shards[name] = db
        self.coordinator = workspace.postgres(settings, name="postgres-coordinator")
        self.coordinator.create_database(self.DATABASE, buckets=buckets, schema="coordinator.sql")
        for name, db in self.shards.items():
            self.sql(f"SELECT spool_add_shard('{name}', '{db.dir}', 5432, '{self.DATABASE}');"
                     f"CREATE USER MAPPING FOR PUBLIC SERVER {name} OPTIONS (user '{Postgres.SUPERUSER}');")
        self.sql("SELECT spool_assign_all(ARRAY[%s]);" % ", ".join(f"'{name}'" for name in shards))

    def central_lines(self):
        """What central.conf says instead of its database line."""
        lines = [f"coordinator = {self.coordinator.conninfo(self.DATABASE)}"]
        lines += [f"shard.{name} = {db.conninfo(self.DATABASE)}" for name, db in self.shards.items()]
        return "\n".join(lines)

    def sql(self, text):
        """Runs `text` on the coordinator."""
        return self.coordinator.psql(text, self.DATABASE)

    def shard_sql(self, shard, text):
        return self.shards[shard].psql(text, self.DATABASE)

    def bucket_of(self, host):
        return int(self.sql(f"SELECT spool_bucket_of('{host}');")[0][0])

    def shard_of_bucket(self, bucket):
        return self.sql(f"SELECT shard FROM spool_bucket WHERE bucket = {bucket};")[0][0]

    def hosts_on_each_shard(self, per_shard):
        """Host names of the form shard-host-<n>, `per_shard` of them in each
        shard's buckets."""
        found = {name: [] for name in self.shards}
        n = 0
        while any(len(hosts) < per_shard for hosts in found.values()):
            host = f"shard-host-{n}"
            hosts = found[self.shard_of_bucket(self.bucket_of(host))]
            if len(hosts) < per_shard:
                hosts.append(host)
            n += 1
        return found


class Rsyslog:
    """An rsyslogd rendered from one of the example configurations."""

    def __init__(self, workspace, role, replacements, label=None, source=None):
        """`source`: a configuration file to render in place of the role's
        example (its replacements must fit it)."""
        self.role = role
        self.work = workspace.path(f"rsyslog-{label or role}")
        os.mkdir(self.work)
        self.conf = os.path.join(self.work, f"{role}.conf")
        self.pidfile = os.path.join(self.work, "rsyslogd.pid")
        self.internal_log = os.path.join(workspace.logs, f"rsyslog-{label or role}-internal.log")
        replacements = dict(replacements)
        replacements[f'workDirectory="/var/lib/rsyslog-tervin/{role}"'] = f'workDirectory="{self.work}"'
        replacements[f'file="/var/log/rsyslog-tervin/{role}.log"'] = f'file="{self.internal_log}"'
        render(source or f"{role}.conf", self.conf, replacements)
        self.ready_check = None
        self.service = workspace.service(
            f"rsyslogd {label or role}", [RSYSLOGD, "-n", "-f", self.conf, "-i", self.pidfile],
            os.path.join(workspace.logs, f"rsyslog-{label or role}.log"), preexec_fn=_rsyslog_preexec)

    def guard(self, reread=False):
        """What the service unit runs before each start; with `reread`, what
        an operator runs to have the spool read again from the start."""
        options = ["--reread"] if reread else []
        result = subprocess.run([sys.executable, os.path.join(EXAMPLES, "imfile-state-guard"), *options,
                                 self.work], capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError(f"imfile-state-guard failed: {result.stderr}")
        return result.stdout

    def start(self, reread=False):
        self.guard(reread)
        if os.path.exists(self.pidfile):
            os.unlink(self.pidfile)
        self.service.start()
        wait_for(lambda: not self.service.running() or os.path.exists(self.pidfile), 30,
                 f"rsyslogd {self.role} to start")
        if not self.service.running():
            raise AssertionError(f"rsyslogd {self.role} exited:\n{self.service.log()}")
        if self.ready_check is not None:
            wait_for(self.ready_check, 30, f"rsyslogd {self.role} to be ready")
        return self

    def stop(self):
        self.service.stop(signal.SIGTERM, timeout=90)

    def state_files(self):
        return sorted(name for name in os.listdir(self.work) if name.startswith("imfile-state:"))


def _rsyslog_preexec():
    _raise_open_file_limit()
    _die_with_parent(signal.SIGKILL)


def _writer_preexec():
    _die_with_parent(signal.SIGKILL)


def _raise_open_file_limit():
    # What LimitNOFILE does in rsyslog-tervin@.service: imfile holds two
    # descriptors per spool file.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 65536
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return
        except (ValueError, OSError):
            wanted = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))


def render(example, target, replacements, extra=""):
    """Copies an example configuration (or the file at an absolute path)
    with local paths and ports, and `extra` at its end. Each replaced text
    must occur, so the test notices when the example changes."""
    with open(os.path.join(EXAMPLES, example)) as f:
        text = f.read()
    for old, new in replacements.items():
        if old not in text:
            raise AssertionError(f"{example} no longer contains {old!r}")
        text = text.replace(old, new)
    with open(target, "w") as f:
        f.write(text + extra)


class Central:
    """tervin-central (its test build) rendered from central.conf, with its
    journal in the workspace and the tests' short timings; `settings`
    override or add lines of the configuration. Its pause points
    (TERVIN_CENTRAL_PAUSE) leave a marker in `seams` when reached."""

    def __init__(self, workspace, port, connection, name, settings):
        self.name = name
        self.dir = workspace.path(f"central-{name}-{port}")
        self.journal = os.path.join(self.dir, "journal")
        self.seams = os.path.join(self.dir, "seams")
        self.conf = os.path.join(self.dir, "central.conf")
        self.port = port
        os.makedirs(self.journal)
        os.makedirs(self.seams)
        overrides = {"backoff_max_ms": "1000", "batch_age_ms": "100"}
        overrides.update(settings)
        render("central.conf", self.conf, {
            "listen_address = 0.0.0.0": "listen_address = 127.0.0.1",
            "listen_port = 2514": f"listen_port = {port}",
            "journal_dir = /var/lib/tervin-central/journal": f"journal_dir = {self.journal}",
            "database = postgresql:///tervin?host=/var/run/postgresql&user=tervin_central": connection,
            "central_name = central-1": f"central_name = {name}",
        }, extra="".join(f"{key} = {value}\n" for key, value in overrides.items()))
        self.pause_points = []
        self.workspace = workspace
        self.service = None

    def start(self, pause=()):
        """Starts the daemon, stopping at the pause points named."""
        env = dict(os.environ, TERVIN_CENTRAL_SEAM_DIR=self.seams, TERVIN_CENTRAL_PAUSE=",".join(pause))
        env.pop("LD_PRELOAD", None)
        self.service = self.workspace.service(f"tervin-central {self.name}", [CENTRAL, "--config", self.conf],
                                              os.path.join(self.workspace.logs, f"central-{self.name}-{self.port}.log"),
                                              preexec_fn=_writer_preexec, env=env)
        self.service.start()
        wait_for(lambda: not self.service.running() or relp_listening(self.port)(), 30,
                 f"tervin-central {self.name} to listen")
        if not self.service.running():
            raise AssertionError(f"tervin-central exited:\n{self.service.log()}")
        return self

    def paused_at(self, point):
        return os.path.exists(os.path.join(self.seams, f"paused-{point}"))

    def wait_paused(self, point, timeout=120):
        wait_for(lambda: self.paused_at(point) or not self.service.running(), timeout,
                 f"tervin-central to reach {point}")
        if not self.service.running():
            raise AssertionError(f"tervin-central exited before {point}:\n{self.service.log()}")

    def clear_pauses(self):
        for name in os.listdir(self.seams):
            if name.startswith("paused-"):
                os.unlink(os.path.join(self.seams, name))

    def hold(self, point, holding=True):
        """While held, the point waits (TERVIN_CENTRAL_SEAM_DIR/hold-<point>)."""
        flag = os.path.join(self.seams, f"hold-{point}")
        if holding:
            open(flag, "w").close()
        elif os.path.exists(flag):
            os.unlink(flag)

    def held_at(self, point):
        return os.path.exists(os.path.join(self.seams, f"held-{point}"))

    def fail_appends(self, failing):
        """While on, every journal append fails as on a full disk."""
        flag = os.path.join(self.seams, "fail-append")
        if failing:
            open(flag, "w").close()
        elif os.path.exists(flag):
            os.unlink(flag)

    def stop(self, sig=signal.SIGTERM):
        self.service.stop(sig, timeout=30)

    def kill(self):
        self.service.kill()

    def running(self):
        return self.service is not None and self.service.running()

    def log(self):
        return self.service.log() if self.service else ""

    def status(self):
        """`tervin-central status`: (exit status, the report)."""
        result = subprocess.run([CENTRAL, "status", "--config", self.conf], capture_output=True, text=True,
                                timeout=30, stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout

    def journal_bytes(self):
        return sum(os.path.getsize(os.path.join(self.journal, n)) for n in os.listdir(self.journal))


def relp_listening(port):
    def check():
        with socket.socket() as probe:
            probe.settimeout(1)
            return probe.connect_ex(("127.0.0.1", port)) == 0
    return check


class Workspace:
    """A temporary directory and every process started in it; leaving the
    `with` block (or cleanup()) stops them all by pid and removes it."""

    SPOOL_GLOB = "/home/*/.vellomar/event-spool/*.ndjson"

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tervin-collector-")
        # The unprivileged database owner must be able to reach its directory.
        os.chmod(self.root, 0o755)
        self.logs = self.path("logs")
        self.home = self.path("home")
        self.spool = os.path.join(self.home, ".vellomar", "event-spool")
        os.makedirs(self.logs)
        os.makedirs(self.spool)
        self.services = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def service(self, name, argv, log_path, **kwargs):
        service = Service(name, argv, log_path, **kwargs)
        self.services.append(service)
        return service

    def cleanup(self):
        for service in reversed(self.services):
            try:
                service.stop(service.stop_signal, timeout=20)
            except Exception:  # it is killed below
                pass
            service.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def logs_text(self):
        texts = []
        for name in sorted(os.listdir(self.logs)):
            with open(os.path.join(self.logs, name), errors="replace") as f:
                texts.append(f"--- {name}\n{f.read()[-4000:]}")
        return "\n".join(texts)

    # -- the pieces -------------------------------------------------------

    def postgres(self, settings=(), name="postgres"):
        return Postgres(self, settings, name).start()

    def central(self, port, db, database, name="central-1", settings=None):
        return Central(self, port, f"database = {db.conninfo(database)}", name, settings or {})

    def sharded_central(self, port, store, name="central-1", settings=None):
        """A central that loads `store`'s shards (ShardedStore)."""
        return Central(self, port, store.central_lines(), name, settings or {})

    def host(self, port, relp_timeout=3, name=None, spool=None, label=None, second_port=None):
        """The host rsyslog with the tests' short timings: a session whose
        acknowledgements stall for `relp_timeout` s is broken, and a
        suspended central is tried again after 3 s. With `second_port` it
        fails over to that central; without, it is the single-central form
        (README): the first central retried for ever, the failover actions
        never reached. With a name, it reads `spool` and sends as that host."""
        replacements = {'global(': f'global(\n    localHostname="{name}"'} if name else {}
        if second_port is None:
            replacements['record for this central).\n        action.resumeRetryCount="0"'] = \
                'record for this central).\n        action.resumeRetryCount="-1"'
        return Rsyslog(self, "host", dict(replacements, **{
            'file="/home/*/.vellomar/event-spool/*.ndjson"': f'file="{spool or self.spool}/*.ndjson"',
            # Before the first central's target and port, which this one shares.
            'target="collector-2.example.net"\n        port="2514"':
                f'target="127.0.0.1"\n        port="{second_port or port}"',
            'target="collector.example.net"': 'target="127.0.0.1"',
            'port="2514"': f'port="{port}"',
            'timeout="10"': f'timeout="{relp_timeout}"',
            'action.resumeIntervalMax="10"': 'action.resumeIntervalMax="3"',
        }), label=label or name)

    def local_file(self):
        output = self.path("events.ndjson")
        rsyslog = Rsyslog(self, "local-file", {
            'file="/home/*/.vellomar/event-spool/*.ndjson"': f'file="{self.spool}/*.ndjson"',
            'file="/var/log/tervin/events.ndjson"': f'file="{output}"',
        })
        rsyslog.output = output
        return rsyslog

    def writer(self, plan, graveyard=None, home=None):
        """Starts spool_writer.py with `plan` in a fresh interpreter that
        loads the real library, with this workspace's HOME (or `home`). With
        a graveyard, the size cap's deletions become renames into it."""
        env = self._writer_env(graveyard, home)
        with open(os.path.join(self.logs, f"writer-{plan['prefix']}.log"), "wb") as log:
            return subprocess.Popen([sys.executable, os.path.join(HERE, "spool_writer.py"), json.dumps(plan)],
                                    env=env, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL,
                                    text=True, preexec_fn=_writer_preexec)

    def _writer_env(self, graveyard, home=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("VLM_PRINCIPAL", "VLM_COMPONENT_ID", "TERVIN_POLICY_HINT", "LD_PRELOAD")}
        env.update(HOME=home or self.home, TERVIN_LIBRARY=LIBRARY, PYTHONPATH=PYTHON_DIR)
        if graveyard is not None:
            env.update(LD_PRELOAD=RENAME_SHIM, TERVIN_GRAVEYARD=graveyard)
        return env

    def serving_writer(self):
        """A writer process that stays alive and writes on command
        (spool_writer.py serve), so a thread's file name can be recreated."""
        writer = ServingWriter(self._writer_env(None), os.path.join(self.logs, "writer-serve.log"))
        self.services.append(writer)
        return writer

    def write_events(self, plan, graveyard=None, timeout=300):
        """Runs a writer to its end and returns its summary."""
        return finish_writer(self.writer(plan, graveyard), timeout)


class ServingWriter:
    """spool_writer.py serve, stopped with the workspace."""

    name = "spool writer"
    stop_signal = None

    def __init__(self, env, log_path):
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "spool_writer.py"), "serve"],
                                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=log, text=True, preexec_fn=_writer_preexec)

    def emit(self, thread, prefix, count, pad=0, free=None):
        """Writes `count` events on thread 0 or 1, after deleting the file
        `free` if given; returns (ids, file name)."""
        command = {"thread": thread, "prefix": prefix, "count": count, "pad": pad}
        if free is not None:
            command["free"] = free
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("spool writer ended early (see writer-serve.log)")
        reply = json.loads(line)
        return reply["ids"], reply["file"]

    def running(self):
        return self.process.poll() is None

    def stop(self, sig=None, timeout=20):
        if self.running():
            self.process.stdin.close()
            self.process.wait(timeout=timeout)
        self.process.stdout.close()

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            if not stream.closed:
                stream.close()


def finish_writer(process, timeout=300):
    try:
        out, _ = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError(f"spool writer did not finish within {timeout} s")
    if process.returncode != 0:
        raise AssertionError(f"spool writer failed with {process.returncode}")
    return json.loads(out)


def spooled_lines(*directories):
    """[(path, offset, line bytes)] of every line of every file in the directories."""
    lines = []
    for directory in directories:
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                data = f.read()
            offset = 0
            for line in data.split(b"\n")[:-1]:
                lines.append((path, offset, line))
                offset += len(line) + 1
    return lines


def ids_in(*directories):
    """Event id -> spooled line, for every line that carries an id."""
    found = {}
    for directory in directories:
        for _, _, line in spooled_lines(directory):
            if b'"id":"' in line:
                found[line.split(b'"id":"', 1)[1].split(b'"', 1)[0].decode()] = line
    return found


def load_spooled_by_id(pipeline, lines):
    """Puts (id, line) of the spooled lines into table spooled."""
    def escape(text):
        return text.replace("\\", "\\\\").replace("\t", "\\t")
    rows = "\n".join(f"{escape(i)}\t{escape(line.decode())}" for i, line in lines.items())
    pipeline.sql("DROP TABLE IF EXISTS spooled; CREATE TABLE spooled (id text, line text);\n"
                 f"COPY spooled FROM STDIN;\n{rows}\n\\.\n")


def check_every_record(testcase, p, written, live, also_stored=frozenset()):
    """Waits until every record written that is still in the spool (`live`)
    is stored in `p`'s database, and for the row count to settle; then
    checks that each record written is stored once or was deleted unread by
    the size cap (renamed into p.graveyard), and that every stored jsonb
    equals its spooled line. Returns (stored ids, ids lost to the cap)."""
    wait_for(lambda: set(live) & written <= set(p.stored_ids()), 240,
             f"{len(live)} records still in the spool to be stored")
    wait_for(settled(lambda: len(p.stored_ids())), 60, "the row count to settle", interval=1)
    stored_list = p.stored_ids()
    stored = set(stored_list)
    buried = ids_in(p.graveyard)
    lost_to_cap = {i for i in written - stored if i in buried and i not in live}
    testcase.assertEqual(len(stored_list), len(stored), "a record is stored twice")
    testcase.assertEqual(written - lost_to_cap, stored & written, "records written but neither stored nor deleted")
    testcase.assertLessEqual(stored, written | also_stored, "a stored record that nobody wrote")
    lines = dict(buried, **live)
    load_spooled_by_id(p, {i: lines[i] for i in stored if i in lines})
    equal = int(p.sql("SELECT count(*) FROM spooled s JOIN spool_event e ON e.record->'event'->>'id' = s.id"
                      " WHERE e.record = s.line::jsonb;")[0][0])
    testcase.assertEqual(equal, len(stored), "a stored record differs from its spooled line")
    return stored, lost_to_cap


def show_logs_on_failure(testcase, workspace):
    """Prints the services' logs before the workspace goes, when the test
    failed. unittest keeps no public flag for that: its outcome does, and
    from Python 3.11 on the failure is found only in the outcome's result."""
    def failed():
        outcome = getattr(testcase, "_outcome", None)
        if outcome is None:
            return False
        result = getattr(outcome, "result", None)
        recorded = getattr(result, "failures", []) + getattr(result, "errors", [])
        return not outcome.success or any(test is testcase for test, _ in recorded)

    def show():
        if failed():
            print(workspace.logs_text())
    testcase.addCleanup(show)


class PostgresPipeline:
    """A workspace with PostgreSQL, the central and the host rsyslog; with
    `second_central`, a second central (central-2) into the same database
    that the host fails over to."""

    def __init__(self, testcase, second_central=False, **central_settings):
        self.ws = Workspace()
        testcase.addCleanup(self.ws.cleanup)
        show_logs_on_failure(testcase, self.ws)
        self.db = self.ws.postgres()
        self.database = self.db.create_database("tervin")
        port = free_port()
        self.central = self.ws.central(port, self.db, self.database, settings=central_settings).start()
        self.second = None
        if second_central:
            self.second = self.ws.central(free_port(), self.db, self.database, name="central-2",
                                          settings=central_settings).start()
        self.host = self.ws.host(port, second_port=self.second.port if self.second else None).start()

    def sql(self, text):
        return self.db.psql(text, self.database)

    def stored_ids(self):
        return [row[0] for row in self.sql("SELECT record->'event'->>'id' FROM spool_event;")]

    def figures(self):
        row = self.sql("""
            SELECT (SELECT count(*) FROM spool_event),
                   (SELECT count(*) FROM spool_rejected),
                   (SELECT coalesce(sum(records), 0) FROM spool_redelivered),
                   percentile_cont(0.5) WITHIN GROUP (ORDER BY lag),
                   percentile_cont(0.99) WITHIN GROUP (ORDER BY lag),
                   max(lag)
            FROM (SELECT extract(epoch FROM received - ts::timestamptz) AS lag
                  FROM spool_event WHERE ts <> '') AS l;""")[0]
        names = ("rows", "rejected", "redelivered", "lag_p50_s", "lag_p99_s", "lag_max_s")
        return dict(zip(names, row))


def load_spooled(pipeline, lines):
    """Puts (file, offset, line) of the spooled lines into table spooled."""
    def escape(text):
        return text.replace("\\", "\\\\").replace("\t", "\\t")
    rows = "\n".join(f"{escape(path)}\t{offset}\t{escape(line.decode())}" for path, offset, line in lines)
    pipeline.sql("CREATE TABLE spooled (file text, file_offset bigint, line text);\n"
                 f"COPY spooled FROM STDIN;\n{rows}\n\\.\n")


def settled(count, seconds=3):
    """A condition that holds once count() has not changed for `seconds`."""
    last = {"value": None, "since": time.monotonic()}

    def check():
        value = count()
        if value != last["value"]:
            last.update(value=value, since=time.monotonic())
        return time.monotonic() - last["since"] >= seconds
    return check
