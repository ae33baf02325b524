# SPDX-License-Identifier: Apache-2.0
"""Python on the plovex platform: the service manager, binders, parcels and services.

    import plovex
    manager = plovex.connect()                  # $PLOVEX_SOCKET, or the system's socket
    calc = plovex.proxy(manager.get("calculator"))
    calc.add(2, 3)                              # 5

The module is the platform library (libplovex) seen from Python. A process holds one
connection to plovexd; every manager, binder and service of the process goes through it. Calls
let go of the interpreter lock while they wait, so other Python threads run meanwhile; a
service's on_transact runs with the lock held, on whichever thread of the library serves it.
"""

import atexit as _atexit
import os as _os
import threading as _threading

from . import errors
from .errors import StatusError, TimeoutError, status_name
from . import _plovex
from ._plovex import Binder, Parcel
from ._plovex import (OK, PERMISSION_DENIED, NAME_NOT_FOUND, WOULD_BLOCK, NO_MEMORY, BAD_VALUE,
                      TOO_LARGE, DEAD_OBJECT, NOT_CONNECTED, UNKNOWN_TRANSACTION, BAD_PARCEL,
                      LIMIT_EXCEEDED, TIMED_OUT, FDS_NOT_ALLOWED, INVALID_OPERATION,
                      FLAG_ONE_WAY, INTERFACE_DESCRIPTOR_CODE)

__all__ = [
    "connect", "Manager", "Binder", "Parcel", "LocalObject", "serve", "start_thread_pool",
    "join_thread_pool", "stop", "calling_identity", "StatusError", "TimeoutError",
    "status_name", "interface", "proxy", "Interface",
]

# Where the library finds the manager, as platform/wire/wire.h says (tests/test_manager.py checks
# that the two agree).
_SOCKET_VARIABLE = "PLOVEX_SOCKET"
_DEFAULT_SOCKET = "/run/plovex/plovexd.sock"

_connect_lock = _threading.Lock()
_connected = None  # (socket path, the library's manager) of the last connect()


class Manager:
    """The service manager of this process's connection (see connect())."""

    def __init__(self, manager, socket):
        self._manager = manager
        self.socket = socket

    def list(self):
        """The registered names, sorted by UTF-16 unit value."""
        return self._manager.list()

    def check(self, name):
        """The Binder registered as `name`, or None; answers at once."""
        return self._manager.check(name)

    def get(self, name):
        """The Binder registered as `name`, waiting for it as long as the call timeout
        (PLOVEX_CALL_TIMEOUT_MS, 25 s by default); StatusError NAME_NOT_FOUND after that."""
        return self._manager.get(name)

    def wait(self, name, timeout):
        """The Binder registered as `name` as soon as it is; None when `timeout` seconds pass
        first (math.inf: as long as it takes) or the connection is lost."""
        if timeout is None:
            raise ValueError("wait needs a timeout: seconds, or math.inf")
        return self._manager.wait(name, timeout)

    def add(self, name, obj):
        """Registers `obj` (a LocalObject, or a Binder) as `name`; StatusError on refusal.
        Other processes reach it once this process serves (serve(), start_thread_pool())."""
        self._manager.add(name, obj)

    def remove(self, name):
        """Steps down from `name`, registered by this process; StatusError otherwise."""
        self._manager.remove(name)

    def __repr__(self):
        return f"<plovex.Manager {self.socket}>"


