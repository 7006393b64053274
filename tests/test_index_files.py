"""How builds put index and mapping files in place: all or nothing under SIGKILL, nothing left
behind, targets that behave like a create-or-truncate, and loads that never block or mix sets."""

import fcntl
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import textwrap
import threading

import pytest
from tovrin import IndexData, Mapping, PrefixIndex, QGramIndex

PREFIX_FILES = ["index.data", "index.id-to-index", "index.lengths", "index.offsets"]
LOCK = ".tovrin-lock"
TEMP_NAME = re.compile(r"\.tovrin-[0-9a-f]{16}\.tmp")
QGRAM_FILES = [
    "index.config",
    "index.name-offsets",
    "index.names",
    "index.qgram-offsets",
    "index.qgrams",
]
# Files of the user's beside the index; no build or load may touch them.
BYSTANDERS = {
    "notes.txt": b"mine",
    "index.data.bak": b"an old copy",
    ".tovrin-journal.txt": b"not ours either",
}

OLD_ROWS = "h\tid\tsyn\nBerlin\tQ1\tBerlino\nParis\tQ2\t\nRome\tQ3\tRoma;;;Rom\n"
NEW_ROWS = "h\tid\tsyn\nLondon town\tQ9\tLondres\nMadrid\tQ8\t\nOslo\tQ7\tKristiania\nLima\tQ6\t\n"


def build_script(kind, data, target):
    return {
        "prefix": f"tovrin.PrefixIndex.build({data!r}, {target!r})",
        "qgram": f"tovrin.QGramIndex.build({data!r}, {target!r}, q=2, distance='ped')",
        "mapping": f"tovrin.Mapping.build(tovrin.IndexData({data!r}), {target!r}, 1)",
    }[kind]


def build(kind, data, target):
    exec("import tovrin\n" + build_script(kind, data, target))


def load(kind, data, target):
    if kind == "prefix":
        return PrefixIndex.load(data, target)
    if kind == "qgram":
        return QGramIndex.load(data, target)
    return Mapping.load(IndexData(data), target)


def own_files(kind):
    return {"prefix": PREFIX_FILES, "qgram": QGRAM_FILES, "mapping": ["ids.map"]}[kind]


def left_files(kind):
    """What a build leaves in its directory: its files and, for an index, the lock."""
    return own_files(kind) + ([] if kind == "mapping" else [LOCK])


def snapshot(directory, names):
    return {n: (directory / n).read_bytes() for n in names}


