"""What a q-gram index costs in memory: nothing for a large q, nothing more for more calling
threads."""

import os
import random
import struct
import subprocess
import sys
import threading

import pytest
from tovrin import QGramIndex

pytestmark = pytest.mark.skipif(
    not os.path.exists("/proc/self/status"), reason="memory figures come from /proc"
)

# Fits the 32-bit field of "index.config"; under Ped every q-gram is then over 2 GiB long.
HUGE_Q = 2**31 + 3
ADDRESS_SPACE = 2 << 30
# Far below one laid-out q-gram of HUGE_Q bytes.
PEAK_RSS = 256 << 20
NO_SPACE = "No space left on device (os error 28)"
THRESHOLD = "threshold for filtering distance computations must be positive, lower delta"

LIMITED = """
import resource
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
from tovrin import QGramIndex
try:
    print(repr({call}))
except RuntimeError as e:
    print("RuntimeError: " + str(e))
# The interpreter's own high-water mark: ru_maxrss would count the parent's pages at the fork.
status = open("/proc/self/status").read().splitlines()
print(next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:")))
"""


def run_limited(call):
    """Runs `call` in a fresh interpreter whose address space is capped; returns the repr of its
    result (or its RuntimeError) and the interpreter's peak RSS in bytes."""
    # A small pool and few malloc arenas keep the reserved address space far below the cap.
    env = dict(os.environ, RAYON_NUM_THREADS="2", MALLOC_ARENA_MAX="2")
    code = LIMITED.format(limit=ADDRESS_SPACE, call=call)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    result, peak = done.stdout.splitlines()
    return result, int(peak)


def snapshot(index_dir):
    files = {}
    for name in sorted(os.listdir(index_dir)):
        with open(os.path.join(index_dir, name), "rb") as f:
            files[name] = f.read()
    return files


@pytest.fixture
def index_dir(tmp_path):
    d = tmp_path / "index"
    d.mkdir()
    return str(d)


@pytest.mark.parametrize(
    "kind, query, delta, want",
    [
        # Every query q-gram is HUGE_Q characters long and no key is: nothing is found.
        ("ped", "Newark", None, []),
        ("ped", "$new york", None, []),
        ("ped", "newark", 1, "RuntimeError: " + THRESHOLD),
        # Under Ied a query shorter than q is one q-gram, the query itself, as it is with q = 3.
        ("ied", "new", None, "same as q = 3"),
    ],
)
def test_search_with_a_huge_q_from_the_config(write_data, index_dir, kind, query, delta, want):
    data = write_data("name\nNewark\nNew York\nYorkshire\n$new\n")
    QGramIndex.build(data, index_dir, 3, kind, False)
    if want == "same as q = 3":
        want = QGramIndex.load(data, index_dir).find_matches(query, 0)
        assert want
    with open(os.path.join(index_dir, "index.config"), "wb") as f:
        f.write(struct.pack("<II", HUGE_Q, 0 if kind == "ped" else 1))
    result, peak = run_limited(
        f"QGramIndex.load({data!r}, {index_dir!r}).find_matches({query!r}, {delta!r})"
    )
    assert result == (want if isinstance(want, str) else repr(want))
    assert peak < PEAK_RSS


def test_build_with_a_huge_q_fails_for_space_and_keeps_the_old_index(write_data, index_dir):
    # A few hundred distinct names: terabytes of keys, beyond any disk.
    rng = random.Random(4)
    names = ["".join(rng.choice("abcdefghijklmnop") for _ in range(8)) for _ in range(300)]
    data = write_data("name\n" + "\n".join(names) + "\n")
    QGramIndex.build(data, index_dir, 3, "ped", False)
    before = snapshot(index_dir)
    call = f"QGramIndex.build({data!r}, {index_dir!r}, q=2**31, distance='ped', use_synonyms=False)"
    result, peak = run_limited(call)
    assert result == "RuntimeError: " + NO_SPACE
    assert snapshot(index_dir) == before
    assert peak < PEAK_RSS


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_threads_that_searched_keep_no_counters_of_their_own(write_data, tmp_path):
    names, threads = 500_000, 32
    rng = random.Random(5)
    rows = ["".join(rng.choice("abcdefgh") for _ in range(8)) for _ in range(names)]
    data = write_data("name\n" + "\n".join(rows) + "\n")
    QGramIndex.build(data, str(tmp_path), 3, "ied", False)
    index = QGramIndex.load(data, str(tmp_path))
    # About 500 q-grams, all of them common: every name is counted, in 16-bit counters.
    query = "".join(rng.choice("abcdefgh") for _ in range(500))
    assert index.find_matches(query) == []  # the pool, the kept counters, the pages of the index
    before = resident_bytes()

    searched = threading.Barrier(threads + 1)
    leave = threading.Barrier(threads + 1)

    def search():
        index.find_matches(query)
        searched.wait()
        leave.wait()

    workers = [threading.Thread(target=search) for _ in range(threads)]
    for w in workers:
        w.start()
    searched.wait()
    grown = resident_bytes() - before  # every thread has searched and is still alive
    leave.wait()
    for w in workers:
        w.join()
    # Counters kept per thread would add threads * names * 2 bytes (32 MB); a thread itself costs
    # about a tenth of that.
    assert grown < threads * names * 2 // 4
