"""The q-gram index files: build (exact bytes, errors, what a failed build leaves) and load."""

import os
import re
import struct

import pytest
from conftest import raises_panic
from tovrin import IndexData, QGramIndex

FILES = ["index.names", "index.name-offsets", "index.qgrams", "index.qgram-offsets", "index.config"]


def u64s(*values):
    return b"".join(struct.pack("<Q", v) for v in values)


def posting(name_id, occurrences=1):
    return struct.pack("<IH", name_id, occurrences)


def read(index_dir, name):
    with open(os.path.join(index_dir, name), "rb") as f:
        return f.read()


def snapshot(index_dir):
    # Every file but the directory's lock, which builds leave in place.
    names = sorted(set(os.listdir(index_dir)) - {".tovrin-lock"})
    return {name: read(index_dir, name) for name in names}


@pytest.fixture
def index_dir(tmp_path):
    d = tmp_path / "index"
    d.mkdir()
    return str(d)


def test_worked_example(write_data, index_dir):
    QGramIndex.build(write_data("name\nab\nabc\n"), index_dir, 3, "ied", False)
    assert snapshot(index_dir) == {
        "index.names": b"ababc",
        "index.name-offsets": u64s(0, 0, 2, 1),
        "index.qgrams": b"a"
        + posting(0)
        + b"ab"
        + posting(0)
        + b"abc"
        + posting(1)
        + b"b"
        + posting(0),
        "index.qgram-offsets": u64s(0, 1, 7, 1, 15, 1, 24, 1),
        "index.config": bytes([3, 0, 0, 0, 1, 0, 0, 0]),
    }


def test_ped_names_synonyms_and_repeats(write_data, index_dir):
    # Row 0's name normalises to nothing, so its first synonym takes id 0; row 1's synonym equals
    # its name and is stored twice; "aaaa" repeats a q-gram.
    data = write_data("name\tx\tsyn\n\t-\tBa;;;;;;aaaa\nab\t\tAB\n")
    QGramIndex.build(data, index_dir, 2, "PED")
    assert read(index_dir, "index.names") == b"baaaaaabab"
    assert read(index_dir, "index.name-offsets") == u64s(0, 0, 2, 0, 6, 1, 8, 1)
    assert read(index_dir, "index.qgrams") == (
        b"$a"
        + posting(1)
        + posting(2)
        + posting(3)
        + b"$b"
        + posting(0)
        + b"aa"
        + posting(1, 3)
        + b"ab"
        + posting(2)
        + posting(3)
        + b"ba"
        + posting(0)
    )
    assert read(index_dir, "index.qgram-offsets") == u64s(0, 3, 20, 1, 28, 1, 36, 2, 50, 1)
    assert read(index_dir, "index.config") == bytes([2, 0, 0, 0, 0, 0, 0, 0])


def test_occurrences_are_capped(write_data, index_dir):
    QGramIndex.build(write_data("h\n" + "a" * 70000 + "\n"), index_dir, 3, "ied", False)
    assert read(index_dir, "index.qgrams") == b"aaa" + posting(0, 65535)


@pytest.mark.parametrize("content", ["h\n", "h", "", "h\n\t\t\n\t\t;;;\n"])
def test_no_names(write_data, index_dir, content):
    QGramIndex.build(write_data(content), index_dir)
    assert snapshot(index_dir) == {name: b"" for name in FILES[:4]} | {
        "index.config": bytes([3, 0, 0, 0, 1, 0, 0, 0])
    }


@pytest.mark.parametrize("distance, code", [("ped", 0), ("PED", 0), ("ied", 1), ("IED", 1)])
def test_distance_codes(write_data, index_dir, distance, code):
    data = write_data("h\nabc\n")
    QGramIndex.build(data, index_dir, distance=distance, use_synonyms=False)
    assert read(index_dir, "index.config") == struct.pack("<II", 3, code)
    index = QGramIndex.load(data, index_dir)
    assert (index.q, index.distance) == (3, distance.lower())


