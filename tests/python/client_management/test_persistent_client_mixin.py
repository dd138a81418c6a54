"""PersistentClientMixin: ephemeral and persistent client ownership of an invoker host."""

import asyncio
import logging

import pytest

from vorn_inference.client_management import ClientManager, HookedClient, PersistentClientMixin
from vorn_inference.schema.config import ClientConfig
from vorn_inference.schema.model_id import ModelProvider


class FakeClient:
    def __init__(self):
        self.closed = False
        self.close_calls = 0
        self.entered = 0
        self.exits = []
        self.suppress = None
        self.fail_enter = False

    async def close(self):
        self.close_calls += 1
        self.closed = True

    def is_closed(self):
        return self.closed

    async def __aenter__(self):
        if self.fail_enter:
            raise ConnectionError("cannot enter")
        self.entered += 1
        return self

    async def __aexit__(self, exc_type, exc, tb):
        self.exits.append((exc_type, exc, tb))
        return self.suppress


class FakeModelId:
    def __init__(self, provider=ModelProvider.OPENAI, name="gpt-4o"):
        self.provider = provider
        self.name = name

    def to_log_string(self):
        return f"{self.provider}/{self.name}"


class InvokerBase:
    """Stands in for an invoker base: sets the configuration and forwards its release."""

    def __init__(self, client_config=None, model_id=None):
        self.client_config = ClientConfig.model_validate(client_config or {})
        self._model_id = model_id or FakeModelId()
        self.base_releases = 0

    async def release_resources(self):
        self.base_releases += 1
        forward = getattr(super(), "release_resources", None)
        if forward is not None:
            await forward()


class HostMixin:
    def _setup(self, identity):
        self.created = []
        self.client_kwargs = identity if identity is not None else {"api_key": "k"}
        self._register_client()

    def _create_client(self):
        client = FakeClient()
        self.created.append(client)
        return client


class Host(HostMixin, InvokerBase, PersistentClientMixin):
    def __init__(self, client_config=None, identity=None, model_id=None):
        super().__init__(client_config, model_id)
        self._setup(identity)


class MixinFirstHost(HostMixin, PersistentClientMixin, InvokerBase):
    def __init__(self, client_config=None, identity=None, model_id=None):
        super().__init__(client_config, model_id)
        self._setup(identity)


PERSISTENT = {"lifecycle": "persistent"}


async def request(invoker):
    async with invoker._get_client() as client:
        return client


# --- ephemeral -------------------------------------------------------------


async def test_ephemeral_refuses_the_client_property_and_ensure_client():
    invoker = Host()
    with pytest.raises(RuntimeError, match=r"^Client property is not accessible in ephemeral mode\.$"):
        invoker.client
    with pytest.raises(RuntimeError, match=r"^Client property cannot be set in ephemeral mode\.$"):
        invoker.client = FakeClient()
    with pytest.raises(RuntimeError) as info:
        await invoker._ensure_client()
    assert str(info.value) == "_ensure_client() must not be called in ephemeral mode; use _get_client() instead."
    await invoker.release_resources()
    await invoker.release_resources()
    assert invoker.created == [] and invoker._client is None and invoker._client_is_managed is False


async def test_ephemeral_requests_build_enter_and_exit_a_client_each():
    invoker = Host()
    first, second = await request(invoker), await request(invoker)
    assert first is not second and invoker.created == [first, second]
    for client in (first, second):
        assert client.entered == 1 and client.exits == [(None, None, None)]


async def test_ephemeral_failure_reaches_the_caller_even_if_the_exit_suppresses():
    invoker = Host()
    error = ValueError("request failed")
    original = invoker._create_client

    def suppressing():
        client = original()
        client.suppress = True
        return client

    invoker._create_client = suppressing
    with pytest.raises(ValueError) as info:
        async with invoker._get_client():
            raise error
    assert info.value is error
    (exc_type, exc, tb), = invoker.created[0].exits
    assert (exc_type, exc) == (ValueError, error) and tb is not None


async def test_ephemeral_enter_failure_skips_the_exit():
    invoker = Host()
    original = invoker._create_client

    def failing():
        client = original()
        client.fail_enter = True
        return client

    invoker._create_client = failing
    with pytest.raises(ConnectionError):
        await request(invoker)
    assert invoker.created[0].exits == []


async def test_ephemeral_cancellation_is_passed_to_the_exit():
    invoker = Host()
    started = asyncio.Event()

    async def body():
        async with invoker._get_client():
            started.set()
            await asyncio.sleep(3600)

    task = asyncio.create_task(body())
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert invoker.created[0].exits[0][0] is asyncio.CancelledError


# --- persistent ------------------------------------------------------------


async def test_persistent_builds_at_construction_and_reuses_the_client():
    invoker = Host(PERSISTENT)
    assert len(invoker.created) == 1 and invoker.client is invoker.created[0]
    assert await request(invoker) is await request(invoker) is invoker.created[0]
    assert invoker.created[0].exits == []  # the kept client is not exited after a request


async def test_release_closes_the_kept_client_and_the_next_request_builds_a_new_one():
    invoker = Host(PERSISTENT)
    kept = invoker.created[0]
    await invoker.release_resources()
    assert kept.close_calls == 1 and invoker.client is None
    fresh = await request(invoker)
    assert fresh is not kept and invoker.created == [kept, fresh] and invoker.client is fresh


