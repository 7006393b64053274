"""PrefixIndex.find_matches: arguments, keywords, refinement, the occurrence score and ranking."""

import itertools
import json
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tovrin
from conftest import raises_panic
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from tovrin import PrefixIndex


@pytest.fixture
def make_index(write_data, tmp_path):
    """Builds and loads an index of `rows` (one line each) with the given module."""
    counter = itertools.count()

    def make(rows, module=tovrin._internal, use_synonyms=False, load_with=None):
        data = write_data("h\n" + "".join(r + "\n" for r in rows))
        index_dir = tmp_path / f"index{next(counter)}"
        index_dir.mkdir()
        module.PrefixIndex.build(data, str(index_dir), use_synonyms)
        other = write_data("h\n" + "".join(r + "\n" for r in load_with)) if load_with else data
        return module.PrefixIndex.load(other, str(index_dir))

    return make


def is_variant(module):
    return module.__name__ != "tovrin._internal"


# Built without synonyms, one name per row.
WORKED = [
    (["berlin"], "berlin", {}, [(0, 1.0)]),
    (["berlin", "berlin city"], "berl", {}, [(0, 0.75), (1, 0.5)]),
    (["berlin", "berlin city"], "berlin city", {}, [(1, 2.0), (0, 0.5)]),
    (["berlin city"], "city berlin", {}, [(0, 2.0)]),
    (["new new york"], "new", {}, [(0, 0.75)]),
    (["abc abcd", "abcd abcde"], "abc", {}, [(0, 1.0), (1, 0.75)]),
    (["st louis", "saint louis"], "st louis", {}, [(0, 2.0), (1, 0.25)]),
    (["st louis", "saint louis"], "st louis", {"no_refinement": True}, [(0, 0.75), (1, 0.75)]),
    (["stone"], "st stone", {}, [(0, 1.75)]),
    # One short keyword may match several words: 'st' begins 'stone' and 'street'.
    (["stone street"], "st stone", {}, [(0, 1.75)]),
    (["abc"], "abc abc", {}, [(0, 2.0)]),
    (["abc"], "abc xy", {}, [(0, 0.5)]),
    (["abc"], "abc xy", {"no_refinement": True}, [(0, 1.0)]),
    (["abc"], "  ABC\t", {}, [(0, 1.0)]),
    # Equal scores come in ascending row id order.
    (["b a", "a b", "a"], "a", {"min_keyword_length": 1}, [(2, 1.0), (0, 0.75), (1, 0.75)]),
    (["new", "news", "newt", "ne"], "new", {}, [(0, 1.0), (1, 0.75), (2, 0.75)]),
    (
        ["new", "news", "newt", "n"],
        "ne",
        {"min_keyword_length": 2},
        [(0, 0.75), (1, 0.75), (2, 0.75)],
    ),
    (["ab", "abc", "xab"], "ab", {}, []),
    (["ab", "abc", "xab"], "ab", {"min_keyword_length": 2}, [(0, 1.0), (1, 0.75)]),
    (["a b"], "a b", {}, []),
    (["a b"], "a b", {"min_keyword_length": 0}, [(0, 2.0)]),
    (["a b"], "a b", {"min_keyword_length": None}, []),
    (["st louis"], "st", {}, []),
    (["st louis"], "st", {"no_refinement": True}, []),
    (["abd", "abf"], "abe", {}, []),
    (["abd", "abf"], "zzz", {}, []),
    (["abc"], "", {}, []),
    (["abc"], " \t\u3000 ", {}, []),
]


@pytest.mark.parametrize("rows, query, kwargs, expected", WORKED)
def test_worked_scores(internal, make_index, rows, query, kwargs, expected):
    if kwargs and is_variant(internal):
        pytest.skip("the variant has no min_keyword_length or no_refinement")
    result = make_index(rows, internal).find_matches(query, **kwargs)
    assert result == expected
    assert all(type(r) is int and type(s) is float for r, s in result)


def test_synonyms_list_a_row_once_with_its_best_score(internal, make_index):
    index = make_index(["berlin city\t\tberlin;;;berlin mitte", "x\t\tberliner"], internal, True)
    assert index.find_matches("berlin") == [(0, 1.0), (1, 0.75)]
    assert index.find_matches("mitte") == [(0, 0.75)]


