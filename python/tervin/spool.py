"""``python -m tervin.spool`` (or ``tervin-spool``): look at a spool.

    ls        the files: pid, tid, generation, size, records, newest timestamp
    stats     totals per process and thread, share of the 10 MiB cap, write
              rate, and how long a collector may be down at that rate
    validate  every line a whole record; torn lines as file:line, exit 1
    cat       all records merged in timestamp order
    follow    records as they are written, across rollovers and deletions

Every command takes --spool DIR (default: where the library spools for this
$HOME) and --json (machine-readable output; for cat and follow the record
lines exactly as spooled). A spool that is missing or cannot be read ends
the command with a one-line error and exit status 2.
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import time
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, TextIO

from ._spoolread import (ROLLOVER_SIZE, SPOOL_SIZE_CAP, FileScan, Follower, Record,
                         default_spool_dir, event_text, list_spool, name_fields, scan_spool)

RATE_WINDOW_SECONDS = 600
MIN_RATE_SPAN_SECONDS = 1.0
EXIT_PROBLEMS = 1
EXIT_UNREADABLE = 2


class SpoolUnreadable(Exception):
    """The spool directory, or a file in it, cannot be read."""


def _unreadable(directory: str, error: OSError) -> SpoolUnreadable:
    """The one-line error for `error`, naming the spool file when it was a
    file of the spool that could not be read."""
    where = f"spool {directory}"
    if error.filename and os.path.normpath(str(error.filename)) != os.path.normpath(directory):
        where = f"spool file {error.filename}"
    return SpoolUnreadable(f"cannot read {where}: {error.strerror or error}")


def _scans(directory: str) -> List[FileScan]:
    try:
        return list(scan_spool(directory))
    except OSError as error:
        raise _unreadable(directory, error) from error


def _write_json(out: TextIO, document: Any) -> None:
    out.write(json.dumps(document, ensure_ascii=False) + "\n")


def _table(out: TextIO, header: Sequence[str], rows: Iterable[Sequence[Any]]) -> None:
    cells = [list(header)] + [["-" if cell is None else str(cell) for cell in row]
                              for row in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    for row in cells:
        out.write("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() + "\n")


# --- ls ----------------------------------------------------------------------

def file_summary(scan: FileScan) -> Dict[str, Any]:
    """The `ls` entry of one file."""
    pid, tid, generation = name_fields(scan.name)
    newest = scan.newest
    return {"file": scan.name, "pid": pid, "tid": tid, "generation": generation,
            "size": scan.size, "records": len(scan.records),
            "newest": newest.ts if newest else None, "torn": len(scan.problems)}


def command_ls(directory: str, as_json: bool, out: TextIO) -> int:
    """Lists the spool files."""
    summaries = [file_summary(scan) for scan in _scans(directory)]
    if as_json:
        _write_json(out, summaries)
        return 0
    _table(out, ["PID", "TID", "GEN", "SIZE", "RECORDS", "NEWEST", "FILE"],
           [[s["pid"], s["tid"], s["generation"], s["size"],
             s["records"] if not s["torn"] else f"{s['records']} (+{s['torn']} torn)",
             s["newest"], s["file"]] for s in summaries])
    return 0


# --- stats -------------------------------------------------------------------

def _totals(scans: Iterable[FileScan]) -> Dict[str, int]:
    scans = list(scans)
    return {"files": len(scans), "bytes": sum(scan.size for scan in scans),
            "records": sum(len(scan.records) for scan in scans)}


def write_rate(scans: Sequence[FileScan], window_seconds: int = RATE_WINDOW_SECONDS
               ) -> Optional[Dict[str, Any]]:
    """The write rate over the records of the last `window_seconds` before
    the newest one; None unless two of them lie at least a second apart (a
    rate over less would say nothing)."""
    records = sorted((record for scan in scans for record in scan.records),
                     key=lambda record: record.instant)
    if not records:
        return None
    start = records[-1].instant - window_seconds * 1_000_000_000
    recent = [record for record in records if record.instant >= start]
    span = (recent[-1].instant - recent[0].instant) / 1e9
    if len(recent) < 2 or span < MIN_RATE_SPAN_SECONDS:
        return None
    # The first record marks the window's start; what came after it is the
    # amount written over the span.
    written = sum(len(record.text) + 1 for record in recent[1:])
    writers = {name_fields(record.file)[:2] for record in recent}
    return {"window_seconds": round(span, 3), "records": len(recent),
            "bytes_per_second": written / span, "records_per_second": (len(recent) - 1) / span,
            "writing_threads": len(writers), "from": recent[0].ts, "to": recent[-1].ts}


def collector_downtime(rate: Optional[Dict[str, Any]]) -> Optional[float]:
    """Seconds a collector that had read everything can stay away at `rate`
    before the size cap deletes a record it has not read. The cap deletes
    whole files: each writing thread's file of the moment the collector
    stopped may hold up to 1 MiB of read records that still take room, so
    that much is not available to unread ones."""
    if rate is None or rate["bytes_per_second"] <= 0:
        return None
    room = max(0, SPOOL_SIZE_CAP - int(rate["writing_threads"]) * ROLLOVER_SIZE)
    return room / float(rate["bytes_per_second"])


def spool_stats(directory: str, scans: Sequence[FileScan]) -> Dict[str, Any]:
    """The `stats` document of a spool."""
    processes: Dict[Any, Dict[Any, List[FileScan]]] = {}
    for scan in scans:
        pid, tid, _ = name_fields(scan.name)
        processes.setdefault(pid, {}).setdefault(tid, []).append(scan)
    totals = _totals(scans)
    rate = write_rate(scans)
    return {
        "spool": directory, **totals, "cap": SPOOL_SIZE_CAP,
        "cap_share": totals["bytes"] / SPOOL_SIZE_CAP,
        "processes": [
            {"pid": pid, **_totals(f for files in threads.values() for f in files),
             "threads": [{"tid": tid, **_totals(files)} for tid, files in threads.items()]}
            for pid, threads in processes.items()],
        "rate": rate,
        "collector_downtime_seconds": collector_downtime(rate),
    }


def _duration(seconds: float) -> str:
    if seconds < 10:
        return f"{seconds:.3g} s"
    if seconds < 60:
        return f"{seconds:.0f} s"
    if seconds < 3600:
        return f"{seconds // 60:.0f} min {seconds % 60:.0f} s"
    if seconds < 86400:
        return f"{seconds // 3600:.0f} h {seconds % 3600 // 60:.0f} min"
    return f"{seconds / 86400:.1f} days"


def _count(number: int, thing: str) -> str:
    return f"{number} {thing}" if number == 1 else f"{number} {thing}s"


def _amount(totals: Dict[str, Any]) -> str:
    return (f"{_count(totals['files'], 'file')}, {_count(totals['records'], 'record')}, "
            f"{_count(totals['bytes'], 'byte')}")


def command_stats(directory: str, as_json: bool, out: TextIO) -> int:
    """Totals, cap share, write rate and the collector's allowed downtime."""
    stats = spool_stats(directory, _scans(directory))
    if as_json:
        _write_json(out, stats)
        return 0
    out.write(f"spool      {directory}\n")
    out.write(f"total      {_amount(stats)} ({stats['cap_share']:.1%} of the 10 MiB cap)\n")
    for process in stats["processes"]:
        out.write(f"process    {process['pid'] if process['pid'] is not None else '-'}: "
                  f"{_amount(process)}\n")
        for thread in process["threads"]:
            out.write(f"  thread   {thread['tid'] if thread['tid'] is not None else '-'}: "
                      f"{_amount(thread)}\n")
    rate = stats["rate"]
    if rate is None:
        out.write("rate       not enough records: none lie a second or more apart in the "
                  "last 10 minutes of records\n")
        return 0
    out.write(f"rate       {rate['bytes_per_second']:.0f} bytes/s, "
              f"{rate['records_per_second']:.1f} records/s over the last "
              f"{_duration(rate['window_seconds'])} of records "
              f"({rate['writing_threads']} writing threads)\n")
    downtime = stats["collector_downtime_seconds"]
    out.write(f"collector  may be down {_duration(downtime)} at this rate before the cap "
              f"deletes unread records\n")
    return 0


