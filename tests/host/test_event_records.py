"""tervin_event seen from a Python host: what a spooled line holds, which
file it lands in, and where the spool lies for the HOME it was given."""
import os
import unittest

from harness import HostTestCase, spool_files
from spool_snippets import event_of, spooled_bytes, with_helpers


class EventRecordTest(HostTestCase):
    def test_events_are_spooled_in_the_writers_form(self):
        cases = [
            (b'42', b'42'),
            (b'{ "b" : 1 , "a" : [ true , null ] }', b'{"a":[true,null],"b":1}'),
            (b'{"a":1,"a":2}', b'{"a":2}'),
            (b'1.50', b'1.5'),
            (b'1e2', b'100.0'),
            (b'-0', b'-0.0'),
            (b'10', b'10'),
            (b'18446744073709551616', b'1.8446744073709552e+19'),
            (b'"\\u0041\\/"', b'"A/"'),
            ('"\u00e9"'.encode(), '"\u00e9"'.encode()),
            (b'"\\u2028\\ud83d\\ude00"', '"\u2028\U0001F600"'.encode()),
            (b'"a\\tb\\u001f\\u007f"', b'"a\\tb\\u001f\x7f"'),
            (b' \n null \t\r', b'null'),
            (b'[]', b'[]'),
            (b'{"x":{}}', b'{"x":{}}'),
        ]
        result = self.run_host(with_helpers(f'''
            for text in {[text for text, _ in cases]!r}:
                emit(*event(text))
            # Only the given length counts: a NUL-terminated buffer passed
            # with the length of its first value.
            buffer = ctypes.create_string_buffer(b"[1] and more")
            emit(lib.tervin_event(ctypes.cast(buffer, ctypes.c_char_p), 3, None))
            emit(file_name(0))
        '''))
        self.assertEqual(result.values[:-2], [[0, 0, None]] * len(cases))
        self.assertEqual(result.values[-2], [0])
        files = spooled_bytes(self.home)
        self.assertEqual(list(files), [result.values[-1][0]])
        content = files[result.values[-1][0]]
        self.assertTrue(content.endswith(b"\n"))
        lines = content.split(b"\n")[:-1]
        self.assertEqual([event_of(self, line) for line in lines],
                         [expected for _, expected in cases] + [b"[1]"])

    def test_an_existing_file_is_appended_to(self):
        result = self.run_host(with_helpers('''
            os.makedirs(spool_of(os.environ["HOME"]))
            with open(os.path.join(spool_of(os.environ["HOME"]), file_name(0)), "wb") as f:
                f.write(b'{"event":"earlier","ts":"x"}\\n')
            emit(event(b"1"), event(b"2"), file_name(0))
        '''))
        ok, ok2, name = result.values[0]
        self.assertEqual([ok, ok2], [[0, 0, None]] * 2)
        lines = spooled_bytes(self.home)[name].split(b"\n")
        self.assertEqual(lines[0], b'{"event":"earlier","ts":"x"}')
        self.assertEqual([event_of(self, line) for line in lines[1:-1]], [b"1", b"2"])

    def test_torn_bytes_left_by_an_earlier_process_stand_alone(self):
        result = self.run_host(with_helpers('''
            os.makedirs(spool_of(os.environ["HOME"]))
            with open(os.path.join(spool_of(os.environ["HOME"]), file_name(0)), "wb") as f:
                f.write(b'{"event":{"a"')
            emit(event(b"1"), event(b"2"), file_name(0))
        '''))
        self.assertEqual(result.values[0][:2], [[0, 0, None]] * 2)
        lines = spooled_bytes(self.home)[result.values[0][2]].split(b"\n")
        self.assertEqual(lines[0], b'{"event":{"a"')
        self.assertEqual([event_of(self, line) for line in lines[1:-1]], [b"1", b"2"])
        self.assertEqual(lines[-1], b"")

    def test_spool_follows_home_as_given(self):
        os.makedirs(os.path.join(self.home, "cwd"))
        result = self.run_host(with_helpers('''
            emit(event(b"1"))                        # HOME relative to the working directory
            os.environ["HOME"] = os.environ["TEST_ROOT"] + "/slash/"
            emit(event(b"2"))                        # a final slash changes nothing on disk
            emit(file_name(0))
        '''), home="relative/home", cwd=os.path.join(self.home, "cwd"), env={"TEST_ROOT": self.home})
        self.assertEqual(result.values[:2], [[[0, 0, None]]] * 2)
        name = result.values[2][0]
        relative = os.path.join(self.home, "cwd", "relative", "home")
        self.assertEqual(list(spool_files(relative)), [name])
        self.assertEqual(list(spool_files(os.path.join(self.home, "slash"))), [name])

    def test_first_event_creates_the_spool_without_initialization(self):
        result = self.run_host(with_helpers('''
            emit(event(b"{}"), file_name(0))
        '''))
        self.assertEqual(result.values[0][0], [0, 0, None])
        self.assertEqual(list(spool_files(self.home)), [result.values[0][1]])
        self.assertTrue(result.values[0][1].endswith(".0.ndjson"))


if __name__ == "__main__":
    unittest.main()