def test_a_missing_synonym_keeps_the_long_matches(make_index):
    built = ["berlin\t\tx;;;st berlin"]
    assert make_index(built, use_synonyms=True).find_matches("st berlin") == [(0, 2.0)]
    # The data file lost the synonym after the build: the refinement skips that name.
    changed = make_index(built, use_synonyms=True, load_with=["berlin\t\tx"])
    assert changed.find_matches("st berlin") == [(0, 0.5)]
    # A row without field 2 at all.
    changed = make_index(built, use_synonyms=True, load_with=["berlin"])
    assert changed.find_matches("st berlin") == [(0, 0.5)]


@pytest.mark.parametrize("score", ["occurrence", "Occurrence"])
def test_occurrence_score_names(internal, make_index, score):
    index = make_index(["abc"], internal)
    assert index.find_matches("abc", score) == index.find_matches("abc", score=score) == [(0, 1.0)]


@pytest.mark.parametrize("score", ["count", "Count", "tfidf", "TfIdf", "bm25", "BM25"])
def test_other_score_kinds_fail_once_a_candidate_is_scored(internal, make_index, score):
    index = make_index(["abc"], internal)
    assert index.find_matches("xyz", score=score) == []
    with raises_panic(match="not implemented"):
        index.find_matches("abc", score=score)
    assert index.find_matches("abc") == [(0, 1.0)]  # still usable


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"score": "Bm25"}, ValueError, "^invalid score type$"),
        ({"score": ""}, ValueError, "^invalid score type$"),
        ({"score": "OCCURRENCE"}, ValueError, "^invalid score type$"),
        ({"score": 3}, TypeError, "^argument 'score': "),
        ({"score": None}, TypeError, "^argument 'score': "),
        ({"k": "x"}, TypeError, "^argument 'k': "),
        ({"k": None}, TypeError, "^argument 'k': "),
        ({"b": "0.5"}, TypeError, "^argument 'b': "),
        # Conversion runs in parameter order and stops at the first failure.
        ({"score": "bad", "k": "x"}, ValueError, "^invalid score type$"),
        ({"k": "x", "b": "y"}, TypeError, "^argument 'k': "),
    ],
)
def test_argument_failures(internal, make_index, kwargs, error, message):
    index = make_index(["abc"], internal)
    with pytest.raises(error, match=message):
        index.find_matches("abc", **kwargs)
    with pytest.raises(TypeError, match="^argument 'query': "):
        index.find_matches(b"abc", **kwargs)


def test_k_and_b_are_converted_and_ignored(internal, make_index):
    index = make_index(["abc abd"], internal)
    expected = index.find_matches("abc")
    assert index.find_matches("abc", "occurrence", 2, 0) == expected
    assert index.find_matches("abc", k=np.float32(9.5), b=True) == expected
    assert index.find_matches(query="abc", b=1e300) == expected


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"min_keyword_length": -1}, OverflowError, None),
        ({"min_keyword_length": 2**64}, OverflowError, None),
        ({"min_keyword_length": 2.0}, TypeError, "^argument 'min_keyword_length': "),
        ({"min_keyword_length": "3"}, TypeError, "^argument 'min_keyword_length': "),
        ({"no_refinement": 1}, TypeError, "^argument 'no_refinement': "),
        ({"no_refinement": None}, TypeError, "^argument 'no_refinement': "),
        ({"min_keyword_length": -1, "no_refinement": 1}, OverflowError, None),
        ({"k": "x", "min_keyword_length": -1}, TypeError, "^argument 'k': "),
    ],
)
def test_keyword_length_and_refinement_arguments(make_index, kwargs, error, message):
    index = make_index(["abc"])
    with pytest.raises(error, match=message):
        index.find_matches("abc", **kwargs)


def test_keyword_length_and_refinement_accept_index_and_numpy_bool(make_index):
    index = make_index(["abc xy"])
    assert index.find_matches("abc xy", min_keyword_length=np.uint8(2)) == [(0, 2.0)]
    assert index.find_matches("abc xy", min_keyword_length=True) == [(0, 2.0)]
    assert index.find_matches("abc x", no_refinement=np.bool_(True)) == [(0, 0.75)]
    assert index.find_matches("abc x", "occurrence", 1.5, 0.75, None, False) == [(0, 1.75)]


