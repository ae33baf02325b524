# SPDX-License-Identifier: Apache-2.0
"""plovex.connect() and the service manager against a real plovexd."""

import os
import re
import subprocess
import sys
import threading

import pytest

import plovex
from conftest import program


def echo_object(descriptor="test.IEcho"):
    class Echo(plovex.LocalObject):
        def on_transact(self, code, data, reply, flags):
            reply.write_raw(data.data)
    return Echo(descriptor)


def test_add_list_check_get_remove(plovex_manager):
    first, second = echo_object("test.IFirst"), echo_object("test.ISecond")
    plovex_manager.add("zeta", first)
    plovex_manager.add("alpha", second)
    assert plovex_manager.list() == ["alpha", "zeta"]
    # The daemon hands this process its own objects back as they are.
    assert plovex_manager.check("zeta").local is first
    assert plovex_manager.get("alpha") == second.binder
    assert plovex_manager.check("nobody") is None
    plovex_manager.remove("zeta")
    assert plovex_manager.list() == ["alpha"]
    assert plovex_manager.check("zeta") is None


@pytest.mark.parametrize("call, status", [
    (lambda m: m.remove("nobody"), plovex.NAME_NOT_FOUND),
    (lambda m: m.add("x", None), plovex.BAD_VALUE),
])
def test_refused_requests_raise_their_status(plovex_manager, call, status):
    with pytest.raises(plovex.StatusError) as raised:
        call(plovex_manager)
    assert raised.value.status == status


def test_removing_a_name_of_another_process_is_refused(plovex_manager, examples):
    with pytest.raises(plovex.StatusError) as raised:
        plovex_manager.remove("calculator")
    assert raised.value.status == plovex.PERMISSION_DENIED


def test_wait_returns_when_the_name_appears(plovex_manager):
    assert plovex_manager.wait("later", 0.05) is None
    with pytest.raises(ValueError):
        plovex_manager.wait("later", None)  # every wait has a deadline, if only math.inf
    found = []
    waiter = threading.Thread(target=lambda: found.append(plovex_manager.wait("later", 30)))
    waiter.start()
    plovex_manager.spawn([program("plovex-examples")])  # registers calculator and echo
    plovex_manager.spawn([program("plovex-mock"), "--service", "later"])
    waiter.join(60)
    assert found and found[0] is not None
    assert found[0].descriptor() == "plovex.IMock"
    # get waits too, and does not hold up other threads while it does.
    assert plovex_manager.get("calculator").descriptor() == "example.ICalculator"


def test_get_of_a_name_that_never_comes_raises_name_not_found(plovex_manager):
    # In a process of its own, with a short call timeout (read once per process).
    script = ("import plovex\n"
              "try:\n"
              "    plovex.connect().get('nobody')\n"
              "except plovex.StatusError as e:\n"
              "    print(e.name)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PLOVEX_CALL_TIMEOUT_MS="50"), timeout=30)
    assert done.stdout == "NAME_NOT_FOUND\n"


def test_connect_says_not_connected_where_nothing_listens(plovex_manager, tmp_path):
    script = ("import plovex\n"
              "try:\n"
              "    plovex.connect()\n"
              "except plovex.StatusError as e:\n"
              "    print(e.name)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, PLOVEX_SOCKET=str(tmp_path / "none.sock")),
                          timeout=30)
    assert done.stdout == "NOT_CONNECTED\n"


def test_the_socket_is_found_where_the_library_looks():
    # The path connect() names in its errors is the one the library connects to.
    wire_h = os.path.join(os.environ.get("PLOVEX_SOURCE_DIR", ""), "platform", "wire", "wire.h")
    with open(wire_h, encoding="utf-8") as header:
        text = header.read()
    assert re.search(r'DEFAULT_SOCKET_PATH\[\] = "([^"]*)"', text)[1] == plovex._DEFAULT_SOCKET
    assert re.search(r'SOCKET_VARIABLE\[\] = "([^"]*)"', text)[1] == plovex._SOCKET_VARIABLE


def test_one_connection_per_process(plovex_manager, tmp_path):
    assert plovex.connect()._manager == plovex_manager._manager
    assert plovex.connect(plovex_manager.socket).socket == plovex_manager.socket
    with pytest.raises(plovex.StatusError) as raised:
        plovex.connect(tmp_path / "other.sock")
    assert raised.value.status == plovex.INVALID_OPERATION
    os.environ["PLOVEX_SOCKET"] = plovex_manager.socket


def test_names_of_a_test_are_gone_with_its_platform(plovex_manager):
    # Each test has a daemon of its own: nothing of the tests before is registered here.
    assert plovex_manager.list() == []
