"""ClientManager: sharing clients per configuration object and provider, and releasing them."""

import asyncio
import gc
import logging

import pytest

from vorn_inference.client_management import ClientManager
from vorn_inference.client_management.client_manager import _TrackedClient
from vorn_inference.schema.config import ClientConfig

LOGGER = "vorn_inference.client_management.client_manager"


class FakeClient:
    def __init__(self, name="c", fail=None):
        self.name = name
        self.fail = fail
        self.closed = False
        self.close_calls = 0

    async def close(self):
        self.close_calls += 1
        if self.fail:
            raise self.fail
        self.closed = True

    def is_closed(self):
        return self.closed


class Factory:
    def __init__(self, **kwargs):
        self.built = []
        self.kwargs = kwargs

    def __call__(self):
        client = FakeClient(f"c{len(self.built)}", **self.kwargs)
        self.built.append(client)
        return client


def persistent(manager):
    return ClientConfig(lifecycle="persistent", manager=manager)


IDENTITY = {"api_key": "k", "base_url": "https://api.example.com"}


def test_same_config_provider_and_identity_share_one_client():
    manager, factory = ClientManager(), Factory()
    config = persistent(manager)
    first = manager.get_or_create(config, factory, dict(IDENTITY), "openai/gpt-4o")
    second = manager.get_or_create(config, factory, dict(IDENTITY), "openai/gpt-4o-mini")
    assert first == (factory.built[0], True) and second == first
    assert len(factory.built) == 1


def test_two_providers_on_one_config_get_two_clients_in_one_bucket():
    manager, factory = ClientManager(), Factory()
    config = persistent(manager)
    a, _ = manager.get_or_create(config, factory, IDENTITY, "x", provider="cohere")
    b, _ = manager.get_or_create(config, factory, IDENTITY, "x", provider="twelvelabs")
    assert a is not b
    (bucket,) = manager._tracked.values()
    assert [e.provider for e in bucket] == ["cohere", "twelvelabs"]


def test_identity_is_copied_and_compared_by_value():
    manager, factory = ClientManager(), Factory()
    config = persistent(manager)
    identity = dict(IDENTITY)
    manager.get_or_create(config, factory, identity, "openai/m")
    identity["api_key"] = "changed later"  # the entry keeps its own copy
    assert manager.get_or_create(config, factory, dict(IDENTITY), "openai/m")[0] is factory.built[0]


def test_different_identity_for_the_same_config_and_provider_fails_even_when_closed():
    manager, factory = ClientManager(), Factory()
    config = persistent(manager)
    client, _ = manager.get_or_create(config, factory, IDENTITY, "openai/m")
    client.closed = True
    message = ("ClientConfig reused across invokers with different connection identity. Build one ClientConfig "
               "per distinct api_key/base_url.")
    with pytest.raises(ValueError) as info:
        manager.get_or_create(config, factory, {**IDENTITY, "api_key": "other"}, "openai/m")
    assert str(info.value) == message
    assert len(factory.built) == 1


def test_a_closed_tracked_client_is_dropped_and_rebuilt_at_the_end(caplog):
    manager, factory = ClientManager(), Factory()
    config = persistent(manager)
    old, _ = manager.get_or_create(config, factory, IDENTITY, "a/m")
    manager.get_or_create(config, factory, IDENTITY, "b/m")
    old.closed = True
    with caplog.at_level(logging.DEBUG, LOGGER):
        new, tracked = manager.get_or_create(config, factory, IDENTITY, "a/m")
    assert tracked and new is not old and old.close_calls == 0
    assert [e.client for e in manager._tracked[id(config)]] == [factory.built[1], new]
    assert "Rebuilding closed manager-tracked client for a/m." in caplog.messages


@pytest.mark.parametrize(
    "log, provider",
    [("openai/gpt-4o", "openai"), ("bedrock:arn", "bedrock"), ("a:b/c", "a:b"), ("plain", None)],
)
def test_provider_is_inferred_from_the_log_string(log, provider):
    manager = ClientManager()
    manager.get_or_create(persistent(manager), Factory(), IDENTITY, log)
    (bucket,) = manager._tracked.values()
    assert bucket[0].provider == provider


def test_entries_of_a_destroyed_config_are_never_reused_but_still_released():
    manager, factory = ClientManager(), Factory()
    config = persistent(manager)
    old_id = id(config)
    manager.get_or_create(config, factory, IDENTITY, "openai/m")
    del config
    gc.collect()
    stale = manager._tracked[old_id][0]
    assert stale.config_ref() is None
    # A new configuration that happens to get the same identity is not matched with it.
    for _ in range(1000):
        config = persistent(manager)
        if id(config) == old_id:
            break
    client, _ = manager.get_or_create(config, factory, IDENTITY, "openai/m")
    assert client is factory.built[-1] and len(factory.built) == 2
    asyncio.run(manager.release_resources())
    assert all(c.closed for c in factory.built)


