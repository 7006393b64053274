# SPDX-License-Identifier: MIT
"""Opening and iterating a data file with IndexData, beside `wc -l` and a plain Python split.

    python bench/gen_data.py --rows 10000000 --out bench/data/rows-10m.tsv
    python bench/bench_data.py bench/data/rows-10m.tsv

Every figure is the best of --repeat warm runs (the file is read once first so that the page cache
holds it); throughput is the file size divided by that time. The header line gives the processors
this process may use (its CPU affinity, as `taskset` sets it).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import time

from tovrin import IndexData


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("data_file")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    size = os.path.getsize(args.data_file)
    with open(args.data_file, "rb") as f:  # warm the page cache
        while f.read(1 << 24):
            pass

    rows = len(IndexData(args.data_file))
    results = [
        ("IndexData(file)", best(lambda: IndexData(args.data_file), args.repeat)),
        (
            "IndexData(file) + iterate all rows",
            best(lambda: sum(1 for _ in IndexData(args.data_file)), args.repeat),
        ),
        (
            "wc -l",
            best(
                lambda: subprocess.run(
                    ["wc", "-l", args.data_file], check=True, capture_output=True
                ),
                args.repeat,
            ),
        ),
        (
            "open().read().decode().split('\\n')",
            best(lambda: len(open(args.data_file, "rb").read().decode().split("\n")), args.repeat),
        ),
    ]
    processors = len(os.sched_getaffinity(0))
    print(
        f"{args.data_file}: {size / 1e9:.3f} GB, {rows} rows, "
        f"{processors} processors this process may use"
    )
    print(f"{'operation':40} {'seconds':>9} {'GB/s':>7} {'time / tovrin':>13}")
    ours = results[0][1]
    for name, seconds in results:
        print(f"{name:40} {seconds:9.3f} {size / 1e9 / seconds:7.2f} {seconds / ours:12.2f}x")
    print(
        f"\nseconds: best of {args.repeat} warm runs; GB/s: the file's size over that time;\n"
        "time / tovrin: the row's seconds over those of IndexData(file), so above 1 means\n"
        "IndexData(file) is faster (the ratio of every benchmark points this way)."
    )


if __name__ == "__main__":
    main()
