"""The q-gram search: ped and ied, candidates and threshold, verification, ranking, damaged
files, and the worker pool (sizing, thread count independence, fork)."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest
from conftest import raises_panic
from tovrin import QGramIndex, ied, ped

THRESHOLD = "threshold for filtering distance computations must be positive, lower delta"


@pytest.mark.parametrize(
    "args, result",
    [
        (("", "abc"), 0),
        (("abc", ""), 3),
        (("", ""), 0),
        (("abc", "abcdef"), 0),
        (("abd", "abcdef"), 1),
        (("ab", "ba"), 1),
        (("abcd", "zabcd"), 1),
        (("abcd", "zabcd", 1), 1),
        (("abcd", "zabcd", 0), 2),
        (("abcd", "zabcd", None), 1),
        (("abcd", "zabcd", 2**64 - 1), 1),
        (("Abc", "abc"), 1),
        (("flaw", "lawn"), 1),
        (("😀a", "😁a", 0), 1),
        (("éa", "ea"), 1),
    ],
)
def test_ped(args, result):
    assert ped(*args) == result


@pytest.mark.parametrize(
    "args, result",
    [
        (("", "abc"), 0),
        (("abc", ""), 3),
        (("bcd", "abcdef"), 0),
        (("bxd", "abcdef"), 1),
        (("abc", "xxabyy"), 1),
        (("Abc", "abc"), 1),
        (("flaw", "lawn"), 1),
        (("abcd", "zabcd"), 0),
        (("😀", "a😀b"), 0),
    ],
)
def test_ied(args, result):
    assert ied(*args) == result


def test_ped_zero_is_startswith():
    for p, s in [("ab", "abc"), ("ab", "ba"), ("", "x"), ("abc", "ab"), ("é", "éa"), ("e", "éa")]:
        assert (ped(p, s, 0) == 0) == s.startswith(p)


def test_ped_and_ied_arguments():
    assert ped(prefix="ab", string="abc", delta=0) == 0
    assert ied(infix="b", string="abc") == 0
    assert ped.__text_signature__ == "(prefix, string, delta=None)"
    assert ied.__text_signature__ == "(infix, string)"
    with pytest.raises(TypeError, match="^argument 'string': "):
        ped("a", b"a")
    with pytest.raises(TypeError, match="^argument 'delta': "):
        ped("a", "a", 1.0)
    with pytest.raises(OverflowError):
        ped("a", "a", -1)
    with pytest.raises(OverflowError):
        ped("a", "a", 2**64)
    with pytest.raises(TypeError, match="^argument 'infix': "):
        ied(None, "a")
    with pytest.raises(TypeError):
        ied("a", "b", "c")


@pytest.fixture
def make_index(write_data, tmp_path):
    counter = iter(range(1000))

    def make(content, **kwargs):
        data = write_data(content)
        index_dir = tmp_path / f"index{next(counter)}"
        index_dir.mkdir()
        QGramIndex.build(data, str(index_dir), **kwargs)
        return QGramIndex.load(data, str(index_dir))

    return make


CITIES = (
    "name\tx\tsynonyms\nNewark\t\t\nNew York\t\tNYC;;;Big Apple\nYorkshire\t\t\n"
    "Newcastle upon Tyne\t\tNewcastle\n"
)


def test_documented_searches(make_index):
    ped_index = make_index(CITIES, distance="ped")
    assert ped_index.find_matches("new") == [(0, (0, 3)), (1, (0, 5)), (3, (0, 6))]
    assert ped_index.find_matches("Ab") == []
    ied_index = make_index(CITIES, distance="ied")
    assert ied_index.find_matches("York") == [(1, (0, 4)), (2, (0, 5))]
    assert ied_index.find_matches("abcdefg", 0) == []
    assert ied_index.find_matches("abcdefg", 1) == []
    with pytest.raises(RuntimeError, match=f"^{re.escape(THRESHOLD)}$"):
        ied_index.find_matches("abcdefg", 2)
    with pytest.raises(RuntimeError, match=f"^{re.escape(THRESHOLD)}$"):
        make_index(CITIES, q=2).find_matches("abcdef", 2**63)


def test_row_keeps_its_best_name_and_ties_go_by_row(make_index):
    # Row 0: name (1, 5), synonym (1, 2) -> (1, 2). Row 1: name (0, 6), synonym (1, 1) -> (0, 6).
    index = make_index(
        "h\t\ts\nxbcdefg\t\txbcd\nabcdefghi\t\tabd\nabcdefghi\t\t\n", q=1, distance="ped"
    )
    assert index.find_matches("abc", 1) == [(1, (0, 6)), (2, (0, 6)), (0, (1, 2))]


def test_bound_is_inclusive(make_index):
    index = make_index("h\nabcdefgh\n", q=1, distance="ied", use_synonyms=False)
    assert index.find_matches("abxdefgh", 1) == [(0, (1, 1))]
    assert index.find_matches("abxdxfgh", 1) == []
    assert index.find_matches("abxdxfgh", 2) == [(0, (2, 2))]


@pytest.mark.parametrize("query", ["", "zz"])
def test_queries_without_candidates(make_index, query):
    assert make_index(CITIES).find_matches(query) == []
    assert make_index(CITIES).find_matches(query, 0) == []


def test_find_matches_arguments(make_index):
    index = make_index(CITIES)
    assert index.find_matches(query="york", delta=None) == index.find_matches("york")
    with pytest.raises(TypeError, match="^argument 'delta': "):
        index.find_matches("", "1")  # converted before the empty query returns
    with pytest.raises(TypeError, match="^argument 'query': "):
        index.find_matches(None)
    with pytest.raises(OverflowError):
        index.find_matches("york", -1)
    with pytest.raises(TypeError):
        index.find_matches("york", 1, 2)
    assert QGramIndex.find_matches.__text_signature__ == "($self, query, delta=None)"


def test_normalised_query_and_multiset_counts(make_index):
    # "aab" holds "a" twice: a name holding it once counts 1, so with q = 1 and delta 0 the
    # threshold 3 is missed.
    index = make_index("h\nab\naab\naaab\n", q=1, distance="ied", use_synonyms=False)
    assert index.find_matches("AAB", 0) == [(1, (0, 0)), (2, (0, 1))]


def test_short_queries_under_ied_reach_only_short_names(make_index):
    index = make_index("h\nab\nabc\nxaby\n", q=3, distance="ied", use_synonyms=False)
    assert index.find_matches("ab") == [(0, (0, 0))]


def test_invalid_utf8_name_is_left_out(make_index, tmp_path):
    index = make_index("h\nabcd\nabce\n", q=2, distance="ped", use_synonyms=False)
    assert index.find_matches("abc") == [(0, (0, 1)), (1, (0, 1))]
    index_dir = tmp_path / "index0"
    raw = (index_dir / "index.names").read_bytes()
    assert raw == b"abcdabce"
    (index_dir / "index.names").write_bytes(raw[:7] + b"\xff")  # name 1 is no longer UTF-8
    reloaded = QGramIndex.load(str(tmp_path / "data0.tsv"), str(index_dir))
    assert reloaded.find_matches("abc") == [(0, (0, 1))]


# Damaged and mixed index files: an error or a panic, never a crash or a read outside a file.


def damaged_variants(index_dir):
    files = {name: (index_dir / name).read_bytes() for name in os.listdir(index_dir)}
    for name in ["index.qgrams", "index.qgram-offsets", "index.names", "index.name-offsets"]:
        content = files[name]
        for cut in sorted({0, 1, len(content) // 3, len(content) // 2, len(content) - 1}):
            yield name, content[:cut]
        for pos in range(0, len(content), max(1, len(content) // 7)):
            yield name, content[:pos] + bytes([content[pos] ^ 0xFF]) + content[pos + 1 :]


def test_damaged_files_never_crash(write_data, tmp_path):
    data = write_data("h\tx\ts\n" + "".join(f"name{i}x\t\tsyn{i};;;abc{i}\n" for i in range(40)))
    good = tmp_path / "good"
    good.mkdir()
    QGramIndex.build(data, str(good), 2, "ped")
    work = tmp_path / "work"
    outcomes = set()
    for name, content in damaged_variants(good):
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(good, work)
        (work / name).write_bytes(content)
        index = QGramIndex.load(data, str(work))
        for query in ["name1", "abc", "syn3x", "zzz"]:
            try:
                result = index.find_matches(query, 1)
                outcomes.add("result")
                assert all(isinstance(row, int) and row >= 0 for row, _ in result)
            except RuntimeError:
                outcomes.add("error")
            except BaseException as e:  # the panic exception
                assert type(e).__name__ == "PanicException", repr(e)
                outcomes.add("panic")
    assert outcomes == {"result", "panic"}


def test_fault_on_a_worker_is_raised_on_the_caller(make_index, tmp_path):
    make_index("h\n" + "abc\n" * 50, q=2, use_synonyms=False)
    offsets = (tmp_path / "index0" / "index.name-offsets").read_bytes()
    # Name 30 now starts beyond the end of index.names; 50 candidates go to the pool.
    damaged = offsets[: 16 * 30] + struct.pack("<Q", 10**6) + offsets[16 * 30 + 8 :]
    (tmp_path / "index0" / "index.name-offsets").write_bytes(damaged)
    broken = QGramIndex.load(str(tmp_path / "data0.tsv"), str(tmp_path / "index0"))
    with raises_panic():
        broken.find_matches("abc")
    assert len(broken.find_matches("zz")) == 0  # the pool still works


def test_mixed_index_files(write_data, tmp_path):
    data_a = write_data("h\n" + "".join(f"alpha{i}\n" for i in range(30)))
    data_b = write_data("h\n" + "".join(f"beta {i} gamma\n" for i in range(300)))
    dirs = {}
    for key, data in [("a", data_a), ("b", data_b)]:
        dirs[key] = tmp_path / key
        dirs[key].mkdir()
        QGramIndex.build(data, str(dirs[key]), 3, "ied", False)
    for name in ["index.names", "index.name-offsets", "index.qgrams", "index.qgram-offsets"]:
        mixed = tmp_path / f"mixed-{name}"
        shutil.copytree(dirs["a"], mixed)
        shutil.copy(dirs["b"] / name, mixed / name)
        for data in [data_a, data_b]:
            index = QGramIndex.load(data, str(mixed))
            for query in ["alpha1", "beta 12", "gamma"]:
                try:
                    for row, _ in index.find_matches(query):
                        assert row < 300
                except RuntimeError:
                    pass
                except BaseException as e:
                    assert type(e).__name__ == "PanicException", repr(e)


# The worker pool, observed from fresh interpreters.


def run_python(code, env=None, timeout=120):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("RAYON")}
    full_env.update(env or {})
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


POOL_SIZE = """
    import os, sys, tempfile
    from tovrin import QGramIndex
    affinity = {affinity!r}
    if affinity is not None:
        os.sched_setaffinity(0, affinity)
    d = tempfile.mkdtemp()
    data = os.path.join(d, "data.tsv")
    with open(data, "w") as f:
        f.write("h\\nabc\\n")
    QGramIndex.build(data, d, use_synonyms=False)
    index = QGramIndex.load(data, d)
    threads = lambda: len(os.listdir("/proc/self/task"))
    before = threads()
    index.find_matches("")
    try:
        index.find_matches("abcdefg", 5)
    except RuntimeError:
        pass
    assert threads() == before, "made before a search reached verification"
    index.find_matches("zzz")
    print(threads() - before)
