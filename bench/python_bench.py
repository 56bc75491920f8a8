#!/usr/bin/env python3
"""What the Python package costs per event, side by side in one run.

    python3 bench/python_bench.py [path/to/libtervin.so] [--events N] [--repetitions R]
                                  [--package DIR]

Every repetition times each case once, the cases in a fresh random order,
so a busy machine slows them alike; the table gives the median over the
repetitions (not the best) and its ratio to the bare ctypes call with a
ready JSON text. The event cases run with the compiled fast path (when it
is loaded) and with the pure-Python path in the same process. Events are
the 10-key dict of python_instructions.py and bench/data's two documents.
python-json-logger and structlog are measured where their Debian packages
are installed. A throw-away HOME takes the spool and the log files.
--package names another folder holding a tervin package (an older one, to
compare with: its ratios to the bare call are comparable across runs).
"""
from __future__ import annotations

import argparse
import ctypes
import json
import logging
import os
import random
import shutil
import statistics
import sys
import tempfile
import timeit
from typing import Callable, Dict, List

HERE = os.path.dirname(os.path.abspath(__file__))
_PACKAGE = sys.argv[sys.argv.index("--package") + 1] if "--package" in sys.argv else None
sys.path.insert(0, _PACKAGE or os.path.join(HERE, "..", "python"))
sys.path.insert(0, HERE)
import tervin  # noqa: E402
import tervin._library  # noqa: E402
import tervin.logging  # noqa: E402
from python_instructions import TEN_KEYS, JsonFieldsFormatter, _bench_document  # noqa: E402

APPEND_FLAGS = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC


def logger_with(name: str, handler: logging.Handler) -> logging.Logger:
    logger = logging.getLogger(name)
    logger.addHandler(handler)
    logger.propagate = False
    logger.setLevel(logging.INFO)
    return logger


def speedups() -> object:
    return getattr(tervin._library, "SPEEDUPS", None)


def with_path(fast: bool, call: Callable[[], None]) -> Callable[[], None]:
    """`call` with the fast path switched on (where loaded) or off."""
    loaded = speedups()
    if loaded is None:
        return call

    def switched() -> None:
        tervin._library.SPEEDUPS = loaded if fast else None
        call()
    return switched


def event_cases(library: tervin.Tervin, home: str) -> Dict[str, Callable[[], None]]:
    status = ctypes.c_int32()
    bare = library.lib.tervin_event
    by_hand_path = os.path.join(home, "by-hand.ndjson")
    cases: Dict[str, Callable[[], None]] = {}
    for name, value in [("dict10", TEN_KEYS), ("event_small", _bench_document("event_small")),
                        ("event_2k", _bench_document("event_2k"))]:
        ready = json.dumps(value, separators=(",", ":")).encode()

        def bare_call(ready: bytes = ready) -> None:
            bare(ready, len(ready), ctypes.byref(status))

        def by_hand(value: object = value) -> None:
            line = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"
            fd = os.open(by_hand_path, APPEND_FLAGS, 0o600)
            try:
                os.write(fd, line)
            finally:
                os.close(fd)

        cases[f"{name}: bare ctypes call, ready text"] = bare_call
        cases[f"{name}: json.dumps + open/append/close"] = by_hand
        cases[f"{name}: tervin event, pure Python"] = with_path(False, lambda v=value: library.event(v))
        if speedups() is not None:
            cases[f"{name}: tervin event, _speedups"] = with_path(True, lambda v=value: library.event(v))
    return cases


def handler_cases(library: tervin.Tervin, home: str) -> Dict[str, Callable[[], None]]:
    spool_logger = logger_with("bench.spool", tervin.logging.SpoolHandler(library=library))
    file_handler = logging.FileHandler(os.path.join(home, "bench.log"))
    file_handler.setFormatter(JsonFieldsFormatter())
    file_logger = logger_with("bench.file", file_handler)
    cases: Dict[str, Callable[[], None]] = {
        "logger.info: SpoolHandler, pure Python":
            with_path(False, lambda: spool_logger.info("order %s shipped", 17)),
        "logger.info: FileHandler + json.dumps formatter":
            lambda: file_logger.info("order %s shipped", 17),
    }
    if speedups() is not None:
        cases["logger.info: SpoolHandler, _speedups"] = with_path(
            True, lambda: spool_logger.info("order %s shipped", 17))
    try:
        from pythonjsonlogger import jsonlogger
        json_handler = logging.FileHandler(os.path.join(home, "jsonlogger.log"))
        json_handler.setFormatter(jsonlogger.JsonFormatter(
            "%(name)s %(levelname)s %(levelno)s %(message)s %(created)s %(pathname)s "
            "%(lineno)s %(funcName)s %(threadName)s %(process)s"))
        json_logger = logger_with("bench.jsonlogger", json_handler)
        cases["logger.info: FileHandler + python-json-logger"] = (
            lambda: json_logger.info("order %s shipped", 17))
    except ImportError:
        pass
    try:
        import structlog
        log_file = open(os.path.join(home, "structlog.log"), "a")
        structured = structlog.wrap_logger(
            structlog.PrintLogger(log_file),
            processors=[structlog.processors.add_log_level,
                        structlog.processors.TimeStamper(fmt="iso", utc=True),
                        structlog.processors.JSONRenderer()])

        def structlog_call() -> None:
            structured.info("order shipped", order=17)
            log_file.flush()
        cases["structlog JSONRenderer to a file"] = structlog_call
    except ImportError:
        pass
    return cases


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library", nargs="?", help="libtervin.so (default: tervin.find_library())")
    parser.add_argument("--events", type=int, default=2000, help="calls per timing")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--package", help="folder of the tervin package to measure")
    arguments = parser.parse_args()
    home = tempfile.mkdtemp(prefix="tervin-bench-")
    os.environ["HOME"] = home
    try:
        library = tervin.Tervin(arguments.library)
        for title, cases in [("events", event_cases(library, home)),
                             ("logging", handler_cases(library, home))]:
            times: Dict[str, List[float]] = {name: [] for name in cases}
            order = list(cases)
            for _ in range(arguments.repetitions):
                random.shuffle(order)
                for name in order:
                    seconds = timeit.timeit(cases[name], number=arguments.events)
                    times[name].append(seconds / arguments.events)
            medians = {name: statistics.median(values) for name, values in times.items()}
            reference = next(iter(medians.values()))
            print(f"{title}: median of {arguments.repetitions} interleaved repetitions, "
                  f"ratio to the first line")
            print(f"  {'case':52s} {'us/event':>9s} {'ratio':>6s}")
            for name in cases:
                print(f"  {name:52s} {medians[name] * 1e6:9.2f} {medians[name] / reference:6.2f}")
    finally:
        logging.shutdown()
        shutil.rmtree(home)


if __name__ == "__main__":
    main()
