"""C++ coroutines driven by asyncio, shown on the core library's retry helper."""

import asyncio
import collections.abc
import gc
import sys
import weakref

import pytest

from vorn_core.retry import RetryConfig, retry


async def double(x):
    await asyncio.sleep(0)
    return x * 2


async def test_awaits_a_python_coroutine_and_returns_its_value():
    assert await retry(double, 21) == 42


async def test_is_a_coroutine_for_asyncio():
    coro = retry(double, 1)
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert coro.__qualname__ == "retry"
    finally:
        coro.close()


async def test_tasks_and_gather():
    task = asyncio.create_task(retry(double, 2))
    results = await asyncio.gather(task, *(retry(double, i) for i in range(50)))
    assert results == [4] + [i * 2 for i in range(50)]


async def test_wait_for_time_out_cancels_the_awaited_python_coroutine():
    seen = []

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    with pytest.raises(TimeoutError):
        await asyncio.wait_for(retry(slow), 0.01)
    assert seen == ["cancelled"]


async def test_cancelling_the_task_reaches_the_python_coroutine():
    seen = []

    async def slow():
        try:
            await asyncio.sleep(10)
        finally:
            seen.append("finally")

    task = asyncio.create_task(retry(slow))
    await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    assert seen == ["finally"]


async def test_python_exception_passes_through_unchanged():
    class Boom(Exception):
        pass

    err = Boom("x")

    async def fail():
        raise err

    with pytest.raises(Boom) as info:
        await retry(fail)
    assert info.value is err


async def test_throw_reaches_the_awaited_python_coroutine():
    caught = []

    async def waiter():
        try:
            await asyncio.sleep(10)
        except KeyError as e:
            caught.append(e)
            return "handled"

    coro = retry(waiter)
    fut = coro.send(None)
    assert isinstance(fut, asyncio.Future)
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == "handled"
    assert isinstance(caught[0], KeyError)
    fut.cancel()


async def test_close_destroys_the_frame_and_releases_references():
    class Marker:
        async def __call__(self):
            await asyncio.sleep(10)

    marker = Marker()
    ref = weakref.ref(marker)
    coro = retry(marker)
    fut = coro.send(None)
    coro.close()
    fut.cancel()
    del marker, fut
    gc.collect()
    assert ref() is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_never_awaited_coroutine_warns():
    with pytest.warns(RuntimeWarning, match="coroutine 'retry' was never awaited"):
        retry(double, 1)
        gc.collect()


async def test_retries_then_succeeds():
    calls = []

    async def flaky():
        calls.append(1)
        if len(calls) < 3:
            raise ValueError("not yet")
        return "ok"

    config = RetryConfig(max_retries=3, base_delay=0.0, jitter=False)
    assert await retry(flaky, retry_config=config) == "ok"
    assert len(calls) == 3


async def test_async_with_scope_releases_each_reference_once():
    # retry() with a time-out runs its attempts inside `async with asyncio.timeout(...)`
    # from C++; a double release would crash the interpreter at the next collection.
    for _ in range(50):
        assert await retry(double, 1, retry_config=RetryConfig(timeout=5)) == 2
    gc.collect()
    with pytest.raises(TimeoutError):
        await retry(asyncio.sleep, 1, retry_config=RetryConfig(timeout=0.01))
    gc.collect()


async def test_the_garbage_collector_frees_a_task_dropped_while_it_waits():
    # The task, its native coroutine and the future it waits on form a cycle that only the
    # collector can free: a Python coroutine's task is freed the same way.
    async def forever():
        await asyncio.get_running_loop().create_future()

    coro = retry(forever)
    assert gc.is_tracked(coro)
    task = asyncio.ensure_future(coro)
    del coro
    await asyncio.sleep(0.01)
    ref = weakref.ref(task)
    del task
    gc.collect()
    assert ref() is None


def test_a_never_awaited_coroutine_in_a_cycle_warns_when_collected():
    class Holder:
        pass

    holder = Holder()
    holder.coro = retry(double, holder)  # the coroutine's arguments hold the holder
    del holder
    with pytest.warns(RuntimeWarning, match="coroutine 'retry' was never awaited"):
        gc.collect()


async def test_a_deep_chain_of_awaiting_coroutines_raises_recursion_error():
    import functools

    no_retry = RetryConfig(max_retries=0)
    func = double
    for _ in range(3000):
        func = functools.partial(retry, func, retry_config=no_retry)
    with pytest.raises(RecursionError):
        await func(1)
    shallow = functools.partial(retry, functools.partial(retry, double, retry_config=no_retry), retry_config=no_retry)
    assert await shallow(2) == 4


async def test_throw_takes_only_a_traceback_as_third_argument():
    coro = retry(double, 1)
    try:
        with pytest.raises(TypeError, match="third argument must be a traceback object"):
            coro.throw(ValueError, ValueError("x"), 5)
        try:
            raise KeyError("k")
        except KeyError as e:
            tb = e.__traceback__
        with pytest.raises(KeyError) as info:
            coro.throw(KeyError, KeyError("k"), tb)
        assert info.value.__traceback__ is not None
    finally:
        coro.close()


def shown_more_than_held(coro, kept):
    """The objects a coroutine shows the collector more often than they are referenced (besides
    the references in the list `kept`)."""
    shown = gc.get_referents(coro)
    over = []
    for o in shown:
        times = sum(x is o for x in shown)
        ours = times + sum(x is o for x in kept) + 2  # `shown`, `kept`, `o` and the argument
        if times > sys.getrefcount(o) - ours:
            over.append((o, times))
    return over


async def test_a_suspended_frame_shows_the_collector_each_reference_it_holds_once():
    # The emitter's close awaits each handler's close through a coroutine that awaits its own
    # parameter by name: the parameter is one reference, however it is reached.
    from vorn_core.event import EventEmitter

    gate = asyncio.Event()

    class Handler:
        async def emit(self, event):
            pass

        async def close(self):
            await gate.wait()

    task = asyncio.ensure_future(EventEmitter([Handler()]).close())
    await asyncio.sleep(0)
    chain, coro = [], task.get_coro()
    while coro is not None:
        chain.append(coro)
        coro = getattr(coro, "cr_await", None)
    native = [c for c in chain if type(c).__name__ == "native_coroutine"]
    assert len(native) == 2
    del coro
    assert [shown_more_than_held(c, chain) for c in native] == [[], []]
    gate.set()
    await task
