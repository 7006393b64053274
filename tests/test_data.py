"""The data file: rows, fields, UTF-8 checks, operating-system errors, and IndexData from Python."""

import os
import random
import re

import pytest
from tovrin import IndexData


@pytest.mark.parametrize(
    "content, rows",
    [
        (b"h\nA\n\n\n", ["A"]),
        (b"h\n\nB", ["", "B"]),
        (b"h", []),
        (b"h\n\n", []),
        (b"\n\n", []),
        (b"", []),
        (b"\nA", ["A"]),
        (b"\xff\xfeheader\nA", ["A"]),
        (b"h\r\nA\r\nB\r\n", ["A\r", "B\r"]),
        (b"h\nA\r\n\r\n", ["A\r", "\r"]),
        (b"h\na\x00b\n", ["a\x00b"]),
        ("h\nÄ\t€\t𝄞\n".encode(), ["Ä\t€\t𝄞"]),
    ],
)
def test_rows(write_data, content, rows):
    data = IndexData(write_data(content))
    assert len(data) == len(rows)
    assert list(data) == rows
    assert [data[i] for i in range(len(rows))] == rows
    assert bool(data) == bool(rows)


@pytest.mark.parametrize(
    "row, message",
    [
        (b"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"),
        (b"ab\xc3", "incomplete utf-8 byte sequence from index 2"),
        (b"ab\xc3(", "invalid utf-8 sequence of 1 bytes from index 2"),
        (b"\xe2\x82", "incomplete utf-8 byte sequence from index 0"),
        (b"x\xe2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"),
        (b"\xf0\x9f\x98(", "invalid utf-8 sequence of 3 bytes from index 0"),
        (b"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),  # a surrogate
        (b"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"),  # overlong
        (b"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"),  # above U+10FFFF
    ],
)
@pytest.mark.parametrize("place", ["last", "middle"])
def test_invalid_utf8_rows(write_data, row, message, place):
    content = b"h\nok\n" + row + (b"\nnext\n" if place == "middle" else b"")
    with pytest.raises(RuntimeError, match=f"^{re.escape('found invalid utf8: ' + message)}$"):
        IndexData(write_data(content))


def test_only_the_first_invalid_row_is_reported(write_data):
    with pytest.raises(RuntimeError, match="from index 1$"):
        IndexData(write_data(b"h\nvalid\nx\xff\n\xff"))


@pytest.mark.parametrize(
    "make_path, message",
    [
        (lambda tmp: str(tmp / "missing.tsv"), "No such file or directory (os error 2)"),
        (lambda tmp: "", "No such file or directory (os error 2)"),
        (lambda tmp: str(tmp), "No such device (os error 19)"),
    ],
)
def test_operating_system_errors(tmp_path, make_path, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        IndexData(make_path(tmp_path))


def test_unreadable_file(write_data):
    if os.geteuid() == 0:
        pytest.skip("root reads every file")
    path = write_data("h\na\n")
    os.chmod(path, 0)
    with pytest.raises(RuntimeError, match=re.escape("Permission denied (os error 13)")):
        IndexData(path)


def test_path_with_nul_byte_is_refused(tmp_path):
    with pytest.raises(RuntimeError):
        IndexData(str(tmp_path / "a\0b"))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: IndexData(),
            TypeError,
            "IndexData.__new__() missing 1 required positional argument: 'file'",
        ),
        (
            lambda: IndexData("a", "b"),
            TypeError,
            "IndexData.__new__() takes 1 positional argument but 2 were given",
        ),
        (
            lambda: IndexData(path="a"),
            TypeError,
            "IndexData.__new__() got an unexpected keyword argument 'path'",
        ),
        (
            lambda: IndexData("a", file="a"),
            TypeError,
            "IndexData.__new__() got multiple values for argument 'file'",
        ),
        (lambda: IndexData(None), TypeError, "argument 'file': "),
        (lambda: IndexData(b"a"), TypeError, "argument 'file': "),
        (lambda: IndexData(__import__("pathlib").Path("a")), TypeError, "argument 'file': "),
    ],
)
def test_constructor_arguments(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value).startswith(message)


def test_constructor_by_keyword(write_data):
    assert list(IndexData(file=write_data("h\nx\n"))) == ["x"]


@pytest.fixture
def three(write_data):
    """Rows: 'a\\t\\tb\\t', the empty row, and 'c\\r'."""
    return IndexData(write_data(b"h\na\t\tb\t\n\nc\r\n"))


