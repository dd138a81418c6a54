"""Teardown hooks and HookedClient: resolution, closing once, closed state, context use."""

import asyncio
import threading

import pytest

from vorn_inference.client_management import (
    HookedClient,
    ManagedClient,
    async_aclose_hook,
    async_close_hook,
    noop_hook,
    resolve_default_teardown_hook,
    sync_close_hook,
)


class AcloseClient:
    def __init__(self):
        self.calls = 0

    async def aclose(self):
        self.calls += 1


class AsyncCloseClient:
    def __init__(self):
        self.calls = 0

    async def close(self):
        self.calls += 1


class SyncCloseClient:
    def __init__(self):
        self.calls = 0
        self.thread = None

    def close(self):
        self.calls += 1
        self.thread = threading.get_ident()


class NothingToClose:
    pass


class NonCallableAclose(SyncCloseClient):
    aclose = "not callable"


class BothCloses(AsyncCloseClient):
    def __init__(self):
        super().__init__()
        self.aclosed = False

    async def aclose(self):
        self.aclosed = True


@pytest.mark.parametrize(
    "client, hook",
    [
        (AcloseClient(), async_aclose_hook),
        (BothCloses(), async_aclose_hook),
        (AsyncCloseClient(), async_close_hook),
        (SyncCloseClient(), sync_close_hook),
        (NonCallableAclose(), sync_close_hook),
    ],
)
def test_resolution_picks_the_hook_by_what_the_client_offers(client, hook):
    assert resolve_default_teardown_hook(client) is hook


def test_resolution_recognises_native_coroutine_close():
    from vorn_inference.http import AsyncHTTPClient

    class NativeClose:
        close = AsyncHTTPClient.aclose  # a native coroutine function

    assert resolve_default_teardown_hook(NativeClose()) is async_close_hook