def test_signatures_of_each_variant(internal, make_index):
    index = make_index(["abc"], internal)
    if is_variant(internal):
        doc = "find_matches($self, query, score=..., k=1.5, b=0.75)\n--\n\n"
        for extra in ({"min_keyword_length": 2}, {"no_refinement": True}):
            with pytest.raises(TypeError, match=re.escape("PrefixIndex.find_matches()")):
                index.find_matches("abc", **extra)
        with pytest.raises(TypeError, match=re.escape("PrefixIndex.find_matches()")):
            index.find_matches("abc", "occurrence", 1.5, 0.75, None)
    else:
        doc = (
            "find_matches($self, query, score=..., k=1.5, b=0.75, min_keyword_length=None, "
            "no_refinement=False)\n--\n\n"
        )
    assert (
        internal.PrefixIndex.find_matches.__text_signature__
        == doc[len("find_matches") : doc.index("\n")]
    )
    with pytest.raises(TypeError, match=re.escape("PrefixIndex.find_matches()")):
        index.find_matches()
    with pytest.raises(TypeError, match=re.escape("PrefixIndex.find_matches()")):
        index.find_matches("abc", querry="abc")


def test_the_variant_behaves_as_the_defaults(internal, make_index):
    rows = ["st louis", "saint louis", "stone street", "new new york", "newt"]
    index = make_index(rows, internal)
    reference = make_index(rows)
    for query in ["st louis", "st stone", "ne", "new y", "New"]:
        assert index.find_matches(query) == reference.find_matches(query, min_keyword_length=3)


def test_views_restrict_the_candidates(internal, make_index):
    index = make_index(["abc", "abcd", "abc abc", "x"], internal)
    assert index.find_matches("abc") == [(0, 1.0), (2, 1.0), (1, 0.75)]
    view = index.sub_index_by_ids([2, 1])
    assert view.find_matches("abc") == [(2, 1.0), (1, 0.75)]
    assert view.sub_index_by_ids([2, 3]).find_matches("ab c") == []
    assert view.sub_index_by_ids([2, 3]).find_matches("abc") == [(2, 1.0)]
    assert index.sub_index_by_ids([]).find_matches("abc") == []


# --- the debug record -------------------------------------------------------------------------

LOG_SCRIPT = textwrap.dedent(
    """
    import json, logging, sys
    from tovrin import PrefixIndex
    records = []
    class Keep(logging.Handler):
        def emit(self, r):
            records.append([r.name, r.levelno, r.getMessage(), r.pathname, r.lineno, r.args])
    logger = logging.getLogger("tovrin.prefix")
    logger.addHandler(Keep())
    logger.propagate = False
    logger.setLevel(getattr(logging, sys.argv[3]))
    index = PrefixIndex.load(sys.argv[1], sys.argv[2])
    def step(f):
        try:
            f()
        except BaseException as e:
            records.append(["raised", type(e).__name__])
    exec(sys.stdin.read())
    print(json.dumps(records))
    """
)


