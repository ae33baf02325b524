# SPDX-License-Identifier: Apache-2.0
"""plovex.testing: a private platform for each test, and mock services in a line of Python.

A pytest plugin: name it in a conftest.py (`pytest_plugins = ["plovex.testing"]`) or on the
command line (`pytest -p plovex.testing`). Its fixtures:

  plovex_manager  starts a plovexd of its own on a socket in a temporary folder, waits until it
                  listens (its --ready-fd line, no sleeping), points PLOVEX_SOCKET at it and
                  yields a connected manager (a plovex.Manager, with the helpers below). After
                  the test it removes the names the test added, stops the thread pool, kills
                  the processes started with spawn() and the daemon, by pid, and removes the
                  folder.
  mock            plovex_manager.mock: mock("clock", "example.IClock", {1: lambda data: ...})

The manager's helpers:
  add(name, obj)               as plovex.Manager.add, and the first one starts a pool of
                               4 threads, so that other processes reach the object
  mock(name, descriptor, handlers)
                               registers a Mock: handlers by code get the request after its
                               interface token (a request with another token is answered
                               BAD_VALUE, a code without a handler UNKNOWN_TRANSACTION) and
                               return the reply: None (empty), a Parcel, bytes (the raw
                               reply), or an int (the status, with no reply). Handlers by
                               method name ({"add": lambda a, b: a + b}) make a typed service
                               of the interface's description instead.
  spawn(argv, ready=None)      starts a program with PLOVEX_SOCKET set; with `ready`, waits
                               until it prints that line
  socket, folder, daemon       the socket's path, the temporary folder, the daemon's Popen

plovexd is found as $PLOVEXD, in $PLOVEX_BIN_DIR, on PATH, in the sbin folder of the prefix this
package is installed in, or as /usr/sbin/plovexd.
"""

import os
import pathlib
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import plovex

SAFETY_DEADLINE = 30.0  # a guard against hangs, never a timing
POOL_THREADS = 4


def find_program(name, sbin=False):
    """The path of a plovex program, looked for as the module docstring says."""
    override = os.environ.get("PLOVEXD") if name == "plovexd" else None
    if override:
        return override
    candidates = []
    bin_dir = os.environ.get("PLOVEX_BIN_DIR")
    if bin_dir:
        candidates.append(os.path.join(bin_dir, name))
    on_path = shutil.which(name)
    if on_path:
        candidates.append(on_path)
    here = pathlib.Path(__file__).resolve()
    if here.parents[1].name in ("dist-packages", "site-packages"):
        prefix = here.parents[4]
        candidates += [str(prefix / "sbin" / name), str(prefix / "bin" / name)]
    candidates.append(("/usr/sbin/" if sbin or name == "plovexd" else "/usr/bin/") + name)
    for candidate in candidates:
        if os.access(candidate, os.X_OK):
            return candidate
    raise FileNotFoundError(f"no {name} found (set PLOVEX_BIN_DIR or put it on PATH)")


def _read_line(stream, deadline, what):
    """One line from a pipe, waiting at most until `deadline` (time.monotonic())."""
    fd = stream.fileno()
    line = b""
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError(f"{what}: nothing within {SAFETY_DEADLINE} s")
        chunk = os.read(fd, 1)
        if not chunk:
            break
        line += chunk
    return line.decode("utf-8", "replace").rstrip("\n")


def _stop_process(process, sig=signal.SIGTERM):
    if process.poll() is not None:
        return
    try:
        os.kill(process.pid, sig)
        process.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    if process.poll() is None:
        os.kill(process.pid, signal.SIGKILL)
        process.wait()


def start_plovexd(socket, log):
    """Starts plovexd on `socket`, its output into the file `log`, and returns its Popen once
    it listens (its --ready-fd line); RuntimeError with its log when it does not get ready."""
    ready_read, ready_write = os.pipe()
    output = open(log, "wb")
    try:
        daemon = subprocess.Popen(
            [find_program("plovexd"), "--socket", os.fspath(socket), "--ready-fd",
             str(ready_write)],
            pass_fds=(ready_write,), stdin=subprocess.DEVNULL, stdout=output, stderr=output)
    finally:
        os.close(ready_write)
        output.close()
    with os.fdopen(ready_read, "rb", buffering=0) as ready:
        try:
            said = _read_line(ready, time.monotonic() + SAFETY_DEADLINE, "plovexd --ready-fd")
        except TimeoutError:
            said = ""
    if said != "ready":
        _stop_process(daemon, signal.SIGKILL)
        with open(log, encoding="utf-8", errors="replace") as f:
            raise RuntimeError(f"plovexd did not get ready: {f.read()}")
    return daemon


