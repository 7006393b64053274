"""Shared fixtures: data files written byte for byte, and a check for the panic exception."""

import contextlib
import pathlib

import pytest


@pytest.fixture
def write_data(tmp_path):
    """Writes `content` (str or bytes, exactly as given) to a fresh file; returns its path."""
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


_variants = {}


def _load_variant():
    """The second build of the module, from the path in TOVRIN_VARIANT_MODULE, loaded once."""
    import importlib.machinery
    import importlib.util
    import os

    path = os.environ.get("TOVRIN_VARIANT_MODULE")
    if not path:
        return None
    if "variant" not in _variants:
        name = "tovrin_variant._internal"
        loader = importlib.machinery.ExtensionFileLoader(name, path)
        spec = importlib.util.spec_from_file_location(name, path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        _variants["variant"] = module
    return _variants["variant"]


@pytest.fixture(params=["default", "variant"])
def internal(request):
    """Each built variant of the native module; the second is skipped when it was not built."""
    if request.param == "default":
        from tovrin import _internal

        return _internal
    module = _load_variant()
    if module is None:
        pytest.skip("TOVRIN_VARIANT_MODULE is not set")
    return module