def connect(socket=None):
    """The service manager at `socket`, or at $PLOVEX_SOCKET, or at the system's socket.

    Giving `socket` sets PLOVEX_SOCKET in this process's environment, which is where the
    library (and every child process) finds the manager. A process has one connection: asking
    for another socket while the one it has lives raises StatusError INVALID_OPERATION; once
    that daemon is gone, connect() makes a new one. NOT_CONNECTED when nothing accepts there.
    """
    global _connected
    with _connect_lock:
        if socket is not None:
            socket = _os.fspath(socket)
            if not socket:
                raise ValueError("socket must not be empty")
            _os.environ[_SOCKET_VARIABLE] = socket
        path = _os.environ.get(_SOCKET_VARIABLE) or _DEFAULT_SOCKET
        manager = _plovex.default_manager()
        if manager is None:
            raise StatusError(NOT_CONNECTED, f"no plovexd accepts at {path}")
        if _connected is not None and _connected[1] == manager and _connected[0] != path:
            raise StatusError(INVALID_OPERATION,
                              f"this process is connected to {_connected[0]} already")
        _connected = (path if _connected is None or _connected[1] != manager else _connected[0],
                      manager)
        return Manager(manager, _connected[0])


class LocalObject:
    """An object of this process that others call: subclass it, set `descriptor` (the interface
    it speaks) and override on_transact.

        class Echo(plovex.LocalObject):
            descriptor = "example.IEcho"
            def on_transact(self, code, data, reply, flags):
                if not data.enforce_interface(self.descriptor):
                    return plovex.BAD_VALUE
                reply.write_s16(data.read_s16())

    on_transact(code, data, reply, flags) gets the request `data` (a Parcel read from the
    start) and a `reply` Parcel to fill, None for a one-way call. Its status: None (OK), an
    int, or a raised StatusError's .status; any other exception answers INVALID_OPERATION and
    is reported through sys.unraisablehook. The descriptor query is answered by the library.
    """

    descriptor = ""

    def __init__(self, descriptor=None):
        if descriptor is not None:
            self.descriptor = descriptor

    def on_transact(self, code, data, reply, flags):
        return UNKNOWN_TRANSACTION

    @property
    def binder(self):
        """The reference that publishes this object (what add() and write_binder() send)."""
        return _plovex.local_binder(self)


def calling_identity():
    """(uid, gid, pid) of the caller of the transaction this thread handles; this process's
    own outside a transaction."""
    return _plovex.calling_identity()


# --- serving -------------------------------------------------------------------------------

_pool_lock = _threading.Lock()
_pool_running = False


def start_thread_pool(threads=1):
    """Starts `threads` threads (1 to 64) of the library that serve this process's objects,
    and returns at once."""
    global _pool_running
    with _pool_lock:
        status = _plovex.start_thread_pool(threads)
        if status != OK:
            raise StatusError(status, f"start_thread_pool({threads})")
        _pool_running = True


def join_thread_pool():
    """Waits until the pool's threads return (after stop()); StatusError when they gave up."""
    global _pool_running
    status = _plovex.join_thread_pool()
    with _pool_lock:
        _pool_running = False
    if status != OK:
        raise StatusError(status, "the thread pool stopped")


def stop():
    """Makes serve() return and the pool's threads stop; safe from a signal handler."""
    _plovex.stop_serve_loop()


def serve(threads=1):
    """Serves this process's objects on `threads` threads until stop() is called (from a
    signal handler or another thread) or the connection is lost for good (StatusError). The
    calling thread waits in Python, so KeyboardInterrupt and signal handlers work; an
    exception stops the threads before it goes on."""
    start_thread_pool(threads)
    done = _threading.Event()
    outcome = []

    def join():
        try:
            join_thread_pool()
            outcome.append(None)
        except StatusError as error:
            outcome.append(error)
        finally:
            done.set()

    joiner = _threading.Thread(target=join, name="plovex-serve", daemon=True)
    joiner.start()
    try:
        while not done.wait(0.5):
            pass
    finally:
        if not done.is_set():
            stop()
            joiner.join()
    if outcome and outcome[0] is not None:
        raise outcome[0]


@_atexit.register
def _stop_pool_at_exit():
    # The pool's threads call into Python: they must be gone before the interpreter is.
    if _pool_running:
        stop()
        try:
            join_thread_pool()
        except StatusError:
            pass


from .interfaces import Interface, interface, proxy  # noqa: E402  (needs the names above)