def run_logged(write_data, tmp_path, steps, level="DEBUG"):
    data = write_data("h\nBerlin\nberliner\n")
    PrefixIndex.build(data, str(tmp_path), False)
    done = subprocess.run(
        [sys.executable, "-c", LOG_SCRIPT, data, str(tmp_path), level],
        input=textwrap.dedent(steps),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


def test_one_debug_record_per_search(write_data, tmp_path):
    records, _ = run_logged(
        write_data,
        tmp_path,
        """
        step(lambda: index.find_matches("  BERLIN "))
        step(lambda: index.find_matches("nothing"))
        step(lambda: index.find_matches("berlin", score="bad"))
        step(lambda: index.find_matches("berlin", score="bm25"))
        step(lambda: index.find_matches("zz", score="bm25"))
    """,
    )
    (first, second, bad, panic, empty) = records
    assert first[:2] == ["tovrin.prefix", 10]
    assert re.fullmatch(r"Got 2 matches for query '  BERLIN ' in \d+\.\d\dms", first[2])
    assert first[3].endswith(".cpp") and first[4] > 0 and first[5] == []
    assert re.fullmatch(r"Got 0 matches for query 'nothing' in \d+\.\d\dms", second[2])
    # Failed calls write nothing.
    assert bad == ["raised", "ValueError"] and panic == ["raised", "PanicException"]
    assert re.fullmatch(r"Got 0 matches for query 'zz' in \d+\.\d\dms", empty[2])


def test_the_level_is_cached_at_the_first_record(write_data, tmp_path):
    records, _ = run_logged(
        write_data,
        tmp_path,
        """
        index.find_matches("berlin")
        logger.setLevel(logging.DEBUG)
        index.find_matches("berlin")
    """,
        level="INFO",
    )
    assert records == []
    records, _ = run_logged(
        write_data,
        tmp_path,
        """
        index.find_matches("berlin")
        logger.setLevel(logging.INFO)
        index.find_matches("berliner")
        logger.setLevel(logging.DEBUG)
        index.find_matches("berl")
    """,
    )
    assert [r[2].split(" in ")[0] for r in records] == [
        "Got 2 matches for query 'berlin'",
        "Got 2 matches for query 'berl'",
    ]


@pytest.mark.parametrize(
    ("install", "uninstall"),
    [
        ("logger.addHandler(hook)", "logger.removeHandler(hook)"),
        # The level check that the first search of every process makes.
        ("logger.isEnabledFor = stop", "del logger.isEnabledFor"),
    ],
    ids=["handler", "level"],
)
@pytest.mark.parametrize(
    ("stop", "raised"),
    [
        ("os.kill(os.getpid(), signal.SIGINT)", "KeyboardInterrupt"),
        ("raise KeyboardInterrupt", "KeyboardInterrupt"),
        ("raise SystemExit(3)", "SystemExit"),
        ("raise KeyError('boom')", None),
    ],
    ids=["SIGINT", "KeyboardInterrupt", "SystemExit", "KeyError"],
)
def test_an_exception_in_logging(write_data, tmp_path, install, uninstall, stop, raised):
    """An interrupt or exit raised in logging reaches the caller in place of the result, and
    the next call of either index kind returns; an ordinary error is printed and dropped."""
    records, stderr = run_logged(
        write_data,
        tmp_path,
        f"""
        import os, signal
        from tovrin import QGramIndex
        QGramIndex.build(sys.argv[1], sys.argv[2], 3, "ped", False)
        qgrams = QGramIndex.load(sys.argv[1], sys.argv[2])
        def stop(*args):
            {stop}
        class Stop(logging.Handler):
            def emit(self, r):
                stop()
        hook = Stop()
        {install}
        step(lambda: records.append(["result", index.find_matches("berliner")]))
        records.append(["qgram", qgrams.find_matches("berliner", 0)])
        {uninstall}
        records.append(["result", index.find_matches("berliner")])
    """,
    )
    found = [["result", [[1, 1.0]]], ["qgram", [[1, [0, 0]]]], ["result", [[1, 1.0]]]]
    if raised:
        found[0] = ["raised", raised]
        assert "Traceback" not in stderr
    else:
        assert "KeyError: 'boom'" in stderr
    assert [r for r in records if r[0] != "tovrin.prefix"] == found


# --- index files that do not belong together ----------------------------------------------------


def write_index(index_dir, rows, lengths, keywords, offsets=None):
    """Writes index files by hand: keywords as [(word, ids)], optionally with explicit offsets."""
    data, records, at = b"", [], 0
    for word, ids in keywords:
        entry = word.encode() + struct.pack(f"<{len(ids)}I", *ids)
        records += [at, len(ids)]
        data += entry
        at += len(entry)
    (index_dir / "index.data").write_bytes(data)
    records = offsets if offsets is not None else records
    (index_dir / "index.offsets").write_bytes(struct.pack(f"<{len(records)}Q", *records))
    (index_dir / "index.id-to-index").write_bytes(struct.pack(f"<{len(rows)}I", *rows))
    (index_dir / "index.lengths").write_bytes(struct.pack(f"<{len(lengths)}I", *lengths))


@pytest.mark.parametrize(
    "rows, lengths, keywords, offsets, query, outcome",
    [
        # The name-to-row table does not ascend: the row's first name lies after the candidate.
        ([1, 0, 1], [1, 1, 1], [("abc", [0])], None, "abc x", "assertion failed: name_id <= id"),
        ([1, 0, 1], [1, 1, 1], [("abc", [0])], None, "abc", [(1, 1.0)]),
        # No word count for the candidate.
        ([0], [], [("abc", [0])], None, "abc", "index.lengths"),
        # More ids claimed than the file holds; an entry past the end; offsets that go backwards.
        ([0], [1], [("abc", [0])], [0, 2], "abc", "index.data"),
        ([0], [1], [("abc", [0])], [0, 1, 99, 1], "abc", "index.data"),
        ([0, 0], [1, 1], [("abc", [0]), ("abd", [1])], [7, 1, 0, 1], "ab", "index.data"),
        # Name ids beyond the name-to-row table are dropped; so are rows beyond the data file.
        ([0, 1], [1, 1], [("abc", [0, 5, 1])], None, "abc", [(0, 1.0), (1, 1.0)]),
        ([0, 9], [1, 1], [("abc", [0, 1])], None, "abc x", [(0, 0.5), (9, 0.5)]),
    ],
)
def test_inconsistent_files(tmp_path, write_data, rows, lengths, keywords, offsets, query, outcome):
    write_index(tmp_path, rows, lengths, keywords, offsets)
    index = PrefixIndex.load(write_data("h\nabc\nabc\n"), str(tmp_path))
    if isinstance(outcome, str):
        with raises_panic(match=outcome):
            index.find_matches(query, min_keyword_length=2)
        assert index.get_row(0) == "abc"
    else:
        assert index.find_matches(query, min_keyword_length=2) == outcome


FUZZ_SCRIPT = textwrap.dedent(
    """
    import os, random, sys
    from tovrin import PrefixIndex
    data, good, other, work = sys.argv[1:5]
    names = ["index.data", "index.offsets", "index.id-to-index", "index.lengths"]
    rng = random.Random(int(sys.argv[5]))
    answered = panicked = 0
    def call(f):
        global answered, panicked
        try:
            f()
            answered += 1
        except BaseException as e:
            if type(e).__name__ != "PanicException":
                raise
            panicked += 1
    for trial in range(int(sys.argv[6])):
        for n in names:
            src = other if rng.random() < 0.2 else good
            blob = open(os.path.join(src, n), "rb").read()
            kind = rng.randrange(4)
            if kind == 0:
                blob = blob[: rng.randrange(len(blob) + 1)]
            elif kind == 1:
                size = 16 if n == "index.offsets" else 4
                recs = [blob[i : i + size] for i in range(0, len(blob), size)]
                rng.shuffle(recs)
                blob = b"".join(recs)
            elif kind == 2 and blob:
                b = bytearray(blob)
                for _ in range(3):
                    b[rng.randrange(len(b))] = rng.randrange(256)
                blob = bytes(b)
            open(os.path.join(work, n), "wb").write(blob)
        index = PrefixIndex.load(data, work)
        views = [index, index.sub_index_by_ids(range(0, len(index), 2))]
        for view in views:
            for q in ["ber", "berlin", "st berlin", "ne", "n y", "zz", "mit", "a b c"]:
                for m in (None, 1, 2):
                    call(lambda: view.find_matches(q, min_keyword_length=m))
                    call(lambda: view.find_matches(q, min_keyword_length=m, no_refinement=True))
            call(lambda: list(view))
        call(lambda: [index.get_name(i) + index.get_row(i) for i in range(len(index))])
    print(answered, panicked)
    """
)


def test_damaged_or_mismatched_files_answer_or_panic(write_data, tmp_path):
    rows = [
        f"berlin {w}\t\tst {w};;;new {w} york;;;berliner"
        for w in ["mitte", "neu", "a", "b c", "zz"]
    ]
    data = write_data("h\n" + "\n".join(rows * 8) + "\n")
    other_data = write_data("h\nnew york\t\tny\nbern\t\t\n")
    dirs = {}
    for name, source in [("good", data), ("other", other_data), ("work", data)]:
        dirs[name] = tmp_path / name
        dirs[name].mkdir()
        PrefixIndex.build(source, str(dirs[name]))
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            FUZZ_SCRIPT,
            data,
            str(dirs["good"]),
            str(dirs["other"]),
            str(dirs["work"]),
            "1234",
            "60",
        ],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    answered, panicked = map(int, done.stdout.split())
    assert answered > 0 and panicked > 0


