#!/usr/bin/env python3
"""Demo host: loads libtervin.so, initializes it, spools events from
several threads and shows what landed in the spool.

Runs with a throw-away HOME so nothing is left in yours (--keep keeps it):
    python3 examples/demo.py [path/to/libtervin.so] [--keep]
"""
import json
import os
import shutil
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import tervin  # noqa: E402


def main():
    arguments = [a for a in sys.argv[1:] if a != "--keep"]
    library = arguments[0] if arguments else tervin.default_library_path()
    home = tempfile.mkdtemp(prefix="tervin-demo-")
    os.environ["HOME"] = home  # the library reads HOME for every record

    config_dir = os.path.join(home, "config")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "vellomar-oss.json"), "w") as f:
        json.dump({"mcp": False, "enable": True, "demo": {"threads": 4}}, f)

    sensor = tervin.Tervin(library)
    sensor.init({"config_dir": config_dir})
    print("sensor config :", json.dumps(sensor.sensor_config(), sort_keys=True))
    print("runtime info  :", json.dumps(sensor.runtime_info()))
    print("sensor id     :", sensor.sensor_id())

    def worker(number):
        for i in range(3):
            sensor.event({"worker": number, "seq": i, "kind": "demo"})

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    sensor.event({"thread": "main", "note": "spooled after the workers"})

    try:
        sensor.event(b'{"broken": ')
    except tervin.TervinError as error:
        print("rejected event:", error.message)

    spool = os.path.join(home, ".vellomar", "event-spool")
    print(f"\nspool {spool}:")
    for name in sorted(os.listdir(spool)):
        with open(os.path.join(spool, name)) as f:
            lines = f.read().splitlines()
        print(f"  {name}  ({len(lines)} records)")
        for line in lines:
            print("    " + line)
    if "--keep" not in sys.argv:
        shutil.rmtree(home)


if __name__ == "__main__":
    main()
