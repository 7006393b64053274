# SPDX-License-Identifier: MIT
"""PrefixIndex beside SQLite FTS5 with a prefix index: build, size, load and query latency.

    python bench/gen_data.py --rows 10000000 --out bench/data/rows-10m.tsv \\
        --queries 300 --out-queries bench/data/queries-10m.json
    python bench/bench_prefix.py bench/data/rows-10m.tsv bench/data/queries-10m.json

Each build and each load runs in a fresh process, which reports its own time and peak resident
set size (the peak includes the pages of the data file that the process has read, since the file
is mapped). Queries are the generator's prefix queries of one to three keywords and its queries
with short keywords; each set runs once to warm up, then once timed, call by call. The header
line gives the processors this process may use (its CPU affinity, as `taskset` sets it).

The peer indexes every row's name and synonyms as one FTS5 document (unicode61 tokenizer, which
folds case and diacritics; prefix='2 3') and answers `MATCH '"kw1"* OR "kw2"*'` over the keywords
of three or more bytes, ordered by rank, fetching every match, which is what find_matches returns.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import sqlite3
import statistics
import subprocess
import sys
import time

FILES = ["index.data", "index.offsets", "index.id-to-index", "index.lengths"]
KINDS = ["prefix_1", "prefix_2", "prefix_3", "short_keywords"]


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def status_mb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return float("nan")


def fts_query(text):
    terms = ['"' + w.replace('"', '""') + '"*' for w in text.split() if len(w.encode()) >= 3]
    return " OR ".join(terms)


def latencies(run, queries):
    for q in queries:  # warm-up
        run(q)
    times, counts = [], []
    for q in queries:
        start = time.perf_counter()
        counts.append(run(q))
        times.append(time.perf_counter() - start)
    times.sort()
    return {
        "median_ms": 1e3 * statistics.median(times),
        "p99_ms": 1e3 * times[min(len(times) - 1, int(0.99 * len(times)))],
        "mean_results": statistics.mean(counts),
    }


# Children: each prints one JSON object on stdout.


def child_build(data, index_dir):
    from tovrin import PrefixIndex

    start = time.perf_counter()
    PrefixIndex.build(data, index_dir)
    return {"seconds": time.perf_counter() - start, "peak_rss_mb": peak_rss_mb()}


def child_query(data, index_dir, queries_file):
    from tovrin import IndexData, PrefixIndex

    start = time.perf_counter()
    IndexData(data)
    open_seconds = time.perf_counter() - start
    start = time.perf_counter()
    index = PrefixIndex.load(data, index_dir)
    load_seconds = time.perf_counter() - start
    out = {
        "data_open_seconds": open_seconds,
        "load_seconds": load_seconds,
        "rss_after_load_mb": status_mb("VmRSS"),
        "anon_after_load_mb": status_mb("RssAnon"),
    }
    queries = json.load(open(queries_file, encoding="utf-8"))["queries"]
    for kind in KINDS:
        out[kind] = latencies(lambda q: len(index.find_matches(q)), queries[kind])
    out["peak_rss_mb"] = peak_rss_mb()
    return out


def child_fts_build(data, db):
    if os.path.exists(db):
        os.remove(db)
    start = time.perf_counter()
    con = sqlite3.connect(db)
    con.execute("PRAGMA journal_mode=OFF")
    con.execute("PRAGMA synchronous=OFF")
    con.execute(
        "CREATE VIRTUAL TABLE names USING fts5(text, tokenize='unicode61 remove_diacritics 2', "
        "prefix='2 3')"
    )

    def rows():
        with open(data, encoding="utf-8", newline="\n") as f:
            next(f)
            for row_id, line in enumerate(f):
                fields = line.rstrip("\n").split("\t")
                synonyms = fields[2].replace(";;;", " ") if len(fields) > 2 else ""
                yield row_id, fields[0] + " " + synonyms

    con.executemany("INSERT INTO names(rowid, text) VALUES (?, ?)", rows())
    con.commit()
    con.execute("INSERT INTO names(names) VALUES ('optimize')")
    con.commit()
    con.close()
    return {"seconds": time.perf_counter() - start, "peak_rss_mb": peak_rss_mb()}


def child_fts_query(db, queries_file):
    start = time.perf_counter()
    con = sqlite3.connect(db)
    con.execute("SELECT count(*) FROM names WHERE names MATCH 'x*'").fetchall()
    load_seconds = time.perf_counter() - start
    sql = "SELECT rowid, rank FROM names WHERE names MATCH ? ORDER BY rank"

    def run(q):
        m = fts_query(q)
        return len(con.execute(sql, (m,)).fetchall()) if m else 0

    out = {"load_seconds": load_seconds, "rss_after_load_mb": status_mb("VmRSS")}
    queries = json.load(open(queries_file, encoding="utf-8"))["queries"]
    for kind in KINDS:
        out[kind] = latencies(run, queries[kind])
    out["peak_rss_mb"] = peak_rss_mb()
    return out


CHILDREN = {
    "build": child_build,
    "query": child_query,
    "fts_build": child_fts_build,
    "fts_query": child_fts_query,
}


def run_child(*args):
    done = subprocess.run(
        [sys.executable, __file__, "--child", *args], capture_output=True, text=True, check=False
    )
    if done.returncode != 0:
        sys.exit(f"child {args[0]} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def ratio(ours, theirs):
    return f"{theirs / ours:8.1f}x" if ours > 0 else "       -"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        print(json.dumps(CHILDREN[sys.argv[2]](*sys.argv[3:])))
        return
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("data_file")
    parser.add_argument("queries")
    parser.add_argument(
        "--work", default=None, help="directory for the indexes (default: beside the data)"
    )
    parser.add_argument("--no-peer", action="store_true", help="skip SQLite FTS5")
    args = parser.parse_args()
    data = os.path.abspath(args.data_file)
    work = args.work or os.path.splitext(data)[0] + "-prefix"
    os.makedirs(work, exist_ok=True)
    with open(data, "rb") as f:  # warm the page cache
        while f.read(1 << 24):
            pass

    ours_build = run_child("build", data, work)
    sizes = {n: os.path.getsize(os.path.join(work, n)) for n in FILES}
    ours = run_child("query", data, work, os.path.abspath(args.queries))
    peer_build = peer = None
    db = os.path.join(work, "fts5.sqlite")
    if not args.no_peer:
        peer_build = run_child("fts_build", data, db)
        peer = run_child("fts_query", db, os.path.abspath(args.queries))

    processors = len(os.sched_getaffinity(0))
    print(
        f"{args.data_file}: {os.path.getsize(data) / 1e9:.3f} GB, "
        f"{processors} processors this process may use"
    )
    print(f"{'':34} {'PrefixIndex':>14} {'SQLite FTS5':>14} {'FTS5 / tovrin':>14}")

    def line(label, a, b, fmt, with_ratio=True):
        print(
            f"{label:34} {fmt.format(a):>14} {(fmt.format(b) if b is not None else '-'):>14} "
            f"{ratio(a, b) if b is not None and with_ratio else '':>14}"
        )

    line("build seconds", ours_build["seconds"], peer_build and peer_build["seconds"], "{:.1f}")
    line(
        "build peak RSS MB",
        ours_build["peak_rss_mb"],
        peer_build and peer_build["peak_rss_mb"],
        "{:.0f}",
    )
    line(
        "index size MB",
        sum(sizes.values()) / 1e6,
        peer_build and os.path.getsize(db) / 1e6,
        "{:.0f}",
    )
    for n in FILES:
        print(f"  {n:32} {sizes[n] / 1e6:14.1f}")
    print(f"{'data file open seconds':34} {ours['data_open_seconds']:14.3f}")
    line("load seconds", ours["load_seconds"], peer and peer["load_seconds"], "{:.3f}")
    line(
        "RSS after load MB", ours["rss_after_load_mb"], peer and peer["rss_after_load_mb"], "{:.0f}"
    )
    print(f"{'  of which anonymous MB':34} {ours['anon_after_load_mb']:14.0f}")
    for kind in KINDS:
        for stat in ("median_ms", "p99_ms", "mean_results"):
            counts = stat == "mean_results"
            fmt = "{:.0f}" if counts else "{:.3f}"
            line(f"{kind} {stat}", ours[kind][stat], peer and peer[kind][stat], fmt, not counts)
    print(
        "\nFTS5 / tovrin: the FTS5 figure over PrefixIndex's, so above 1 means PrefixIndex is\n"
        "faster (seconds, ms) or smaller (MB), as every benchmark's ratio points; none is given\n"
        "for result counts. Query lines: prefix_1 to prefix_3 are prefix queries of one to three\n"
        "keywords, short_keywords has keywords of one or two characters beside a longer one;\n"
        "median_ms and p99_ms are per call, mean_results the rows a call returns on average."
    )


if __name__ == "__main__":
    main()
