# SPDX-License-Identifier: MIT
"""The q-gram index at scale: build, files, load, fuzzy search by delta, and the peers a Python user
would reach for on the same names (rapidfuzz's process.extract, symspellpy).

    cmake -B build/bench -S . -G Ninja -DTOVRIN_BUILD_TESTS=OFF -DTOVRIN_BUILD_MODULE=OFF \\
        -DPython_EXECUTABLE="$(command -v python)" && cmake --build build/bench
    python bench/bench_qgram.py --rows 1000000
    python bench/bench_qgram.py --rows 10000000 --peer-queries 10

The first command is the one step beyond `pip install ".[bench]"`, run from the checkout with the
environment it installed into active (that brings cmake, ninja and the anyascii tables; the C++20
compiler is the one the package needs): it compiles the native helper build/bench/qgram_candidates,
which counts the candidates of each search. Without it the benchmark still runs, and its candidate
columns show "-" with a note that says why.

Data and queries come from bench/gen_data.py (made on first use under bench/data/, one data file
and one query file per row count, named by it). Queries with typos: "typo_prefixes" (a name's
first 3 to 12 characters with one edit) for the prefix index, "typos" (a whole name with one or
two edits) for the infix index. Latencies are per call of find_matches, warm page cache, pool
made beforehand. Candidates are counted by qgram_candidates (names that reach the count threshold,
i.e. what the pool verifies). The header line gives the processors this process may use (its CPU
affinity, as `taskset` sets it), which size the pool unless RAYON_NUM_THREADS does.

Peers, on the same normalised names as the index stores them:
- rapidfuzz: a brute-force scan of every name by full Levenshtein distance with score_cutoff=delta
  on all cores. process.extract takes no `workers` in rapidfuzz 3.x, so the parallel form
  process.cdist([query], names, scorer=Levenshtein.distance, score_cutoff=delta, workers=-1) is
  timed; run on the first --peer-queries queries of each set (sampled: one call scans every name).
- symspellpy lookup(query, Verbosity.ALL, delta) over the names of the first --symspell-rows rows
  (its dictionary holds every delete of every name, so it is built on a subset), beside a q-gram
  index built on the same subset.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time

from tovrin import QGramIndex, ied, normalize, ped

HERE = os.path.dirname(os.path.abspath(__file__))
FILES = ["index.names", "index.name-offsets", "index.qgrams", "index.qgram-offsets", "index.config"]
QUERY_SET = {"ped": "typo_prefixes", "ied": "typos"}
# The docstring's command that builds the helper.
BUILD_HELPER = __doc__.split("\n\n")[1].split("\n    python")[0]


def label(rows):
    """The row count in a file name, exact: 1m, 250k, 1500."""
    for unit, size in (("m", 1_000_000), ("k", 1000)):
        if rows % size == 0:
            return f"{rows // size}{unit}"
    return str(rows)


def data_rows(path):
    with open(path, "rb") as f:
        return sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 24), b"")) - 1


def query_file_fits(path, rows, queries):
    with open(path, encoding="utf-8") as f:
        made = json.load(f)
    return made["rows"] == rows and all(len(v) >= queries for v in made["queries"].values())


def ensure_data(rows, queries):
    """Data and queries made for exactly `rows` rows; files that another count left are remade."""
    data_dir = os.path.join(HERE, "data")
    data = os.path.join(data_dir, f"rows-{label(rows)}.tsv")
    qfile = os.path.join(data_dir, f"queries-{label(rows)}.json")
    gen = [sys.executable, os.path.join(HERE, "gen_data.py"), "--rows", str(rows)]
    if not os.path.exists(data) or data_rows(data) != rows:
        subprocess.run([*gen, "--out", data], check=True)
    if not os.path.exists(qfile) or not query_file_fits(qfile, rows, queries):
        subprocess.run([*gen, "--queries", str(queries), "--out-queries", qfile], check=True)
    with open(qfile, encoding="utf-8") as f:
        made = json.load(f)["queries"]
    return data, {kind: made[kind][:queries] for kind in made}


PEAK_RSS = """
for line in open("/proc/self/status"):
    if line.startswith("VmHWM:"):
        print("peak", int(line.split()[1]) * 1024)
