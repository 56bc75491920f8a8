"""tervin.logging.SpoolHandler: what a log record becomes, levels,
exceptions, extra fields, configuration routes, and a spool that fails."""
from __future__ import annotations

import datetime
import sys
import unittest

from support import LibraryTestCase, all_events, all_records


def all_events_with_ts(home: str) -> list:
    return [{**record["event"], "ts": record["ts"]} for record in all_records(home)]


class SpoolHandlerTest(LibraryTestCase):
    def test_a_record_becomes_one_event(self) -> None:
        result = self.run_python('''
            import datetime, logging, threading, tervin.logging
            logger = logging.getLogger("shop.stock")
            logger.addHandler(tervin.logging.SpoolHandler())
            logger.setLevel(logging.INFO)
            def reorder():
                logger.warning("low stock for %s: %d left", "sku-7", 2,
                               extra={"sku": "sku-7", "at": datetime.date(2024, 5, 1),
                                      "odd": object()})
                return sys._getframe().f_lineno - 3
            thread = threading.Thread(target=lambda: emit(reorder()), name="restocker")
            thread.start()
            thread.join()
            emit(os.getpid())
        ''')
        line, pid = result.values
        [event] = all_events_with_ts(self.home)
        self.assertRegex(event["extra"].pop("odd"), r"^<object object at 0x[0-9a-f]+>$")
        created = datetime.datetime.fromisoformat(event.pop("created"))
        self.assertEqual(created.utcoffset(), datetime.timedelta(0))
        self.assertLess(abs(created - datetime.datetime.fromisoformat(event["ts"])),
                        datetime.timedelta(seconds=5))
        del event["ts"]
        if sys.version_info >= (3, 12):
            self.assertEqual(event.pop("taskName"), None)
        self.assertEqual(event, {
            "kind": "log", "logger": "shop.stock", "level": "WARNING", "levelno": 30,
            "message": "low stock for sku-7: 2 left", "file": "<string>", "line": line,
            "function": "reorder", "thread": "restocker", "process": pid,
            "extra": {"sku": "sku-7", "at": "2024-05-01"}})

    def test_levels_of_handler_and_logger_filter_records(self) -> None:
        self.run_python('''
            import logging, tervin.logging
            logger = logging.getLogger("app")
            logger.setLevel(logging.DEBUG)
            logger.addHandler(tervin.logging.SpoolHandler(logging.INFO))
            logger.debug("dropped by the handler")
            logger.info("kept")
            logger.log(25, "custom level")
            logger.setLevel(logging.ERROR)
            logger.warning("dropped by the logger")
            logger.critical("kept too")
        ''')
        self.assertEqual([(e["level"], e["message"]) for e in all_events(self.home)],
                         [("INFO", "kept"), ("Level 25", "custom level"),
                          ("CRITICAL", "kept too")])

    def test_exceptions_and_stacks_are_formatted(self) -> None:
        self.run_python('''
            import logging, tervin.logging
            logger = logging.getLogger("app")
            logger.addHandler(tervin.logging.SpoolHandler())
            try:
                {}["missing"]
            except KeyError:
                logger.exception("lookup failed")
            logger.error("where am I", stack_info=True)
        ''')
        failed, located = all_events(self.home)
        self.assertEqual(failed["message"], "lookup failed")
        self.assertTrue(failed["exception"].startswith("Traceback (most recent call last):"))
        self.assertTrue(failed["exception"].endswith("KeyError: 'missing'"))
        self.assertNotIn("exception", located)
        self.assertTrue(located["stack"].startswith("Stack (most recent call last):"))

    def test_dict_config_and_a_queue_listener(self) -> None:
        self.run_python('''
            import logging, logging.config, logging.handlers, queue
            logging.config.dictConfig({
                "version": 1,
                "formatters": {"tagged": {"format": "[%(name)s] %(message)s"}},
                "handlers": {"spool": {"class": "tervin.logging.SpoolHandler", "level": "INFO",
                                       "formatter": "tagged"}},
                "loggers": {"configured": {"handlers": ["spool"], "level": "DEBUG"}},
            })
            try:
                1 / 0
            except ZeroDivisionError:
                logging.getLogger("configured").exception("through dictConfig")
            import tervin.logging
            records = queue.Queue()
            listener = logging.handlers.QueueListener(records, tervin.logging.SpoolHandler())
            listener.start()
            queued = logging.getLogger("queued")
            queued.addHandler(logging.handlers.QueueHandler(records))
            queued.warning("through a queue %d", 1, extra={"request": "r-1"})
            listener.stop()
        ''')
        configured, queued = all_events(self.home)
        # The formatter makes the message; the traceback keeps its own field.
        self.assertEqual((configured["logger"], configured["message"]),
                         ("configured", "[configured] through dictConfig"))
        self.assertTrue(configured["exception"].endswith("ZeroDivisionError: division by zero"))
        self.assertEqual((queued["logger"], queued["message"], queued["extra"]),
                         ("queued", "through a queue 1", {"request": "r-1"}))

    def test_the_queue_companion_keeps_time_traceback_and_stack(self) -> None:
        self.run_python('''
            import logging, logging.handlers, queue, time, tervin.logging
            records = queue.Queue()
            logger = logging.getLogger("queued")
            logger.addHandler(tervin.logging.SpoolQueueHandler(records))
            try:
                {}["missing"]
            except KeyError:
                logger.exception("failed %s", "lookup", extra={"request": "r-1"})
            logger.warning("here", stack_info=True)
            time.sleep(1.5)  # the listener writes late
            listener = logging.handlers.QueueListener(records, tervin.logging.SpoolHandler())
            listener.start()
            listener.stop()
        ''')
        failed, located = all_events_with_ts(self.home)
        self.assertEqual((failed["message"], failed["levelno"], failed["extra"]),
                         ("failed lookup", 40, {"request": "r-1"}))
        self.assertTrue(failed["exception"].startswith("Traceback (most recent call last):"))
        self.assertTrue(failed["exception"].endswith("KeyError: 'missing'"))
        self.assertEqual(located["message"], "here")
        self.assertTrue(located["stack"].startswith("Stack (most recent call last):"))
        for event in (failed, located):
            late = (datetime.datetime.fromisoformat(event["ts"])
                    - datetime.datetime.fromisoformat(event["created"]))
            self.assertGreater(late, datetime.timedelta(seconds=1.4))

    def test_a_failing_spool_never_raises_into_the_caller(self) -> None:
        home_file = f"{self.home}/plain-file"
        open(home_file, "w").close()
        result = self.run_python(f'''
            import logging, tervin.logging
            logger = logging.getLogger("app")
            logger.addHandler(tervin.logging.SpoolHandler())
            os.environ["HOME"] = {home_file!r}          # the spool cannot be created
            logger.error("lost")
            logger.error("bad %d", "arguments")        # a record that cannot format
            logging.raiseExceptions = False
            logger.error("silently lost")
            emit("still running")
        ''')
        self.assertEqual(result.values, ["still running"])
        self.assertEqual(result.stderr.count("--- Logging error ---"), 2)
        self.assertIn("tervin.IoError: I/O error: Not a directory (os error 20)",
                      result.stderr)

    def test_extra_values_an_event_cannot_hold_go_as_their_repr(self) -> None:
        result = self.run_python('''
            import logging, tervin.logging
            class Unconvertible:
                def __repr__(self):
                    return "<unconvertible>"
            def refuse(value):
                raise TypeError("no")
            deep = []
            for _ in range(130):
                deep = [deep]
            logger = logging.getLogger("app")
            logger.addHandler(tervin.logging.SpoolHandler(default=refuse))
            logger.error("kept", extra={"ratio": float("nan"), "big": 2 ** 70, "deep": deep,
                                        "odd": Unconvertible(), "fine": [1, "two"]})
            emit(len(repr(deep)))
        ''')
        self.assertEqual(result.stderr, "")
        [event] = all_events(self.home)
        self.assertEqual(event["message"], "kept")
        self.assertEqual(event["extra"], {"ratio": "nan", "big": str(2 ** 70),
                                          "deep": "[" * 131 + "]" * 131,
                                          "odd": "<unconvertible>", "fine": [1, "two"]})


if __name__ == "__main__":
    unittest.main()
