# SPDX-License-Identifier: Apache-2.0
"""Python services called by C++ clients (plovex call, calculator-client), C++ services called
from inside Python services, the thread pool under many clients, and death notices."""

import os
import signal
import subprocess
import threading

import pytest

import plovex
from conftest import program

SAFETY = 30


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=SAFETY)


@pytest.mark.parametrize("args", [
    ("1", "i32", "2", "i32", "3"),
    ("2", "i32", "6", "i32", "7"),
    ("3", "i32", "-7", "i32", "2"),
    ("3", "i32", "1", "i32", "0"),       # BAD_VALUE, with the Python service's message
    ("1", "i32", "2"),                   # an argument missing: BAD_VALUE
    ("1", "i32", "2", "i32", "3", "s16", "extra"),  # data after the arguments is ignored
    ("9",),                              # UNKNOWN_TRANSACTION
])
def test_plovex_call_gets_from_a_python_service_what_it_gets_from_the_cpp_one(
        plovex_manager, examples, python_service, args):
    python_service("calculator", "pycalc")
    cpp = run(program("plovex"), "call", "calculator", *args)
    py = run(program("plovex"), "call", "pycalc", *args)
    if args == ("3", "i32", "1", "i32", "0"):
        # The failing reply's data is the message: one String16, as plovex shows any data.
        message = plovex.Parcel().write_s16("division by zero")
        assert py.stdout == f"Result: {message}\n" and py.returncode == cpp.returncode
        return
    assert (py.stdout, py.returncode) == (cpp.stdout, cpp.returncode)


def test_plovex_list_shows_the_python_service_with_its_descriptor(plovex_manager, python_service):
    python_service("calculator", "pycalc")
    listed = run(program("plovex"), "list")
    assert listed.stdout == "Found 1 services:\n0\tpycalc: [example.ICalculator]\n"


@pytest.mark.parametrize("code, a, b, expected, status", [
    (1, 2, 3, "5", 0),
    (3, 7, 2, "3", 0),
    (3, 1, 0, f"status {plovex.BAD_VALUE}", 1),
    (2, 65536, 65536, f"status {plovex.BAD_VALUE}", 1),
    (7, 1, 1, f"status {plovex.UNKNOWN_TRANSACTION}", 1),
])
def test_a_cpp_client_calls_a_python_service(plovex_manager, python_service, code, a, b,
                                             expected, status):
    python_service("calculator", "pycalc")
    done = run(program("calculator-client"), "pycalc", str(code), str(a), str(b))
    assert (done.stdout, done.returncode) == (expected + "\n", status)


def test_a_python_service_calls_a_cpp_service_while_a_cpp_client_waits(
        plovex_manager, examples, python_service):
    # calculator-client (C++) -> chain (Python) -> calculator (C++), and back.
    python_service("chain", "chain")
    done = run(program("calculator-client"), "chain", "1", "40", "2", "20")
    assert (done.stdout, done.returncode) == ("42\n", 0)


def test_an_in_process_python_service_calls_out_from_its_handler(plovex_manager, examples):
    calc = plovex.interface("example.ICalculator")

    class Doubling(calc.Service):
        def add(self, a, b):
            return 2 * plovex.proxy(plovex_manager.get("calculator")).add(a, b)

    plovex_manager.add("doubling", Doubling())
    done = run(program("calculator-client"), "doubling", "1", "4", "5")
    assert (done.stdout, done.returncode) == ("18\n", 0)


def test_a_python_service_on_four_threads_serves_sixteen_clients(plovex_manager,
                                                                 python_service):
    python_service("counting", "counting", threads=4)
    clients = [plovex_manager.spawn([program("calculator-client"), "counting", "1", str(i), "1",
                                     "25"], stdout=subprocess.PIPE, text=True)
               for i in range(16)]
    outputs = [(c.communicate(timeout=120)[0], c.returncode) for c in clients]
    assert outputs == [(f"{i + 1}\n", 0) for i in range(16)]
    reply = plovex_manager.get("counting").transact(50, plovex.Parcel())
    most, threads = reply.read_i32(), reply.read_i32()
    # Calls ran side by side (each sleeps with the interpreter lock let go), never more than
    # the pool's four at once.
    assert 2 <= most <= 4
    assert 2 <= threads <= 4


