#!/usr/bin/env python3
"""User-space instructions per Python event, counted by callgrind.

    bench/python_instructions.py [--library build/release/libtervin.so]
                                 [--package python] [--case NAME ...]

Each case runs /usr/bin/python3 under callgrind twice, with 1,000 and with
3,000 events; the difference divided by 2,000 is the cost of one event,
free of the interpreter's start-up and imports. Instruction counts do not
depend on the machine's load, so they decide; wall-clock figures come from
python_bench.py. Set TERVIN_PURE_PYTHON=1 to count the pure-Python path.

With --run CASE N the script is the measured program itself.
"""
from __future__ import annotations

import argparse
import json
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
from typing import Callable, Dict

HERE = os.path.dirname(os.path.abspath(__file__))
# A 10-key dict of the common value types.
TEN_KEYS = {"kind": "order_shipped", "user": "alice", "order": 48213, "total": 25.5,
            "ok": True, "coupon": None, "items": ["tea", "mug", 2], "pid": 31337,
            "ratio": 0.125, "host": "web-07"}
CASES = ("dict10", "event_small", "event_2k", "SpoolHandler", "FileHandler+json")


def _bench_document(name: str) -> object:
    with open(os.path.join(HERE, "data", f"{name}.json"), encoding="utf-8") as source:
        return json.load(source)


class JsonFieldsFormatter(logging.Formatter):
    """The FileHandler side of the handler comparison: the fields that
    SpoolHandler spools, as one compact JSON line."""

    def format(self, record: logging.LogRecord) -> str:
        return json.dumps({
            "kind": "log", "logger": record.name, "level": record.levelname,
            "levelno": record.levelno, "message": record.getMessage(),
            "created": record.created, "file": record.pathname, "line": record.lineno,
            "function": record.funcName, "thread": record.threadName,
            "process": record.process, "extra": {}}, separators=(",", ":"))


def measured_call(case: str, home: str) -> Callable[[], None]:
    import tervin
    import tervin.logging
    if case in ("dict10", "event_small", "event_2k"):
        value = TEN_KEYS if case == "dict10" else _bench_document(case)
        library = tervin.default_library()
        return lambda: library.event(value)
    if case == "SpoolHandler":
        handler: logging.Handler = tervin.logging.SpoolHandler()
    else:
        handler = logging.FileHandler(os.path.join(home, "bench.log"))
        handler.setFormatter(JsonFieldsFormatter())
    logger = logging.getLogger(f"bench.{case}")
    logger.addHandler(handler)
    logger.propagate = False
    logger.setLevel(logging.INFO)
    return lambda: logger.info("order %s shipped", 17)


def run(case: str, events: int) -> None:
    call = measured_call(case, os.environ["HOME"])
    call()  # the first call pays for lazy imports and the spool directory
    for _ in range(events):
        call()


def instructions(case: str, events: int, env: Dict[str, str]) -> int:
    with tempfile.TemporaryDirectory(prefix="tervin-callgrind-") as scratch:
        out = os.path.join(scratch, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        "/usr/bin/python3", os.path.abspath(__file__), "--run", case, str(events)],
                       env={**env, "HOME": scratch}, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, encoding="utf-8") as profile:
            totals = re.search(r"^(?:summary|totals): (\d+)", profile.read(), re.MULTILINE)
        assert totals, "callgrind wrote no totals"
        return int(totals.group(1))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", default=os.path.join(HERE, "..", "build", "release",
                                                           "libtervin.so"))
    parser.add_argument("--package", default=os.path.join(HERE, "..", "python"),
                        help="the folder that holds the tervin package")
    parser.add_argument("--case", action="append", choices=CASES)
    parser.add_argument("--run", nargs=2, metavar=("CASE", "EVENTS"), help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.run:
        sys.path.insert(0, os.environ["TERVIN_BENCH_PACKAGE"])
        run(arguments.run[0], int(arguments.run[1]))
        return
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    env = dict(os.environ, TERVIN_LIBRARY=os.path.abspath(arguments.library),
               TERVIN_BENCH_PACKAGE=os.path.abspath(arguments.package))
    print(f"{'case':18s} {'instructions/event':>18s}")
    for case in arguments.case or CASES:
        per_event = (instructions(case, 3000, env) - instructions(case, 1000, env)) / 2000
        print(f"{case:18s} {per_event:18,.0f}", flush=True)


if __name__ == "__main__":
    main()
