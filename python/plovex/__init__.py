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

from typing import Callable, List, Optional, Tuple, Union

from . import errors
from .errors import StatusError, TimeoutError, status_name
from . import _plovex
from ._plovex import Binder, Parcel, SYSTEM_SOCKET
from ._plovex import (OK, PERMISSION_DENIED, NAME_NOT_FOUND, WOULD_BLOCK, NO_MEMORY, BAD_VALUE,
                      TOO_LARGE, DEAD_OBJECT, NOT_CONNECTED, UNKNOWN_TRANSACTION, BAD_PARCEL,
                      LIMIT_EXCEEDED, TIMED_OUT, FDS_NOT_ALLOWED, INVALID_OPERATION,
                      FLAG_ONE_WAY, INTERFACE_DESCRIPTOR_CODE)

__all__ = [
    "connect", "Manager", "Binder", "Parcel", "LocalObject", "serve", "start_thread_pool",
    "join_thread_pool", "stop", "calling_identity", "StatusError", "TimeoutError",
    "status_name", "interface", "proxy", "Interface", "Service", "SYSTEM_SOCKET", "__version__",
]

__version__: str = _plovex.VERSION

# The one connection of the process: the library's. _generation counts the connections that
# close() ended, so that a Manager of an ended one says NOT_CONNECTED rather than reconnecting.
_connect_lock = _threading.Lock()
_generation = 0
_chosen_socket = ""  # the socket the last connect() named, for the next connection


class Manager:
    """The service manager of this process's connection (see connect()). A context manager:
    `with plovex.connect(path) as manager:` closes the connection at the end of the block."""

    def __init__(self, manager: "_plovex._Manager", socket: str) -> None:
        self._manager = manager
        self._generation = _generation
        self.socket = socket

    def _live(self) -> "_plovex._Manager":
        if self._generation != _generation:
            raise StatusError(NOT_CONNECTED, f"the connection to {self.socket} was closed")
        return self._manager

    def list(self) -> List[str]:
        """The registered names, sorted by UTF-16 unit value."""
        return self._live().list()

    def check(self, name: str) -> Optional[Binder]:
        """The Binder registered as `name`, or None; answers at once."""
        return self._live().check(name)

    def get(self, name: str, timeout: Optional[float] = None) -> Binder:
        """The Binder registered as `name`, waiting for it `timeout` seconds (None: as long as
        the call timeout, PLOVEX_CALL_TIMEOUT_MS, 25 s by default); StatusError NAME_NOT_FOUND
        after that."""
        manager = self._live()
        if timeout is None:
            return manager.get(name)
        binder = manager.wait(name, timeout)
        if binder is None:
            self._live()  # closed meanwhile: NOT_CONNECTED
            raise StatusError(NAME_NOT_FOUND, f"no service {name} within {timeout} s")
        return binder

    def wait(self, name: str, timeout: float) -> Optional[Binder]:
        """The Binder registered as `name` as soon as it is; None when `timeout` seconds pass
        first (math.inf: as long as it takes) or the connection is lost."""
        if timeout is None:
            raise ValueError("wait needs a timeout: seconds, or math.inf")
        return self._live().wait(name, timeout)

    def add(self, name: str, obj: "Union[LocalObject, Binder]") -> None:
        """Registers `obj` (a LocalObject, or a Binder) as `name`; StatusError on refusal.
        Other processes reach it once this process serves (serve(), start_thread_pool())."""
        self._live().add(name, obj)

    def remove(self, name: str) -> None:
        """Steps down from `name`, registered by this process; StatusError otherwise."""
        self._live().remove(name)

    @property
    def closed(self) -> bool:
        """Whether close() ended this manager's connection."""
        return self._generation != _generation

    def close(self) -> None:
        """Ends this process's connection: the pool's threads stop (after the calls they serve),
        the names this process registered go, and every later call of this manager, and of the
        references it gave, fails (NOT_CONNECTED here, DEAD_OBJECT on a reference). connect()
        makes a new connection. Closing a closed manager does nothing. A handler may not close
        it (StatusError INVALID_OPERATION): closing waits for the pool's threads, and so for the
        handler itself."""
        global _generation, _chosen_socket
        if _plovex.in_handler():
            raise StatusError(INVALID_OPERATION,
                              "close() from a handler would wait for itself: close the manager "
                              "from the thread that serves or connected")
        with _connect_lock:
            if self._generation != _generation:
                return
            _stop_pool()
            _plovex.disconnect()
            _chosen_socket = ""
            _plovex.set_manager_socket("")
            _generation += 1

    def __enter__(self) -> "Manager":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = " closed" if self.closed else ""
        return f"<plovex.Manager {self.socket}{state}>"