def test_the_caller_identity_is_the_calling_process(plovex_manager):
    seen = []

    class Who(plovex.LocalObject):
        descriptor = "test.IWho"

        def on_transact(self, code, data, reply, flags):
            seen.append(plovex.calling_identity())

    plovex_manager.add("who", Who())
    client = run(program("plovex"), "call", "who", "1")
    assert client.returncode == 0
    uid, gid, pid = seen[0]
    assert (uid, gid) == (os.getuid(), os.getgid()) and pid not in (0, os.getpid())


@pytest.mark.parametrize("kind", ["cpp", "python"])
def test_a_killed_service_is_told_to_death_callbacks(plovex_manager, examples, python_service,
                                                     kind):
    plovex.start_thread_pool(1)  # a thread that reads the connection while this one waits
    process = examples if kind == "cpp" else python_service("calculator", "pycalc")
    name = "calculator" if kind == "cpp" else "pycalc"
    binder = plovex_manager.get(name)
    told = []
    died = threading.Event()

    def on_death(who):
        told.append(who)
        died.set()

    unlinked = threading.Event()
    binder.link_to_death(on_death)
    binder.link_to_death(on_death)  # linked once: told once
    binder.link_to_death(unlinked.set)
    binder.unlink_to_death(unlinked.set)
    os.kill(process.pid, signal.SIGKILL)
    assert died.wait(SAFETY)
    assert told == [binder]
    assert not unlinked.is_set()
    with pytest.raises(plovex.StatusError) as raised:
        binder.transact(1, plovex.Parcel())
    assert raised.value.status == plovex.DEAD_OBJECT
    with pytest.raises(plovex.StatusError) as raised:
        binder.link_to_death(on_death)
    assert raised.value.status == plovex.DEAD_OBJECT
    assert plovex_manager.check(name) is None


def test_linking_errors(plovex_manager, examples):
    local = plovex.LocalObject("test.ILocal").binder
    with pytest.raises(plovex.StatusError) as raised:
        local.link_to_death(lambda who: None)
    assert raised.value.status == plovex.INVALID_OPERATION
    with pytest.raises(plovex.StatusError) as raised:
        plovex_manager.get("calculator").unlink_to_death(print)
    assert raised.value.status == plovex.NAME_NOT_FOUND
    with pytest.raises(TypeError):
        plovex_manager.get("calculator").link_to_death(42)


def test_the_message_of_a_status_error_reaches_the_caller(plovex_manager, python_service):
    python_service("calculator", "pycalc")
    with pytest.raises(plovex.StatusError) as raised:
        plovex.proxy(plovex_manager.get("pycalc")).divide(1, 0)
    assert (raised.value.status, raised.value.message) == (plovex.BAD_VALUE, "division by zero")
    assert "division by zero" in str(raised.value)


@pytest.mark.parametrize("message, received", [
    ("short", "short"),
    ("x" * 600, "x" * 512),                                # at most 512 UTF-16 units
    ("x" * 511 + "\U0001f600", "x" * 511),                 # a pair is not split
    ("", None),
    (None, None),
])
def test_a_status_message_is_bounded_and_optional(plovex_manager, message, received):
    class Failing(plovex.LocalObject):
        def on_transact(self, code, data, reply, flags):
            raise plovex.StatusError(plovex.PERMISSION_DENIED, message)

    plovex_manager.add("failing", Failing("test.IFailing"))
    with pytest.raises(plovex.StatusError) as raised:
        plovex_manager.get("failing").transact(1)
    assert (raised.value.status, raised.value.message) == (plovex.PERMISSION_DENIED, received)
