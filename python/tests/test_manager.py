# SPDX-License-Identifier: Apache-2.0
"""plovex.connect() and the service manager against a real plovexd."""

import os
import re
import subprocess
import sys
import threading
import time

import pytest

import plovex
import plovex.testing
from conftest import program


class PrivateDaemon:
    """A second plovexd in `folder`, that this process does not connect to."""

    def __init__(self, folder):
        self.socket = str(folder / "other.sock")
        self.process = plovex.testing.start_plovexd(self.socket, folder / "other.log")

    def stop(self):
        plovex.testing._stop_process(self.process)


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


def test_the_system_socket_comes_from_the_library():
    # No copy of its own: the extension's value, which is the daemon's default too.
    shown = subprocess.run([os.path.join(os.environ["PLOVEX_BIN_DIR"], "plovexd"), "--help"],
                           capture_output=True, text=True, timeout=30)
    assert plovex.SYSTEM_SOCKET in shown.stdout + shown.stderr


def test_one_connection_per_process_and_a_refused_connect_changes_nothing(plovex_manager,
                                                                          tmp_path):
    assert plovex.connect()._manager == plovex_manager._manager
    assert plovex.connect(plovex_manager.socket).socket == plovex_manager.socket
    other = PrivateDaemon(tmp_path)
    try:
        for socket, status in [(other.socket, plovex.INVALID_OPERATION),
                               (tmp_path / "none.sock", plovex.INVALID_OPERATION)]:
            with pytest.raises(plovex.StatusError) as raised:
                plovex.connect(socket)
            assert raised.value.status == status
            assert os.environ["PLOVEX_SOCKET"] == plovex_manager.socket
            assert plovex.connect().socket == plovex_manager.socket
        assert plovex_manager.list() == []
    finally:
        other.stop()


def test_a_closed_connection_says_not_connected_and_connects_again(plovex_manager, tmp_path):
    before = dict(os.environ)
    plovex_manager.add("mine", plovex.LocalObject("test.IMine"))
    plovex_manager.close()
    assert plovex_manager.closed and "closed" in repr(plovex_manager)
    for call in (plovex_manager.list, lambda: plovex_manager.check("mine"),
                 lambda: plovex_manager.add("x", plovex.LocalObject("test.IMine"))):
        with pytest.raises(plovex.StatusError) as raised:
            call()
        assert raised.value.status == plovex.NOT_CONNECTED
    other = PrivateDaemon(tmp_path)
    try:
        # Another daemon now, and the environment as it was: the socket went to the library.
        with plovex.connect(other.socket) as manager:
            assert manager.socket == other.socket and manager.list() == []
            assert dict(os.environ) == before
        assert manager.closed
        # A socket where nothing listens fails and leaves the next connect as it was.
        with pytest.raises(plovex.StatusError) as raised:
            plovex.connect(tmp_path / "none.sock")
        assert raised.value.status == plovex.NOT_CONNECTED
        assert plovex.connect().socket == plovex_manager.socket  # $PLOVEX_SOCKET
    finally:
        other.stop()


def test_a_handler_may_not_close_the_connection(plovex_manager):
    # Closing waits for the pool's threads; from a handler it would wait for itself.
    seen = []

    class Closer(plovex.LocalObject):
        def on_transact(self, code, data, reply, flags):
            try:
                plovex_manager.close()
            except plovex.StatusError as error:
                seen.append(error.status)
                raise

    plovex_manager.add("closer", Closer("test.ICloser"))
    with pytest.raises(plovex.StatusError) as raised:
        plovex_manager.get("closer").transact(1, plovex.Parcel())
    assert raised.value.status == plovex.INVALID_OPERATION
    assert seen == [plovex.INVALID_OPERATION]
    assert not plovex_manager.closed and plovex_manager.list() == ["closer"]


def test_get_waits_as_long_as_it_is_told(plovex_manager):
    started = time.monotonic()
    with pytest.raises(plovex.StatusError) as raised:
        plovex_manager.get("nobody", timeout=0.05)
    assert raised.value.status == plovex.NAME_NOT_FOUND
    assert time.monotonic() - started < 10  # a guard: not the call timeout of 25 s
    mine = plovex.LocalObject("test.IMine")
    plovex_manager.add("somebody", mine)
    assert plovex_manager.get("somebody", timeout=0.05).local is mine


def test_the_version_and_the_errors_of_plain_mistakes():
    assert plovex.__version__ and plovex.__version__[0].isdigit()
    for call, error in [(lambda: plovex.proxy(None), TypeError),
                        (lambda: plovex.proxy("calculator"), TypeError),
                        (lambda: plovex.connect(""), ValueError)]:
        with pytest.raises(error):
            call()


def test_names_of_a_test_are_gone_with_its_platform(plovex_manager):
    # Each test has a daemon of its own: nothing of the tests before is registered here.
    assert plovex_manager.list() == []
