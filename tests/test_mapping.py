"""Mapping: the mapping file written by build, read by load, and lookups by bisection with get."""

import os
import pathlib
import random
import re
import struct
import subprocess
import sys
import textwrap

import pytest
from tovrin import IndexData, Mapping

OUT_OF_BOUNDS = "identifier column out of bounds"
TOO_SHORT = "mapping does not contain identifier column"


def words(*values):
    return struct.pack(f"<{len(values)}Q", *values)


def data_with_ids(write_data, ids, column=1):
    """A data file whose rows hold `ids` in field `column`; other fields name the row."""
    rows = ["\t".join([f"r{i}"] * column + [v]) for i, v in enumerate(ids)]
    return IndexData(write_data("h\n" + "".join(r + "\n" for r in rows)))


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "ids.map")


def files_in(directory):
    return sorted(os.listdir(directory))


def test_build_writes_the_column_then_rows_in_identifier_order(write_data, path):
    data = data_with_ids(write_data, ["b", "a", "b", ""])
    assert Mapping.build(data, path, 1) is None
    content = pathlib.Path(path).read_bytes()
    assert content == words(1, 3, 1, 0, 2)
    assert len(content) == 40
    m = Mapping.load(data, path)
    assert [m.get(i) for i in ["", "a", "b", "c", "\r"]] == [3, 1, 0, None, None]


def test_duplicates_answer_the_first_midpoint_met(write_data, path):
    data = data_with_ids(write_data, ["a", "b", "b", "b", "c"], column=0)
    Mapping.build(data, path, 0)
    assert pathlib.Path(path).read_bytes() == words(0, 0, 1, 2, 3, 4)
    m = Mapping.load(data, path)
    assert [m.get(i) for i in ["b", "a", "c", "bb", "", "d"]] == [2, 0, 4, None, None, None]


def test_byte_order_and_stability(write_data, path):
    # Identifiers sharing long prefixes, a NUL byte against the end of a string, and bytes above
    # 0x7f, which sort after every ASCII byte.
    ids = [
        "Q123456789",
        "Q12345678",
        "Q123456780",
        "a\x00",
        "a",
        "é",
        "z",
        "Q12345678",
        "𝄞",
        "a\x00",
    ]
    data = data_with_ids(write_data, ids, column=2)
    Mapping.build(data, path, 2)
    expected = sorted(range(len(ids)), key=lambda r: (ids[r].encode(), r))
    assert pathlib.Path(path).read_bytes() == words(2, *expected)
    m = Mapping.load(data, path)
    for ident in set(ids):
        assert ids[m.get(ident)] == ident


def test_data_file_without_rows(write_data, path):
    data = IndexData(write_data("header only\n"))
    Mapping.build(data, path, 7)
    assert pathlib.Path(path).read_bytes() == words(7)
    m = Mapping.load(data, path)
    assert [m.get(i) for i in ["", "header only", "x"]] == [None, None, None]


def test_carriage_return_belongs_to_the_last_field(write_data, path):
    data = IndexData(write_data(b"h\r\nx\tab\r\ny\tb\r\n"))
    Mapping.build(data, path, 1)
    m = Mapping.load(data, path)
    assert m.get("ab\r") == 0
    assert m.get("b\r") == 1
    assert m.get("ab") is None


def test_identifiers_of_any_field(write_data, path):
    data = IndexData(write_data("h\nn0\tQ2\t\tx\nn1\tQ1\t\t\n"))
    Mapping.build(data, path, 3)
    m = Mapping.load(data, path)
    assert (m.get(""), m.get("x"), m.get("Q1")) == (1, 0, None)


@pytest.mark.parametrize("column", [2, 3, 2**64 - 1])
def test_missing_column_fails_before_any_file_is_touched(write_data, tmp_path, path, column):
    data = IndexData(write_data("h\na\tb\tc\nd\te\n", name="d.tsv"))
    Mapping.build(data, path, 1)
    before = pathlib.Path(path).read_bytes()
    with pytest.raises(RuntimeError, match=f"^{re.escape(OUT_OF_BOUNDS)}$"):
        Mapping.build(data, path, column)
    assert pathlib.Path(path).read_bytes() == before
    with pytest.raises(RuntimeError, match=f"^{re.escape(OUT_OF_BOUNDS)}$"):
        Mapping.build(data, str(tmp_path / "new.map"), column)
    assert files_in(tmp_path) == ["d.tsv", "ids.map"]


def test_build_replaces_an_existing_file_and_leaves_no_temporary(write_data, tmp_path, path):
    data = IndexData(write_data("h\nb\na\n", name="d.tsv"))
    pathlib.Path(path).write_bytes(b"an older, longer mapping file" * 10)
    Mapping.build(data, path, 0)
    assert pathlib.Path(path).read_bytes() == words(0, 1, 0)
    assert files_in(tmp_path) == ["d.tsv", "ids.map"]


