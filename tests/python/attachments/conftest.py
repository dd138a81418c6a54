import pytest


@pytest.fixture
def loopback(monkeypatch):
    """Lets is_valid_url accept the fake servers on 127.0.0.1."""
    monkeypatch.setenv("VORN_CORE_ALLOW_LOOPBACK_URLS", "1")
