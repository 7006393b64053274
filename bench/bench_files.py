# SPDX-License-Identifier: MIT
"""The files each build writes, their sizes, the build times and the load times, on one data file.

    python bench/gen_data.py --rows 1000000 --out bench/data/rows-1m.tsv
    python bench/bench_files.py bench/data/rows-1m.tsv

Each build runs in a fresh process with the defaults a user gets: PrefixIndex.build,
QGramIndex.build (q = 3, "ied"), and Mapping.build on the identifier column 1. The time is the
build call's wall time, best of --repeat runs (the data file is in the page cache after the first);
the header line gives the processors this process may use (its CPU affinity, as `taskset` sets it).
Then each index is loaded, in a fresh process too: the one just built, and one of a 2-row data
file, whose load is all fixed costs (opening, locking, checking the folder), 2000 times over.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys

BUILDS = {
    "PrefixIndex.build": (
        "PrefixIndex.build(data_file, work)",
        ["index.data", "index.offsets", "index.lengths", "index.id-to-index"],
    ),
    "QGramIndex.build": (
        "QGramIndex.build(data_file, work)",
        [
            "index.names",
            "index.name-offsets",
            "index.qgrams",
            "index.qgram-offsets",
            "index.config",
        ],
    ),
    "Mapping.build": (
        "Mapping.build(IndexData(data_file), work + '/ids.mapping', 1)",
        ["ids.mapping"],
    ),
}

CHILD = """
import json, sys, time
from tovrin import IndexData, Mapping, PrefixIndex, QGramIndex
data_file, work = sys.argv[1], sys.argv[2]
start = time.perf_counter()
{call}
print(json.dumps(time.perf_counter() - start))
"""


LOADS = {
    "PrefixIndex.load": "PrefixIndex.load(data_file, work)",
    "QGramIndex.load": "QGramIndex.load(data_file, work)",
    "Mapping.load": "Mapping.load(IndexData(data_file), work + '/ids.mapping')",
}

LOAD_CHILD = """
import json, sys, time
from tovrin import IndexData, Mapping, PrefixIndex, QGramIndex
data_file, work, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
start = time.perf_counter()
for _ in range(count):
    {call}
print(json.dumps((time.perf_counter() - start) / count))
"""

SMALL_ROWS = "name\tid\tsynonyms\nBerlin\tQ64\tBerlino\nParis\tQ90\t\n"


def best_time(code: str, data_file: str, work: str, repeat: int, *args: str) -> float:
    times = []
    for _ in range(repeat):
        done = subprocess.run(
            [sys.executable, "-c", code, data_file, work, *args],
            check=True,
            capture_output=True,
            text=True,
        )
        times.append(json.loads(done.stdout))
    return min(times)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("data_file")
    ap.add_argument("--work", default="/tmp/tovrin-bench-files", help="directory for the files")
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)

    with open(a.data_file, "rb") as f:
        rows = sum(1 for _ in f) - 1
    size_mb = os.path.getsize(a.data_file) / 1e6
    processors = len(os.sched_getaffinity(0))
    print(f"# {rows:,} rows, {size_mb:.0f} MB, {processors} processors this process may use")
    print("| build | seconds | file | size |")
    print("|---|---|---|---|")
    for build, (call, files) in BUILDS.items():
        best = best_time(CHILD.format(call=call), a.data_file, a.work, a.repeat)
        for i, name in enumerate(files):
            size = os.path.getsize(os.path.join(a.work, name))
            seconds = f"{best:.2f}" if i == 0 else ""
            shown = f"{size / 1e6:.1f} MB" if size >= 100_000 else f"{size:,} bytes"
            print(f"| {build if i == 0 else ''} | {seconds} | {name} | {shown} |")
    print(
        f"\nseconds: wall time of the build call, best of {a.repeat} runs, each in a fresh process;"
        "\nfile and size: each file the build writes (MB are 10^6 bytes).\n"
    )

    small = os.path.join(a.work, "small")
    os.makedirs(small, exist_ok=True)
    small_data = os.path.join(small, "rows.tsv")
    with open(small_data, "w", encoding="utf-8") as f:
        f.write(SMALL_ROWS)
    for call, _ in BUILDS.values():
        best_time(CHILD.format(call=call), small_data, small, 1)
    print(f"| load | {rows:,} rows (ms) | 2 rows (µs) |")
    print("|---|---|---|")
    for load, call in LOADS.items():
        code = LOAD_CHILD.format(call=call)
        big = best_time(code, a.data_file, a.work, a.repeat, "1")
        tiny = best_time(code, small_data, small, a.repeat, "2000")
        print(f"| {load} | {big * 1e3:.1f} | {tiny * 1e6:.1f} |")
    print(
        f"\nload: wall time of one load call, best of {a.repeat} fresh processes; for 2 rows, the"
        " mean of 2000 loads in a row."
    )


if __name__ == "__main__":
    main()
