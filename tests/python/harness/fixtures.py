"""Fixtures for HTTP tests: import them into a test module to use them."""

import pytest

from .server import FakeServer


@pytest.fixture
def server():
    """A fresh fake server, stopped after the test."""
    with FakeServer() as srv:
        yield srv


@pytest.fixture
async def client():
    """An AsyncHTTPClient on the native transport, closed after the test."""
    from vorn_inference.http import AsyncHTTPClient

    async with AsyncHTTPClient(timeout=10.0) as c:
        yield c
