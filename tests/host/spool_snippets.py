"""Shared pieces of the event tests: helpers defined inside each host
process, and checks of what lands in the spool."""
import os
import re
import textwrap

TIMESTAMP = re.compile(r'\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00')
RECORD = re.compile(rb'\{"event":(.*),"ts":"([^"]*)"\}')

_HELPERS = '''
pid, tid = os.getpid(), threading.get_native_id()
def spool_of(home):
    return os.path.join(home, ".vellomar", "event-spool")
def file_name(generation):
    return f"python-{pid}-{tid}.{generation}.ndjson"
def event(text):
    status = ctypes.c_int32(7)
    code = lib.tervin_event(text, len(text), ctypes.byref(status))
    return [code, status.value, last_error()]
def sized_file(path, size):
    """A sparse file of `size` bytes whose last byte ends a line."""
    with open(path, "wb") as f:
        f.truncate(size - 1)
        f.seek(size - 1)
        f.write(b"\\n")
'''


def with_helpers(snippet):
    """`snippet` with pid, tid, spool_of(home), file_name(generation),
    event(text) -> [code, out_status, message] and sized_file(path, size)."""
    return _HELPERS + textwrap.dedent(snippet)


def event_of(test, line):
    """The event text of one spool line, after checking its frame and time."""
    match = RECORD.fullmatch(line)
    test.assertIsNotNone(match, line)
    timestamp = match.group(2).decode()
    test.assertRegex(timestamp, TIMESTAMP)
    fraction = timestamp[19:-6]
    # The fraction is the shortest exact one: never ending in a group of 000.
    test.assertFalse(len(fraction) > 4 and fraction.endswith("000"), timestamp)
    return match.group(1)


def spooled_bytes(home):
    """{file name: content} of the spool below `home`."""
    directory = os.path.join(home, ".vellomar", "event-spool")
    files = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            files[name] = f.read()
    return files