async def test_a_client_on_the_callers_transport_is_dropped_not_closed():
    invoker = Host({"lifecycle": "persistent", "http_client": object()})
    kept = invoker.created[0]
    await invoker.release_resources()
    assert kept.close_calls == 0 and invoker.client is None
    assert await request(invoker) is invoker.created[1]


async def test_a_client_closed_elsewhere_is_rebuilt_once_for_concurrent_requests():
    invoker = Host(PERSISTENT)
    invoker.created[0].closed = True
    clients = await asyncio.gather(*(request(invoker) for _ in range(5)))
    assert len(invoker.created) == 2 and all(c is invoker.created[1] for c in clients)


class SpyManager(ClientManager):
    def __init__(self):
        super().__init__()
        self.calls = []

    def get_or_create(self, config, factory, identity, model_id_log, *, provider=None):
        self.calls.append((config, identity, model_id_log, provider))
        return super().get_or_create(config, factory, identity, model_id_log, provider=provider)


async def test_manager_tracked_client_is_shared_and_left_to_the_manager(caplog):
    manager = SpyManager()
    config = ClientConfig(lifecycle="persistent", manager=manager)
    identity = {"api_key": "k"}
    a = Host(config, identity)
    b = Host(config, identity, model_id=FakeModelId(name="gpt-4o-mini"))
    assert b.created == [] and b.client is a.client and b._client_is_managed
    assert manager.calls[0] == (config, identity, "openai/gpt-4o", "openai")
    assert manager.calls[0][1] is identity  # the invoker's own client_kwargs

    with caplog.at_level(logging.DEBUG, "vorn_inference.client_management.persistent_client_mixin"):
        await a.release_resources()
    assert caplog.messages == [
        "Skipping release_resources for openai/gpt-4o: client is tracked by a ClientManager."]
    assert a.client is a.created[0] and not a.created[0].closed

    await manager.release_resources()
    assert a.created[0].closed
    # The manager is closed: the next request gets an untracked client, which the invoker owns.
    own = await request(a)
    assert own is a.created[1] and not a._client_is_managed
    await a.release_resources()
    assert own.close_calls == 1


async def test_a_tracked_client_is_replaced_once_its_manager_is_closing():
    manager = ClientManager()
    invoker = Host(ClientConfig(lifecycle="persistent", manager=manager))
    manager._closing = True  # as while a release is under way
    client = await request(invoker)
    assert client is invoker.created[1] and not invoker._client_is_managed


def test_provider_of_a_model_id_without_one_is_none():
    class NoProvider:
        def to_log_string(self):
            return "custom-model"

    manager = SpyManager()
    Host(ClientConfig(lifecycle="persistent", manager=manager), model_id=NoProvider())
    assert manager.calls[0][2:] == ("custom-model", None)


async def test_assigned_clients_are_wrapped_and_owned_by_the_invoker():
    invoker = Host(PERSISTENT)
    wrapper = HookedClient(FakeClient())
    invoker.client = wrapper
    assert invoker._client is wrapper and invoker.client is wrapper.raw_client
    plain = FakeClient()
    invoker.client = plain
    assert isinstance(invoker._client, HookedClient) and invoker.client is plain
    assert not invoker._client_is_managed
    assert await request(invoker) is invoker._client
    await invoker.release_resources()
    assert plain.close_calls == 1
    with pytest.raises(ValueError, match="does not expose a standard close method"):
        invoker.client = object()


def test_register_client_needs_the_configuration_first():
    class Early(HostMixin, PersistentClientMixin):
        pass

    host = Early()
    with pytest.raises(RuntimeError) as info:
        host._setup(None)
    assert str(info.value) == (
        "_register_client() must be called after super().__init__(), which sets self.client_config.")
    assert host.created == []


def test_a_host_must_implement_create_client():
    class Incomplete(InvokerBase, PersistentClientMixin):
        pass

    with pytest.raises(TypeError, match="_create_client"):
        Incomplete()


@pytest.mark.parametrize("host", [Host, MixinFirstHost])
@pytest.mark.parametrize("config", [{}, PERSISTENT])
async def test_release_reaches_both_the_mixin_and_the_base_in_either_order(host, config):
    invoker = host(config)
    await invoker.release_resources()
    assert invoker.base_releases == 1
    assert all(c.close_calls == 1 for c in invoker.created)


async def test_a_failing_close_still_forwards_and_then_raises():
    invoker = MixinFirstHost(PERSISTENT)

    async def broken():
        raise OSError("close failed")

    invoker.created[0].close = broken
    with pytest.raises(OSError, match="close failed"):
        await invoker.release_resources()
    assert invoker.base_releases == 1 and invoker._client is invoker.created[0]


@pytest.mark.parametrize("order", ["base_first", "mixin_first"])
async def test_the_mixin_combines_with_natively_built_abstract_bases(order):
    from vorn_core.event import EventHandler  # an abstract base built in C++

    bases = (EventHandler, PersistentClientMixin) if order == "base_first" else (PersistentClientMixin, EventHandler)

    def init(self):
        self.client_config = ClientConfig(lifecycle="persistent")
        self._model_id = FakeModelId()
        self.client_kwargs = {}
        self._register_client()

    async def emit(self, event):
        async with self._get_client() as client:
            return client

    host_cls = type("NativeHost", bases, {"__init__": init, "emit": emit, "_create_client": lambda self: FakeClient()})
    host = host_cls()
    client = await host.emit(None)
    assert client is host.client
    await host.release_resources()
    assert client.close_calls == 1 and host.client is None
