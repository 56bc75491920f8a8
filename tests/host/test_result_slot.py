"""The exported boundary seen from a Python host: codes, messages, the
per-thread result slot and the entry points that do nothing."""
import os
import unittest

from harness import HostTestCase


class ResultSlotTest(HostTestCase):
    def test_readers_yield_null_on_a_thread_that_stored_nothing(self):
        result = self.run_host('''
            readers = ["tervin_last_error_msg", "tervin_last_sensor_config",
                       "tervin_last_runtime_info", "tervin_last_modification"]
            def look():
                values = []
                for name in readers:
                    out = ctypes.c_char_p(b"x")
                    returned = getattr(lib, name)(ctypes.byref(out))
                    values.append([returned, out.value])
                emit(*values)
            look()
            lib.tervin_event(b"[", 1, None)        # stores an error on the main thread only
            t = threading.Thread(target=look); t.start(); t.join()
        ''')
        self.assertEqual(result.values, [[[None, None]] * 4] * 2)

    def test_messages_and_codes_of_rejected_events(self):
        result = self.run_host('''
            for text in [b"", b"[1 2]", b"{} x", b"[1,]", b"[\\n  1,\\n  tru", b"  \\n \\n   "]:
                status = ctypes.c_int32(7)
                code = lib.tervin_event(text, len(text), ctypes.byref(status))
                emit(code, status.value, last_error())
        ''')
        self.assertEqual(result.values, [
            [2, 7, "Invalid arguments: EOF while parsing a value at line 1 column 0"],
            [2, 7, "Invalid arguments: expected `,` or `]` at line 1 column 4"],
            [2, 7, "Invalid arguments: trailing characters at line 1 column 4"],
            [2, 7, "Invalid arguments: trailing comma at line 1 column 4"],
            [2, 7, "Invalid arguments: EOF while parsing a value at line 3 column 5"],
            [2, 7, "Invalid arguments: EOF while parsing a value at line 3 column 3"],
        ])

    def test_only_the_given_length_counts(self):
        result = self.run_host('''
            text = b"[1]garbage"
            emit(lib.tervin_event(text, 3, None), last_error())
            emit(lib.tervin_event(b"[1] x", 5, None), last_error())
        ''')
        self.assertEqual(result.values, [
            [0, None], [2, "Invalid arguments: trailing characters at line 1 column 5"]])

    def test_out_status_is_written_only_on_success(self):
        result = self.run_host('''
            status = ctypes.c_int32(99)
            emit(lib.tervin_event(b"nul", 3, ctypes.byref(status)), status.value)
            emit(lib.tervin_event(b"{}", 2, ctypes.byref(status)), status.value, last_error())
        ''')
        self.assertEqual(result.values, [[2, 99], [0, 0, None]])

    def test_null_pointers_are_harmless(self):
        result = self.run_host('''
            emit(lib.tervin_event(None, 0, None), last_error())
            emit(lib.tervin_event(None, 5, None), last_error())
            emit(lib.tervin_get_sensor_id(None))
            emit(lib.tervin_last_error_msg(None) is not None)
            lib.tervin_init(None, None)
            emit(lib.tervin_get_sensor_config())
        ''')
        self.assertEqual(result.values, [
            [2, "Invalid arguments: EOF while parsing a value at line 1 column 0"],
            [2, "Invalid arguments: event_json is a null pointer"],
            [0], [True], [0]])

    def test_pointer_is_stable_across_calls_that_do_not_store(self):
        result = self.run_host('''
            lib.tervin_event(b"x", 1, None)
            first = lib.tervin_last_error_msg(None)
            sensor_id = ctypes.c_int64(0)
            lib.tervin_init(None, b"{}")
            lib.tervin_get_sensor_id(ctypes.byref(sensor_id))
            for name in ["tervin_poll", "tervin_run", "tervin_reset", "tervin_tracing_stderr",
                         "tervin_tracing_file", "tervin_tracing_log"]:
                getattr(lib, name)()
            lib.tervin_last_runtime_info(None)
            emit(first == lib.tervin_last_error_msg(None), last_error())
        ''')
        self.assertEqual(result.values, [[True, "Invalid arguments: expected value at line 1 column 1"]])

    def test_slot_follows_the_last_storing_call(self):
        result = self.run_host('''
            def state():
                return [last_text(r) is not None for r in ("tervin_last_error_msg",
                        "tervin_last_sensor_config", "tervin_last_runtime_info",
                        "tervin_last_modification")]
            emit(lib.tervin_get_sensor_config(), last_error(), state())
            lib.tervin_init(None, b"{}")
            emit(lib.tervin_get_sensor_config(), state())
            emit(lib.tervin_get_runtime_info(), state())
            lib.tervin_event(b"]", 1, None)
            emit(state())
            emit(lib.tervin_event(b"1", 1, None), state())
        ''')
        self.assertEqual(result.values, [
            [1, "Not initialized", [True, False, False, False]],
            [0, [False, True, False, False]],
            [0, [False, False, True, False]],
            [[True, False, False, False]],
            [0, [False, False, False, False]],
        ])

    def test_each_thread_has_its_own_slot(self):
        result = self.run_host('''
            barrier = threading.Barrier(4)
            seen = {}
            def work(i):
                text = b"[" * (i + 1)          # a distinct message per thread
                lib.tervin_event(text, len(text), None)
                barrier.wait()                  # every thread has stored before any reads
                for _ in range(200):
                    lib.tervin_event(b"[" + b"1," * i, 1 + 2 * i, None)
                    message = last_error()
                    seen.setdefault(i, set()).add(message)
            threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
            for t in threads: t.start()
            for t in threads: t.join()
            emit(sorted((i, sorted(m)) for i, m in seen.items()))
            emit(last_error())
        ''')
        per_thread = dict((i, m) for i, m in result.values[0][0])
        for i in range(4):
            self.assertEqual(len(per_thread[i]), 1, per_thread[i])
        self.assertEqual(len({m[0] for m in per_thread.values()}), 4)
        self.assertIsNone(result.values[1][0])

    def test_sensor_id_and_entry_points_that_do_nothing(self):
        result = self.run_host('''
            value = ctypes.c_int64(0)
            emit(lib.tervin_get_sensor_id(ctypes.byref(value)), value.value)
            lib.tervin_init(None, b"{}")
            value.value = 0
            emit(lib.tervin_get_sensor_id(ctypes.byref(value)), value.value)
            # arguments in integer and pointer positions are ignored
            codes = [getattr(lib, name)(1, None, 3, b"x") for name in
                     ["tervin_poll", "tervin_run", "tervin_reset", "tervin_tracing_stderr",
                      "tervin_tracing_file", "tervin_tracing_log"]]
            emit(codes, lib.tervin_last_modification(None))
        ''')
        self.assertEqual(result.values, [[0, 1], [0, 1], [[0] * 6, None]])

    def test_loading_prints_nothing_and_starts_nothing(self):
        result = self.run_host('''
            emit(threading.active_count(), len(os.listdir("/proc/self/task")))
        ''')
        self.assertEqual(result.values, [[1, 1]])
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, "")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".vellomar")))


if __name__ == "__main__":
    unittest.main()
