# SPDX-License-Identifier: Apache-2.0
"""plovex.testing: the private platform, its mocks, and what it leaves behind (nothing)."""

import os
import subprocess

import pytest

import plovex
import plovex.testing
from conftest import program


def call(*args):
    return subprocess.run([program("plovex"), "call", *args], capture_output=True, text=True,
                          timeout=30)


def test_a_mock_in_one_line_answers_plovex_call(mock):
    clock = mock("clock", "example.IClock", {1: lambda data: plovex.Parcel().write_i64(42),
                                             2: lambda data: plovex.BAD_VALUE,
                                             3: lambda data: data.read_s16().upper().encode()})
    assert call("clock", "1").stdout == ("Result: Parcel(8 bytes)\n"
                                        "  00000000  2a 00 00 00 00 00 00 00" + " " * 27 +
                                        "|*.......|\n")
    assert call("clock", "2").stdout == "Result: Parcel(0 bytes)\n"
    assert call("clock", "3", "s16", "ab").stdout.startswith("Result: Parcel(2 bytes)\n"
                                                            "  00000000  41 42")
    assert [code for code, _ in clock.calls] == [1, 2, 3]


def test_a_mock_answers_statuses_for_what_it_was_not_given(plovex_manager, mock):
    mock("clock", "example.IClock", {1: lambda data: None})
    clock = plovex_manager.get("clock")
    assert clock.descriptor() == "example.IClock"
    for code, token, status in [(2, "example.IClock", plovex.UNKNOWN_TRANSACTION),
                                (1, "example.IOther", plovex.BAD_VALUE)]:
        with pytest.raises(plovex.StatusError) as raised:
            clock.transact(code, plovex.Parcel().write_interface_token(token))
        assert raised.value.status == status


def test_a_typed_mock_from_the_description(plovex_manager, mock):
    mock("calculator", "example.ICalculator", {"add": lambda a, b: a + b + 1})
    done = subprocess.run([program("calculator-client"), "calculator", "1", "2", "3"],
                          capture_output=True, text=True, timeout=30)
    assert done.stdout == "6\n"
    with pytest.raises(KeyError):
        mock("other", "example.ICalculator", {"subtract": lambda a, b: a - b})


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_closing_the_platform_stops_everything_it_started():
    previous = os.environ.get("PLOVEX_SOCKET")
    platform = plovex.testing.PrivatePlatform()
    try:
        examples = platform.spawn([program("plovex-examples")], ready="ready")
        platform.mock("clock", "example.IClock", {1: lambda data: None})
        assert platform.list() == ["calculator", "clock", "echo"]
        assert os.environ["PLOVEX_SOCKET"] == platform.socket
        pids = [examples.pid, platform.daemon.pid]
    finally:
        platform.finish()
    assert [alive(pid) for pid in pids] == [False, False]
    assert not os.path.exists(platform.folder)
    assert os.environ.get("PLOVEX_SOCKET") == previous
    assert not plovex._pool_running
    # The next platform starts from nothing: no name of this one comes back with it.
    again = plovex.testing.PrivatePlatform()
    try:
        assert again.list() == []
    finally:
        again.finish()


def test_a_daemon_that_does_not_get_ready_is_reported(monkeypatch, tmp_path):
    failing = tmp_path / "plovexd"
    failing.write_text("#!/bin/sh\necho 'no such option' >&2\nexit 2\n")
    failing.chmod(0o755)
    monkeypatch.setenv("PLOVEXD", str(failing))
    with pytest.raises(RuntimeError, match="no such option"):
        plovex.testing.PrivatePlatform()