def connect(socket: "Optional[Union[str, _os.PathLike[str]]]" = None) -> Manager:
    """The service manager at `socket`, or at $PLOVEX_SOCKET, or at the system's socket.

    The socket is given to the library, not written into the environment: programs this
    process starts find the manager as $PLOVEX_SOCKET says (plovex.testing sets it for a test).
    A process has one connection: connect() without a socket returns it while it lives, and
    asking for another socket raises StatusError INVALID_OPERATION, changing nothing; after
    close(), or once that daemon is gone, connect() makes a new one. NOT_CONNECTED, changing
    nothing, when nothing accepts there.
    """
    global _chosen_socket
    with _connect_lock:
        wanted = None
        if socket is not None:
            wanted = _os.fspath(socket)
            if not isinstance(wanted, str):
                raise TypeError("socket must be a str path")
            if not wanted:
                raise ValueError("socket must not be empty")
        live = _plovex.connected_socket()
        if live is not None and wanted is not None and wanted != live:
            raise StatusError(INVALID_OPERATION, f"this process is connected to {live} already")
        if live is None and wanted is not None:
            _plovex.set_manager_socket(wanted)
        manager = _plovex.default_manager()
        if manager is None:
            path = _plovex.manager_socket()
            if live is None and wanted is not None:
                _plovex.set_manager_socket(_chosen_socket)  # as it was
            raise StatusError(NOT_CONNECTED, f"no plovexd accepts at {path}")
        if wanted is not None:
            _chosen_socket = wanted
        return Manager(manager, _plovex.connected_socket() or _plovex.manager_socket())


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

    descriptor: str = ""

    def __init__(self, descriptor: Optional[str] = None) -> None:
        if descriptor is not None:
            self.descriptor = descriptor

    def on_transact(self, code: int, data: Parcel, reply: Optional[Parcel],
                    flags: int) -> "Union[None, int, Parcel]":
        return UNKNOWN_TRANSACTION

    @property
    def binder(self) -> Binder:
        """The reference that publishes this object (what add() and write_binder() send)."""
        return _plovex.local_binder(self)


class Service(LocalObject):
    """A service of an interface, named as the class is made:

        class Calculator(plovex.Service, interface="example.ICalculator"):
            def add(self, a: int, b: int) -> int:
                return a + b

    The same as subclassing plovex.interface("example.ICalculator").Service, in a form that
    type checkers follow. `interface` is a name, a description file's path, or an Interface;
    a subclass of such a class keeps it."""

    interface: "Interface"

    def __init_subclass__(cls, interface: "Union[str, _os.PathLike[str], Interface, None]" = None,
                          **kwargs: object) -> None:
        super().__init_subclass__(**kwargs)  # type: ignore[call-arg]
        if interface is None:
            if not hasattr(cls, "interface"):
                raise TypeError(f"{cls.__name__}: name its interface: "
                                'class X(plovex.Service, interface="a.IFoo")')
            return
        from . import interfaces
        found = interface if isinstance(interface, interfaces.Interface) else \
            interfaces.interface(interface)
        made = found.Service
        cls.descriptor = found.name
        cls.interface = found
        cls.on_transact = made.on_transact  # type: ignore[assignment]
        for method in found.methods:
            if not hasattr(cls, method.name):
                setattr(cls, method.name, getattr(made, method.name))


def calling_identity() -> Tuple[int, int, int]:
    """(uid, gid, pid) of the caller of the transaction this thread handles; this process's
    own outside a transaction."""
    return _plovex.calling_identity()


# --- serving -------------------------------------------------------------------------------

_pool_lock = _threading.Lock()
_pool_running = False


def start_thread_pool(threads: int = 1) -> None:
    """Starts `threads` threads (1 to 64) of the library that serve this process's objects,
    and returns at once."""
    global _pool_running
    with _pool_lock:
        status = _plovex.start_thread_pool(threads)
        if status != OK:
            raise StatusError(status, f"start_thread_pool({threads})")
        _pool_running = True


def join_thread_pool() -> None:
    """Waits until the pool's threads return (after stop()); StatusError when they gave up."""
    global _pool_running
    status = _plovex.join_thread_pool()
    with _pool_lock:
        _pool_running = False
    if status != OK:
        raise StatusError(status, "the thread pool stopped")


def stop() -> None:
    """Makes serve() return and the pool's threads stop; safe from a signal handler."""
    _plovex.stop_serve_loop()


def serve(threads: int = 1) -> None:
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


def _stop_pool() -> None:
    if _pool_running:
        stop()
        try:
            join_thread_pool()
        except StatusError:
            pass


@_atexit.register
def _stop_pool_at_exit() -> None:
    # The pool's threads call into Python: they must be gone before the interpreter is.
    _stop_pool()


from .interfaces import Interface, interface, proxy  # noqa: E402  (needs the names above)



async def _transact_async(self: Binder, code: int, parcel: Optional[Parcel] = None, *,
                          oneway: bool = False, timeout: Optional[float] = None
                          ) -> Optional[Parcel]:
    from . import aio  # asyncio is loaded by a program that awaits, not by every one
    return await aio.transact(self, code, parcel, oneway=oneway, timeout=timeout)


_transact_async.__name__ = "transact_async"
_transact_async.__qualname__ = "Binder.transact_async"
_transact_async.__doc__ = ("transact(), awaited: the call waits on a thread of its own, not on "
                           "the event loop (plovex.aio).")
Binder.transact_async = _transact_async  # type: ignore[assignment]


def __getattr__(name: str) -> object:
    # plovex.aio without an import of its own, loaded on first use.
    if name == "aio":
        import importlib
        return importlib.import_module(".aio", __name__)
    raise AttributeError(f"module 'plovex' has no attribute {name!r}")
