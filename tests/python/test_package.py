"""The package: value conversions, error classes, pickling across process
pools, threads, fork and spawn, init and the version."""
from __future__ import annotations

import dataclasses
import datetime
import decimal
import enum
import json
import os
import pathlib
import pickle
import re
import sys
import unittest
import uuid

from support import PACKAGE_PARENT, SOURCE_DIR, LibraryTestCase, all_events, spooled_events

sys.path.insert(0, PACKAGE_PARENT)
import tervin  # noqa: E402


class Color(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 2


@dataclasses.dataclass
class Point:
    x: int
    tags: list


class Money:
    def __init__(self, cents: int) -> None:
        self.cents = cents


UTC = datetime.timezone.utc


def nested(levels: int, container: type) -> object:
    value: object = 1
    for _ in range(levels):
        value = [value] if container is list else {"k": value}
    return value


CONVERSIONS = [
    ("a str is a JSON string", "user logged in", '"user logged in"'),
    ("control characters are escaped", "a\n\x00", '"a\\n\\u0000"'),
    ("non-ASCII stays raw", "café", '"café"'),
    ("a lone surrogate becomes U+FFFD", "x\udcff", '"x\ufffd"'),
    ("a surrogate pair becomes its character", "\ud83d\ude00", '"\U0001F600"'),
    ("containers keep their order", {"b": 1, "a": [True, None, 1.5]}, '{"b":1,"a":[true,null,1.5]}'),
    ("a tuple is an array", (1, "2"), '[1,"2"]'),
    ("the largest integer stays exact", 2 ** 64 - 1, "18446744073709551615"),
    ("the smallest integer stays exact", [-2 ** 63], "[-9223372036854775808]"),
    ("20 digits in a string are no integer", "12345678901234567890123", '"12345678901234567890123"'),
    ("127 levels of nesting", nested(127, list), "[" * 127 + "1" + "]" * 127),
    ("datetime", datetime.datetime(2024, 5, 1, 12, 0, 0, 120000, tzinfo=UTC),
     '"2024-05-01T12:00:00.120000+00:00"'),
    ("date", datetime.date(2024, 5, 1), '"2024-05-01"'),
    ("time", datetime.time(7, 30), '"07:30:00"'),
    ("UUID", uuid.UUID(int=1), '"00000000-0000-0000-0000-000000000001"'),
    ("Decimal keeps its digits", decimal.Decimal("19.990"), '"19.990"'),
    ("Enum gives its value", Color.RED, '"red"'),
    ("IntEnum gives its value", Level.HIGH, "2"),
    ("path", pathlib.PurePosixPath("/var/log/app.log"), '"/var/log/app.log"'),
    ("set sorted", {3, 1, 2}, "[1,2,3]"),
    ("frozenset sorted", frozenset({"b", "a"}), '["a","b"]'),
    ("dataclass", Point(1, [Color.RED]), '{"x":1,"tags":["red"]}'),
    ("bytes as UTF-8, invalid bytes replaced", b"caf\xc3\xa9\xff", '"café\ufffd"'),
    ("bytearray", bytearray(b"ab"), '"ab"'),
    ("keys", {7: "a", None: "b", True: "c", 2.5: "d", uuid.UUID(int=0): "e", Color.RED: "f"},
     '{"7":"a","null":"b","true":"c","2.5":"d",'
     '"00000000-0000-0000-0000-000000000000":"e","red":"f"}'),
]

FAILURES = [
    ("NaN", float("nan"), ValueError, r"at \$ is nan"),
    ("infinity inside", {"m": [1, float("-inf")]}, ValueError, r"at \$\.m\[1\] is -inf"),
    ("odd key in the path", {"a b": {"c": float("inf")}}, ValueError, r'at \$\["a b"\]\.c is inf'),
    ("Decimal NaN", [decimal.Decimal("NaN")], ValueError, r"at \$\[0\] is Decimal\('NaN'\)"),
    ("NaN key", {float("nan"): 1}, ValueError, r"nan"),
    ("unknown type", {"k": [object()]}, TypeError, r"at \$\.k\[0\] of type object"),
    ("unknown key type", {(1, 2): 1}, TypeError, r"key of type tuple"),
    ("2**64", {"n": 2 ** 64}, ValueError, r"at \$\.n is 18446744073709551616, outside"),
    ("below -2**63", [-2 ** 63 - 1], ValueError, r"at \$\[0\] is -9223372036854775809, outside"),
    ("23 digits beside a converted key", {1: 12345678901234567890123}, ValueError,
     r'at \$\["1"\] is 12345678901234567890123'),
    ("10**400", {"n": [10 ** 400]}, ValueError, r"at \$\.n\[0\] is an integer of about 401 digits"),
    ("128 nested lists", nested(128, list), ValueError,
     r"at \$(\[0\]){127} is nested 128 levels deep"),
    ("129 nested dicts", nested(129, dict), ValueError, r"at \$(\.k){127} is nested 128"),
    ("1000 nested lists", nested(1000, list), ValueError, r"at \$(\[0\]){127} is nested 128"),
]


class ConversionTest(unittest.TestCase):
    def test_conversions(self) -> None:
        for name, value, text in CONVERSIONS:
            with self.subTest(name):
                self.assertEqual(tervin.dumps(value), text.encode("utf-8"))

    def test_an_unsortable_set_keeps_every_item(self) -> None:
        self.assertCountEqual(json.loads(tervin.dumps({1, "a"})), [1, "a"])

    def test_default_converts_what_the_table_does_not(self) -> None:
        text = tervin.dumps({"price": Money(1999)}, default=lambda money: {"cents": money.cents})
        self.assertEqual(text, b'{"price":{"cents":1999}}')

    def test_values_that_cannot_be_serialized_name_their_path(self) -> None:
        for name, value, error, message in FAILURES:
            with self.subTest(name):
                with self.assertRaisesRegex(error, message):
                    tervin.dumps(value)

    def test_containers_that_contain_themselves_are_refused(self) -> None:
        loop: list = [1]
        loop.append(loop)
        with self.assertRaisesRegex(ValueError, r"at \$\[1\] contains itself"):
            tervin.dumps(loop)
        same = Money(1)
        with self.assertRaisesRegex(ValueError, "contains itself"):
            tervin.dumps(same, default=lambda value: value)


class ErrorClassTest(unittest.TestCase):
    def test_each_code_has_its_class_and_they_pickle_to_equal_errors(self) -> None:
        cases = [(tervin.NotInitialized("Not initialized"), 1),
                 (tervin.InvalidArguments("Invalid arguments: trailing comma at line 1 column 4"), 2),
                 (tervin.IoError("I/O error: Permission denied (os error 13)"), 4),
                 (tervin.TervinError(9, "unknown"), 9)]
        for error, code in cases:
            with self.subTest(type(error).__name__):
                self.assertEqual(error.code, code)
                self.assertIsInstance(error, tervin.TervinError)
                copy = pickle.loads(pickle.dumps(error))
                self.assertIs(type(copy), type(error))
                self.assertEqual(copy, error)
                self.assertEqual(str(copy), error.message)
        self.assertNotEqual(tervin.IoError("x"), tervin.InvalidArguments("x"))

    def test_errors_are_the_standard_exceptions_of_their_kind(self) -> None:
        bad_value = tervin.InvalidArguments("Invalid arguments: trailing comma at line 1 column 4")
        self.assertIsInstance(bad_value, ValueError)
        self.assertNotIsInstance(bad_value, OSError)
        # errno and strerror come from the message, never from the return code.
        cases = [("I/O error: Permission denied (os error 13)", tervin.IoError, 13),
                 ("I/O error: failed to write whole buffer", tervin.IoError, None),
                 ("Invalid arguments: No space left on device (os error 28)",
                  tervin.RecordWriteError, 28)]
        for message, cls, number in cases:
            with self.subTest(message):
                error = tervin._errors.error_for_code(4 if cls is tervin.IoError else 2, message)
                self.assertIs(type(error), cls)
                self.assertIsInstance(error, OSError)
                self.assertEqual((error.errno, error.args[0]), (number, number))
                self.assertEqual(error.strerror, os.strerror(number) if number else None)
                self.assertEqual(str(error), message)
                copy = pickle.loads(pickle.dumps(error))
                self.assertEqual((type(copy), copy, copy.errno), (cls, error, number))
        disk_full = tervin._errors.error_for_code(2, cases[2][0])
        self.assertIsInstance(disk_full, tervin.InvalidArguments)


class LibraryCallsTest(LibraryTestCase):
    def test_events_reach_the_spool_converted(self) -> None:
        self.run_python('''
            import datetime, uuid
            tervin.event("user logged in")
            tervin.event({"b": 1, "a": uuid.UUID(int=1), "at": datetime.date(2024, 5, 1)})
            tervin.event_json(b' {"raw": [1, 2.50]} ')
            tervin.event_json('"text"')
        ''')
        self.assertEqual(all_events(self.home), [
            "user logged in",
            {"a": "00000000-0000-0000-0000-000000000001", "at": "2024-05-01", "b": 1},
            {"raw": [1, 2.5]},
            "text"])

    def test_failures_raise_their_class_with_the_library_message(self) -> None:
        home_file = os.path.join(self.home, "plain-file")
        open(home_file, "w").close()
        result = self.run_python(f'''
            def outcome(call):
                try:
                    call()
                except tervin.TervinError as error:
                    return [type(error).__name__, error.code, error.message]
            emit(outcome(lambda: tervin.event_json("{{")))
            emit(outcome(lambda: tervin.event_json(b"")))
            emit(outcome(lambda: tervin.event_json("[1,]")))
            emit(outcome(lambda: tervin.event_json("\\ud800")))
            emit(outcome(tervin.sensor_config))
            os.environ["HOME"] = {home_file!r}
            emit(outcome(lambda: tervin.event(1)))
            try:
                tervin.event(float("nan"))
            except ValueError as error:
                emit(str(error))
            try:
                tervin.event(1)
            except OSError as error:
                emit([error.errno, error.strerror])
            try:
                tervin.event_json(200_000_000)
            except TypeError as error:
                emit(str(error))
            deep = 1
            for _ in range(128):
                deep = {{"k": deep}}
            for value in (deep, [deep], 2 ** 64):
                try:
                    tervin.event(value)
                except ValueError as error:
                    emit(type(error).__name__ + ": " + str(error)[:40])
        ''')
        invalid = "InvalidArguments", 2
        self.assertEqual(result.values[:3], [
            [*invalid, "Invalid arguments: EOF while parsing an object at line 1 column 1"],
            [*invalid, "Invalid arguments: EOF while parsing a value at line 1 column 0"],
            [*invalid, "Invalid arguments: trailing comma at line 1 column 4"]])
        self.assertEqual(result.values[3][:2], list(invalid))
        self.assertEqual(result.values[4], ["NotInitialized", 1, "Not initialized"])
        self.assertEqual(result.values[5], ["IoError", 4, "I/O error: Not a directory (os error 20)"])
        self.assertIn("nan", result.values[6])
        self.assertEqual(result.values[7], [20, os.strerror(20)])
        self.assertIn("not int", result.values[8])
        # The library refuses the 128th level; the package names its path.
        self.assertEqual(result.values[9:], ["ValueError: event value at $.k.k.k.k.k.k.k.k.k.k.k.k",
                                             "ValueError: event value at $[0].k.k.k.k.k.k.k.k.k.k.",
                                             "ValueError: event value at $ is 18446744073709551616"])
        # Only the accepted events were ever handed over, and none was.
        self.assertFalse(os.path.exists(os.path.join(self.home, ".vellomar")))

    def test_init_takes_a_mapping_text_or_config_dir(self) -> None:
        config_dir = os.path.join(self.home, "conf")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "vellomar-oss.json"), "w") as f:
            f.write('{"b": 1, "a": [true]}')
        for name, call in [("config_dir", f"tervin.init(config_dir={config_dir!r})"),
                           ("mapping", f"tervin.init({{'config_dir': {config_dir!r}}})"),
                           ("text", f"tervin.init(json.dumps({{'config_dir': {config_dir!r}}}))"),
                           ("none", "tervin.init()")]:
            with self.subTest(name):
                result = self.run_python(f'''
                    {call}
                    emit(tervin.sensor_config())
                    emit(tervin.sensor_id())
                    emit(sorted(tervin.runtime_info()))
                ''')
                expected = ({"enable": True, "imports": {"enable": True, "fileslist": True},
                             "mcp": True} if name == "none" else {"a": [True], "b": 1})
                self.assertEqual(result.values, [expected, 1, ["component_id", "principal"]])

    def test_init_warns_once_when_the_config_dir_cannot_serve(self) -> None:
        broken = os.path.join(self.home, "broken")
        os.makedirs(os.path.join(self.home, "empty"))
        os.makedirs(broken)
        with open(os.path.join(broken, "vellomar-oss.json"), "w") as f:
            f.write('{"a": NaN}')
        result = self.run_python(f'''
            import warnings
            for name in ("missing", "empty", "broken", "missing"):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    tervin.init(config_dir=os.path.join({self.home!r}, name))
                emit([str(warning.message) for warning in caught])
        ''')
        missing, empty, broken_file, again = result.values
        self.assertRegex(missing[0], r"config_dir .*/missing does not exist")
        self.assertRegex(empty[0], r"has no readable vellomar-oss.json")
        self.assertRegex(broken_file[0], r"holds a vellomar-oss.json that is not JSON")
        self.assertEqual((len(missing), len(empty), len(broken_file), again), (1, 1, 1, []))

    def test_errors_cross_process_pools(self) -> None:
        result = self.run_python('''
            import concurrent.futures, multiprocessing
            import pool_workers
            for method in ("fork", "spawn"):
                context = multiprocessing.get_context(method)
                with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
                    try:
                        pool.submit(pool_workers.reject, "[1,]").result(timeout=60)
                    except tervin.TervinError as error:
                        emit([method, "executor", type(error).__name__, error.message])
                    # The pool survived the failure.
                    emit(pool.submit(pool_workers.spool_and_report, 1).result(timeout=60)["pid"] > 0)
                with context.Pool(2) as pool:
                    try:
                        pool.apply_async(pool_workers.reject, ("{} x",)).get(timeout=60)
                    except tervin.InvalidArguments as error:
                        emit([method, "pool", type(error).__name__, error.message])
        ''', env={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
        comma = "Invalid arguments: trailing comma at line 1 column 4"
        trailing = "Invalid arguments: trailing characters at line 1 column 4"
        self.assertEqual(result.values, [
            ["fork", "executor", "InvalidArguments", comma], True,
            ["fork", "pool", "InvalidArguments", trailing],
            ["spawn", "executor", "InvalidArguments", comma], True,
            ["spawn", "pool", "InvalidArguments", trailing]])

    def test_threads_each_get_their_own_error_text_and_file(self) -> None:
        result = self.run_python('''
            import threading
            def work(number, failures):
                for seq in range(100):
                    tervin.event({"thread": number, "seq": seq})
                    text = '{"t' + str(number) + '": 1 x'
                    try:
                        tervin.event_json(text)
                    except tervin.InvalidArguments as error:
                        expected = f"expected `,` or `}}` at line 1 column {len(text)}"
                        if not error.message.endswith(expected):
                            failures.append(error.message)
            failures = []
            threads = [threading.Thread(target=work, args=(n * 111, failures)) for n in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            emit(failures)
        ''')
        self.assertEqual(result.values, [[]])
        files = spooled_events(self.home)
        self.assertEqual(len(files), 8)
        for events in files.values():
            number = events[0]["thread"]
            self.assertEqual(events, [{"thread": number, "seq": seq} for seq in range(100)])

    def test_fork_child_spools_to_its_own_file_even_if_forked_during_loading(self) -> None:
        result = self.run_python('''
            import threading
            tervin.event("parent")
            stop = threading.Event()
            def busy():
                while not stop.is_set():
                    tervin.event("busy")
            worker = threading.Thread(target=busy)
            worker.start()
            # A fork while another thread loads the default library must not
            # leave the child waiting for it.
            tervin._default = None
            tervin._default_lock.acquire()
            pid = os.fork()
            if pid == 0:
                tervin.event({"child": os.getpid()})
                tervin.runtime_info()
                os._exit(0)
            tervin._default_lock.release()
            _, status = os.waitpid(pid, 0)
            stop.set()
            worker.join()
            emit([pid, status])
        ''', timeout=60)
        pid, status = result.values[0]
        self.assertEqual(status, 0)
        child_files = {name: events for name, events in spooled_events(self.home).items()
                       if name.startswith(f"python-{pid}-")}
        self.assertEqual(list(child_files.values()), [[{"child": pid}]])

    def test_spawn_workers_initialize_themselves(self) -> None:
        result = self.run_python('''
            import multiprocessing
            import pool_workers
            tervin.init()
            context = multiprocessing.get_context("spawn")
            with context.Pool(2) as pool:
                emit(pool.map(pool_workers.config_or_error, range(2)))
            with context.Pool(2, initializer=pool_workers.start_worker) as pool:
                emit(pool.map(pool_workers.spool_and_report, range(6), chunksize=1))
        ''', env={"PYTHONPATH": os.path.dirname(os.path.abspath(__file__))})
        uninitialized, reports = result.values
        self.assertEqual(uninitialized, ["NotInitialized"] * 2)
        files = spooled_events(self.home)
        for report in reports:
            events = files[f"python-{report['pid']}-{report['tid']}.0.ndjson"]
            self.assertEqual(events[0]["meta"]["name"], "sensor_startup")
        spooled_tasks = sorted(event["worker_task"] for events in files.values()
                               for event in events if "worker_task" in event)
        self.assertEqual(spooled_tasks, list(range(6)))


class VersionTest(unittest.TestCase):
    def test_version_matches_the_header_and_the_project(self) -> None:
        with open(os.path.join(SOURCE_DIR, "include", "tervin.h")) as f:
            header = dict(re.findall(r"#define TERVIN_VERSION_(MAJOR|MINOR|PATCH) (\d+)", f.read()))
        with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
            project = re.search(r"project\(tervin VERSION ([0-9.]+)", f.read())
        self.assertIsNotNone(project)
        from_header = f"{header['MAJOR']}.{header['MINOR']}.{header['PATCH']}"
        self.assertEqual(tervin.__version__, from_header)
        self.assertEqual(tervin.__version__, project.group(1))  # type: ignore[union-attr]


if __name__ == "__main__":
    unittest.main()
