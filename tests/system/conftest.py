"""Fixtures shared by the system tests. Keep this small: helpers live in
their own modules (engine_proc.py, ...)."""
import pytest

from engine_proc import running_engine


@pytest.fixture
def engine(tmp_path):
    """A ferx-db engine on a fresh data folder and a free port."""
    with running_engine(tmp_path / "ferx") as eng:
        yield eng
