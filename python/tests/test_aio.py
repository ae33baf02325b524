# SPDX-License-Identifier: Apache-2.0
"""plovex.aio: calls awaited from an event loop, which runs other tasks while they wait."""

import asyncio
import concurrent.futures
import threading

import pytest

import plovex
import plovex.aio


def slow_request(ms):
    return plovex.Parcel().write_s16("test.ISlow").write_i32(ms)


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))  # a guard against a hang


def test_awaited_calls_leave_the_loop_running(plovex_manager, examples, python_service):
    python_service("slow", "slow", threads=4)

    async def main():
        calc = await plovex.aio.proxy(await plovex.aio.wait(plovex_manager, "calculator", 20))
        slow = await plovex.aio.get(plovex_manager, "slow")
        ticks = 0
        done = asyncio.Event()

        async def ticker():
            nonlocal ticks
            while not done.is_set():
                ticks += 1
                await asyncio.sleep(0.001)

        ticking = asyncio.create_task(ticker())
        reply = await slow.transact_async(1, slow_request(200))
        ticked_meanwhile = ticks
        sums = await asyncio.gather(*(calc.add(i, 1) for i in range(50)))
        done.set()
        await ticking
        with pytest.raises(plovex.StatusError) as raised:
            await calc.divide(1, 0)
        return reply.read_i32(), ticked_meanwhile, sums, raised.value.status

    status, ticked, sums, error = run(main())
    assert (status, sums, error) == (0, [i + 1 for i in range(50)], plovex.BAD_VALUE)
    assert ticked > 1  # the loop ran while the slow call waited


def test_a_cancelled_call_returns_at_once_and_wait_sees_a_later_name(plovex_manager,
                                                                     python_service):
    python_service("slow", "slow")

    async def main():
        slow = await plovex.aio.get(plovex_manager, "slow", timeout=20)
        call = asyncio.create_task(slow.transact_async(1, slow_request(2000), timeout=30))
        await asyncio.sleep(0.05)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        waiting = asyncio.create_task(plovex.aio.wait(plovex_manager, "later", 20))
        await asyncio.sleep(0.05)
        assert not waiting.done()
        mine = plovex.LocalObject("test.IMine")
        plovex_manager.add("later", mine)
        found = await waiting
        missing = await plovex.aio.wait(plovex_manager, "never", 0.05)
        return found.local is mine, missing

    loop_thread = threading.get_ident()
    assert run(main()) == (True, None)
    assert threading.get_ident() == loop_thread


class OneThread(concurrent.futures.ThreadPoolExecutor):
    """One thread for every awaited call, which tells when a call began to run on it."""

    def __init__(self):
        super().__init__(max_workers=1)
        self.began = threading.Event()

    def submit(self, fn, /, *args, **kwargs):
        def running():
            self.began.set()
            return fn(*args, **kwargs)
        return super().submit(running)


def test_cancelling_the_task_cancels_the_call_and_frees_its_thread(plovex_manager, python_service,
                                                                   monkeypatch):
    python_service("slow", "slow", threads=2)
    one = OneThread()  # the next call runs only once the cancelled one let go of the thread
    monkeypatch.setattr(plovex.aio, "_executor", one)

    async def main():
        slow = await plovex.aio.get(plovex_manager, "slow", timeout=20)
        one.began.clear()
        busy = asyncio.create_task(slow.transact_async(1, slow_request(20000), timeout=30))
        while not one.began.is_set():
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)  # into the library's wait; cancelled before it, it never goes out
        loop = asyncio.get_running_loop()
        cancelled_at = loop.time()
        busy.cancel()
        with pytest.raises(asyncio.CancelledError):
            await busy
        reply = await slow.transact_async(1, slow_request(0), timeout=30)
        return reply.read_i32(), loop.time() - cancelled_at

    try:
        status, took = run(main())
    finally:
        one.shutdown(wait=False)
    assert status == 0
    assert took < 10  # well before the cancelled call's 20 s of work and its 30 s deadline
