"""tervin_get_runtime_info: the identity this process reports under, the
same before and after initialization and in the startup record."""
import json
import os

from harness import HostTestCase, spool_files


class RuntimeInfoTest(HostTestCase):
    def test_before_init_and_in_the_startup_record(self):
        for env in ({}, {"VLM_PRINCIPAL": "alice"}):
            with self.subTest(env=env):
                result = self.run_host('''
                    emit(lib.tervin_get_runtime_info(), last_text("tervin_last_runtime_info"),
                         lib.tervin_get_sensor_config())
                    lib.tervin_init(None, b"{}")
                    lib.tervin_get_runtime_info()
                    emit(last_text("tervin_last_runtime_info"))
                ''', env=env)
                [[code, before, config_code], [after]] = result.values
                self.assertEqual((code, config_code), (0, 1))  # no init needed, none done
                self.assertEqual(before, after)
                info = json.loads(before)
                self.assertEqual(list(info), ["component_id", "principal"])
                self.assertEqual(info["principal"], env.get("VLM_PRINCIPAL"))
                [lines] = spool_files(self.home).values()
                startup = json.loads(lines[0])["event"]
                self.assertEqual(startup["meta"]["component_id"], info["component_id"])
                if "VLM_PRINCIPAL" in env:
                    self.assertEqual(startup["principal"], "alice")
                else:
                    self.assertNotIn("principal", startup)  # left out, where the query says null
                for name in list(spool_files(self.home)):
                    os.unlink(os.path.join(self.home, ".vellomar", "event-spool", name))

    def test_values_are_escaped_by_the_writer(self):
        result = self.run_host('''
            lib.tervin_get_runtime_info()
            emit(last_text("tervin_last_runtime_info"))
        ''', env={"VLM_PRINCIPAL": 'a"b\\c\x01\x1f\x7f\u2028', "VLM_COMPONENT_ID": "web 01/a b"})
        self.assertEqual(result.values, [[
            '{"component_id":"web 01/a b","principal":"a\\"b\\\\c\\u0001\\u001f\x7f\u2028"}']])

    def test_repeated_queries_and_the_other_readers(self):
        result = self.run_host('''
            lib.tervin_event(b"[", 1, None)
            texts = []
            for _ in range(2):
                emit(lib.tervin_get_runtime_info())
                texts.append(last_text("tervin_last_runtime_info"))
            emit(texts[0] == texts[1], last_error(), last_text("tervin_last_sensor_config"),
                 last_text("tervin_last_modification"))
        ''', env={"VLM_COMPONENT_ID": "id"})
        self.assertEqual(result.values, [[0], [0], [True, None, None, None]])
