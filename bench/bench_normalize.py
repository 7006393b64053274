# SPDX-License-Identifier: MIT
"""normalize over the names of a data file, beside the same normalisation in pure Python.

    python bench/gen_data.py --rows 1000000 --out bench/data/rows-1m.tsv
    python bench/bench_normalize.py bench/data/rows-1m.tsv

Names are field 0 of the first --names rows. The peer is anyascii (the package our tables come
from) followed by str.lower; str.lower alone shows the cost of a call from Python to C that any
function pays. Every figure is the best of --repeat runs. The header line gives the processors
this process may use (its CPU affinity, as `taskset` sets it).
"""

from __future__ import annotations

import argparse
import itertools
import os
import time

from anyascii import anyascii
from tovrin import normalize


def py_normalize(s):
    if not s:
        return ""
    a = anyascii(s)
    return a.lower() if a else s.lower()


def best(fn, names, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in map(fn, names):
            pass
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("data_file")
    parser.add_argument("--names", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with open(args.data_file, encoding="utf-8", newline="\n") as f:
        next(f)
        names = [line.rstrip("\n").split("\t", 1)[0] for line in itertools.islice(f, args.names)]
    assert list(map(normalize, names)) == list(map(py_normalize, names))

    sets = [
        ("all names", names),
        ("ASCII names", [n for n in names if n.isascii()]),
        ("non-ASCII names", [n for n in names if not n.isascii()]),
    ]
    print(
        f"{args.data_file}: {len(names)} names, "
        f"{sum(len(n.encode()) for n in names) / len(names):.1f} bytes each, "
        f"{len(os.sched_getaffinity(0))} processors this process may use"
    )
    print(f"{'names':16} {'count':>8} {'function':22} {'names/s':>12} {'time / tovrin':>13}")
    for label, subset in sets:
        ours = best(normalize, subset, args.repeat)
        for fname, fn in [
            ("normalize", normalize),
            ("anyascii + lower", py_normalize),
            ("str.lower (floor)", str.lower),
        ]:
            seconds = ours if fn is normalize else best(fn, subset, args.repeat)
            print(
                f"{label:16} {len(subset):8} {fname:22} {len(subset) / seconds:12,.0f} "
                f"{seconds / ours:12.2f}x"
            )
    print(
        f"\nnames/s: names normalised per second, best of {args.repeat} runs over the set;\n"
        "time / tovrin: the function's time over normalize's on the same names, so above 1 means\n"
        "normalize is faster (the ratio of every benchmark points this way)."
    )


if __name__ == "__main__":
    main()
