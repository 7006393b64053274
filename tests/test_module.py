"""The module entry: registration order, class properties, re-import and sub-interpreters."""

import importlib
import inspect
import os
import pickle
import subprocess
import sys
import weakref

import pytest
import tovrin
from tovrin import _internal as m

ALL = ["QGramIndex", "PrefixIndex", "IndexData", "Mapping", "normalize", "ied", "ped"]


def test_names_in_registration_order():
    assert m.__all__ == ALL
    assert tovrin.__all__ == [*ALL, "PanicException"]
    assert not hasattr(m, "PanicException")
    assert m.__doc__ == ""
    assert not hasattr(m, "IndexIter")
    assert not hasattr(m, "IndexDataIter")


def _load_short_config(data, index_dir):
    m.QGramIndex.build(data, index_dir)
    with open(os.path.join(index_dir, "index.config"), "wb") as f:
        f.write(b"\3\0\0")
    m.QGramIndex.load(data, index_dir)


def _score_by_count(data, index_dir):
    m.PrefixIndex.build(data, index_dir)
    m.PrefixIndex.load(data, index_dir).find_matches("berlin", score="count")


@pytest.mark.parametrize("fault", [_load_short_config, _score_by_count])
def test_panic_is_the_package_class_and_pickles(write_data, tmp_path, fault):
    with pytest.raises(tovrin.PanicException) as info:
        fault(write_data("name\tid\tsynonyms\nBerlin\tQ64\t\nBern\tQ70\t\n"), str(tmp_path))
    panic = info.value
    assert type(panic) is tovrin.PanicException and not isinstance(panic, Exception)
    copy = pickle.loads(pickle.dumps(panic))
    assert type(copy) is tovrin.PanicException and copy.args == panic.args and panic.args[0]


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


def test_panic_without_the_package_is_a_class_of_its_own(write_data):
    """The module loaded where the package cannot be imported makes its own panic class."""
    data = write_data("name\tid\tsynonyms\nBerlin\tQ64\t\n")
    code = (
        "import importlib.machinery, importlib.util, sys, tempfile\n"
        "sys.modules['tovrin'] = None\n"
        "name = 'standalone._internal'\n"
        f"loader = importlib.machinery.ExtensionFileLoader(name, {m.__file__!r})\n"
        "spec = importlib.util.spec_from_file_location(name, loader.path, loader=loader)\n"
        "module = importlib.util.module_from_spec(spec)\n"
        "loader.exec_module(module)\n"
        "index_dir = tempfile.mkdtemp()\n"
        f"module.PrefixIndex.build({data!r}, index_dir)\n"
        f"index = module.PrefixIndex.load({data!r}, index_dir)\n"
        "for _ in range(2):\n"
        "    try:\n"
        "        index.find_matches('berlin', score='count')\n"
        "    except BaseException as e:\n"
        "        assert not isinstance(e, Exception)\n"
        "        print(type(e).__name__, e)\n"
    )
    done = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error", "-c", code],
        check=False,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "PanicException not implemented\n" * 2