# --- a small model of the score, compared on random data ----------------------------------------

WHITE_SPACE = set(
    "\t\n\x0b\x0c\r \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009"
    "\u200a\u2028\u2029\u202f\u205f\u3000"
)


def words(text):
    return "".join(" " if c in WHITE_SPACE else c for c in text).split()


def model(rows, use_synonyms, query, m, no_refinement, allowed):
    """Row ids and float32 scores, as the index should rank them."""
    f32 = np.float32
    names = []  # (row, normalized name)
    for r, (name, synonyms) in enumerate(rows):
        names.append((r, tovrin.normalize(name)))
        if use_synonyms:
            names += [(r, tovrin.normalize(s)) for s in synonyms.split(";;;")]
    vocabulary = sorted({w for _, n in names for w in words(n)}, key=lambda w: w.encode())
    keyword_index = {w: j for j, w in enumerate(vocabulary)}
    keywords = list(enumerate(words(tovrin.normalize(query))))
    m = 3 if m is None else max(m, 1)
    long = [(p, w) for p, w in keywords if len(w.encode()) >= m]
    short = [(p, w) for p, w in keywords if len(w.encode()) < m]
    total = len(long) + (0 if no_refinement else len(short))
    candidates = {}
    for p, q in long:
        for w in [w for w in vocabulary if w == q] + [
            w for w in vocabulary if w.startswith(q) and w != q
        ]:
            for i, (r, n) in enumerate(names):
                if allowed is None or r in allowed:
                    if words(n).count(w):
                        candidates.setdefault(i, []).append(
                            (p, keyword_index[w], words(n).count(w), w == q)
                        )
    if short and not no_refinement:
        for i, matches in candidates.items():
            counts = {w: words(names[i][1]).count(w) for w in words(names[i][1])}
            for p, s in short:
                for w, c in counts.items():
                    if w.startswith(s):
                        matches.append((p, keyword_index[w], c, w == s))
    best = {}
    for i, matches in candidates.items():
        positions = {p for p, _, _, _ in matches}
        exact = len({p for p, _, _, e in matches if e})
        first = {}
        for _, j, c, _ in matches:
            first.setdefault(j, c)
        unmatched_words = len(words(names[i][1])) - sum(first.values())
        score = f32(len(positions) - exact) * f32(0.75) + f32(exact)
        score = (score + f32(total - len(positions)) * f32(-0.5)) + f32(unmatched_words) * f32(
            -0.25
        )
        r = names[i][0]
        best[r] = max(best.get(r, score), score)
    return sorted(((r, float(s)) for r, s in best.items()), key=lambda x: (-x[1], x[0]))


