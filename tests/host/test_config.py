"""The sensor configuration: which document the initialization argument and
the configuration file select, and that the first one stays. Every case
runs in a fresh process, since the document is stored once per process."""
import json
import os
import textwrap

import isolation
from harness import HostTestCase

DEFAULT = '{"enable":true,"imports":{"enable":true,"fileslist":true},"mcp":true}'
FILE_DOCUMENT = '{"from":"file"}'
# An init that blocks (on a FIFO, say) ends its host instead of the test run.
WATCHDOG = "import signal\nsignal.alarm(20)\n"


class SensorConfigTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.conf = os.path.join(self.home, "conf")
        os.mkdir(self.conf)

    def config_file(self, content, directory=None):
        path = os.path.join(directory or self.conf, "vellomar-oss.json")
        with open(path, "wb") as f:
            f.write(content)
        return path

    def argument(self, config_dir):
        return json.dumps({"config_dir": config_dir}).encode()

    def query_after_init(self, argument, **kwargs):
        """The code and text of tervin_get_sensor_config after one
        tervin_init(argument) in a fresh process."""
        result = self.run_host(WATCHDOG + textwrap.dedent(f'''
            assert lib.tervin_init(None, {argument!r}) == 0
            code = lib.tervin_get_sensor_config()
            emit(code, last_text("tervin_last_sensor_config") if code == 0 else last_error())
        '''), **kwargs)
        return result.values[0]

    def test_query_before_init_on_every_thread(self):
        result = self.run_host('''
            def query():
                code = lib.tervin_get_sensor_config()
                emit(code, last_error(), last_text("tervin_last_sensor_config"))
            query()
            t = threading.Thread(target=lambda: lib.tervin_init(None, b"{}")); t.start(); t.join()
            query()
            t = threading.Thread(target=query); t.start(); t.join()
        ''')
        self.assertEqual(result.values, [[1, "Not initialized", None],
                                         [0, None, DEFAULT], [0, None, DEFAULT]])

    def test_default_document(self):
        self.assertEqual(len(DEFAULT), 69)
        self.assertEqual(self.query_after_init(b"{}"), [0, DEFAULT])

    def test_arguments_without_a_usable_config_dir_select_the_default(self):
        self.config_file(FILE_DOCUMENT.encode())
        conf = self.conf.encode()
        deep = b'{"config_dir":"' + conf + b'","x":' + b"[" * 127 + b"]" * 127 + b"}"
        cases = [
            None, b"", b"not json", b"[]", b"null", b"5", b'"' + conf + b'"',
            b'{"config_dir":5}', b'{"config_dir":true}', b'{"config_dir":null}',
            b'{"config_dir":["' + conf + b'"]}', b'{"config_dir":{"d":"' + conf + b'"}}',
            b'{"x":{"config_dir":"' + conf + b'"}}', b'{"Config_dir":"' + conf + b'"}',
            b'{"config_dir":"' + conf + b'"} x', b'{"config_dir":"' + conf + b'",}',
            b'{"config_dir":"' + conf + b'","x":"\xff"}', deep,
        ]
        for argument in cases:
            with self.subTest(argument=argument):
                self.assertEqual(self.query_after_init(argument), [0, DEFAULT])

    def test_argument_forms_that_reach_the_file(self):
        self.config_file(FILE_DOCUMENT.encode())
        conf = self.conf.encode()
        shallow = b'{"config_dir":"' + conf + b'","x":' + b"[" * 126 + b"]" * 126 + b"}"
        cases = [
            b'{"config_dir":"' + conf + b'"}',
            b'{"config_dir":"/nonexistent","config_dir":"' + conf + b'"}',   # last one counts
            b'{"config_dir":"' + conf + b'/"}',                              # no second "/"
            b'{"config_dir":"' + conf + b'"}\x00{"config_dir":5}',            # text ends at NUL
            b' {"other":[1,{"config_dir":5}],"config_dir":"' + conf + b'"} ',
            shallow,
        ]
        for argument in cases:
            with self.subTest(argument=argument):
                self.assertEqual(self.query_after_init(argument), [0, FILE_DOCUMENT])

    def test_any_json_value_in_the_file_is_the_document(self):
        cases = [
            (b' { "b" : 1 ,\n "a" : [ true , null ] }\n', '{"a":[true,null],"b":1}'),
            (b"[1,2]", "[1,2]"), (b"5", "5"), (b" 1.50\r\n", "1.5"), (b'"text"', '"text"'),
            (b"true", "true"), (b"null", "null"), (b"{}", "{}"),
            (b'{"s":"a\\u0000b\\u001f\\/"}', '{"s":"a\\u0000b\\u001f/"}'),
            ('{"é":"\u2028"}'.encode(), '{"é":"\u2028"}'),
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                self.config_file(content)
                self.assertEqual(self.query_after_init(self.argument(self.conf)), [0, expected])

    def test_unacceptable_file_content_selects_the_default(self):
        cases = [b"", b"  \n\t", b"\xef\xbb\xbf{}", b"{} x", b'{"a":1} {"b":2}', b'{"a":1,}',
                 b'{"a":"\xff"}', b"\xff", b"[" * 128 + b"]" * 128, b"1e400", b"nul"]
        for content in cases:
            with self.subTest(content=content):
                self.config_file(content)
                self.assertEqual(self.query_after_init(self.argument(self.conf)), [0, DEFAULT])

    def test_relative_and_empty_config_dir_resolve_against_the_working_directory(self):
        self.config_file(FILE_DOCUMENT.encode())
        self.assertEqual(self.query_after_init(self.argument("conf"), cwd=self.home), [0, FILE_DOCUMENT])
        self.assertEqual(self.query_after_init(self.argument("./conf/"), cwd=self.home),
                         [0, FILE_DOCUMENT])
        self.assertEqual(self.query_after_init(self.argument(""), cwd=self.conf), [0, FILE_DOCUMENT])
        self.assertEqual(self.query_after_init(self.argument(""), cwd=self.home), [0, DEFAULT])

    def test_links_are_followed_to_a_regular_file(self):
        target = self.config_file(b"[7]", directory=self.home)
        os.symlink(target, os.path.join(self.conf, "vellomar-oss.json"))
        self.assertEqual(self.query_after_init(self.argument(self.conf)), [0, "[7]"])

    def test_only_a_regular_file_is_read_and_nothing_blocks(self):
        makers = {
            "directory": os.mkdir,
            "fifo": os.mkfifo,
            "character device": lambda path: os.symlink("/dev/null", path),
            "dangling link": lambda path: os.symlink(os.path.join(self.home, "missing"), path),
        }
        for name, make in makers.items():
            with self.subTest(name):
                directory = os.path.join(self.home, name.replace(" ", "-"))
                os.mkdir(directory)
                make(os.path.join(directory, "vellomar-oss.json"))
                self.assertEqual(self.query_after_init(self.argument(directory)), [0, DEFAULT])

    def test_a_fifo_with_a_writer_is_not_read_either(self):
        path = os.path.join(self.conf, "vellomar-oss.json")
        os.mkfifo(path)
        result = self.run_host(WATCHDOG + textwrap.dedent(f'''
            writer = os.open({path!r}, os.O_RDWR)   # keeps the FIFO open and full
            os.write(writer, b"[5]")
            lib.tervin_init(None, {self.argument(self.conf)!r})
            lib.tervin_get_sensor_config()
            emit(last_text("tervin_last_sensor_config"), os.read(writer, 10).decode())
        '''))
        self.assertEqual(result.values, [[DEFAULT, "[5]"]])

    def test_nul_escape_in_config_dir_makes_the_path_unreadable(self):
        # Cut at the NUL, the path would name the real file.
        path = self.config_file(FILE_DOCUMENT.encode())
        argument = b'{"config_dir":"' + path.encode() + b'\\u0000"}'
        self.assertEqual(self.query_after_init(argument), [0, DEFAULT])

    def test_the_first_document_stays_and_later_inits_read_again(self):
        other = os.path.join(self.home, "other")
        os.mkdir(other)
        self.config_file(b'{"first":1}')
        second = self.config_file(b'{"second":2}', directory=other)
        log = os.path.join(self.home, "trace")
        wrap = isolation.strace(log, "-e", "trace=openat")
        isolation.require(self, wrap)
        result = self.run_host(f'''
            lib.tervin_init(None, {self.argument(self.conf)!r})
            lib.tervin_init(None, {self.argument(other)!r})
            lib.tervin_init(None, b"not json")
            lib.tervin_get_sensor_config()
            emit(last_text("tervin_last_sensor_config"))
        ''', wrap=wrap)
        self.assertEqual(result.values, [['{"first":1}']])
        with open(log) as f:
            opens = [line for line in f if second in line]
        # Read without blocking on a FIFO and without leaking into children.
        self.assertEqual(len(opens), 1, opens)
        self.assertRegex(opens[0], r"O_RDONLY\|O_NONBLOCK\|O_CLOEXEC")

    def test_a_file_the_process_may_not_read_selects_the_default(self):
        os.chmod(self.home, 0o755)
        os.chmod(self.conf, 0o755)
        path = self.config_file(FILE_DOCUMENT.encode())
        wrap = isolation.NOBODY
        isolation.require(self, wrap)
        os.chmod(path, 0o644)
        self.assertEqual(self.query_after_init(self.argument(self.conf), wrap=wrap),
                         [0, FILE_DOCUMENT])
        os.chmod(path, 0o000)
        self.assertEqual(self.query_after_init(self.argument(self.conf), wrap=wrap), [0, DEFAULT])
