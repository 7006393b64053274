# SPDX-License-Identifier: MIT
"""Times the index builds and reports the size of every file they write.

Each build runs in a fresh process (so earlier builds leave no memory or caches behind in it), into
a directory of its own; the figure is the best of --repeat runs. The builds sync every file before
it is put in place, so the times include writing the index to the disk.

    python bench/bench_build.py bench/data/rows-1m.tsv --repeat 3
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

BUILDS = {
    "PrefixIndex.build": "tovrin.PrefixIndex.build(data, out)",
    "QGramIndex.build (q=3, ied)": "tovrin.QGramIndex.build(data, out)",
    "QGramIndex.build (q=3, ped)": "tovrin.QGramIndex.build(data, out, distance='ped')",
    "Mapping.build (column 1)": "tovrin.Mapping.build(tovrin.IndexData(data), out + '/ids.map', 1)",
}

CHILD = """
import resource, sys, time, tovrin
data, out = sys.argv[1], sys.argv[2]
start = time.perf_counter()
{call}
print(time.perf_counter() - start, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run(call: str, data: str, out: str) -> tuple[float, int]:
    result = subprocess.run(
        [sys.executable, "-c", CHILD.format(call=call), data, out],
        check=True,
        capture_output=True,
        text=True,
    )
    seconds, peak_kib = result.stdout.split()
    return float(seconds), int(peak_kib)


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("data_file")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument(
        "--work", default=None, help="directory for the indexes (default: a temp dir)"
    )
    args = parser.parse_args()
    rows = sum(1 for _ in open(args.data_file, "rb")) - 1
    print(f"{rows:,} rows, {os.path.getsize(args.data_file) / 1e6:,.0f} MB: {args.data_file}")
    print(f"{'build':32} {'seconds':>8} {'peak RSS MB':>12}   files written")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        for label, call in BUILDS.items():
            out = os.path.join(work, label.split()[0].split(".")[0])
            os.makedirs(out, exist_ok=True)
            runs = [run(call, args.data_file, out) for _ in range(args.repeat)]
            seconds = min(s for s, _ in runs)
            peak = max(p for _, p in runs) / 1024
            files = ", ".join(
                f"{n} {os.path.getsize(os.path.join(out, n)) / 1e6:,.1f} MB"
                for n in sorted(os.listdir(out))
            )
            print(f"{label:32} {seconds:8.2f} {peak:12,.0f}   {files}")
            for n in os.listdir(out):
                os.remove(os.path.join(out, n))


if __name__ == "__main__":
    main()