# --- validate ----------------------------------------------------------------

def command_validate(directory: str, as_json: bool, out: TextIO) -> int:
    """Checks every line; exit 1 when any is not a whole record."""
    scans = _scans(directory)
    problems = [problem for scan in scans for problem in scan.problems]
    totals = _totals(scans)
    pending = sum(scan.pending for scan in scans)
    if as_json:
        _write_json(out, {"valid": not problems, **totals, "pending": pending,
                          "problems": [{"file": p.file, "line": p.line_number,
                                        "reason": p.reason} for p in problems]})
    else:
        for problem in problems:
            out.write(f"{problem}\n")
        summary = (f"{_count(totals['files'], 'file')}, {_count(totals['records'], 'record')}, "
                   f"{_count(len(problems), 'torn line')}")
        if pending:
            summary += f", {_count(pending, 'record')} still being written"
        out.write(summary + "\n")
    return EXIT_PROBLEMS if problems else 0


# --- cat and follow ----------------------------------------------------------

def _record_writer(as_json: bool, out: TextIO) -> Callable[[Record], None]:
    def raw(record: Record) -> None:
        out.write(record.text.decode("utf-8") + "\n")

    def readable(record: Record) -> None:
        pid, tid, _ = name_fields(record.file)
        who = f"{pid}/{tid}" if pid is not None else record.file
        out.write(f"{record.ts}  {who}  {event_text(record.text).decode('utf-8')}\n")

    return raw if as_json else readable


