# SPDX-License-Identifier: MIT
"""Benchmark of Mapping against a Python dict and an SQLite table on the same identifier column.

Each step runs in its own process, so build times and memory peaks do not mix. For every process
the parent samples /proc/<pid>/status and reports the peak of anonymous memory (heap: what the
process itself allocates) next to the peak resident set (VmHWM, which also counts the pages of the
memory-mapped data file that the process touched).

    python bench/gen_data.py --rows 10000000 --out bench/data/rows-10m.tsv
    python bench/bench_mapping.py --data bench/data/rows-10m.tsv

Lookup latencies are per call, timed one by one with perf_counter_ns (the timer's own cost, tens of
nanoseconds, is included and shown as "timer"); "mean (batched)" times whole loops instead, best of
three rounds. The header line gives the processors this process may use (its CPU affinity, as
`taskset` sets it).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ID_COLUMN = 1


def status(pid: int) -> dict[str, int]:
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmHWM", "VmRSS", "RssAnon", "RssFile"):
                    out[key] = int(value.split()[0]) * 1024
    except (FileNotFoundError, ProcessLookupError):
        pass
    return out


def run_child(args: list[str]) -> dict:
    """Runs this script as a child step; returns its JSON result plus its memory peaks."""
    proc = subprocess.Popen([sys.executable, __file__, "--child", *args], stdout=subprocess.PIPE)
    peak_anon = 0
    while proc.poll() is None:
        peak_anon = max(peak_anon, status(proc.pid).get("RssAnon", 0))
        time.sleep(0.002)
    out, _ = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit(f"step {args[0]} failed with {proc.returncode}")
    result = json.loads(out)
    result["peak_anon"] = max(peak_anon, result.get("anon_at_end", 0))
    return result


def timed_lookups(fn, keys: list[str], rounds: int = 3) -> dict[str, float]:
    pc = time.perf_counter_ns
    for k in keys[:1000]:
        fn(k)  # warm the caches the way a running service would have them
    each = []
    for _ in range(rounds):
        for k in keys:
            t0 = pc()
            fn(k)
            each.append(pc() - t0)
    each.sort()
    # The best of a few rounds, since other work on the machine only ever adds time.
    batched = float("inf")
    for _ in range(rounds):
        t0 = pc()
        for k in keys:
            fn(k)
        batched = min(batched, (pc() - t0) / len(keys))
    return {"median": each[len(each) // 2], "p99": each[int(len(each) * 0.99)], "mean": batched}


def timer_cost() -> float:
    pc = time.perf_counter_ns
    each = []
    for _ in range(30000):
        t0 = pc()
        each.append(pc() - t0)
    each.sort()
    return each[len(each) // 2]


def child(step: str, data_path: str, store: str, keys_path: str | None) -> dict:
    result: dict = {}
    keys = json.load(open(keys_path)) if keys_path else None
    if step == "tovrin-build":
        from tovrin import IndexData, Mapping

        t0 = time.perf_counter()
        data = IndexData(data_path)
        t1 = time.perf_counter()
        Mapping.build(data, store, ID_COLUMN)
        t2 = time.perf_counter()
        result = {"open": t1 - t0, "build": t2 - t1, "rows": len(data)}
    elif step == "tovrin-lookup":
        from tovrin import IndexData, Mapping

        t0 = time.perf_counter()
        data = IndexData(data_path)
        t1 = time.perf_counter()
        m = Mapping.load(data, store)
        t2 = time.perf_counter()
        result = {
            "open": t1 - t0,
            "load": t2 - t1,
            "anon_after_load": status(os.getpid())["RssAnon"],
        }
        found = [m.get(k) for k in keys["present"]]
        result["wrong"] = sum(
            r is None or data.get_val(r, ID_COLUMN) != k
            for r, k in zip(found, keys["present"], strict=True)
        )
        result["wrong"] += sum(m.get(k) is not None for k in keys["absent"])
        result["present"] = timed_lookups(m.get, keys["present"])
        result["absent"] = timed_lookups(m.get, keys["absent"])
        result["timer"] = timer_cost()
    elif step == "dict":
        t0 = time.perf_counter()
        d: dict[str, int] = {}
        with open(data_path, encoding="utf-8", newline="\n") as f:
            next(f)
            for row, line in enumerate(f):
                d.setdefault(line.split("\t", ID_COLUMN + 1)[ID_COLUMN], row)
        t1 = time.perf_counter()
        result = {"build": t1 - t0, "anon_after_load": status(os.getpid())["RssAnon"]}
        result["wrong"] = sum(k not in d for k in keys["present"]) + sum(
            k in d for k in keys["absent"]
        )
        result["present"] = timed_lookups(d.get, keys["present"])
        result["absent"] = timed_lookups(d.get, keys["absent"])
    elif step == "sqlite-build":
        t0 = time.perf_counter()
        db = sqlite3.connect(store)
        db.execute("PRAGMA journal_mode=OFF")
        db.execute("PRAGMA synchronous=OFF")
        db.execute("CREATE TABLE m (id TEXT, row INTEGER)")

        def rows():
            with open(data_path, encoding="utf-8", newline="\n") as f:
                next(f)
                for row, line in enumerate(f):
                    yield line.split("\t", ID_COLUMN + 1)[ID_COLUMN], row

        db.executemany("INSERT INTO m VALUES (?, ?)", rows())
        db.execute("CREATE INDEX m_id ON m (id, row)")
        db.commit()
        db.close()
        result = {"build": time.perf_counter() - t0}
    elif step == "sqlite-lookup":
        t0 = time.perf_counter()
        db = sqlite3.connect(store)
        result = {"load": time.perf_counter() - t0}
        cur = db.cursor()

        def get(k):
            r = cur.execute("SELECT row FROM m WHERE id = ? ORDER BY row LIMIT 1", (k,)).fetchone()
            return r[0] if r else None

        result["anon_after_load"] = status(os.getpid())["RssAnon"]
        result["wrong"] = sum(get(k) is None for k in keys["present"]) + sum(
            get(k) is not None for k in keys["absent"]
        )
        result["present"] = timed_lookups(get, keys["present"])
        result["absent"] = timed_lookups(get, keys["absent"])
    st = status(os.getpid())
    result["hwm"] = st["VmHWM"]
    result["anon_at_end"] = st["RssAnon"]
    return result


def sample_keys(data_path: str, map_path: str, count: int, seed: int) -> dict[str, list[str]]:
    from tovrin import IndexData, Mapping

    data = IndexData(data_path)
    m = Mapping.load(data, map_path)
    rng = random.Random(seed)
    present = [data.get_val(rng.randrange(len(data)), ID_COLUMN) for _ in range(count)]
    # Shaped like the identifiers and spread over their range, but absent.
    numbers = [int(k[1:]) for k in present if k[1:].isdigit()]
    top = max(numbers) if numbers else 10**8
    absent: list[str] = []
    while len(absent) < count:
        k = f"Q{rng.randrange(1, top)}"
        if m.get(k) is None:
            absent.append(k)
    return {"present": present, "absent": absent}


def fmt_time(s: float) -> str:
    return f"{s * 1e3:.1f} ms" if s < 1 else f"{s:.2f} s"


def fmt_mem(b: float) -> str:
    return f"{b / 2**20:.0f} MiB"


def fmt_ns(ns: float) -> str:
    return f"{ns / 1000:.2f} us"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--data", default=os.path.join(HERE, "data", "rows-10m.tsv"))
    ap.add_argument("--keys", type=int, default=10000, help="present and absent identifiers each")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--no-sqlite", action="store_true")
    ap.add_argument(
        "--child", nargs=4, metavar=("STEP", "DATA", "STORE", "KEYS"), help=argparse.SUPPRESS
    )
    a = ap.parse_args()
    if a.child:
        step, data, store, keys = a.child
        print(json.dumps(child(step, data, store, keys if keys != "-" else None)))
        return
    if not os.path.exists(a.data):
        raise SystemExit(
            f"{a.data} is missing; make it with: python bench/gen_data.py "
            f"--rows 10000000 --out {a.data}"
        )
    with tempfile.TemporaryDirectory(dir=os.path.dirname(os.path.abspath(a.data))) as tmp:
        keys_path = os.path.join(tmp, "keys.json")
        map_path = os.path.join(tmp, "ids.map")
        db_path = os.path.join(tmp, "ids.sqlite")
        # Read the data file once so every step finds it in the page cache.
        with open(a.data, "rb") as f:
            while f.read(1 << 24):
                pass
        tb = run_child(["tovrin-build", a.data, map_path, "-"])
        with open(keys_path, "w") as f:
            json.dump(sample_keys(a.data, map_path, a.keys, a.seed), f)
        tl = run_child(["tovrin-lookup", a.data, map_path, keys_path])
        dc = run_child(["dict", a.data, "-", keys_path])
        sb = sl = None
        if not a.no_sqlite:
            sb = run_child(["sqlite-build", a.data, db_path, "-"])
            sl = run_child(["sqlite-lookup", a.data, db_path, keys_path])
        map_size = os.path.getsize(map_path)
        db_size = os.path.getsize(db_path) if sb else 0

    rows = tb["rows"]
    print(
        f"\n{rows:,} rows, {os.path.getsize(a.data) / 1e6:.0f} MB data file, "
        f"{a.keys:,} present and {a.keys:,} absent identifiers, Python {sys.version.split()[0]}, "
        f"{len(os.sched_getaffinity(0))} processors this process may use"
    )
    print(f"timer cost per call: {tl['timer']:.0f} ns\n")
    header = ["operation", "tovrin Mapping", "dict", "dict / Mapping"]
    if sl:
        header += ["SQLite", "SQLite / Mapping"]
    table = []

    def line(name, ours, peer_dict, peer_sql, fmt):
        row = [
            name,
            fmt(ours),
            fmt(peer_dict) if peer_dict is not None else "-",
            f"{peer_dict / ours:.2f}x" if peer_dict is not None else "-",
        ]
        if sl:
            row += [
                fmt(peer_sql) if peer_sql is not None else "-",
                f"{peer_sql / ours:.2f}x" if peer_sql is not None else "-",
            ]
        table.append(row)

    line("build (column to structure)", tb["build"], dc["build"], sb and sb["build"], fmt_time)
    line(
        "build peak heap (RssAnon)",
        tb["peak_anon"],
        dc["peak_anon"],
        sb and sb["peak_anon"],
        fmt_mem,
    )
    line("build peak RSS (VmHWM)", tb["hwm"], dc["hwm"], sb and sb["hwm"], fmt_mem)
    line(
        "startup (open data + load)",
        tl["open"] + tl["load"],
        dc["build"],
        sl and sl["load"],
        fmt_time,
    )
    line("  of which load", tl["load"], None, sl and sl["load"], fmt_time)
    line(
        "heap after startup",
        tl["anon_after_load"],
        dc["anon_after_load"],
        sl and sl["anon_after_load"],
        fmt_mem,
    )
    line("file on disk", map_size, None, db_size or None, fmt_mem)
    for kind in ("present", "absent"):
        for stat, label in (
            ("median", "median"),
            ("p99", "p99"),
            ("mean", "mean (batched, best round)"),
        ):
            line(
                f"get {kind}: {label}",
                tl[kind][stat],
                dc[kind][stat],
                sl and sl[kind][stat],
                fmt_ns,
            )
    line("lookup process peak RSS", tl["hwm"], dc["hwm"], sl and sl["hwm"], fmt_mem)
    widths = [max(len(str(r[i])) for r in table + [header]) for i in range(len(header))]
    print("  ".join(h.ljust(w) for h, w in zip(header, widths, strict=True)))
    print("  ".join("-" * w for w in widths))
    for r in table:
        print(
            "  ".join(
                str(c).ljust(w) if i == 0 else str(c).rjust(w)
                for i, (c, w) in enumerate(zip(r, widths, strict=True))
            )
        )
    print(
        "\nEach ratio is the peer's figure over Mapping's on the same line: above 1 means Mapping"
        "\nis faster (times) or smaller (memory, file), as every benchmark's ratio points."
        "\nstartup: for Mapping, opening the data file and loading the mapping file; for dict,"
        "\nreading the column into it; for SQLite, connecting. heap: anonymous resident memory"
        "\n(RssAnon); RSS: peak resident set (VmHWM), which also counts the mapped data file's"
        "\npages. get: one lookup of an identifier that is present or absent; median and p99 of"
        "\ncalls timed one by one, mean of whole loops."
    )
    wrong = tl["wrong"] + dc["wrong"] + (sl["wrong"] if sl else 0)
    print(f"\nwrong answers: {wrong}")


if __name__ == "__main__":
    main()
