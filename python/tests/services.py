# SPDX-License-Identifier: Apache-2.0
"""Python services for the tests, in a process of their own.

    services.py [--threads N] KIND NAME

KIND is one of:
  calculator  example.ICalculator on the typed Service, answering as the C++ example does
  chain       example.ICalculator whose add asks the service "calculator" (C++) for the sum
  slow        code 1 sleeps for the int32 milliseconds after the token, then answers 0
  counting    example.ICalculator add that takes 5 ms, and code 50: the most calls that ran
              at once and the number of threads that ran them (two int32)
  alltypes    test.IAllTypes, every method sending back what it got (divide divides)
Registers NAME, prints "ready" and serves on N threads (default 1) until SIGTERM.
"""

import argparse
import signal
import sys
import threading
import time

import plovex

ICalculator = plovex.interface("example.ICalculator")
I32_MIN, I32_MAX = -2**31, 2**31 - 1


def checked(value):
    if not I32_MIN <= value <= I32_MAX:
        raise plovex.StatusError(plovex.BAD_VALUE, "the result does not fit in 32 bits")
    return value


class Calculator(ICalculator.Service):
    def add(self, a, b):
        return checked(a + b)

    def multiply(self, a, b):
        return checked(a * b)

    def divide(self, a, b):
        if b == 0:
            raise plovex.StatusError(plovex.BAD_VALUE, "division by zero")
        quotient = abs(a) // abs(b)
        return checked(quotient if (a < 0) == (b < 0) else -quotient)


class Chain(Calculator):
    def __init__(self, manager):
        super().__init__()
        self.manager = manager

    def add(self, a, b):
        return plovex.proxy(self.manager.get("calculator")).add(a, b)


class Slow(plovex.LocalObject):
    descriptor = "test.ISlow"

    def on_transact(self, code, data, reply, flags):
        data.read_s16()
        time.sleep(data.read_i32() / 1000)
        reply.write_i32(0)


class Counting(Calculator):
    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.running = 0
        self.most = 0
        self.threads = set()

    def add(self, a, b):
        with self.lock:
            self.running += 1
            self.most = max(self.most, self.running)
            self.threads.add(threading.get_ident())
        time.sleep(0.005)
        with self.lock:
            self.running -= 1
        return checked(a + b)

    def on_transact(self, code, data, reply, flags):
        if code == 50:
            with self.lock:
                reply.write_i32(self.most).write_i32(len(self.threads))
            return None
        return super().on_transact(code, data, reply, flags)


class AllTypes(plovex.interface("test.IAllTypes").Service):
    def __init__(self):
        super().__init__()
        self.notes = []

    def scalars(self, flag, small, unsigned, wide):
        return flag, small, unsigned, wide

    def texts(self, text, maybe, raw):
        return text, maybe, raw

    def entries(self, entries):
        return entries

    def nested(self, groups, box):
        return groups, box

    def references(self, echo, maybe, anything):
        return echo, maybe, anything

    def note(self, text):
        self.notes.append(text)

    def divide(self, a, b):
        if b == 0:
            raise plovex.StatusError(plovex.BAD_VALUE)
        return a // b, a % b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("kind", choices=["calculator", "chain", "slow", "counting", "alltypes"])
    parser.add_argument("name")
    options = parser.parse_args()
    manager = plovex.connect()
    made = {"calculator": Calculator, "chain": lambda: Chain(manager), "slow": Slow,
            "counting": Counting, "alltypes": AllTypes}[options.kind]()
    manager.add(options.name, made)
    signal.signal(signal.SIGTERM, lambda *_: plovex.stop())
    print("ready", flush=True)
    plovex.serve(options.threads)
    return 0


if __name__ == "__main__":
    sys.exit(main())