class Mock(plovex.LocalObject):
    """A scripted object: see the module's docstring. `calls` lists (code, request bytes)."""

    def __init__(self, descriptor, handlers):
        super().__init__(descriptor)
        self.handlers = dict(handlers)
        self.calls = []

    def on_transact(self, code, data, reply, flags):
        self.calls.append((code, data.data))
        handler = self.handlers.get(code)
        if handler is None:
            return plovex.UNKNOWN_TRANSACTION
        if not data.enforce_interface(self.descriptor):
            return plovex.BAD_VALUE
        result = handler(data)
        if result is None or isinstance(result, plovex.Parcel):
            return result
        if isinstance(result, (bytes, bytearray)):
            return plovex.Parcel(bytes(result))
        if isinstance(result, int) and not isinstance(result, bool):
            return result
        raise TypeError(f"a mock handler returned {type(result).__name__}; expected None, a "
                        "Parcel, bytes or a status")


def _typed_mock(descriptor, handlers):
    service = plovex.interface(descriptor).Service
    methods = {name: staticmethod(function) for name, function in handlers.items()}
    unknown = set(methods) - {m.name for m in service.interface.methods}
    if unknown:
        raise KeyError(f"{descriptor} has no method {', '.join(sorted(unknown))}")
    return type("Mock" + service.__name__, (service,), methods)()


class PrivatePlatform(plovex.Manager):
    """The manager of a private plovexd, with the helpers the module's docstring lists."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="plovex-py-test-")
        self.socket = os.path.join(self.folder, "plovexd.sock")
        self.daemon = None
        self._processes = []
        self._names = []
        self._pool = False
        self._previous_socket = os.environ.get("PLOVEX_SOCKET")
        self._start_daemon()
        connected = plovex.connect(self.socket)
        super().__init__(connected._manager, self.socket)
        # For the programs the test starts (subprocess.run(["plovex", ...])); connect() itself
        # writes no environment.
        os.environ["PLOVEX_SOCKET"] = self.socket

    def _start_daemon(self):
        self.daemon = start_plovexd(self.socket, os.path.join(self.folder, "plovexd.log"))

    def add(self, name, obj):
        super().add(name, obj)
        self._names.append(name)
        if not self._pool and not plovex._pool_running:
            plovex.start_thread_pool(POOL_THREADS)
            self._pool = True

    def mock(self, name, descriptor, handlers):
        """Registers a mock of `descriptor` as `name` and returns it (see the module)."""
        if handlers and all(isinstance(key, str) for key in handlers):
            obj = _typed_mock(descriptor, handlers)
        else:
            obj = Mock(descriptor, handlers)
        self.add(name, obj)
        return obj

    def spawn(self, argv, ready=None, env=None, **popen):
        """Starts `argv` with PLOVEX_SOCKET set (and `env` added); with `ready`, returns once it
        printed that line on stdout, which is then a pipe of the returned Popen's: read what
        else the program prints, or it stops once the pipe is full. Killed after the test, by
        pid."""
        environment = dict(os.environ, PLOVEX_SOCKET=self.socket, **(env or {}))
        if ready is not None:
            popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(argv, env=environment, **popen)
        self._processes.append(process)
        if ready is not None:
            deadline = time.monotonic() + SAFETY_DEADLINE
            while True:
                line = _read_line(process.stdout, deadline, f"{argv[0]}'s {ready!r} line")
                if line == ready:
                    break
                if not line and process.poll() is not None:
                    raise RuntimeError(f"{argv[0]} ended ({process.returncode}) before {ready!r}")
        return process

    def finish(self):
        """Everything the fixture does after the test (see the module)."""
        for name in reversed(self._names):
            try:
                super().remove(name)
            except plovex.StatusError:
                pass  # removed by the test, or the daemon is gone
        plovex._stop_pool()  # not stop() alone: a request to stop outlives a pool that is gone
        self.close()  # the connection, so that the next test connects to its own daemon
        for process in self._processes:
            _stop_process(process)
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None:
                    stream.close()
        if self.daemon is not None:
            _stop_process(self.daemon)
        if self._previous_socket is None:
            os.environ.pop("PLOVEX_SOCKET", None)
        else:
            os.environ["PLOVEX_SOCKET"] = self._previous_socket
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture
def plovex_manager():
    platform = PrivatePlatform()
    try:
        yield platform
    finally:
        platform.finish()


@pytest.fixture
def mock(plovex_manager):
    return plovex_manager.mock