"""


@pytest.mark.parametrize(
    "env, affinity, size",
    [
        ({"RAYON_NUM_THREADS": "3"}, None, 3),
        ({"RAYON_NUM_THREADS": "+2", "RAYON_RS_NUM_CPUS": "5"}, None, 2),
        ({"RAYON_NUM_THREADS": "0", "RAYON_RS_NUM_CPUS": "2"}, {0}, 1),
        ({"RAYON_NUM_THREADS": "many", "RAYON_RS_NUM_CPUS": "2"}, None, 2),
        ({"RAYON_RS_NUM_CPUS": "0"}, {0}, 1),
        ({}, {0}, 1),
    ],
)
def test_pool_size_from_environment(env, affinity, size):
    assert int(run_python(POOL_SIZE.format(affinity=affinity), env)) == size


SEARCH_MANY = """
    import json, os, random, tempfile
    from tovrin import QGramIndex
    rng = random.Random(4)
    word = lambda n: "".join(rng.choice("abcde") for _ in range(rng.randint(1, n)))
    d = tempfile.mkdtemp()
    data = os.path.join(d, "data.tsv")
    with open(data, "w") as f:
        rows = [f"{word(9)}\\t\\t{word(7)};;;{word(5)}\\n" for _ in range(3000)]
        f.write("h\\tx\\ts\\n" + "".join(rows))
    out = []
    for kind in ["ped", "ied"]:
        QGramIndex.build(data, d, 2, kind)
        index = QGramIndex.load(data, d)
        for _ in range(100):
            try:
                out.append(index.find_matches(word(8), rng.randint(0, 2)))
            except RuntimeError as e:
                out.append(str(e))
    print(json.dumps(out))
"""


def test_same_results_with_one_and_with_several_threads():
    one = json.loads(run_python(SEARCH_MANY, {"RAYON_NUM_THREADS": "1"}))
    several = json.loads(run_python(SEARCH_MANY, {"RAYON_NUM_THREADS": "6"}))
    assert one == several
    assert sum(len(r) for r in one if isinstance(r, list)) > 1000


FORK = """
    import os, tempfile, warnings
    warnings.simplefilter("ignore")
    from tovrin import QGramIndex
    d = tempfile.mkdtemp()
    data = os.path.join(d, "data.tsv")
    with open(data, "w") as f:
        f.write("h\\n" + "".join(f"new york {i}\\n" for i in range(500)))
    QGramIndex.build(data, d, 3, "ped", False)
    index = QGramIndex.load(data, d)
    assert len(index.find_matches("new yorx", 1)) == 500
    pid = os.fork()
    if pid == 0:
        os._exit(0 if len(index.find_matches("new yorx", 1)) == 500 else 1)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
"""


def test_child_forked_after_a_search_can_search():
    # A hang in the child makes the subprocess time out and the test fail.
    assert run_python(FORK, {"RAYON_NUM_THREADS": "4"}, timeout=60).strip() == "0"
