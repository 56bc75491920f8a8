"""The identity values: the site file /etc/vellomar.env (put in place only
inside a private mount namespace), the environment, and the generated
component id with its random source."""
import os
import re

import isolation
from harness import HostTestCase

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
SIX_LINES = b"# site identity\n\nprincipal = alice smith\ncomponent_id=web-01\npolicy_hint=strict\nprincipal=bob\n"
# The generating request: 16 bytes, no flags (the C library's own requests differ).
ID_REQUEST = re.compile(r"getrandom\(.*, 16, 0\)")

# signal.alarm: a lookup that blocks (on a FIFO, say) ends its host instead
# of the test run.
QUERY = '''
import signal
signal.alarm(20)
lib.tervin_get_runtime_info()
emit(json.loads(last_text("tervin_last_runtime_info")))
'''


class IdentityTest(HostTestCase):
    def identity(self, env=None, wrap=None, **kwargs):
        """(component_id, principal) that a fresh process reports."""
        info = self.run_host(QUERY, env=env, wrap=wrap, **kwargs).values[0][0]
        return info["component_id"], info["principal"]

    def with_site_file(self, content=None, kind="file"):
        workdir = os.path.join(self.home, f"site-{len(os.listdir(self.home))}")
        wrap = isolation.site_file(workdir, content, kind)
        isolation.require(self, wrap)
        return wrap

    # ----- the site file ------------------------------------------------------

    def test_site_file_wins_over_the_environment(self):
        wrap = self.with_site_file(SIX_LINES)
        env = {"VLM_PRINCIPAL": "env-user", "VLM_COMPONENT_ID": "env-id"}
        self.assertEqual(self.identity(env=env, wrap=wrap), ("web-01", "bob"))
        crlf = self.with_site_file(SIX_LINES.replace(b"\n", b"\r\n"))
        self.assertEqual(self.identity(env=env, wrap=crlf), ("web-01", "bob"))

    def test_an_empty_last_value_hands_over_to_the_environment(self):
        wrap = self.with_site_file(b"principal=alice\ncomponent_id=c1\nprincipal=\n")
        self.assertEqual(self.identity(env={"VLM_PRINCIPAL": "carol"}, wrap=wrap), ("c1", "carol"))
        self.assertEqual(self.identity(wrap=wrap), ("c1", None))

    def test_policy_hint_from_the_file(self):
        wrap = self.with_site_file(b"policy_hint = strict \n")
        component_id, _ = self.identity(env={"TERVIN_POLICY_HINT": "env-hint"}, wrap=wrap)
        self.assertRegex(component_id, f"^strict/{UUID}$")

    def test_site_files_that_count_as_empty(self):
        env = {"VLM_PRINCIPAL": "env-user", "VLM_COMPONENT_ID": "env-id"}
        cases = {
            "invalid UTF-8": self.with_site_file(SIX_LINES + b"x=\xff\n"),
            "byte-order mark": self.with_site_file(b"\xef\xbb\xbfprincipal=bob\ncomponent_id=\n"),
            "directory": self.with_site_file(kind="dir"),
            "fifo": self.with_site_file(kind="fifo"),
        }
        for name, wrap in cases.items():
            with self.subTest(name):
                self.assertEqual(self.identity(env=env, wrap=wrap), ("env-id", "env-user"))

    def test_the_file_is_read_once_per_process(self):
        wrap = self.with_site_file(b"principal=bob\n")
        result = self.run_host(QUERY + '''
with open("/etc/vellomar.env", "w") as f:      # the namespace's own copy
    f.write("principal=eve\\ncomponent_id=changed\\n")
os.environ["VLM_PRINCIPAL"] = "mallory"
''' + QUERY, wrap=wrap)
        first, second = result.values[0][0], result.values[1][0]
        self.assertEqual(first, second)
        self.assertEqual(first["principal"], "bob")
        self.assertEqual(self.identity(wrap=wrap)[1], "bob")  # a new namespace, a new copy

    # ----- the environment ----------------------------------------------------

    def test_environment_values(self):
        cases = [
            ({"VLM_PRINCIPAL": "  spaced  ", "VLM_COMPONENT_ID": " id "}, (" id ", "  spaced  ")),
            ({"VLM_PRINCIPAL": "", "VLM_COMPONENT_ID": "id"}, ("id", None)),
            ({"VLM_PRINCIPAL": b"\xff\xfe", "VLM_COMPONENT_ID": "caf\u00e9"}, ("caf\u00e9", None)),
        ]
        for env, expected in cases:
            with self.subTest(env=env):
                self.assertEqual(self.identity(env=env), expected)

    def test_generated_component_id(self):
        cases = [
            ({}, f"^default/{UUID}$"),
            ({"VLM_COMPONENT_ID": ""}, f"^default/{UUID}$"),
            ({"VLM_COMPONENT_ID": b"\xc3"}, f"^default/{UUID}$"),
            ({"TERVIN_POLICY_HINT": "a b/c"}, f"^a b/c/{UUID}$"),
            ({"TERVIN_POLICY_HINT": ""}, f"^default/{UUID}$"),
        ]
        for env, pattern in cases:
            with self.subTest(env=env):
                self.assertRegex(self.identity(env=env)[0], pattern)
        self.assertEqual(len(self.identity()[0]), 44)

    def test_one_generated_id_per_process_and_a_new_one_in_the_next(self):
        snippet = '''
            def query():
                lib.tervin_get_runtime_info()
                emit(json.loads(last_text("tervin_last_runtime_info"))["component_id"])
            threads = [threading.Thread(target=query) for _ in range(4)]
            for t in threads: t.start()
            for t in threads: t.join()
            os.environ["TERVIN_POLICY_HINT"] = "later"
            query()
        '''
        first = {value for [value] in self.run_host(snippet).values}
        second = {value for [value] in self.run_host(snippet).values}
        self.assertEqual(len(first), 1)
        self.assertEqual(len(second), 1)
        self.assertNotEqual(first, second)

    # ----- the random source ----------------------------------------------------

    def traced(self, snippet, *options, env=None, wrap_before=(), check=True):
        log = os.path.join(self.home, "trace")
        wrap = list(wrap_before) + isolation.strace(log, *options)
        # A fixed hash seed keeps the interpreter itself from drawing random bytes.
        env = dict(env or {}, PYTHONHASHSEED="0")
        isolation.require(self, wrap, env={"PYTHONHASHSEED": "0"})
        result = self.run_host(snippet, env=env, wrap=wrap, check=check)
        with open(log) as f:
            return result, f.read()

    def test_random_bytes_are_drawn_once_and_only_for_a_generated_id(self):
        snippet = '''
            lib.tervin_get_runtime_info()
            lib.tervin_init(None, b"{}")
            t = threading.Thread(target=lib.tervin_get_runtime_info); t.start(); t.join()
            emit(json.loads(last_text("tervin_last_runtime_info"))["component_id"])
        '''
        result, trace = self.traced(snippet, "-e", "trace=getrandom")
        self.assertRegex(result.values[0][0], f"^default/{UUID}$")
        self.assertEqual(len(ID_REQUEST.findall(trace)), 1, trace)

        result, trace = self.traced(snippet, "-e", "trace=getrandom,openat",
                                    env={"VLM_COMPONENT_ID": "fixed"})
        self.assertEqual(result.values, [["fixed"]])
        self.assertEqual(ID_REQUEST.findall(trace), [], trace)
        self.assertNotIn("/dev/urandom", trace)

    def test_without_the_system_call_the_random_device_is_read(self):
        result, trace = self.traced(QUERY, "-e", "trace=getrandom,openat",
                                    "-e", "inject=getrandom:error=ENOSYS")
        self.assertRegex(result.values[0][0]["component_id"], f"^default/{UUID}$")
        self.assertRegex(trace, r'openat\(AT_FDCWD, "/dev/urandom", O_RDONLY\|O_CLOEXEC\) = \d+')

    def test_no_random_bytes_stops_the_process_with_a_message(self):
        snippet = 'emit("before")\nlib.tervin_get_runtime_info()\nemit("after")\n'
        result, _ = self.traced(snippet, "-e", "trace=getrandom", "-e", "inject=getrandom:error=EIO",
                                check=False)
        self.assertEqual(result.values, [["before"]])
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "could not retrieve random bytes for uuid: OS Error: 5\n")

        # No system call and a random device that delivers nothing.
        empty = os.path.join(self.home, "empty")
        open(empty, "w").close()
        wrap = isolation.private_mounts(f"mount --bind {empty} /dev/urandom")
        result, _ = self.traced(snippet, "-e", "trace=getrandom", "-e", "inject=getrandom:error=ENOSYS",
                                wrap_before=wrap, check=False)
        self.assertEqual(result.values, [["before"]])
        self.assertEqual(result.stderr, "could not retrieve random bytes for uuid: unexpected situation\n")

    def test_a_configured_id_needs_no_random_source(self):
        result, _ = self.traced(QUERY, "-e", "trace=getrandom", "-e", "inject=getrandom:error=EIO",
                                env={"VLM_COMPONENT_ID": "fixed", "VLM_PRINCIPAL": "p"})
        self.assertEqual(result.values, [[{"component_id": "fixed", "principal": "p"}]])