async def test_closing_or_closed_manager_hands_out_untracked_clients(caplog):
    manager, factory = ClientManager(), Factory()
    config = persistent(manager)
    await manager.release_resources()
    assert manager.is_closed and not manager.is_closing
    with caplog.at_level(logging.WARNING, LOGGER):
        client, tracked = manager.get_or_create(config, factory, IDENTITY, "openai/m")
    assert (client, tracked) == (factory.built[0], False)
    assert manager._tracked == {}
    assert caplog.messages == [
        "ClientManager is closed or closing; falling back to unmanaged client for openai/m. This client will not "
        "be tracked; call release_resources() on its invoker directly."]


async def test_get_or_create_during_a_release_is_untracked():
    manager = ClientManager()
    gate = asyncio.Event()
    seen = []

    class Slow(FakeClient):
        async def close(self):
            seen.append(manager.is_closing)
            seen.append(manager.get_or_create(config, Factory(), IDENTITY, "x/y")[1])
            await gate.wait()
            await super().close()

    config = persistent(manager)
    manager.get_or_create(config, Slow, IDENTITY, "a/b")
    task = asyncio.create_task(manager.release_resources())
    await asyncio.sleep(0.01)
    gate.set()
    await task
    assert seen == [True, False]


def test_factory_failures_and_bad_clients_record_nothing():
    manager = ClientManager()
    config = persistent(manager)

    def broken():
        raise ConnectionError("no")

    with pytest.raises(ConnectionError):
        manager.get_or_create(config, broken, IDENTITY, "a/b")
    with pytest.raises(ValueError):  # the entry's validation refuses a client without close/is_closed
        manager.get_or_create(config, object, IDENTITY, "a/b")
    assert all(bucket == [] for bucket in manager._tracked.values())


async def test_release_of_an_empty_manager_marks_it_closed_once():
    manager = ClientManager()
    await manager.release_resources()
    await manager.release_resources()
    assert manager.is_closed


async def test_one_failing_close_raises_that_error_and_keeps_its_client_tracked():
    manager = ClientManager()
    error = OSError("second fails")
    clients = [FakeClient("a"), FakeClient("b", fail=error), FakeClient("c")]
    for i, client in enumerate(clients):
        manager.get_or_create(persistent(manager), lambda c=client: c, IDENTITY, f"p{i}/m")
    with pytest.raises(OSError) as info:
        await manager.release_resources()
    assert info.value is error
    assert [c.close_calls for c in clients] == [1, 1, 1]
    assert not manager.is_closed and not manager.is_closing
    assert [e.client for bucket in manager._tracked.values() for e in bucket] == [clients[1]]
    clients[1].fail = None
    await manager.release_resources()
    assert [c.close_calls for c in clients] == [1, 2, 1] and manager.is_closed


async def test_several_failing_closes_raise_one_group_in_close_order(caplog):
    manager = ClientManager()
    errors = [RuntimeError("one"), ValueError("two")]
    for i, err in enumerate(errors):
        manager.get_or_create(persistent(manager), lambda e=err: FakeClient(fail=e), IDENTITY, f"p{i}/m")
    with caplog.at_level(logging.WARNING, LOGGER):
        with pytest.raises(ExceptionGroup) as info:
            await manager.release_resources()
    assert info.value.message == "Failed to close one or more managed clients"
    assert list(info.value.exceptions) == errors
    assert caplog.messages == [
        "Failed to close a client tracked by ClientManager (RuntimeError: one).",
        "Failed to close a client tracked by ClientManager (ValueError: two)."]


async def test_a_cancelled_release_keeps_everything_tracked():
    manager = ClientManager()
    started = asyncio.Event()

    class Hangs(FakeClient):
        async def close(self):
            started.set()
            await asyncio.sleep(3600)

    first = FakeClient("first")
    manager.get_or_create(persistent(manager), lambda: first, IDENTITY, "a/m")
    manager.get_or_create(persistent(manager), Hangs, IDENTITY, "b/m")
    task = asyncio.create_task(manager.release_resources())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert first.closed
    assert sum(len(b) for b in manager._tracked.values()) == 2
    assert not manager.is_closing and not manager.is_closed


async def test_concurrent_releases_are_serialised():
    manager = ClientManager()
    client = FakeClient()
    manager.get_or_create(persistent(manager), lambda: client, IDENTITY, "a/m")
    await asyncio.gather(manager.release_resources(), manager.release_resources())
    assert client.close_calls == 1


async def test_context_exit_releases_and_lets_the_block_error_through():
    factory = Factory()
    with pytest.raises(KeyError):
        async with ClientManager() as manager:
            manager.get_or_create(persistent(manager), factory, IDENTITY, "a/m")
            raise KeyError("inside")
    assert factory.built[0].closed and manager.is_closed

    failing = Factory(fail=OSError("close failed"))
    with pytest.raises(OSError, match="close failed"):
        async with ClientManager() as manager:
            manager.get_or_create(persistent(manager), failing, IDENTITY, "a/m")


def test_tracked_entry_accepts_only_managed_clients():
    with pytest.raises(ValueError):
        _TrackedClient(client=object(), identity={}, config_ref=lambda: None)