@pytest.mark.parametrize(
    "content, row_id, row_text",
    [("h\nabc\t\tx\n\nz\t\t\n", 1, ""), ("h\nabc\n", 0, "abc"), ("h\na\t\tb\nab\tc\n", 1, "ab\tc")],
)
def test_synonyms_not_found(write_data, index_dir, content, row_id, row_text):
    data = write_data(content)
    with pytest.raises(
        RuntimeError, match=f"^{re.escape(f'synonyms not found in row {row_id}: {row_text}')}$"
    ):
        QGramIndex.build(data, index_dir)
    QGramIndex.build(data, index_dir, use_synonyms=False)  # the same rows without synonyms


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"q": None}, TypeError, "argument 'q': "),
        ({"q": 1.0}, TypeError, "argument 'q': "),
        ({"q": -1}, OverflowError, ""),
        ({"q": 2**64}, OverflowError, ""),
        ({"distance": None}, TypeError, "argument 'distance': "),
        ({"distance": b"ped"}, TypeError, "argument 'distance': "),
        ({"distance": "Ped"}, RuntimeError, "invalid distance type"),
        ({"distance": " ped"}, RuntimeError, "invalid distance type"),
        ({"distance": ""}, RuntimeError, "invalid distance type"),
        ({"use_synonyms": 1}, TypeError, "argument 'use_synonyms': "),
        ({"use_synonyms": None}, TypeError, "argument 'use_synonyms': "),
    ],
)
def test_argument_errors_touch_nothing(tmp_path, index_dir, kwargs, error, message):
    # The data file does not exist: the argument error comes first.
    with pytest.raises(error, match=f"^{re.escape(message)}"):
        QGramIndex.build(str(tmp_path / "missing.tsv"), index_dir, **kwargs)
    assert os.listdir(index_dir) == []


def test_missing_data_file_and_directory(write_data, tmp_path, index_dir):
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        QGramIndex.build(str(tmp_path / "missing.tsv"), index_dir)
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        QGramIndex.build(write_data("h\nabc\n"), str(tmp_path / "no-such-dir"))
    with pytest.raises(TypeError, match="^argument 'data_file': "):
        QGramIndex.build(tmp_path / "x.tsv", index_dir)


def test_signature():
    assert (
        QGramIndex.build.__text_signature__
        == "(data_file, index_dir, q=3, distance=..., use_synonyms=True)"
    )
    assert QGramIndex.load.__text_signature__ == "(data_file, index_dir)"


@pytest.mark.parametrize(
    "content, kwargs, failure",
    [
        ("h\nabc\t\tx\nbad\n", {}, "synonyms not found in row 1: bad"),
        (
            "h\nabc\n",
            {"q": 2**32, "distance": "ied", "use_synonyms": False},
            "out of range integral type conversion attempted",
        ),
        (
            "h\nabc\n",
            {"q": 2**32, "distance": "ped", "use_synonyms": False},
            "out of range integral type conversion attempted",
        ),
        (
            "h\nabc\n",
            {"q": 2**64 - 1, "distance": "ped", "use_synonyms": False},
            "out of range integral type conversion attempted",
        ),
        ("h\nabc\n", {"q": 0, "use_synonyms": False}, None),
    ],
)
def test_failed_build_leaves_the_old_index(write_data, index_dir, content, kwargs, failure):
    good = write_data("h\nold name\n")
    QGramIndex.build(good, index_dir, use_synonyms=False)
    before = snapshot(index_dir)
    if failure is None:
        with raises_panic("q must be greater than 0"):
            QGramIndex.build(write_data(content), index_dir, **kwargs)
    else:
        with pytest.raises(RuntimeError, match=f"^{re.escape(failure)}$"):
            QGramIndex.build(write_data(content), index_dir, **kwargs)
    assert snapshot(index_dir) == before  # no temporary file left either
    assert QGramIndex.load(good, index_dir).find_matches("old") == [(0, (0, 5))]


def test_q_zero_without_names_builds(write_data, index_dir):
    data = write_data("h\n\n")
    QGramIndex.build(data, index_dir, 0, use_synonyms=False)
    assert read(index_dir, "index.config") == struct.pack("<II", 0, 1)
    assert QGramIndex.load(data, index_dir).q == 0


def test_mapped_files_of_a_loaded_index_survive_a_rebuild(write_data, index_dir):
    data = write_data("h\nNewark\nNew York\n")
    QGramIndex.build(data, index_dir, distance="ped", use_synonyms=False)
    index = QGramIndex.load(data, index_dir)
    QGramIndex.build(write_data("h\nsomething else entirely\n"), index_dir, use_synonyms=False)
    assert index.find_matches("new") == [(0, (0, 3)), (1, (0, 5))]