"""


def run_measured(code):
    """Runs Python code in a fresh interpreter; returns (wall seconds, peak RSS in bytes).

    The peak is the interpreter's own high-water mark (VmHWM), which, unlike the rusage of a
    child, does not count the pages of the parent it was forked from."""
    start = time.perf_counter()
    out = subprocess.run(
        [sys.executable, "-c", code + "\n" + PEAK_RSS], capture_output=True, check=True
    ).stdout
    elapsed = time.perf_counter() - start
    peak = [int(line.split()[1]) for line in out.decode().splitlines() if line.startswith("peak ")]
    return elapsed, peak[-1]


def build(data, index_dir, kind):
    os.makedirs(index_dir, exist_ok=True)
    code = f"from tovrin import QGramIndex\nQGramIndex.build({data!r}, {index_dir!r}, 3, {kind!r})"
    return run_measured(code)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p / 100 * len(s)))]


def time_calls(fn, args):
    times, results, errors = [], [], 0
    for a in args:
        start = time.perf_counter()
        try:
            r = fn(*a)
        except RuntimeError:
            errors += 1
            continue
        times.append(time.perf_counter() - start)
        results.append(r)
    return times, results, errors


def ms(seconds):
    return f"{seconds * 1e3:8.3f}"


def names_of(index_dir):
    """The normalised names as the index stores them."""
    with open(os.path.join(index_dir, "index.names"), "rb") as f:
        blob = f.read()
    with open(os.path.join(index_dir, "index.name-offsets"), "rb") as f:
        records = f.read()
    offsets = [o for (o, _) in struct.iter_unpack("<QQ", records)] + [len(blob)]
    return [blob[offsets[k] : offsets[k + 1]].decode() for k in range(len(offsets) - 1)]


def candidates(tool, data, index_dir, queries, delta):
    if not os.path.exists(tool):
        return None
    lines = "".join(f"{delta}\t{q}\n" for q in queries)
    out = subprocess.run(
        [tool, data, index_dir], input=lines.encode(), capture_output=True, check=True
    ).stdout.decode()
    return [int(x) for x in out.split() if x != "error"]


def section(title):
    print(f"\n## {title}\n")


def main():
    ap = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=300, help="queries per set")
    ap.add_argument(
        "--peer-queries", type=int, default=30, help="queries given to rapidfuzz per delta"
    )
    ap.add_argument("--symspell-rows", type=int, default=100_000)
    ap.add_argument("--work", default="/tmp/tovrin-bench-qgram")
    ap.add_argument(
        "--candidates-tool",
        default=os.path.normpath(os.path.join(HERE, "..", "build", "bench", "qgram_candidates")),
    )
    ap.add_argument("--skip-peers", action="store_true")
    a = ap.parse_args()

    data, query_sets = ensure_data(a.rows, a.queries)
    size = os.path.getsize(data)
    rows = data_rows(data)  # also warms the page cache
    print(
        f"# q-gram index, {rows:,} rows ({size / 1e6:.0f} MB), q = 3, "
        f"{len(os.sched_getaffinity(0))} processors this process may use, "
        f"RAYON_NUM_THREADS={os.environ.get('RAYON_NUM_THREADS', '(unset)')}"
    )

    indexes = {}
    section("Build, files, load")
    print(
        "| kind | build s | peak RSS MB | names | q-grams | .names MB | .name-offsets MB "
        "| .qgrams MB | .qgram-offsets MB | load ms (best of 5) |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|")
    for kind in ["ped", "ied"]:
        index_dir = os.path.join(a.work, f"{label(rows)}-{kind}")
        shutil.rmtree(index_dir, ignore_errors=True)
        wall, rss = build(data, index_dir, kind)
        sizes = {name: os.path.getsize(os.path.join(index_dir, name)) for name in FILES}
        loads = []
        for _ in range(5):
            start = time.perf_counter()
            index = QGramIndex.load(data, index_dir)
            loads.append(time.perf_counter() - start)
        indexes[kind] = (index_dir, index)
        print(
            f"| {kind} | {wall:.1f} | {rss / 1e6:.0f} | {sizes['index.name-offsets'] // 16:,} | "
            f"{sizes['index.qgram-offsets'] // 16:,} | "
            + " | ".join(f"{sizes[n] / 1e6:.0f}" for n in FILES[:4])
            + f" | {min(loads) * 1e3:.0f} |"
        )
    print(
        "\nbuild s and peak RSS: a fresh process that builds the index (its start included);"
        "\nnames: the names indexed (field 0 and the synonyms of every row); q-grams: the distinct"
        "\nq-grams; then the size of each file in MB (10^6 bytes); load: QGramIndex.load."
    )

    section(
        "find_matches latency (ms per query) and candidates verified, "
        + ", ".join(f"{len(query_sets[QUERY_SET[k]])} {QUERY_SET[k]}" for k in indexes)
    )
    print(
        "| kind | queries | delta | median | p99 | mean results | threshold errors "
        "| candidates mean | candidates p99 |"
    )
    print("|---|---|---|---|---|---|---|---|---|")
    latency = {}
    for kind, (index_dir, index) in indexes.items():
        queries = query_sets[QUERY_SET[kind]]
        index.find_matches("warm up the pool", 0)
        for delta in [0, 1, 2]:
            times, results, errors = time_calls(index.find_matches, [(q, delta) for q in queries])
            latency[kind, delta] = times
            cands = candidates(a.candidates_tool, data, index_dir, queries, delta)
            cand_text = (
                f"{statistics.mean(cands):,.0f} | {percentile(cands, 99):,}" if cands else "- | -"
            )
            timed = (
                f"{ms(statistics.median(times))} | {ms(percentile(times, 99))} "
                f"| {statistics.mean(len(r) for r in results):.1f}"
                if times
                else "- | - | -"
            )
            print(f"| {kind} | {QUERY_SET[kind]} | {delta} | {timed} | {errors} | {cand_text} |")
    print(
        "\nmedian and p99: milliseconds per find_matches call; mean results: the rows a call"
        '\nreturns; threshold errors: queries for which the call raised RuntimeError "threshold'
        '\nfor filtering distance computations must be positive, lower delta" (the query is too'
        "\nshort for that delta), left out of the other columns; candidates: the names per query"
        "\nthat reach the count threshold and are verified, mean and p99."
    )
    if not os.path.exists(a.candidates_tool):
        print(
            f'\nThe candidates columns show "-" because {a.candidates_tool} does not exist.'
            f"\nBuild it, from the checkout, in this environment, with:\n{BUILD_HELPER}"
        )

    index_dir = indexes["ied"][0]
    names = names_of(index_dir)
    rng = random.Random(1)
    pairs = [
        (normalize(rng.choice(query_sets["typos"])), rng.choice(names)) for _ in range(200_000)
    ]
    section(f"ped and ied as functions (calls per second, one thread, {len(pairs):,} pairs)")
    results = {}
    for name, fn in [
        ("tovrin ped", lambda x, y: ped(x, y)),
        ("tovrin ped delta=2", lambda x, y: ped(x, y, 2)),
        ("tovrin ied", ied),
    ]:
        start = time.perf_counter()
        for x, y in pairs:
            fn(x, y)
        results[name] = len(pairs) / (time.perf_counter() - start)
    try:
        from rapidfuzz.distance import Levenshtein

        start = time.perf_counter()
        for x, y in pairs:
            Levenshtein.distance(x, y)
        results["rapidfuzz Levenshtein.distance"] = len(pairs) / (time.perf_counter() - start)
    except ImportError:
        pass
    for name, rate in results.items():
        print(f"- {name}: {rate:,.0f} calls/s")

    if a.skip_peers:
        return
    peer_rapidfuzz(a, indexes, query_sets, latency, names)
    peer_symspell(a, data, rows, query_sets)


def peer_rapidfuzz(a, indexes, query_sets, latency, names):
    try:
        from rapidfuzz import process
        from rapidfuzz.distance import Levenshtein
    except ImportError:
        print("\nrapidfuzz is not installed; skipped")
        return
    import numpy as np

    peer_sets = {
        kind: [normalize(q) for q in query_sets[QUERY_SET[kind]][: a.peer_queries]]
        for kind in indexes
    }
    section(
        f"Peer: rapidfuzz process.cdist (workers=-1) over all {len(names):,} names, "
        + ", ".join(f"first {len(peer_sets[k])} {QUERY_SET[k]}" for k in indexes)
        + " per delta"
    )
    print(
        "| kind | delta | rapidfuzz median ms | tovrin median ms (same queries) "
        "| rapidfuzz / tovrin | rapidfuzz mean results |"
    )
    print("|---|---|---|---|---|---|")
    for kind, (_, index) in indexes.items():
        queries = peer_sets[kind]
        for delta in [0, 1, 2]:
            theirs, found = [], []
            for q in queries:
                start = time.perf_counter()
                r = process.cdist(
                    [q],
                    names,
                    scorer=Levenshtein.distance,
                    score_cutoff=delta,
                    workers=-1,
                    dtype=np.uint8,
                )
                theirs.append(time.perf_counter() - start)
                found.append(int((r <= delta).sum()))
            ours, _, _ = time_calls(index.find_matches, [(q, delta) for q in queries])
            if not ours:
                continue
            ratio = statistics.median(theirs) / statistics.median(ours)
            print(
                f"| {kind} | {delta} | {ms(statistics.median(theirs))} "
                f"| {ms(statistics.median(ours))} | {ratio:,.0f}x | "
                f"{statistics.mean(found):.1f} |"
            )
    print(
        "\nrapidfuzz / tovrin: rapidfuzz's median over tovrin's on the same queries, so above 1"
        "\nmeans tovrin is faster, as every benchmark's ratio points; rapidfuzz mean results: the"
        "\nnames within delta per query by full Levenshtein distance."
    )


def peer_symspell(a, data, rows, query_sets):
    try:
        from symspellpy import SymSpell, Verbosity
    except ImportError:
        print("\nsymspellpy is not installed; skipped")
        return
    subset = os.path.join(a.work, "subset.tsv")
    subset_rows = -1  # the header is no row
    with open(data, encoding="utf-8") as src, open(subset, "w", encoding="utf-8") as dst:
        for line in src:
            if subset_rows == a.symspell_rows:
                break
            dst.write(line)
            subset_rows += 1
    index_dir = os.path.join(a.work, "subset-ied")
    shutil.rmtree(index_dir, ignore_errors=True)
    build_s, build_rss = build(subset, index_dir, "ied")
    index = QGramIndex.load(subset, index_dir)
    names = names_of(index_dir)
    code = (
        "import resource, struct, time\nfrom symspellpy import SymSpell\n"
        f"blob = open({os.path.join(index_dir, 'index.names')!r}, 'rb').read()\n"
        f"offsets = open({os.path.join(index_dir, 'index.name-offsets')!r}, 'rb').read()\n"
        "offs = [o for o, _ in struct.iter_unpack('<QQ', offsets)] + [len(blob)]\n"
        "names = [blob[offs[k]:offs[k + 1]].decode() for k in range(len(offs) - 1)]\n"
        "s = SymSpell(max_dictionary_edit_distance=2, prefix_length=7)\n"
        "for n in names: s.create_dictionary_entry(n, 1)\n"
    )
    sym_s, sym_rss = run_measured(code)  # build time includes the interpreter's start
    sym = SymSpell(max_dictionary_edit_distance=2, prefix_length=7)
    for n in names:
        sym.create_dictionary_entry(n, 1)
    queries = [normalize(q) for q in query_sets["typos"]]
    of_rows = f"all {rows:,} rows" if subset_rows == rows else f"the first {subset_rows:,} rows"
    section(
        f"Peer: symspellpy over the {len(names):,} names of {of_rows}, "
        f"{len(queries)} typos per delta"
    )
    print(
        f"- build: tovrin (ied) {build_s:.1f} s, peak RSS {build_rss / 1e6:.0f} MB; "
        f"symspellpy {sym_s:.1f} s (process incl. start), peak RSS {sym_rss / 1e6:.0f} MB\n"
    )
    print(
        "| delta | symspell median ms | symspell p99 ms | tovrin ied median ms | tovrin ied p99 ms "
        "| symspell / tovrin (median) | symspell mean results | tovrin mean results |"
    )
    print("|---|---|---|---|---|---|---|---|")
    index.find_matches("warm up", 0)
    for delta in [0, 1, 2]:
        theirs, found = [], []
        for q in queries:
            start = time.perf_counter()
            r = sym.lookup(q, Verbosity.ALL, max_edit_distance=delta)
            theirs.append(time.perf_counter() - start)
            found.append(len(r))
        ours, results, _ = time_calls(index.find_matches, [(q, delta) for q in queries])
        print(
            f"| {delta} | {ms(statistics.median(theirs))} | {ms(percentile(theirs, 99))} "
            f"| {ms(statistics.median(ours))} | {ms(percentile(ours, 99))} "
            f"| {statistics.median(theirs) / statistics.median(ours):.2f}x | "
            f"{statistics.mean(found):.1f} | {statistics.mean(len(r) for r in results):.1f} |"
        )
    print(
        "\nsymspell / tovrin: symspellpy's median over tovrin's, so above 1 means tovrin is faster,"
        "\nas every benchmark's ratio points; mean results: the matches a lookup returns."
    )


if __name__ == "__main__":
    main()
