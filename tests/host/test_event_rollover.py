"""Per-thread rollover: a thread moves on to its next generation's file once
its current one holds 1 MiB, and the size cap runs at that moment."""
import os
import unittest

from harness import HostTestCase
from spool_snippets import event_of, spooled_bytes, with_helpers

ROLLOVER = 1_048_576
CAP = 10_485_760


class RolloverTest(HostTestCase):
    def test_rollover_happens_at_exactly_one_mebibyte(self):
        for size, next_file in [(ROLLOVER - 1, 0), (ROLLOVER, 1)]:
            with self.subTest(size=size):
                home = os.path.join(self.home, str(size))
                # An old filler puts the spool over the cap: only a rollover's
                # run of the cap deletes it.
                result = self.run_host(with_helpers(f'''
                    spool = spool_of(os.environ["HOME"])
                    os.makedirs(spool)
                    sized_file(os.path.join(spool, file_name(0)), {size})
                    sized_file(os.path.join(spool, "filler.ndjson"), {CAP})
                    os.utime(os.path.join(spool, "filler.ndjson"), (1, 1))
                    emit(event(b'"e"'), file_name(0), file_name(1))
                '''), home=home)
                outcome, gen0, gen1 = result.values[0]
                self.assertEqual(outcome, [0, 0, None])
                files = spooled_bytes(home)
                if next_file == 0:
                    self.assertEqual(sorted(files), ["filler.ndjson", gen0])
                    self.assertGreater(len(files[gen0]), size)
                    self.assertEqual(event_of(self, files[gen0][size:].rstrip(b"\n")), b'"e"')
                else:
                    self.assertEqual(sorted(files), sorted([gen0, gen1]))
                    self.assertEqual(len(files[gen0]), size)
                    self.assertEqual(event_of(self, files[gen1].rstrip(b"\n")), b'"e"')

    def test_a_deleted_current_file_is_recreated_in_the_same_generation(self):
        result = self.run_host(with_helpers(f'''
            spool = spool_of(os.environ["HOME"])
            os.makedirs(spool)
            sized_file(os.path.join(spool, file_name(0)), {ROLLOVER})
            emit(event(b"1"))                       # rolls over to generation 1
            os.unlink(os.path.join(spool, file_name(1)))
            emit(event(b"2"))
            emit(file_name(1))
        '''))
        self.assertEqual(result.values[:2], [[[0, 0, None]]] * 2)
        files = spooled_bytes(self.home)
        name = result.values[2][0]
        self.assertEqual(len(files), 2)
        self.assertEqual([event_of(self, line) for line in files[name].splitlines()], [b"2"])

    def test_an_existing_next_generation_file_is_appended_to_whatever_its_length(self):
        result = self.run_host(with_helpers(f'''
            spool = spool_of(os.environ["HOME"])
            os.makedirs(spool)
            sized_file(os.path.join(spool, file_name(0)), {ROLLOVER})
            sized_file(os.path.join(spool, file_name(1)), {2 * ROLLOVER})
            emit(event(b"1"), event(b"2"), file_name(1), file_name(2))
        '''))
        first, second, gen1, gen2 = result.values[0]
        self.assertEqual([first, second], [[0, 0, None]] * 2)
        files = spooled_bytes(self.home)
        self.assertEqual(event_of(self, files[gen1][2 * ROLLOVER:].rstrip(b"\n")), b"1")
        self.assertEqual(event_of(self, files[gen2].rstrip(b"\n")), b"2")

    def test_a_home_change_keeps_the_generation(self):
        other = os.path.join(self.home, "other")
        result = self.run_host(with_helpers(f'''
            spool = spool_of(os.environ["HOME"])
            os.makedirs(spool)
            sized_file(os.path.join(spool, file_name(0)), {ROLLOVER})
            emit(event(b"1"))
            os.environ["HOME"] = {other!r}
            emit(event(b"2"), event(b"3"), file_name(1))
        '''), home=os.path.join(self.home, "first"))
        self.assertEqual(result.values[0], [[0, 0, None]])
        second, third, gen1 = result.values[1]
        self.assertEqual([second, third], [[0, 0, None]] * 2)
        first_files = spooled_bytes(os.path.join(self.home, "first"))
        self.assertEqual([event_of(self, line) for line in first_files[gen1].splitlines()], [b"1"])
        other_files = spooled_bytes(other)
        self.assertEqual(list(other_files), [gen1])
        self.assertEqual([event_of(self, line) for line in other_files[gen1].splitlines()], [b"2", b"3"])


if __name__ == "__main__":
    unittest.main()