def test_resolution_lets_non_attribute_errors_through():
    class Exploding:
        @property
        def aclose(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        resolve_default_teardown_hook(Exploding())


def test_a_client_without_close_needs_an_explicit_hook():
    with pytest.raises(ValueError) as info:
        HookedClient(NothingToClose())
    assert str(info.value) == (
        "Client of type 'NothingToClose' does not expose a standard close method (aclose, coroutine close, or "
        "sync close). Provide an explicit teardown hook or pass noop_hook for unmanaged clients.")
    wrapper = HookedClient(NothingToClose(), teardown=noop_hook)
    assert wrapper.is_closed() is False


async def test_noop_and_non_awaitable_hook_results_complete_the_close():
    for hook in (noop_hook, lambda client: 42):
        wrapper = HookedClient(NothingToClose(), hook)
        await wrapper.close()
        assert wrapper.is_closed() is True


async def test_standard_hooks_close_the_client_once():
    for client in (AcloseClient(), AsyncCloseClient(), SyncCloseClient()):
        wrapper = HookedClient(client)
        await asyncio.gather(wrapper.close(), wrapper.close())
        await wrapper.close()
        assert client.calls == 1
        assert wrapper.is_closed() is True


async def test_sync_close_runs_in_a_worker_thread_and_awaits_a_returned_coroutine():
    awaited = []

    class ReturnsCoroutine:
        def close(self):
            self.thread = threading.get_ident()

            async def finish():
                awaited.append(threading.get_ident())

            return finish()

    client = ReturnsCoroutine()
    await sync_close_hook(client)
    main = threading.get_ident()
    assert client.thread != main
    assert awaited == [main]


async def test_explicit_hook_skips_resolution():
    seen = []

    async def hook(client):
        seen.append(client)

    raw = NothingToClose()
    wrapper = HookedClient(raw, teardown=hook)
    await wrapper.close()
    assert seen == [raw]


async def test_concurrent_closes_run_a_slow_hook_once():
    runs = 0
    gate = asyncio.Event()

    async def hook(client):
        nonlocal runs
        runs += 1
        await gate.wait()

    wrapper = HookedClient(NothingToClose(), hook)
    tasks = [asyncio.create_task(wrapper.close()) for _ in range(3)]
    await asyncio.sleep(0.01)
    gate.set()
    await asyncio.gather(*tasks)
    assert runs == 1


async def test_a_failing_hook_leaves_the_wrapper_open_and_runs_again():
    calls = 0

    async def hook(client):
        nonlocal calls
        calls += 1
        if calls == 1:
            raise OSError("first close fails")

    wrapper = HookedClient(NothingToClose(), hook)
    with pytest.raises(OSError, match="first close fails"):
        await wrapper.close()
    assert wrapper.is_closed() is False
    await wrapper.close()
    assert (calls, wrapper.is_closed()) == (2, True)


def _client_with_is_closed(value):
    client = NothingToClose()
    client.is_closed = value
    return client


class _Raises:
    def is_closed(self):
        raise RuntimeError("cannot tell")


def test_is_closed_reads_only_real_booleans_of_the_raw_client():
    assert HookedClient(_client_with_is_closed(True), noop_hook).is_closed() is True
    assert HookedClient(_client_with_is_closed(lambda: True), noop_hook).is_closed() is True
    assert HookedClient(_client_with_is_closed(lambda: 1), noop_hook).is_closed() is False
    assert HookedClient(_Raises(), noop_hook).is_closed() is False
    assert HookedClient(NothingToClose(), noop_hook).is_closed() is False


def test_is_closed_never_runs_coroutines():
    called = []

    class CoroutineIsClosed:
        async def is_closed(self):
            called.append(True)
            return True

    assert HookedClient(CoroutineIsClosed(), noop_hook).is_closed() is False

    created = []

    async def probe():
        called.append(True)

    def returns_coroutine():
        coro = probe()
        created.append(coro)
        return coro

    assert HookedClient(_client_with_is_closed(returns_coroutine), noop_hook).is_closed() is False
    assert called == []
    assert created[0].cr_frame is None  # closed without running


class ContextClient:
    def __init__(self, suppress=None):
        self.suppress = suppress
        self.entered = 0
        self.exits = []

    async def __aenter__(self):
        self.entered += 1
        return "raw entry result"

    async def __aexit__(self, exc_type, exc, tb):
        self.exits.append((exc_type, exc, tb))
        return self.suppress

    async def aclose(self):
        raise AssertionError("the hook must not run after the raw exit")


async def test_async_with_forwards_to_the_raw_context_methods():
    raw = ContextClient(suppress=1)
    error = ValueError("inside")
    async with HookedClient(raw) as target:
        assert isinstance(target, HookedClient)
        raise error
    assert raw.entered == 1
    exc_type, exc, tb = raw.exits[0]
    assert (exc_type, exc) == (ValueError, error) and tb is not None
    assert target.is_closed() is True
    await target.close()  # does nothing: the hook would fail


@pytest.mark.parametrize("suppress, expected", [(None, None), ("yes", True), (0, False)])
async def test_aexit_returns_the_raw_suppression_as_a_boolean(suppress, expected):
    wrapper = HookedClient(ContextClient(suppress))
    assert await wrapper.__aexit__(None, None, None) is expected


async def test_aexit_after_close_does_not_call_the_raw_exit():
    raw = ContextClient()
    wrapper = HookedClient(raw, noop_hook)
    await wrapper.close()
    assert await wrapper.__aexit__(None, None, None) is None
    assert raw.exits == []


async def test_async_with_without_raw_exit_closes_through_the_hook():
    raw = AcloseClient()
    with pytest.raises(KeyError):
        async with HookedClient(raw):
            raise KeyError("x")
    assert raw.calls == 1


def test_public_members_are_forwarded_and_private_ones_refused():
    class Raw:
        value = 7
        _private = 8

        async def aclose(self):
            pass

    wrapper = HookedClient(Raw())
    assert wrapper.value == 7
    with pytest.raises(AttributeError) as info:
        wrapper._private
    assert str(info.value) == "'HookedClient' object has no attribute '_private'"
    with pytest.raises(AttributeError, match="'Raw' object has no attribute 'missing'"):
        wrapper.missing

    class Sub(HookedClient):
        pass

    bare = Sub.__new__(Sub)
    with pytest.raises(AttributeError, match="^'Sub' object has no attribute 'anything'$"):
        bare.anything


def test_wrapper_satisfies_the_managed_client_interface():
    assert isinstance(HookedClient(AcloseClient()), ManagedClient)
    assert not isinstance(AcloseClient(), ManagedClient)
    assert HookedClient[int] is not None  # generic over the wrapped client's type
