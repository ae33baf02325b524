# SPDX-License-Identifier: Apache-2.0
"""plovex from asyncio: calls awaited without blocking the event loop.

    import asyncio, plovex, plovex.aio

    async def main():
        manager = plovex.connect()
        binder = await plovex.aio.wait(manager, "calculator", 5)
        calc = await plovex.aio.proxy(binder)
        print(await calc.add(2, 3))                     # 5
        reply = await binder.transact_async(2, request)

    asyncio.run(main())

Each call waits for its reply on a thread of its own (the library lets go of the interpreter
lock while it waits), so the loop runs other tasks meanwhile. Cancelling the task that awaits
a call cancels the call: the await raises CancelledError at once, the library tells the daemon
with CANCEL at once and frees the thread, and a reply that still comes is dropped.
"""

import asyncio
import concurrent.futures
import functools
import threading
from typing import Any, Callable, Optional, TypeVar, cast

from . import Binder, Manager, Parcel, StatusError, NAME_NOT_FOUND
from ._plovex import _CallCancel
from . import interfaces as _interfaces

__all__ = ["proxy", "wait", "get", "transact", "AsyncProxy", "MAX_WAITING_CALLS"]

# Calls that may wait at once; more wait for a thread to be free.
MAX_WAITING_CALLS = 64

_T = TypeVar("_T")
_executor_lock = threading.Lock()
_executor: Optional[concurrent.futures.ThreadPoolExecutor] = None


def _threads() -> concurrent.futures.ThreadPoolExecutor:
    global _executor
    with _executor_lock:
        if _executor is None:
            _executor = concurrent.futures.ThreadPoolExecutor(
                max_workers=MAX_WAITING_CALLS, thread_name_prefix="plovex-aio")
        return _executor


async def _off_the_loop(function: Callable[..., _T], *args: Any, **kwargs: Any) -> _T:
    loop = asyncio.get_running_loop()
    cancel = _CallCancel()
    call = functools.partial(function, *args, **kwargs)
    future = loop.run_in_executor(_threads(), cancel.run, call)
    try:
        return cast(_T, await future)
    except asyncio.CancelledError:
        # The call on the worker thread stops waiting now: CANCEL goes out and the thread is
        # free; what it then raises (TimeoutError) nobody awaits.
        cancel.cancel()
        raise


async def transact(binder: Binder, code: int, parcel: Optional[Parcel] = None, *,
                   oneway: bool = False, timeout: Optional[float] = None) -> Optional[Parcel]:
    """binder.transact(...), awaited (also as `await binder.transact_async(...)`)."""
    return await _off_the_loop(binder.transact, code, parcel, oneway=oneway, timeout=timeout)


async def wait(manager: Manager, name: str, timeout: float) -> Optional[Binder]:
    """manager.wait(name, timeout), awaited: the Binder registered as `name` as soon as it is,
    or None after `timeout` seconds."""
    if timeout is None:
        raise ValueError("wait needs a timeout: seconds, or math.inf")
    return await _off_the_loop(manager.wait, name, timeout)


async def get(manager: Manager, name: str, timeout: Optional[float] = None) -> Binder:
    """manager.get(name, timeout=), awaited; StatusError NAME_NOT_FOUND when it is not there
    in time."""
    binder = await _off_the_loop(manager.get, name, timeout)
    if binder is None:
        raise StatusError(NAME_NOT_FOUND, f"no service {name}")
    return binder


class AsyncProxy:
    """A typed proxy whose methods are coroutines: `await aproxy.add(2, 3)`. `sync` is the
    blocking proxy it calls through."""

    def __init__(self, sync: Any) -> None:
        self.sync = sync
        self.binder = sync.binder
        self.descriptor = sync.descriptor

    def __getattr__(self, name: str) -> Any:
        method = getattr(self.sync, name)
        if name.startswith("_") or not callable(method):
            return method

        async def call(*args: Any, **kwargs: Any) -> Any:
            return await _off_the_loop(method, *args, **kwargs)

        call.__name__ = name
        call.__doc__ = method.__doc__
        setattr(self, name, call)  # made once per proxy and method
        return call

    def __repr__(self) -> str:
        return f"<async {self.sync!r}>"


async def proxy(binder: Any, timeout: Optional[float] = None) -> AsyncProxy:
    """The awaited form of plovex.proxy(binder, timeout): the descriptor query runs off the
    loop, then each method of the proxy is awaited."""
    if getattr(binder, "_plovex_proxy", False):
        return AsyncProxy(binder)
    if isinstance(binder, AsyncProxy):
        return binder
    typed = await _off_the_loop(_interfaces.proxy, binder, timeout)
    return AsyncProxy(typed)
