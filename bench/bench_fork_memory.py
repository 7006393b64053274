# SPDX-License-Identifier: MIT
"""Memory of N worker processes that serve one index: each loading it vs forked after one load.

    python bench/gen_data.py --rows 2000000 --out bench/data/rows-2m.tsv
    python bench/bench_fork_memory.py bench/data/rows-2m.tsv --workers 8

Both indexes (prefix and q-gram, "ied") are built once into --work. Then, for each layout, N
workers are forked from a parent:

- each loads: the parent loads nothing; every worker loads the index (--index: prefix, qgram or
  both) after the fork;
- forked after load: the parent loads the index, then forks the workers, which use its copy.

Every worker runs the same queries (a prefix search on the first 4 characters, a fuzzy search on
the first 12 of each query name), reports that it is ready and waits. The figure is the sum of
the proportional set size (Pss in /proc/<pid>/smaps_rollup) of the parent and all workers, taken
while every worker waits: memory shared by k processes counts 1/k in each, so the sum is what the
group costs the machine. Pss_Anon is the heap (the arrays that load reads, the row offsets, the
interpreters); Pss_File the mapped files (the data file, "index.data", "index.names",
"index.qgrams") and the shared libraries. The header line gives the processors this process may
use (its CPU affinity, as `taskset` sets it).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

WORK_DEFAULT = "/tmp/tovrin-bench-fork"


PSS_FIELDS = ["Pss", "Pss_Anon", "Pss_File"]


def pss_kb(pid: int) -> dict[str, int]:
    """Pss, Pss_Anon and Pss_File of a process, in kB."""
    found = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in PSS_FIELDS:
                found[key] = int(rest.split()[0])
    return found


def load(data: str, work: str, kinds: list[str]):
    from tovrin import PrefixIndex, QGramIndex

    classes = {"prefix": PrefixIndex, "qgram": QGramIndex}
    return [classes[kind].load(data, work) for kind in kinds]


def query_names(data: str, count: int) -> list[str]:
    """Names spread over the file, read without tovrin so the parent maps nothing of it."""
    with open(data, "rb") as f:
        rows = sum(1 for _ in f) - 1
    step = max(1, rows // count)
    names = []
    with open(data, encoding="utf-8") as f:
        next(f)
        for i, line in enumerate(f):
            if i % step == 0 and len(names) < count:
                names.append(line.split("\t", 1)[0])
    return names


def work_in_child(indexes, data, work, kinds, names, ready_w: int, go_r: int):
    try:
        if indexes is None:
            indexes = load(data, work, kinds)  # held until the worker exits
        for index in indexes:
            for name in names:
                index.find_matches(name[:4] if index.get_type() == "prefix" else name[:12])
        os.write(ready_w, b"r")
        os.read(go_r, 1)
    finally:
        os._exit(0)


def measure(layout, data, work, kinds, workers: int, names: list[str]):
    indexes = load(data, work, kinds) if layout == "forked after load" else None
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    start = time.perf_counter()
    pids = []
    for _ in range(workers):
        pid = os.fork()
        if pid == 0:
            os.close(ready_r)
            os.close(go_w)
            work_in_child(indexes, data, work, kinds, names, ready_w, go_r)
        pids.append(pid)
    os.close(ready_w)
    os.close(go_r)
    for _ in range(workers):
        if os.read(ready_r, 1) != b"r":
            raise RuntimeError("a worker died before it was ready")
    seconds = time.perf_counter() - start
    each = [pss_kb(pid) for pid in [os.getpid(), *pids]]
    total = {key: sum(p[key] for p in each) for key in PSS_FIELDS}
    os.write(go_w, b"g" * workers)
    for pid in pids:
        os.waitpid(pid, 0)
    os.close(ready_r)
    os.close(go_w)
    return total, seconds


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("data_file")
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--queries", type=int, default=200, help="query names per worker")
    ap.add_argument("--index", choices=["prefix", "qgram", "both"], default="both")
    ap.add_argument("--work", default=WORK_DEFAULT, help="directory for the index files")
    ap.add_argument("--layout", choices=["each loads", "forked after load"], help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.layout is None:
        # Each layout runs in a fresh interpreter, so neither inherits the other's pages.
        os.makedirs(a.work, exist_ok=True)
        build = (
            "import sys\nfrom tovrin import PrefixIndex, QGramIndex\n"
            "PrefixIndex.build(sys.argv[1], sys.argv[2])\n"
            "QGramIndex.build(sys.argv[1], sys.argv[2])\n"
        )
        subprocess.run([sys.executable, "-c", build, a.data_file, a.work], check=True)
        with open(a.data_file, "rb") as f:
            rows = sum(1 for _ in f) - 1
        size_mb = os.path.getsize(a.data_file) / 1e6
        processors = len(os.sched_getaffinity(0))
        print(
            f"# {a.workers} workers, index: {a.index}, {rows:,} rows ({size_mb:.0f} MB), "
            f"{processors} processors this process may use"
        )
        print(
            "| layout | PSS MB, parent + workers | of it anonymous | of it file-backed | seconds |"
        )
        print("|---|---|---|---|---|")
        for layout in ["each loads", "forked after load"]:
            args = [a.data_file, "--workers", str(a.workers), "--queries", str(a.queries)]
            args += ["--index", a.index]
            subprocess.run(
                [sys.executable, __file__, *args, "--work", a.work, "--layout", layout], check=True
            )
        print(
            "\nPSS MB: the sum of Pss over the parent and every worker (MB of 2^20 bytes); of it\n"
            "anonymous (Pss_Anon: heap) and file-backed (Pss_File: mapped files and libraries);\n"
            "seconds: from the first fork until every worker has run its searches."
        )
        return

    kinds = ["prefix", "qgram"] if a.index == "both" else [a.index]
    names = query_names(a.data_file, a.queries)
    total, seconds = measure(a.layout, a.data_file, a.work, kinds, a.workers, names)
    mb = [f"{total[key] / 1024:,.0f}" for key in PSS_FIELDS]
    print(f"| {a.layout} | {' | '.join(mb)} | {seconds:.1f} |", flush=True)


if __name__ == "__main__":
    main()