def test_indexing_and_get_row(three):
    assert three[2] == "c\r"
    assert three.get_row(2) == "c\r"
    assert three.get_row(idx=1) == ""
    assert three.get_row(3) is None
    assert three.get_row(True) == ""
    with pytest.raises(RuntimeError, match="^index out of bounds$"):
        three[3]


@pytest.mark.parametrize(
    "idx, column, value",
    [
        (0, 0, "a"),
        (0, 1, ""),
        (0, 2, "b"),
        (0, 3, ""),
        (0, 4, None),
        (1, 0, ""),
        (1, 1, None),
        (2, 0, "c\r"),
        (3, 0, None),
    ],
)
def test_get_val(three, idx, column, value):
    assert three.get_val(idx, column) == value
    assert three.get_val(column=column, idx=idx) == value


@pytest.mark.parametrize(
    "call, error, prefix",
    [
        (lambda d: d[-1], OverflowError, ""),
        (lambda d: d.get_row(-1), OverflowError, ""),
        (lambda d: d.get_row(2**64), OverflowError, ""),
        (lambda d: d[1.0], TypeError, "argument 'idx': "),
        (lambda d: d[0:1], TypeError, "argument 'idx': "),
        (lambda d: d.get_val(99, "x"), TypeError, "argument 'column': "),
        (
            lambda d: d.get_val(0),
            TypeError,
            "IndexData.get_val() missing 1 required positional argument: 'column'",
        ),
        (
            lambda d: d.get_row(0, 1),
            TypeError,
            "IndexData.get_row() takes 1 positional argument but 2 were given",
        ),
        (lambda d: d.get_row(None), TypeError, "argument 'idx': "),
    ],
)
def test_bad_row_arguments(three, call, error, prefix):
    with pytest.raises(error) as info:
        call(three)
    assert str(info.value).startswith(prefix)


def test_index_protocol_is_accepted(three):
    numpy = pytest.importorskip("numpy")
    assert three[numpy.uint64(2)] == "c\r"
    assert three.get_val(numpy.int32(0), numpy.int8(2)) == "b"


def test_iterators_are_independent_and_stay_exhausted(write_data):
    data = IndexData(write_data("h\na\nb\n"))
    first, second = iter(data), iter(data)
    assert iter(first) is first
    assert next(first) == "a"
    assert list(second) == ["a", "b"]
    assert list(first) == ["b"]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(first)
    assert type(first).__name__ == "IndexDataIter"


def test_iterator_outlives_its_data_object(write_data):
    data = IndexData(write_data("h\na\nb\n"))
    it = iter(data)
    del data
    assert list(it) == ["a", "b"]


def test_membership_by_iteration(write_data):
    data = IndexData(write_data("h\nx\ty\nz\n"))
    assert "z" in data
    assert "x" not in data


# Random data files against a small model of the row rules: the rows it predicts, or the message.
def model(content: bytes):
    trimmed = content.rstrip(b"\n")
    if b"\n" not in trimmed:
        return []
    rows = trimmed.split(b"\n")[1:]
    for row in rows:
        try:
            row.decode("utf-8")
        except UnicodeDecodeError as e:
            if e.reason == "unexpected end of data":
                detail = f"incomplete utf-8 byte sequence from index {e.start}"
            else:
                detail = f"invalid utf-8 sequence of {e.end - e.start} bytes from index {e.start}"
            return "found invalid utf8: " + detail
    return [row.decode("utf-8") for row in rows]


PIECES = [
    b"a",
    b"bc",
    b"\t",
    b"\n",
    b"\n",
    b"\r",
    b"\x00",
    "é".encode(),
    "€".encode(),
    "𝄞".encode(),
    b"\xc3",
    b"\xe2\x82",
    b"\xf0\x9f",
    b"\xff",
    b"\x80",
    b"\xed\xa0\x80",
    b"\xc0\xaf",
]


def test_random_files_match_the_model(write_data):
    rng = random.Random(20261212)
    for i in range(3000):
        content = b"".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 24)))
        if rng.random() < 0.1:
            content = rng.randbytes(rng.randrange(0, 16))
        expected = model(content)
        path = write_data(content, name=f"fuzz{i}.tsv")
        if isinstance(expected, str):
            with pytest.raises(RuntimeError) as info:
                IndexData(path)
            assert str(info.value) == expected, content
        else:
            assert list(IndexData(path)) == expected, content
        os.unlink(path)
