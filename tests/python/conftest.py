import asyncio
import gc

import pytest


@pytest.fixture
def collect():
    """Runs the garbage collector twice, for tests that check released references."""

    def run():
        gc.collect()
        gc.collect()

    return run
