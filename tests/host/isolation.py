"""Command prefixes (`wrap=` of run_host) that give one host process a
private view of the file system or of its privileges.

Mounts happen only inside a new mount namespace with private propagation,
which dies with the host process: the real /etc and /tmp are never
changed. Where the system refuses namespaces or the switch to an
unprivileged user, `require(test, wrap)` skips the test with the reason.
"""
import os
import shlex
import shutil
import subprocess
import sys

from harness import LIBRARY, SITE_FILE

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def _unshare():
    if os.geteuid() == 0:
        return ["unshare", "--mount", "--propagation", "private"]
    return ["unshare", "--map-root-user", "--mount", "--propagation", "private"]


def private_mounts(script):
    """Runs the shell `script` in a private mount namespace, then the host."""
    return _unshare() + ["sh", "-c", script + ' && exec "$0" "$@"']


def private_tmp():
    """An empty tmpfs in place of /tmp."""
    return private_mounts("mount -t tmpfs tervin-test /tmp")


def site_file(workdir, content=None, kind="file"):
    """/etc/vellomar.env in place: `content` (bytes) as a regular file, or
    kind "dir" or "fifo". /etc is covered by an overlay whose upper layer is
    a tmpfs, so the real /etc stays as it is and stays visible."""
    stage = os.path.join(workdir, "etc-stage")
    layer = os.path.join(workdir, "etc-layer")
    os.makedirs(stage)
    os.makedirs(layer)
    target = os.path.join(stage, "vellomar.env")
    if kind == "file":
        with open(target, "wb") as f:
            f.write(content)
    elif kind == "dir":
        os.mkdir(target)
    elif kind == "fifo":
        os.mkfifo(target)
    else:
        raise ValueError(kind)
    stage, layer = shlex.quote(stage), shlex.quote(layer)
    return private_mounts(
        f"mount -t tmpfs tervin-test {layer} && mkdir {layer}/upper {layer}/work"
        f" && cp -a {stage}/. {layer}/upper/"
        f" && mount -t overlay tervin-test"
        f" -o lowerdir=/etc,upperdir={layer}/upper,workdir={layer}/work /etc")


def strace(log, *options):
    """Records the host's system calls (all threads) into `log`."""
    return ["strace", "-f", "-qq", "-o", log, *options]


def require(test, wrap, env=None):
    """Skips `test` unless a host can load the library under `wrap` (with
    the extra variables `env`)."""
    if shutil.which(wrap[0]) is None:
        test.skipTest(f"{wrap[0]} is not installed")
    probe = wrap + [sys.executable, "-c", f"import ctypes; ctypes.CDLL({LIBRARY!r})"]
    try:
        done = subprocess.run(probe, capture_output=True, timeout=60, env=dict(os.environ, **(env or {})))
    except (OSError, subprocess.TimeoutExpired) as error:
        test.skipTest(f"{' '.join(wrap[:2])} is unusable here: {error}")
    if done.returncode != 0:
        reason = done.stderr.decode(errors="replace").strip().splitlines()
        test.skipTest(f"{' '.join(wrap[:2])} is refused here: {reason[-1] if reason else done.returncode}")