VOCABULARY = ["a", "ab", "abc", "abd", "b", "ba", "bab", "AB", "x", "xy"]
phrase = st.lists(st.sampled_from(VOCABULARY), max_size=4).flatmap(
    lambda ws: st.lists(
        st.sampled_from([" ", "  ", "\x0b", " \x0c"]), min_size=len(ws), max_size=len(ws)
    ).map(lambda seps: "".join(s + w for s, w in zip(seps, ws, strict=True)))
)
row = st.tuples(phrase, st.lists(phrase, max_size=3).map(";;;".join))


@settings(
    max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(
    rows=st.lists(row, max_size=8),
    use_synonyms=st.booleans(),
    crlf=st.booleans(),
    queries=st.lists(
        st.tuples(phrase, st.sampled_from([None, 0, 1, 2, 3, 4]), st.booleans()),
        min_size=1,
        max_size=4,
    ),
    view=st.none() | st.lists(st.integers(0, 7)),
)
def test_search_agrees_with_a_model(tmp_path_factory, rows, use_synonyms, crlf, queries, view):
    tmp = tmp_path_factory.mktemp("model")
    end = "\r\n" if crlf else "\n"
    (tmp / "data.tsv").write_bytes(
        ("h" + end + "".join(f"{n}\tid\t{s}{end}" for n, s in rows)).encode()
    )
    PrefixIndex.build(str(tmp / "data.tsv"), str(tmp), use_synonyms)
    index = PrefixIndex.load(str(tmp / "data.tsv"), str(tmp))
    allowed = None
    if view is not None:
        view = [v for v in view if v < len(rows)]
        index, allowed = index.sub_index_by_ids(view), set(view)
    for query, m, no_refinement in queries:
        expected = model(rows, use_synonyms, query, m, no_refinement, allowed)
        assert (
            index.find_matches(query, min_keyword_length=m, no_refinement=no_refinement) == expected
        )