@pytest.fixture(scope="module")
def kill_shim(tmp_path_factory):
    """A preload library that SIGKILLs the process at the N-th rename, link or unlink
    (N from TOVRIN_KILL_AT, read at every call): a kill just before each step of a commit."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    src = tmp_path_factory.mktemp("shim") / "kill_at.c"
    src.write_text(
        textwrap.dedent("""
        #define _GNU_SOURCE
        #include <dlfcn.h>
        #include <signal.h>
        #include <stdlib.h>
        #include <unistd.h>
        static int calls;
        static void step(void) {
            const char* at = getenv("TOVRIN_KILL_AT");
            if (at && ++calls == atoi(at)) kill(getpid(), SIGKILL);
        }
        #define WRAP(name, params, args) \\
            int name params { \\
                static int (*real) params; \\
                step(); \\
                if (!real) real = (int (*) params)dlsym(RTLD_NEXT, #name); \\
                return real args; \\
            }
        WRAP(rename, (const char* a, const char* b), (a, b))
        WRAP(renameat, (int fa, const char* a, int fb, const char* b), (fa, a, fb, b))
        WRAP(renameat2, (int fa, const char* a, int fb, const char* b, unsigned f),
             (fa, a, fb, b, f))
        WRAP(link, (const char* a, const char* b), (a, b))
        WRAP(linkat, (int fa, const char* a, int fb, const char* b, int f), (fa, a, fb, b, f))
        WRAP(unlink, (const char* a), (a))
        WRAP(unlinkat, (int fd, const char* a, int f), (fd, a, f))
    """)
    )
    lib = src.with_suffix(".so")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(src), "-ldl"], check=True)
    return str(lib)


def run_killed_build(shim, kind, data, target, kill_at):
    script = "import os, tovrin\n"
    script += f"os.environ['TOVRIN_KILL_AT'] = '{kill_at}'\n"  # counting starts at the build
    script += build_script(kind, data, target) + "\n"
    env = dict(os.environ, LD_PRELOAD=shim, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, timeout=120
    ).returncode


@pytest.mark.parametrize("kind", ["prefix", "qgram", "mapping"])
def test_a_build_killed_before_any_commit_step_leaves_the_old_or_the_new_set(
    kind, kill_shim, tmp_path, write_data
):
    old_data = write_data(OLD_ROWS, name="old.tsv")
    new_data = write_data(NEW_ROWS, name="new.tsv")
    # The files a complete build of the new data writes, from a directory of its own.
    reference = tmp_path / "reference"
    reference.mkdir()
    index = tmp_path / "index"
    index.mkdir()
    target = lambda d: str(d / "ids.map") if kind == "mapping" else str(d)  # noqa: E731
    build(kind, new_data, target(reference))
    build(kind, old_data, target(index))
    names = own_files(kind)
    new, old = snapshot(reference, names), snapshot(index, names)
    assert new != old

    outcomes = []
    for kill_at in range(1, 40):
        for name, content in {**old, **BYSTANDERS}.items():
            (index / name).write_bytes(content)
        code = run_killed_build(kill_shim, kind, new_data, target(index), kill_at)
        if code == 0:
            assert snapshot(index, names) == new
            break
        assert code == -9, f"step {kill_at}: exit code {code}"
        # The next load sees one whole set, and leaves only the index's own files when it had
        # an interrupted commit to finish.
        journal = (index / ".tovrin-journal").exists()
        load(kind, new_data, target(index))
        state = snapshot(index, names)
        assert state in (old, new), f"a mix after a kill at step {kill_at}"
        outcomes.append("new" if state == new else "old")
        if journal:
            assert sorted(os.listdir(index)) == sorted(left_files(kind) + list(BYSTANDERS))
        # The next build completes, whatever the kill left, and leaves nothing else behind.
        build(kind, new_data, target(index))
        assert snapshot(index, names) == new
        left = set(os.listdir(index)) - set(left_files(kind)) - set(BYSTANDERS)
        if kind == "mapping":
            # A mapping build sweeps nothing: a temporary it was killed with may stay.
            assert all(TEMP_NAME.fullmatch(n) for n in left), left
            for n in left:
                os.remove(index / n)
        else:
            assert not left
        assert snapshot(index, BYSTANDERS) == BYSTANDERS
    else:
        pytest.fail("the build never ran to its end")
    assert outcomes[0] == "old"
    if kind != "mapping":  # one rename puts a mapping in place: no step comes after it
        assert outcomes[-1] == "new"


@pytest.mark.parametrize("kind", ["prefix", "qgram"])
def test_concurrent_builds_into_one_directory_both_succeed(kind, tmp_path, write_data):
    rows = lambda word: "h\t\t\n" + "".join(f"{word}{i} x{i % 7}\t\t\n" for i in range(20000))  # noqa: E731
    datas = [write_data(rows("alpha"), name="a.tsv"), write_data(rows("beta"), name="b.tsv")]
    sets = []
    for data in datas:
        d = tmp_path / pathlib.Path(data).stem
        d.mkdir()
        build(kind, data, str(d))
        sets.append(snapshot(d, own_files(kind)))
    index = tmp_path / "index"
    index.mkdir()
    for _ in range(3):
        procs = [
            subprocess.Popen(
                [sys.executable, "-c", "import tovrin; " + build_script(kind, data, str(index))]
            )
            for data in datas
        ]
        assert [p.wait(timeout=120) for p in procs] == [0, 0]
        assert snapshot(index, own_files(kind)) in sets
        assert sorted(os.listdir(index)) == sorted(left_files(kind))


def test_temporaries_of_live_writers_survive_a_sweep(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    index = tmp_path / "index"
    index.mkdir()
    dead = index / ".tovrin-00000000000000aa.tmp"
    dead.write_bytes(b"left by a killed build")
    live = index / ".tovrin-00000000000000bb.tmp"
    live.write_bytes(b"a build still writing")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_SH)
        PrefixIndex.build(data, str(index))
        assert sorted(os.listdir(index)) == sorted(PREFIX_FILES + [LOCK, live.name])


def mapping_bytes(column, *rows):
    return b"".join(r.to_bytes(8, "little") for r in (column, *rows))


MAP_BYTES = mapping_bytes(1, 0, 1, 2)  # identifiers Q1, Q2, Q3 in row order


def make_symlink(tmp_path):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "real.map").write_bytes(b"old")
    os.symlink("elsewhere/real.map", tmp_path / "link.map")
    return "link.map"


def make_dangling(tmp_path):
    os.symlink("not-yet.map", tmp_path / "dangling.map")
    return "dangling.map"


def make_private(tmp_path):
    (tmp_path / "private.map").write_bytes(b"old")
    os.chmod(tmp_path / "private.map", 0o600)
    return "private.map"


def make_hard_link(tmp_path):
    (tmp_path / "ids.map").write_bytes(b"old")
    os.link(tmp_path / "ids.map", tmp_path / "other-name.map")
    return "ids.map"


@pytest.mark.parametrize(
    "make, check",
    [
        (lambda t: "n" * 250, lambda t: (t / ("n" * 250)).read_bytes() == MAP_BYTES),
        (
            make_symlink,
            lambda t: (
                (t / "link.map").is_symlink()
                and (t / "elsewhere" / "real.map").read_bytes() == MAP_BYTES
            ),
        ),
        (
            make_dangling,
            lambda t: (
                (t / "dangling.map").is_symlink() and (t / "not-yet.map").read_bytes() == MAP_BYTES
            ),
        ),
        (make_private, lambda t: stat.S_IMODE(os.stat(t / "private.map").st_mode) == 0o600),
        # The name gets a new file; another hard link keeps the old bytes.
        (
            make_hard_link,
            lambda t: (
                (t / "ids.map").read_bytes() == MAP_BYTES
                and (t / "other-name.map").read_bytes() == b"old"
            ),
        ),
    ],
    ids=["long-name", "symlink", "dangling-symlink", "mode-kept", "hard-link"],
)
def test_mapping_targets(make, check, tmp_path, write_data):
    data = IndexData(write_data(OLD_ROWS, name="d.tsv"))
    name = make(tmp_path)
    Mapping.build(data, str(tmp_path / name), 1)
    assert check(tmp_path)
    assert Mapping.load(data, str(tmp_path / name)).get("Q2") == 1
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".tovrin-")]


@pytest.mark.parametrize(
    "make_target",
    [
        lambda t: (t / "a-directory").mkdir() or "a-directory",
        lambda t: "a-directory-to-be/",
        lambda t: (t / "a-directory").mkdir() or "a-directory/",
    ],
    ids=["directory", "trailing-slash", "directory-with-slash"],
)
def test_mapping_target_that_is_a_directory(make_target, tmp_path, write_data):
    data = IndexData(write_data(OLD_ROWS, name="d.tsv"))
    target = str(tmp_path) + "/" + make_target(tmp_path)  # pathlib would drop a trailing "/"
    with pytest.raises(RuntimeError, match=r"^Is a directory \(os error 21\)$"):
        Mapping.build(data, target, 1)


def test_new_files_get_0666_less_the_umask(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    old = os.umask(0o027)
    try:
        PrefixIndex.build(data, str(tmp_path))
        Mapping.build(IndexData(data), str(tmp_path / "ids.map"), 1)
    finally:
        os.umask(old)
    for name in PREFIX_FILES + ["ids.map"]:
        assert stat.S_IMODE(os.stat(tmp_path / name).st_mode) == 0o640, name


def test_a_fifo_target_is_written_in_place(tmp_path, write_data):
    data = IndexData(write_data(OLD_ROWS, name="d.tsv"))
    fifo = tmp_path / "ids.fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    Mapping.build(data, str(fifo), 1)
    reader.join(timeout=30)
    assert received == [MAP_BYTES]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_symlinked_index_file_stays_a_link(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    index = tmp_path / "index"
    index.mkdir()
    (tmp_path / "big-disk").mkdir()
    (tmp_path / "big-disk" / "index.data").write_bytes(b"old")
    os.symlink("../big-disk/index.data", index / "index.data")
    PrefixIndex.build(data, str(index))
    assert (index / "index.data").is_symlink()
    assert b"berlin" in (tmp_path / "big-disk" / "index.data").read_bytes()
    assert PrefixIndex.load(data, str(index)).find_matches("berl")[0][0] == 0


@pytest.mark.parametrize(
    "kind, fifo_name", [("prefix", "index.offsets"), ("qgram", "index.names"), ("data", None)]
)
def test_a_fifo_never_blocks_a_load(kind, fifo_name, tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    if kind == "data":
        os.remove(data)
        os.mkfifo(data)
        call = f"tovrin.IndexData({data!r})"
    else:
        build(kind, data, str(tmp_path))
        os.remove(tmp_path / fifo_name)
        os.mkfifo(tmp_path / fifo_name)
        cls = "PrefixIndex" if kind == "prefix" else "QGramIndex"
        call = f"tovrin.{cls}.load({data!r}, {str(tmp_path)!r})"
    script = f"import tovrin\ntry:\n    {call}\nexcept RuntimeError as e:\n    print(e)\n"
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True
    )
    assert out.stdout.strip() == "No such device (os error 19)"


def test_a_load_that_cannot_write_reads_an_interrupted_commit_through(
    kill_shim, tmp_path, write_data
):
    probe = tmp_path / "probe"
    probe.mkdir()
    mount = "mount --bind {0} {0} && mount -o remount,bind,ro {0}"
    if (
        shutil.which("unshare") is None
        or subprocess.run(
            ["unshare", "-m", "sh", "-c", mount.format(probe)], capture_output=True
        ).returncode
        != 0
    ):
        pytest.skip("no read-only bind mount in a mount namespace here")
    old_data = write_data(OLD_ROWS, name="old.tsv")
    new_data = write_data(NEW_ROWS, name="new.tsv")
    index = tmp_path / "index"
    index.mkdir()
    PrefixIndex.build(old_data, str(index))
    # Four files linked, the journal renamed into place, one of four renames made.
    assert run_killed_build(kill_shim, "prefix", new_data, str(index), 7) == -9
    assert (index / ".tovrin-journal").exists()
    before = sorted(os.listdir(index))
    queries = ["lon", "madrid", "krist", "berlin"]
    script = (
        f"import tovrin; i = tovrin.PrefixIndex.load({new_data!r}, {str(index)!r}); "
        f"print([i.find_matches(q) for q in {queries!r}])"
    )
    out = subprocess.run(
        ["unshare", "-m", "sh", "-c", mount.format(index) + ' && "$0" -c "$1"']
        + [sys.executable, script],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert sorted(os.listdir(index)) == before  # nothing could be changed
    new_index = tmp_path / "new"
    new_index.mkdir()
    PrefixIndex.build(new_data, str(new_index))
    expected = PrefixIndex.load(new_data, str(new_index))
    assert out.stdout.strip() == str([expected.find_matches(q) for q in queries])
    # Where it can write, the load finishes the commit.
    PrefixIndex.load(new_data, str(index))
    assert snapshot(index, PREFIX_FILES) == snapshot(new_index, PREFIX_FILES)
    assert sorted(os.listdir(index)) == sorted(PREFIX_FILES + [LOCK])


def test_a_damaged_journal_is_refused(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    PrefixIndex.build(data, str(tmp_path))
    (tmp_path / ".tovrin-journal").write_bytes(b"tovrin-journal-1 and then garbage")
    message = (
        "damaged journal of an interrupted index build (.tovrin-journal): remove it and "
        "build the index again"
    )
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        PrefixIndex.load(data, str(tmp_path))
    os.remove(tmp_path / ".tovrin-journal")
    PrefixIndex.load(data, str(tmp_path))
