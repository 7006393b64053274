"""Q-gram index row accessors, iteration and views made by sub_index_by_ids."""

import re

import pytest
from tovrin import QGramIndex

ROWS = ["Zürich\tx\tZurich;;;Zuerich", "", "a\t\tc\t", "plain", "Bern\t\tBerne\r"]


@pytest.fixture
def index(write_data, tmp_path):
    data = write_data("name\tx\tsyn\n" + "\n".join(ROWS) + "\n")
    QGramIndex.build(data, str(tmp_path), 3, "ied", False)
    return QGramIndex.load(data, str(tmp_path))


def test_accessors(index):
    assert [index.get_row(i) for i in range(5)] == ROWS
    assert [index.get_name(i) for i in range(5)] == ["Zürich", "", "a", "plain", "Bern"]
    assert [index.get_val(2, c) for c in range(4)] == ["a", "", "c", ""]
    assert index.get_val(4, 2) == "Berne\r"
    assert index.get_val(3, 0) == "plain"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ix: ix.get_row(5), "invalid id"),
        (lambda ix: ix.get_name(5), "invalid id"),
        (lambda ix: ix.get_val(5, 0), "invalid id or column"),
        (lambda ix: ix.get_val(3, 1), "invalid id or column"),
        (lambda ix: ix.get_val(1, 1), "invalid id or column"),
        (lambda ix: ix.get_val(2, 4), "invalid id or column"),
        (lambda ix: ix.sub_index_by_ids([0, 5]), "invalid ids"),
    ],
)
def test_accessor_errors(index, call, message):
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        call(index)


@pytest.mark.parametrize(
    "call, error, prefix",
    [
        (lambda ix: ix.get_row(-1), OverflowError, ""),
        (lambda ix: ix.get_name(1.0), TypeError, "argument 'id': "),
        (lambda ix: ix.get_val(99, "0"), TypeError, "argument 'column': "),
        (
            lambda ix: ix.sub_index_by_ids("12"),
            TypeError,
            "argument 'ids': Can't extract `str` to `Vec`",
        ),
        (lambda ix: ix.sub_index_by_ids({1}), TypeError, "argument 'ids': "),
        (lambda ix: ix.sub_index_by_ids([-1]), OverflowError, ""),
        (lambda ix: ix.sub_index_by_ids([99, "x"]), TypeError, "argument 'ids': "),
    ],
)
def test_argument_errors(index, call, error, prefix):
    with pytest.raises(error, match=f"^{re.escape(prefix)}"):
        call(index)


def test_views(index):
    assert len(index) == 5 and list(index) == ROWS
    view = index.sub_index_by_ids([4, 0, 4])
    assert len(view) == 2 and list(view) == [ROWS[0], ROWS[4]]
    assert (view.q, view.distance, view.get_type()) == (3, "ied", "qgram")
    assert view.get_row(3) == "plain"  # accessors ignore the view
    assert index.find_matches("bern") == [(4, (0, 0))]
    assert index.find_matches("plain") == [(3, (0, 0))]
    assert view.find_matches("plain") == []
    assert view.find_matches("bern") == [(4, (0, 0))]
    narrower = view.sub_index_by_ids(range(0, 5, 2))
    assert list(narrower) == [ROWS[0], ROWS[4]]
    assert (narrower.q, narrower.distance) == (3, "ied")
    assert list(view.sub_index_by_ids((3,))) == []
    empty = index.sub_index_by_ids([])
    assert len(empty) == 0 and not empty and list(empty) == []
    assert empty.find_matches("bern") == [] and empty.get_name(0) == "Zürich"
    assert list(empty.sub_index_by_ids([0])) == []
    assert len(index) == 5  # making views changed nothing


def test_view_of_view_intersects(index):
    first = index.sub_index_by_ids([1, 2, 3])
    assert list(first.sub_index_by_ids([3, 4])) == [ROWS[3]]
    assert list(first.sub_index_by_ids([4])) == []
    with pytest.raises(RuntimeError, match="^invalid ids$"):
        first.sub_index_by_ids([5])


def test_views_outlive_their_index(write_data, tmp_path):
    data = write_data("h\nalpha\nbeta\n")
    QGramIndex.build(data, str(tmp_path), use_synonyms=False)
    index = QGramIndex.load(data, str(tmp_path))
    a, b = index.sub_index_by_ids([1]), index.sub_index_by_ids([1])
    it = iter(index)
    del index
    assert a is not b and list(a) == list(b) == ["beta"]
    assert a.find_matches("beta") == [(1, (0, 0))]
    assert list(it) == ["alpha", "beta"]


def test_iterator(index):
    it = iter(index)
    assert iter(it) is it
    assert next(it) == ROWS[0]
    other = iter(index)
    assert list(it) == ROWS[1:] and list(other) == ROWS
    with pytest.raises(StopIteration):
        next(it)
    assert type(it).__name__ == "IndexIter"
    with pytest.raises(TypeError, match="^No constructor defined for IndexIter$"):
        type(it)()
