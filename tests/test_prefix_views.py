"""PrefixIndex row accessors, len, iteration (IndexIter), the data attribute and views."""

import gc
import re

import pytest
from tovrin import IndexData, PrefixIndex

ROWS = ["alpha\tid0\ta;;;b", "", "a\t\tc\t", "beta gamma\r", "\tlead", "last\tx\ty"]


@pytest.fixture
def index(write_data, tmp_path):
    data = write_data("header\n" + "\n".join(ROWS) + "\n")
    PrefixIndex.build(data, str(tmp_path), False)
    return PrefixIndex.load(data, str(tmp_path))


N = len(ROWS)


def test_object_surface(index):
    assert index.get_type() == "prefix"
    assert len(index) == N and bool(index)
    first, second = index.data, index.data
    assert isinstance(first, IndexData) and first is not second
    assert list(first) == list(second) == ROWS
    with pytest.raises(AttributeError):
        index.data = first
    with pytest.raises(AttributeError):
        del index.data
    with pytest.raises(TypeError, match="^No constructor defined for PrefixIndex$"):
        PrefixIndex()


@pytest.mark.parametrize("row", range(N))
def test_accessors_return_the_file_text(index, row):
    text = ROWS[row]
    assert index.get_row(row) == text
    assert index.get_name(row) == text.split("\t")[0]
    for column, value in enumerate(text.split("\t")):
        assert index.get_val(row, column) == value
    with pytest.raises(RuntimeError, match="^invalid id or column$"):
        index.get_val(row, len(text.split("\t")))


def test_accessor_edges(index):
    assert index.get_row(N - 1) == ROWS[-1]
    assert index.get_row(3).endswith("\r") and index.get_val(3, 0).endswith("\r")
    assert [index.get_val(2, c) for c in range(4)] == ["a", "", "c", ""]
    for call, message in [
        (lambda: index.get_row(N), "invalid id"),
        (lambda: index.get_name(N), "inalid id"),
        (lambda: index.get_val(N, 0), "invalid id or column"),
        (lambda: index.get_row(2**64 - 1), "invalid id"),
    ]:
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            call()


@pytest.mark.parametrize(
    "call, error, prefix",
    [
        (lambda i: i.get_row(-1), OverflowError, None),
        (lambda i: i.get_name(2**64), OverflowError, None),
        (lambda i: i.get_row(1.0), TypeError, "argument 'id': "),
        (lambda i: i.get_name("0"), TypeError, "argument 'id': "),
        # Both arguments are converted before the row is looked at.
        (lambda i: i.get_val(N, "0"), TypeError, "argument 'column': "),
        (lambda i: i.get_val(None, 0), TypeError, "argument 'id': "),
        (lambda i: i.get_val(0), TypeError, "PrefixIndex.get_val()"),
        (lambda i: i.get_row(id=0, idx=0), TypeError, "PrefixIndex.get_row()"),
    ],
)
def test_accessor_argument_conversion(index, call, error, prefix):
    with pytest.raises(error, match=None if prefix is None else re.escape(prefix)):
        call(index)


def test_accessors_take_index_protocol_and_keywords(index):
    numpy = pytest.importorskip("numpy")
    assert index.get_row(True) == ROWS[1]
    assert index.get_val(id=numpy.int64(0), column=numpy.uint8(2)) == "a;;;b"
    assert index.get_name(id=5) == "last"


def test_iteration_yields_each_row_once(index):
    it = iter(index)
    assert iter(it) is it
    assert type(it).__name__ == "IndexIter"
    other = iter(index)
    assert next(it) == ROWS[0] and next(it) == ROWS[1]
    assert next(other) == ROWS[0]
    assert list(it) == ROWS[2:]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    with pytest.raises(TypeError, match="^No constructor defined for IndexIter$"):
        type(it)()


@pytest.mark.parametrize(
    "ids, rows",
    [
        ([2, 0, 2], [0, 2]),
        ((5, 1), [1, 5]),
        (range(N - 1, -1, -2), [1, 3, 5]),
        ([], []),
        ([N - 1], [N - 1]),
    ],
)
def test_views(index, ids, rows):
    view = index.sub_index_by_ids(ids)
    assert isinstance(view, PrefixIndex) and view is not index
    assert len(view) == len(rows) and bool(view) == bool(rows)
    assert list(view) == [ROWS[r] for r in rows]
    # The accessors ignore the view; the index it came from is unchanged.
    assert view.get_row(4) == ROWS[4] and view.get_name(0) == "alpha"
    assert len(index) == N and list(index) == ROWS


@pytest.mark.parametrize(
    "first, second, rows",
    [
        ([1, 2, 3], [3, 4], [3]),
        ([1, 2, 3], [4], []),
        ([1, 2, 3], [], []),
        ([], [1], []),
        ([0, 5], [5, 0, 5], [0, 5]),
    ],
)
def test_view_of_a_view_keeps_what_both_allow(index, first, second, rows):
    view = index.sub_index_by_ids(first).sub_index_by_ids(second)
    assert list(view) == [ROWS[r] for r in rows]
    assert len(view) == len(rows)


def test_view_failures(index):
    with pytest.raises(RuntimeError, match="^invalid ids$"):
        index.sub_index_by_ids([0, N])
    # Ids are checked against the whole data file, also on a view that excludes them.
    assert list(index.sub_index_by_ids([1]).sub_index_by_ids([N - 1])) == []
    for ids, message in [
        ("0", "argument 'ids': Can't extract `str` to `Vec`"),
        ({0}, "argument 'ids': 'set' object cannot be converted to 'Sequence'"),
        ({0: 0}, "argument 'ids': 'dict' object cannot be converted to 'Sequence'"),
        (iter([0]), "argument 'ids': 'list_iterator' object cannot be converted to 'Sequence'"),
        ([N, "x"], "argument 'ids': "),
        ([0.0], "argument 'ids': "),
    ]:
        with pytest.raises(TypeError, match=f"^{re.escape(message)}"):
            index.sub_index_by_ids(ids)
    with pytest.raises(OverflowError):
        index.sub_index_by_ids([0, -1])
    with pytest.raises(TypeError, match="^argument 'ids': Can't extract `str` to `Vec`$"):
        index.sub_index_by_ids(type("S", (str,), {})("12"))


def test_shares_outlive_the_index(index):
    view = index.sub_index_by_ids([3, 0])
    twin = index.sub_index_by_ids([0, 3])
    it = iter(view)
    data = index.data
    del index
    gc.collect()
    assert list(twin) == list(view) == [ROWS[0], ROWS[3]]
    assert list(it) == [ROWS[0], ROWS[3]]
    assert view.find_matches("beta") == [(3, 0.75)]
    assert data[5] == ROWS[5]
    it = iter(view)
    del view
    gc.collect()
    assert list(it) == [ROWS[0], ROWS[3]]


def test_index_over_a_file_without_rows(write_data, tmp_path):
    data = write_data("header\n")
    PrefixIndex.build(data, str(tmp_path))
    index = PrefixIndex.load(data, str(tmp_path))
    assert len(index) == 0 and list(index) == []
    with pytest.raises(RuntimeError, match="^invalid ids$"):
        index.sub_index_by_ids([0])
    assert list(index.sub_index_by_ids([])) == []
