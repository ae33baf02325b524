# SPDX-License-Identifier: Apache-2.0
"""The Python rows of the bench: a Python client's round trip against a C++ client's, and a
Python service's throughput against the C++ example's. Reported, with no target.

    python_bench.py --bin DIR --bench-bin DIR [--quick]

DIR: the build's programs (plovexd, plovex-examples) and the bench's (calculator_load). The
module plovex must be importable (bench/run puts BUILD/python on PYTHONPATH). Everything runs
on a private plovexd (plovex.testing's), stopped at the end.

Round trips: the same add call of example.ICalculator to the C++ example calculator, made
  by calculator_load (C++, the library's Parcel/IBinder API), by Python with Binder.transact
  and a Parcel written by hand, and by Python through the typed proxy; and by calculator_load
  to a Python service of the same interface. The rounds alternate (A B C D A B C D ...) and
  the table shows medians.
Throughput: 16 calculator_load processes started together, each making its calls, against the
  C++ example (one serve loop) and the Python service on 1 and on 4 threads: calls per second
  from the first call to the last client's end. The pool rows do the same against Python
  services whose add does nothing else (pure), sleeps 1 ms first (sleep), or asks the C++
  calculator for the sum (nested), on 1 and 4 threads, with the service's process free to run
  on any CPU and pinned to one.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CALCULATOR = {
    "name": "example.ICalculator", "doc": "",
    "methods": [{"code": 1, "name": "add", "oneway": False, "doc": "",
                 "in": [{"name": "a", "type": "i32"}, {"name": "b", "type": "i32"}],
                 "out": [{"name": "sum", "type": "i32"}]}],
    "records": [],
}


def serve(name, threads, description, kind="pure", pinned=False):
    """The Python service of the rows: example.ICalculator's add, on `threads` threads."""
    import signal
    import plovex

    if pinned:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    manager = plovex.connect()
    interface = plovex.interface(description)

    class Calculator(interface.Service):
        if kind == "sleep":
            def add(self, a, b):
                time.sleep(0.001)
                return a + b
        elif kind == "nested":
            def add(self, a, b):
                return self.cpp.add(a, b)
        else:
            def add(self, a, b):
                return a + b

    service = Calculator()
    if kind == "nested":
        service.cpp = interface.Proxy(manager.get("calculator"))
    manager.add(name, service)
    signal.signal(signal.SIGTERM, lambda *_: plovex.stop())
    print("ready", flush=True)
    plovex.serve(threads)


def cpp_round_trip(load, name, calls):
    done = subprocess.run([load, name, str(calls)], capture_output=True, text=True, check=True,
                          timeout=300)
    return int(done.stdout) / calls / 1000.0


def python_round_trip(binder, calls, plovex):
    request_of = plovex.Parcel
    start = time.perf_counter()
    for i in range(calls):
        request = request_of().write_interface_token("example.ICalculator")
        request.write_i32(i).write_i32(1)
        if binder.transact(1, request).read_i32() != i + 1:
            raise RuntimeError("a wrong sum")
    return (time.perf_counter() - start) / calls * 1e6


def typed_round_trip(calc, calls):
    start = time.perf_counter()
    for i in range(calls):
        if calc.add(i, 1) != i + 1:
            raise RuntimeError("a wrong sum")
    return (time.perf_counter() - start) / calls * 1e6


