#!/usr/bin/env python3
"""A Python host spooling events through the library against the same host
spooling them by hand, for the two event shapes of bench/data.

Through the library the host pays the event's serialization and the call:
"ctypes" is json.dumps and the bare tervin_event call, "package" is the
tervin package's event() (its own serializer, then the same call); the
library parses, stamps, renders and appends. By hand the host pays
json.dumps of the whole record (sort_keys=True, compact, the timestamp taken
with datetime) and the same system calls: stat (for the 1 MiB rollover),
open for appending, one write, close. The spool path is computed once, which
only favours the hand-made host.

Each repetition times every (shape, host) pair once, in a shuffled order;
the table gives medians over the repetitions and the ratio by-hand time /
library time (above 1: the library is faster). HOME points into a fresh
temporary directory, removed at the end.

    bench/python_host_bench.py [--library build/bench/libtervin.so] [--repetitions 5]
"""
import argparse
import ctypes
import datetime
import json
import os
import random
import shutil
import statistics
import tempfile
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SHAPES = {"event_small": 20000, "event_2k": 5000}  # events per timing
ROLLOVER_BYTES = 1 << 20
APPEND_FLAGS = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC


def load_library(path):
    lib = ctypes.CDLL(path)
    lib.tervin_event.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int32)]
    lib.tervin_event.restype = ctypes.c_int32
    lib.tervin_last_error_msg.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    lib.tervin_last_error_msg.restype = ctypes.c_char_p
    return lib


def library_host(lib):
    tervin_event = lib.tervin_event
    status = ctypes.c_int32()
    status_ref = ctypes.byref(status)

    def spool(event):
        data = json.dumps(event).encode()
        if tervin_event(data, len(data), status_ref) != 0:
            raise RuntimeError(lib.tervin_last_error_msg(None).decode())
    return spool


def package_host(path):
    sys.path.insert(0, os.path.join(HERE, "..", "python"))
    import tervin  # noqa: E402 (the package in this source tree)
    return tervin.Tervin(path).event


def hand_host(spool_dir):
    path = os.path.join(spool_dir, f"python-{os.getpid()}-{threading.get_native_id()}.0.ndjson")
    utc = datetime.timezone.utc

    def spool(event):
        record = {"event": event, "ts": datetime.datetime.now(utc).isoformat()}
        line = (json.dumps(record, sort_keys=True, separators=(",", ":"), ensure_ascii=False) + "\n").encode()
        try:
            if os.stat(path).st_size >= ROLLOVER_BYTES:
                os.unlink(path)
        except FileNotFoundError:
            pass
        fd = os.open(path, APPEND_FLAGS, 0o666)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)
    return spool


def dumps_only(event):
    json.dumps(event)


def time_per_event(spool, event, count):
    start = time.perf_counter_ns()
    for _ in range(count):
        spool(event)
    return (time.perf_counter_ns() - start) / count


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", default=os.environ.get("TERVIN_LIBRARY")
                        or os.path.join(HERE, "..", "build", "bench", "libtervin.so"))
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies the events per timing")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tervin-python-bench-")
    try:
        os.environ["HOME"] = os.path.join(root, "home")
        hand_dir = os.path.join(root, "by-hand")
        os.makedirs(hand_dir)
        lib = load_library(args.library)
        hosts = {"ctypes": library_host(lib), "package": package_host(args.library),
                 "by hand": hand_host(hand_dir), "json.dumps": dumps_only}
        events = {}
        for shape in SHAPES:
            with open(os.path.join(HERE, "data", shape + ".json"), encoding="utf-8") as f:
                events[shape] = json.load(f)

        pairs = [(shape, host) for shape in SHAPES for host in hosts]
        for shape, host in pairs:  # warm-up: imports, caches, the spool directory
            time_per_event(hosts[host], events[shape], 100)
        times = {pair: [] for pair in pairs}
        for _ in range(args.repetitions):
            random.shuffle(pairs)
            for shape, host in pairs:
                count = max(1, int(SHAPES[shape] * args.scale))
                times[(shape, host)].append(time_per_event(hosts[host], events[shape], count))

        print(f"Python host, µs per event, median of {args.repetitions} interleaved repetitions;"
              " speed = by hand / through the library:")
        print(f"{'event':<12} {'ctypes':>8} {'package':>8} {'by hand':>8} {'speed ctypes':>13} "
              f"{'speed package':>14} {'json.dumps alone':>17}")
        for shape in SHAPES:
            median = {host: statistics.median(times[(shape, host)]) / 1000 for host in hosts}
            print(f"{shape:<12} {median['ctypes']:>8.2f} {median['package']:>8.2f} {median['by hand']:>8.2f} "
                  f"{median['by hand'] / median['ctypes']:>12.2f}x {median['by hand'] / median['package']:>13.2f}x "
                  f"{median['json.dumps']:>17.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