def command_cat(directory: str, as_json: bool, out: TextIO, last: Optional[int] = None,
                err: TextIO = sys.stderr) -> int:
    """Prints every record of the spool in timestamp order (the last
    `last` only, when given); says on `err` how many torn lines it left out."""
    scans = _scans(directory)
    records = sorted((record for scan in scans for record in scan.records),
                     key=lambda record: record.instant)
    torn = sum(len(scan.problems) for scan in scans)
    if torn:
        err.write(f"tervin-spool: skipped {_count(torn, 'torn line')} "
                  f"(tervin-spool validate lists them)\n")
    if last is not None:
        records = records[-last:] if last > 0 else []
    write = _record_writer(as_json, out)
    for record in records:
        write(record)
    return 0


def command_follow(directory: str, as_json: bool, out: TextIO, last: int = 10,
                   interval: float = 0.25, err: TextIO = sys.stderr) -> int:
    """Prints the last `last` records, then every record as it is written,
    until interrupted. A spool directory that does not exist yet is waited
    for: the library creates it with the first event."""
    _wait_for_spool(directory, interval, err)
    follower = Follower(directory)
    write = _record_writer(as_json, out)
    existing = follower.skip_existing()
    for record in existing[len(existing) - last:] if last > 0 else []:
        write(record)
    out.flush()
    while True:
        time.sleep(interval)
        try:
            records, problems = follower.poll()
        except OSError as error:
            raise _unreadable(directory, error) from error
        for problem in problems:
            err.write(f"tervin-spool: skipped a torn line: {problem}\n")
        for record in records:
            write(record)
        out.flush()


def _wait_for_spool(directory: str, interval: float, err: TextIO) -> None:
    said = False
    while True:
        try:
            list_spool(directory)
            return
        except FileNotFoundError:
            if not said:
                err.write(f"tervin-spool: waiting for spool {directory} to be created\n")
                err.flush()
                said = True
            time.sleep(interval)
        except OSError as error:
            raise _unreadable(directory, error) from error


# --- command line ------------------------------------------------------------

def _parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    # SUPPRESS lets the options stand before or after the command.
    common.add_argument("--spool", metavar="DIR", default=argparse.SUPPRESS,
                        help="spool directory (default: $HOME/.vellomar/event-spool, "
                             "or /tmp/.vellomar/event-spool without a usable $HOME)")
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="machine-readable output")
    parser = argparse.ArgumentParser(prog="tervin-spool", parents=[common],
                                     description="List, check and follow a tervin spool.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    commands.add_parser("ls", parents=[common], help="list the spool files")
    commands.add_parser("stats", parents=[common],
                        help="totals, cap share, write rate, collector downtime")
    commands.add_parser("validate", parents=[common],
                        help="report lines that are not whole records (exit 1)")
    cat = commands.add_parser("cat", parents=[common], help="all records in timestamp order")
    cat.add_argument("-n", "--last", type=int, metavar="N", help="only the last N records")
    follow = commands.add_parser("follow", parents=[common],
                                 help="print records as they are written")
    follow.add_argument("-n", "--last", type=int, default=10, metavar="N",
                        help="records of the present spool to print first (default 10)")
    follow.add_argument("--interval", type=float, default=0.25, metavar="SECONDS",
                        help="how often to look for new records (default 0.25)")
    return parser


def _stop_on_sigterm() -> None:
    def stop(signum: int, frame: Any) -> None:
        raise SystemExit(0)
    signal.signal(signal.SIGTERM, stop)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the tool with `argv` (default: the command line); returns the
    exit status: 0, 1 when validate found torn lines, 2 when the spool
    cannot be read."""
    arguments = _parser().parse_args(argv)
    directory = getattr(arguments, "spool", None) or default_spool_dir()
    as_json = getattr(arguments, "json", False)
    out = sys.stdout
    try:
        if arguments.command == "ls":
            return command_ls(directory, as_json, out)
        if arguments.command == "stats":
            return command_stats(directory, as_json, out)
        if arguments.command == "validate":
            return command_validate(directory, as_json, out)
        if arguments.command == "cat":
            return command_cat(directory, as_json, out, arguments.last)
        _stop_on_sigterm()
        return command_follow(directory, as_json, out, arguments.last, arguments.interval)
    except SpoolUnreadable as error:
        sys.stderr.write(f"tervin-spool: {error}\n")
        return EXIT_UNREADABLE
    except KeyboardInterrupt:
        return 0
    except BrokenPipeError:
        # A reader such as `head` went away; say nothing more.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