def throughput(platform, load, name, clients, calls):
    """Calls per second of `clients` calculator_load processes against `name`."""
    started = [platform.spawn([load, name, str(calls), "--wait-go"], ready="ready",
                              stdin=subprocess.PIPE) for _ in range(clients)]
    start = time.perf_counter()
    for process in started:
        process.stdin.write(b"g")
        process.stdin.flush()
    for process in started:
        process.wait(timeout=300)
        if process.returncode != 0:
            raise RuntimeError(f"a load client failed ({process.returncode})")
        process.stdin.close()
    return clients * calls / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin")
    parser.add_argument("--bench-bin")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--serve", nargs=5, metavar=("NAME", "THREADS", "DESCRIPTION", "KIND",
                                                     "PINNED"))
    parser.add_argument("--pool-only", action="store_true")
    options = parser.parse_args()
    if options.serve:
        name, threads, description, kind, pinned = options.serve
        serve(name, int(threads), description, kind, pinned == "pinned")
        return 0

    os.environ["PLOVEX_BIN_DIR"] = options.bin
    import plovex
    import plovex.testing

    rounds, calls = (3, 2000) if options.quick else (9, 10000)
    load_calls = 500 if options.quick else 2000
    load = os.path.join(options.bench_bin, "calculator_load")
    with tempfile.TemporaryDirectory(prefix="plovex-python-bench-") as folder:
        description = os.path.join(folder, "example.ICalculator.json")
        with open(description, "w") as f:
            json.dump(CALCULATOR, f)
        platform = plovex.testing.PrivatePlatform()
        try:
            platform.spawn([os.path.join(options.bin, "plovex-examples")], ready="ready")
            pool = [(kind, threads, pin) for kind in ("pure", "sleep", "nested")
                    for pin in ("free", "pinned") for threads in (1, 4)]
            for threads in (1, 4):
                platform.spawn([sys.executable, __file__, "--serve", f"py{threads}", str(threads),
                                description, "pure", "free"], ready="ready")
            for kind, threads, pin in pool:
                platform.spawn([sys.executable, __file__, "--serve", f"{kind}-{pin}-{threads}",
                                str(threads), description, kind, pin], ready="ready")
            binder = platform.get("calculator")
            calc = plovex.interface(description).Proxy(binder)
            rows = {"cpp": [], "transact": [], "typed": [], "to_python": []}
            for _ in range(0 if options.pool_only else rounds):
                rows["cpp"].append(cpp_round_trip(load, "calculator", calls))
                rows["transact"].append(python_round_trip(binder, calls, plovex))
                rows["typed"].append(typed_round_trip(calc, calls))
                rows["to_python"].append(cpp_round_trip(load, "py1", calls))
            rates = {"calculator": [], "py1": [], "py4": []}
            rates.update({f"{kind}-{pin}-{threads}": [] for kind, threads, pin in pool})
            for _ in range(max(1, rounds // 3)):
                for name in rates:
                    if options.pool_only and name in ("calculator", "py1", "py4"):
                        continue
                    calls_each = load_calls // 4 if name.startswith("sleep") else load_calls
                    rates[name].append(throughput(platform, load, name, 16, calls_each))
        finally:
            platform.finish()

    if not options.pool_only:
        report_round_trips(rows, rates, rounds, calls, load_calls)
    print(f"  {'pool of a Python service, 16 C++ clients':38} {'1 thread':>9} {'4 threads':>10} "
          f"{'4 over 1':>9}")
    for kind, label in [("pure", "add alone"), ("sleep", "add after a 1 ms sleep"),
                        ("nested", "add asking the C++ calculator")]:
        for pin in ("free", "pinned"):
            one = statistics.median(rates[f"{kind}-{pin}-1"])
            four = statistics.median(rates[f"{kind}-{pin}-4"])
            print(f"  {label + (', one CPU' if pin == 'pinned' else ''):38} {one / 1000:8.1f}k "
                  f"{four / 1000:9.1f}k {four / one:8.2f}x")
    return 0


def report_round_trips(rows, rates, rounds, calls, load_calls):
    median = {name: statistics.median(values) for name, values in rows.items()}
    base = median["cpp"]
    print(f"Python on the platform: medians of {rounds} rounds of {calls} add calls "
          "(example.ICalculator)")
    print(f"  {'round trip':54} {'per call':>10} {'vs C++':>8}")
    for key, label in [("cpp", "C++ client (calculator_load) -> C++ calculator"),
                       ("transact", "Python Binder.transact -> C++ calculator"),
                       ("typed", "Python typed proxy -> C++ calculator"),
                       ("to_python", "C++ client -> Python service (1 thread)")]:
        print(f"  {label:54} {median[key]:7.2f} us {median[key] / base:7.2f}x")
    print(f"  {'throughput, 16 C++ clients x ' + str(load_calls) + ' calls':54} {'calls/s':>10}")
    for key, label in [("calculator", "-> C++ calculator (one serve loop)"),
                       ("py1", "-> Python service, 1 thread"),
                       ("py4", "-> Python service, 4 threads")]:
        print(f"  {label:54} {statistics.median(rates[key]) / 1000:8.1f}k")


if __name__ == "__main__":
    sys.exit(main())
