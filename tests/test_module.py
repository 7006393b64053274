"""The module entry: registration order, class properties, re-import and sub-interpreters."""

import importlib
import inspect
import os
import subprocess
import sys
import weakref

import pytest

import tovrin
from tovrin import _internal as m

ALL = ["QGramIndex", "PrefixIndex", "IndexData", "Mapping", "normalize", "ied", "ped"]


def test_names_in_registration_order():
    assert m.__all__ == ALL
    assert tovrin.__all__ == ALL
    assert m.__doc__ == ""
    assert not hasattr(m, "IndexIter")
    assert not hasattr(m, "IndexDataIter")


@pytest.mark.parametrize(
    "obj, signature",
    [
        ("IndexData", "(file)"),
        ("normalize", "(name)"),
        ("ied", "(infix, string)"),
        ("ped", "(prefix, string, delta=None)"),
    ],
)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(getattr(m, obj))) == signature


@pytest.mark.parametrize("name", ["normalize", "ied", "ped"])
def test_functions_are_bound_to_the_module(name):
    assert getattr(m, name).__module__ == m.__name__


def test_classes_without_constructor(write_data):
    iter_type = type(iter(m.IndexData(write_data("h\na\n"))))
    for cls, name in [
        (getattr(m, "PrefixIndex", None), "PrefixIndex"),
        (getattr(m, "QGramIndex", None), "QGramIndex"),
        (getattr(m, "Mapping", None), "Mapping"),
        (iter_type, "IndexDataIter"),
    ]:
        with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
            cls()


@pytest.mark.parametrize("name", ["QGramIndex", "PrefixIndex", "IndexData", "Mapping"])
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(m, name),), {})


def test_instances_have_no_dict_and_no_weakrefs(write_data):
    data = m.IndexData(write_data("h\na\n"))
    with pytest.raises(AttributeError):
        data.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(data)


def test_reimport_returns_the_same_module():
    del sys.modules["tovrin._internal"]
    again = importlib.import_module("tovrin._internal")
    assert again is m
    assert again.IndexData is m.IndexData


def _run_in_legacy_subinterpreter():
    """Runs code in a sub-interpreter that shares the main one's GIL, if this Python can."""
    try:
        import _testcapi
    except ImportError:
        return None
    return _testcapi.run_in_subinterp


def test_second_interpreter_is_refused(tmp_path):
    if _run_in_legacy_subinterpreter() is None:
        pytest.skip("this interpreter offers no sub-interpreters")
    out = tmp_path / "result.txt"
    inner = (
        "try:\n"
        "    import tovrin._internal\n"
        "    result = 'imported'\n"
        "except BaseException as e:\n"
        "    result = type(e).__name__\n"
        f"open({str(out)!r}, 'w').write(result)\n"
    )
    code = f"import tovrin._internal, _testcapi\n_testcapi.run_in_subinterp({inner!r})\n"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120, env=env)
    assert out.read_text() == "ImportError"
