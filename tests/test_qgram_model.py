"""The q-gram search against a small Python model: the count filter and the distances by brute
force over every name, on random small data files over a small alphabet."""

import collections
import os
import tempfile

from hypothesis import given, settings
from hypothesis import strategies as st
from tovrin import QGramIndex, ied, ped

THRESHOLD = "threshold for filtering distance computations must be positive, lower delta"


def q_grams(name, q, kind, short_names):
    units = ("$" * (q - 1) + name) if kind == "ped" else name
    n = len(units)
    sizes = range(1, n + 1) if kind == "ied" and n < q and short_names else [min(q, n)]
    return [units[start : start + size] for size in sizes for start in range(n - size + 1)]


def table(x, y, width, free_start):
    t = [[0] * width for _ in range(len(x) + 1)]
    t[0] = [0 if free_start else j for j in range(width)]
    for i in range(1, len(x) + 1):
        t[i][0] = i
        for j in range(1, width):
            t[i][j] = min(
                t[i - 1][j - 1] + (x[i - 1] != y[j - 1]), t[i][j - 1] + 1, t[i - 1][j] + 1
            )
    return t


def model_ped(x, y, delta):
    return min(table(x, y, min(len(x) + 1 + delta, len(y) + 1), False)[-1])


def model_ied(x, y):
    return min(table(x, y, len(y) + 1, True)[-1])


def model_lev(x, y):
    return table(x, y, len(y) + 1, False)[-1][-1]


def model_search(rows, q, kind, query, delta):
    names = [(name, row) for row, row_names in enumerate(rows) for name in row_names if name]
    grams = q_grams(query, q, kind, False)
    n = len(grams)
    if delta is None:
        delta = n // (q + 1)
    if q * delta >= n:
        return THRESHOLD
    threshold = n - q * delta
    wanted = collections.Counter(grams)
    best = {}
    for name, row in names:
        have = collections.Counter(q_grams(name, q, kind, True))
        if sum(min(c, min(have[g], 65535)) for g, c in wanted.items()) < threshold:
            continue
        distance = model_ped(query, name, delta) if kind == "ped" else model_ied(query, name)
        if distance > delta:
            continue
        key = (distance, model_lev(query, name))
        best[row] = min(best.get(row, key), key)
    return sorted(((row, key) for row, key in best.items()), key=lambda e: (e[1], e[0]))


text = st.text(alphabet="ab$c", max_size=7)


@settings(max_examples=300, deadline=None)
@given(
    rows=st.lists(st.tuples(text, st.lists(text, max_size=3)), max_size=25),
    q=st.integers(1, 4),
    kind=st.sampled_from(["ped", "ied"]),
    queries=st.lists(
        st.tuples(
            st.text(alphabet="ab$c", min_size=1, max_size=8), st.sampled_from([None, 0, 1, 2])
        ),
        min_size=1,
        max_size=6,
    ),
)
def test_search_matches_the_model(rows, q, kind, queries):
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "data.tsv")
        with open(data, "w") as f:
            f.write(
                "name\tx\tsynonyms\n"
                + "".join(f"{name}\t\t{';;;'.join(syns)}\n" for name, syns in rows)
            )
        QGramIndex.build(data, d, q, kind)
        index = QGramIndex.load(data, d)
        all_names = [[name] + syns for name, syns in rows]
        for query, delta in queries:
            want = model_search(all_names, q, kind, query, delta)
            try:
                got = (
                    index.find_matches(query) if delta is None else index.find_matches(query, delta)
                )
            except RuntimeError as e:
                got = str(e)
            assert got == want


@settings(max_examples=300, deadline=None)
@given(
    x=st.text(alphabet="ab😀", max_size=8),
    y=st.text(alphabet="ab😀", max_size=10),
    delta=st.integers(0, 4),
)
def test_ped_and_ied_match_the_model(x, y, delta):
    assert ped(x, y, delta) == model_ped(x, y, delta)
    assert ped(x, y) == model_ped(x, y, len(y))
    assert ied(x, y) == model_ied(x, y)