# Load.


@pytest.fixture
def built(write_data, index_dir):
    data = write_data("h\nab\nabc\nx\n")
    QGramIndex.build(data, index_dir, 3, "ied", False)
    return data, index_dir


def write(index_dir, name, content):
    with open(os.path.join(index_dir, name), "wb") as f:
        f.write(content)


@pytest.mark.parametrize("code, distance", [(0, "ped"), (1, "ied")])
def test_load_config(built, code, distance):
    data, index_dir = built
    write(index_dir, "index.config", struct.pack("<II", 7, code))
    index = QGramIndex.load(data, index_dir)
    assert (index.q, index.distance, index.get_type(), len(index)) == (7, distance, "qgram", 3)


@pytest.mark.parametrize("code", [2, 2**32 - 1])
def test_load_invalid_distance(built, code):
    data, index_dir = built
    write(index_dir, "index.config", struct.pack("<II", 3, code))
    with pytest.raises(RuntimeError, match="^invalid distance$"):
        QGramIndex.load(data, index_dir)


@pytest.mark.parametrize("size", [0, 3, 4, 7, 9])
def test_load_config_of_wrong_size_panics(built, size):
    data, index_dir = built
    write(index_dir, "index.config", (struct.pack("<II", 3, 1) + b"\0")[:size])
    with raises_panic():
        QGramIndex.load(data, index_dir)


def test_load_q_zero_then_search_panics(built):
    data, index_dir = built
    write(index_dir, "index.config", struct.pack("<II", 0, 1))
    index = QGramIndex.load(data, index_dir)
    assert index.q == 0
    assert index.find_matches("") == []
    with raises_panic("q must be greater than 0"):
        index.find_matches("abc")


def test_load_ignores_partial_records(built):
    data, index_dir = built
    assert QGramIndex.load(data, index_dir).find_matches("x") == [(2, (0, 0))]
    write(index_dir, "index.name-offsets", u64s(0, 0, 2, 1) + b"\1" * 8)
    index = QGramIndex.load(data, index_dir)
    assert index.find_matches("x") == []  # name 2 is gone
    assert index.find_matches("abc") == [(1, (0, 1))]  # name 1 now runs to the end: "abcx"


def test_load_empty_files(built):
    data, index_dir = built
    for name in FILES[:4]:
        write(index_dir, name, b"")
    index = QGramIndex.load(data, index_dir)
    assert len(index) == 3
    assert index.find_matches("abc") == []


def test_load_missing_file(built):
    data, index_dir = built
    os.remove(os.path.join(index_dir, "index.names"))
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        QGramIndex.load(data, index_dir)
    with pytest.raises(RuntimeError, match=r"^No such file or directory \(os error 2\)$"):
        QGramIndex.load(data + ".missing", index_dir + "/missing")
    with pytest.raises(TypeError, match="^argument 'index_dir': "):
        QGramIndex.load(data, None)


def test_load_with_another_data_file_and_len(write_data, built):
    _, index_dir = built
    assert len(QGramIndex.load(write_data("h\n"), index_dir)) == 0
    assert not QGramIndex.load(write_data("h\n"), index_dir)


def test_empty_index_dir_names_the_working_directory(write_data, index_dir, monkeypatch):
    data = write_data("h\nabc\n")
    monkeypatch.chdir(index_dir)
    QGramIndex.build(data, "", use_synonyms=False)
    assert sorted(os.listdir(index_dir)) == sorted(FILES + [".tovrin-lock"])
    assert QGramIndex.load(data, "").find_matches("abc") == [(0, (0, 0))]
    assert QGramIndex.load(data, index_dir + "/").find_matches("abc") == [(0, (0, 0))]


def test_object_surface(built):
    data, index_dir = built
    index = QGramIndex.load(data, index_dir)
    assert QGramIndex.load is index.load
    first, second = index.data, index.data
    assert (
        isinstance(first, IndexData)
        and first is not second
        and list(first) == list(second) == ["ab", "abc", "x"]
    )
    for attribute in ["data", "q", "distance"]:
        with pytest.raises(AttributeError):
            setattr(index, attribute, 1)
        with pytest.raises(AttributeError):
            delattr(index, attribute)
    with pytest.raises(TypeError, match="^No constructor defined for QGramIndex$"):
        QGramIndex()
