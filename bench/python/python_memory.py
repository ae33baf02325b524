# SPDX-License-Identifier: Apache-2.0
"""A Python service's memory and answer time against requests built to be expensive. Reported,
with no target.

    python_memory.py --bin DIR

DIR: the build's programs (plovexd). The module plovex must be importable (BUILD/python on
PYTHONPATH). A typed Python service on 4 threads (its add-up of a list of records) is sent four
1 MiB requests at once, each a list of 262,133 empty records (4 bytes each, which the service
gives their fields' zero values), while another thread asks its descriptor every 50 ms; then
four requests of empty records of a record that holds another record and a list (three objects
for 4 bytes), which the service refuses. Printed: the service's resident size before, its peak
(VmHWM) and after, the statuses, and the slowest descriptor query meanwhile.
"""

import argparse
import json
import os
import sys
import tempfile
import threading
import time

COUNTING = {
    "name": "bench.ICount", "doc": "",
    "methods": [{"code": 1, "name": "entries", "oneway": False, "doc": "",
                 "in": [{"name": "entries", "type": "list<bench.Entry>"}],
                 "out": [{"name": "count", "type": "i32"}]},
                {"code": 2, "name": "boxes", "oneway": False, "doc": "",
                 "in": [{"name": "boxes", "type": "list<bench.Box>"}],
                 "out": [{"name": "count", "type": "i32"}]}],
    "records": [
        {"name": "bench.Entry", "doc": "",
         "fields": [{"name": "a", "type": "i32"}, {"name": "b", "type": "i32"},
                    {"name": "result", "type": "i32"}, {"name": "op", "type": "s16"}]},
        {"name": "bench.Box", "doc": "",
         "fields": [{"name": "entry", "type": "bench.Entry"},
                    {"name": "tags", "type": "list<s16>"}]}],
}
RECORDS = 262133


def serve(description):
    import signal
    import plovex

    class Counting(plovex.interface(description).Service):
        def entries(self, entries):
            return len(entries)

        def boxes(self, boxes):
            return len(boxes)

    plovex.connect().add("counting", Counting())
    signal.signal(signal.SIGTERM, lambda *_: plovex.stop())
    print("ready", flush=True)
    plovex.serve(4)


def memory(pid, field):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def attack(binder, code, plovex):
    request = (plovex.Parcel().write_interface_token("bench.ICount").write_i32(RECORDS)
               .write_raw(b"\0\0\0\0" * RECORDS))
    outcomes, slowest = [], [0.0]
    stop = threading.Event()

    def send():
        try:
            binder.transact(code, request, timeout=120)
            outcomes.append("OK")
        except plovex.StatusError as error:
            outcomes.append(error.name or str(error.status))

    def ping():
        while not stop.is_set():
            began = time.monotonic()
            binder.descriptor()
            slowest[0] = max(slowest[0], time.monotonic() - began)
            stop.wait(0.05)

    senders = [threading.Thread(target=send) for _ in range(4)]
    pinger = threading.Thread(target=ping)
    pinger.start()
    for sender in senders:
        sender.start()
    for sender in senders:
        sender.join()
    stop.set()
    pinger.join()
    return outcomes, slowest[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--serve")
    options = parser.parse_args()
    if options.serve:
        serve(options.serve)
        return 0
    os.environ["PLOVEX_BIN_DIR"] = options.bin
    import plovex
    import plovex.testing

    with tempfile.TemporaryDirectory(prefix="plovex-python-memory-") as folder:
        description = os.path.join(folder, "bench.ICount.json")
        with open(description, "w", encoding="utf-8") as f:
            json.dump(COUNTING, f)
        platform = plovex.testing.PrivatePlatform()
        try:
            service = platform.spawn([sys.executable, __file__, "--serve", description],
                                     ready="ready")
            binder = platform.get("counting")
            print(f"A Python service (4 threads), four 1 MiB requests of {RECORDS} empty "
                  "records at once")
            for code, label in [(1, "records of 4 fields"), (2, "records holding a record")]:
                before = memory(service.pid, "VmRSS")
                outcomes, slowest = attack(binder, code, plovex)
                time.sleep(0.5)  # what the service gives back once the requests are gone
                print(f"  {label:26} {', '.join(outcomes):24} resident {before:.0f} MiB, "
                      f"peak {memory(service.pid, 'VmHWM'):.0f} MiB, after "
                      f"{memory(service.pid, 'VmRSS'):.0f} MiB; slowest descriptor query "
                      f"{slowest * 1000:.0f} ms")
        finally:
            platform.finish()
    return 0


if __name__ == "__main__":
    sys.exit(main())