def test_failed_writes(write_data, tmp_path):
    data = IndexData(write_data("h\na\n", name="d.tsv"))
    with pytest.raises(
        RuntimeError, match=f"^{re.escape('No such file or directory (os error 2)')}$"
    ):
        Mapping.build(data, str(tmp_path / "missing" / "ids.map"), 0)
    (tmp_path / "a-directory").mkdir()
    with pytest.raises(RuntimeError, match=r"\(os error \d+\)$"):
        Mapping.build(data, str(tmp_path / "a-directory"), 0)
    assert files_in(tmp_path) == ["a-directory", "d.tsv"]
    assert files_in(tmp_path / "a-directory") == []


def test_failed_final_write_keeps_the_old_file(write_data, tmp_path, path):
    # A file size limit makes the writes fail part way; the old mapping must survive intact.
    data_path = write_data("h\n" + "".join(f"{i}\n" for i in range(3000)), name="d.tsv")
    pathlib.Path(path).write_bytes(words(0, 0))
    script = textwrap.dedent(f"""
        import resource, signal
        from tovrin import IndexData, Mapping
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, (10000, hard))
        try:
            Mapping.build(IndexData({data_path!r}), {path!r}, 0)
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "File too large (os error 27)"
    assert pathlib.Path(path).read_bytes() == words(0, 0)
    assert files_in(tmp_path) == ["d.tsv", "ids.map"]


@pytest.mark.parametrize("size", range(8))
def test_load_of_a_file_shorter_than_one_word(write_data, path, size):
    data = IndexData(write_data("h\na\n"))
    pathlib.Path(path).write_bytes(b"\x00" * size)
    with pytest.raises(RuntimeError, match=f"^{re.escape(TOO_SHORT)}$"):
        Mapping.load(data, path)


@pytest.mark.parametrize("extra", range(8))
def test_load_of_the_column_alone(write_data, path, extra):
    data = IndexData(write_data("h\na\n"))
    pathlib.Path(path).write_bytes(words(0) + b"\x00" * extra)
    assert Mapping.load(data, path).get("a") is None


@pytest.mark.parametrize("extra", [0, 3, 7])
def test_load_ignores_a_trailing_partial_word(write_data, path, extra):
    data = data_with_ids(write_data, ["c", "a", "b"], column=0)
    pathlib.Path(path).write_bytes(words(0, 1, 2, 0) + b"\xff" * extra)
    m = Mapping.load(data, path)
    assert [m.get(i) for i in "abc"] == [1, 2, 0]


def test_load_of_a_missing_file(write_data, tmp_path):
    data = IndexData(write_data("h\na\n"))
    with pytest.raises(
        RuntimeError, match=f"^{re.escape('No such file or directory (os error 2)')}$"
    ):
        Mapping.load(data, str(tmp_path / "nope.map"))


def test_load_copies_the_file(write_data, path):
    data = data_with_ids(write_data, ["a", "b"], column=0)
    Mapping.build(data, path, 0)
    m = Mapping.load(data, path)
    os.unlink(path)
    del data
    assert (m.get("a"), m.get("b")) == (0, 1)


def test_mapping_of_another_data_file(write_data, path):
    five = data_with_ids(write_data, ["a", "b", "c", "d", "e"], column=0)
    Mapping.build(five, path, 0)
    # Three rows: the first midpoint (place 2, row 2) is a row and answers from this file.
    m = Mapping.load(data_with_ids(write_data, ["x", "y", "c"], column=0), path)
    assert [m.get(i) for i in ["c", "x", "y", "a"]] == [2, None, None, None]
    # Two rows: the first midpoint is no row there, so every lookup stops at once.
    m = Mapping.load(data_with_ids(write_data, ["a", "b"], column=0), path)
    assert [m.get(i) for i in ["a", "b", "c"]] == [None, None, None]
    # A probed row without the identifier column stops the search too.
    pathlib.Path(path).write_bytes(words(2, 0, 1))
    m = Mapping.load(IndexData(write_data("h\nc\tc\tc\n\t\n")), path)
    assert [m.get(i) for i in ["c", ""]] == [None, None]


@pytest.mark.parametrize("row_id", [2, 3, 2**32, 2**63, 2**64 - 1])
def test_row_ids_beyond_the_data_file(write_data, path, row_id):
    data = data_with_ids(write_data, ["a", "b"], column=0)
    pathlib.Path(path).write_bytes(words(0, 0, row_id, 1))
    m = Mapping.load(data, path)
    assert [m.get(i) for i in ["a", "b", ""]] == [None, None, None]
    pathlib.Path(path).write_bytes(words(0, 0, 1, row_id))
    m = Mapping.load(data, path)
    assert [m.get(i) for i in ["a", "b", "z"]] == [0, 1, None]


def test_a_column_of_the_file_beyond_every_row(write_data, path):
    data = data_with_ids(write_data, ["a"], column=0)
    pathlib.Path(path).write_bytes(words(2**64 - 1, 0))
    assert Mapping.load(data, path).get("a") is None


def model_get(ids, order, column_ok, identifier):
    """The bisection exactly as specified, over Python lists."""
    lo, hi = 0, len(order)
    while lo < hi:
        mid = (lo + hi) // 2
        r = order[mid]
        if r >= len(ids) or not column_ok[r]:
            return None
        key = ids[r].encode()
        if key == identifier.encode():
            return r
        if key < identifier.encode():
            lo = mid + 1
        else:
            hi = mid
    return None


ALPHABET = ["a", "b", "\x00", "é", "€", "𝄞", "Q1234567", "Q12345678", " "]


def test_random_files_match_the_model(write_data, tmp_path):
    rng = random.Random(4101)
    for i in range(300):
        ids = [
            "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 4)))
            for _ in range(rng.randrange(0, 40))
        ]
        column = rng.randrange(0, 3)
        data = data_with_ids(write_data, ids, column=column)
        ids = ids[: len(data)]  # trailing empty lines are no rows
        path = str(tmp_path / f"m{i}.map")
        Mapping.build(data, path, column)
        order = sorted(range(len(ids)), key=lambda r: (ids[r].encode(), r))
        assert pathlib.Path(path).read_bytes() == words(column, *order)
        # Shuffled and cut orders, with ids beyond the file, exercise get on arbitrary files.
        if rng.random() < 0.5:
            order = [rng.randrange(0, len(ids) + 3) for _ in range(rng.randrange(0, len(ids) + 3))]
            pathlib.Path(path).write_bytes(words(column, *order))
        m = Mapping.load(data, path)
        for probe in ids + [
            "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 4))) for _ in range(5)
        ]:
            assert m.get(probe) == model_get(ids, order, [True] * len(ids), probe), (
                ids,
                order,
                probe,
            )


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda d, p: Mapping(), TypeError, "No constructor defined for Mapping"),
        (lambda d, p: Mapping.build(p, p, 0), TypeError, "argument 'data': "),
        (lambda d, p: Mapping.build(None, pathlib.Path(p), -1), TypeError, "argument 'data': "),
        (
            lambda d, p: Mapping.build(d, pathlib.Path(p), -1),
            TypeError,
            "argument 'mapping_file': ",
        ),
        (lambda d, p: Mapping.build(d, p.encode(), 0), TypeError, "argument 'mapping_file': "),
        (lambda d, p: Mapping.build(d, p, -1), OverflowError, ""),
        (lambda d, p: Mapping.build(d, p, 2**64), OverflowError, ""),
        (lambda d, p: Mapping.build(d, p, 1.0), TypeError, "argument 'identifier_column': "),
        (lambda d, p: Mapping.build(d, p, "0"), TypeError, "argument 'identifier_column': "),
        (
            lambda d, p: Mapping.build(d, p),
            TypeError,
            "Mapping.build() missing 1 required positional argument: 'identifier_column'",
        ),
        (
            lambda d, p: Mapping.build(d, p, 0, column=0),
            TypeError,
            "Mapping.build() got an unexpected keyword argument 'column'",
        ),
        (lambda d, p: Mapping.load(Mapping, p), TypeError, "argument 'data': "),
        (lambda d, p: Mapping.load(d, None), TypeError, "argument 'mapping_file': "),
        (
            lambda d, p: Mapping.load(d, p, p),
            TypeError,
            "Mapping.load() takes 2 positional arguments but 3 were given",
        ),
        (lambda d, p: Mapping.load(d, p).get(5), TypeError, "argument 'identifier': "),
        (lambda d, p: Mapping.load(d, p).get(b"a"), TypeError, "argument 'identifier': "),
        (
            lambda d, p: Mapping.load(d, p).get(),
            TypeError,
            "Mapping.get() missing 1 required positional argument: 'identifier'",
        ),
    ],
)
def test_argument_errors(write_data, tmp_path, call, error, message):
    data = IndexData(write_data("h\na\n", name="d.tsv"))
    path = str(tmp_path / "ids.map")
    Mapping.build(data, path, 0)
    before = pathlib.Path(path).read_bytes()
    with pytest.raises(error) as info:
        call(data, path)
    assert str(info.value).startswith(message)
    assert pathlib.Path(path).read_bytes() == before
    assert files_in(tmp_path) == ["d.tsv", "ids.map"]


def test_arguments_by_keyword_and_index_protocol(write_data, path):
    numpy = pytest.importorskip("numpy")
    data = data_with_ids(write_data, ["b", "a"])
    Mapping.build(identifier_column=numpy.uint8(1), mapping_file=path, data=data)
    Mapping.build(data, path, True)
    m = Mapping.load(mapping_file=path, data=data)
    assert m.get(identifier="a") == 1


def test_signatures():
    assert Mapping.build.__text_signature__ == "(data, mapping_file, identifier_column)"
    assert Mapping.load.__text_signature__ == "(data, mapping_file)"
    assert Mapping.get.__text_signature__ == "($self, identifier)"
    assert Mapping.__doc__ is None
