"""Shared fixtures: data files written byte for byte, and a check for the panic exception."""

import contextlib
import pathlib

import pytest


@pytest.fixture
def write_data(tmp_path):
    """Writes `content` (str or bytes, exactly as given) to a fresh file; returns its path as str."""
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = pathlib.Path(tmp_path) / (name or f"data{next(counter)}.tsv")
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return str(path)

    return write


@contextlib.contextmanager
def raises_panic(match=None):
    """Expects the module's panic exception: a BaseException that is not an Exception."""
    with pytest.raises(BaseException) as info:
        yield info
    assert type(info.value).__name__ == "PanicException", repr(info.value)
    assert not isinstance(info.value, Exception)
    if match is not None:
        assert match in str(info.value)
