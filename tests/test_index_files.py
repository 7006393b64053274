"""How builds put index and mapping files in place: all or nothing under SIGKILL, nothing left
behind, targets that behave like a create-or-truncate, and loads that never block or mix sets."""

import contextlib
import ctypes
import fcntl
import os
import pathlib
import pickle
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import textwrap
import warnings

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


def compile_shim(tmp_path_factory, name, source):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    src = tmp_path_factory.mktemp("shim") / f"{name}.c"
    src.write_text(textwrap.dedent(source))
    lib = src.with_suffix(".so")
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(lib), str(src), "-ldl"], check=True)
    return str(lib)


@pytest.fixture(scope="module")
def kill_shim(tmp_path_factory):
    """A preload library that SIGKILLs the process at the N-th rename, link or unlink
    (N from TOVRIN_KILL_AT, read at every call): a kill just before each step of a commit."""
    return compile_shim(
        tmp_path_factory,
        "kill_at",
        """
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
    """,
    )


@pytest.fixture(scope="module")
def churn_shim(tmp_path_factory):
    """A preload library that, at every map of a file, first replaces the file TOVRIN_CHURN (read
    at every call) with a copy, as a rebuild would: a new file under the old name."""
    return compile_shim(
        tmp_path_factory,
        "churn",
        """
        #define _GNU_SOURCE
        #include <dlfcn.h>
        #include <fcntl.h>
        #include <stdio.h>
        #include <stdlib.h>
        #include <sys/mman.h>
        #include <unistd.h>
        static void churn(void) {
            const char* path = getenv("TOVRIN_CHURN");
            if (!path) return;
            char tmp[4096], buf[65536];
            snprintf(tmp, sizeof tmp, "%s.churn", path);
            int in = open(path, O_RDONLY), out = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0) write(out, buf, n);
            close(in);
            close(out);
            rename(tmp, path);
        }
        typedef void* (*mmap_t)(void*, size_t, int, int, int, off_t);
        void* mmap(void* a, size_t n, int prot, int flags, int fd, off_t at) {
            static mmap_t real;
            if (!real) real = (mmap_t)dlsym(RTLD_NEXT, "mmap");
            if (fd >= 0) churn();
            return real(a, n, prot, flags, fd, at);
        }
    """,
    )


def run_killed_build(shim, kind, data, target, kill_at, user=None):
    script = "import os, tovrin\n"
    script += f"os.environ['TOVRIN_KILL_AT'] = '{kill_at}'\n"  # counting starts at the build
    script += build_script(kind, data, target) + "\n"
    env = dict(os.environ, LD_PRELOAD=shim, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, timeout=120, **as_user(user)
    ).returncode


def as_user(uid):
    """subprocess arguments that run the child as user and group `uid` (None: as we are)."""
    return {} if uid is None else {"user": uid, "group": uid, "extra_groups": []}


def interrupt_a_rebuild(shim, index, old_data, new_data, kill_at=7, owner=None, gid=None):
    """Builds the old data into `index`, then kills a prefix build of the new data at step
    `kill_at`: 6, its journal synced and no rename made; 7, one of four files renamed; 10, all
    renamed and the journal not yet removed. With `owner`, the folder and the old files are that
    user's (group `gid`), so the build's new files are too, and its journal is given to them: a
    journal as that user's own build leaves it (the interpreter may not be theirs to run)."""
    index.mkdir(exist_ok=True)
    PrefixIndex.build(str(old_data), str(index))
    if owner is not None:
        give(owner, index, gid=gid)
    assert run_killed_build(shim, "prefix", str(new_data), str(index), kill_at) == -9
    assert (index / ".tovrin-journal").exists()
    if owner is not None:
        os.chown(index / ".tovrin-journal", owner, owner if gid is None else gid)
        reissue(index / ".tovrin-journal")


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
    # The reader is there before the build opens the FIFO; the few bytes fit in the pipe's buffer.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        Mapping.build(data, str(fifo), 1)
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert received == MAP_BYTES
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
    "kind, fifo_name, message",
    [
        ("prefix", "index.offsets", "index.offsets is not a regular file"),
        ("qgram", "index.names", "index.names is not a regular file"),
        ("data", None, "No such device (os error 19)"),
    ],
    ids=["prefix", "qgram", "data"],
)
def test_a_fifo_never_blocks_a_load(kind, fifo_name, message, tmp_path, write_data):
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
    assert out.stdout.strip() == message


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
    interrupt_a_rebuild(kill_shim, index, old_data, new_data)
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


DAMAGED = (
    "damaged journal of an interrupted index build (.tovrin-journal): remove it and build the "
    "index again"
)
CHANGED = (
    "journal of an interrupted index build (.tovrin-journal) whose folder changed since that "
    "build: remove it and build the index again"
)
LOCKED = "the index directory is locked by another process (.tovrin-lock stayed locked for 5 s)"


def by_uid(message, uid):
    """`message` for a journal that user `uid` wrote, who alone may be able to remove it."""
    return message.replace(" (.tovrin-journal)", f" by uid {uid} (.tovrin-journal)", 1)


STATX_BTIME = 0x800
# What a journal records of a file: device, inode, size, owner, whether it has a birth time, and
# that birth time (seconds, nanoseconds).
IDENTITY = struct.Struct("<QQQIIqI")


def identity(path):
    """The identity of `path` (its link, for a link), as statx gives it."""
    libc = ctypes.CDLL(None, use_errno=True)
    buf = ctypes.create_string_buffer(256)
    if libc.statx(-100, os.fsencode(path), 0x100, 0x7FF | STATX_BTIME, buf) != 0:  # AT_FDCWD
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err), str(path))
    (mask,) = struct.unpack_from("<I", buf, 0)
    (uid,) = struct.unpack_from("<I", buf, 20)
    ino, size = struct.unpack_from("<QQ", buf, 32)
    sec, nsec = struct.unpack_from("<qI", buf, 80)
    major, minor = struct.unpack_from("<II", buf, 136)
    born = bool(mask & STATX_BTIME)
    return (os.makedev(major, minor), ino, size, uid, int(born), sec * born, nsec * born)


def entry(index, name, pending):
    """The journal entry our commit records for the index file `name` of `index`, whose new file
    waits at `pending`: (index file, folder, name there, temporary name, waiting file, replaced
    file or None)."""
    real = pathlib.Path(os.path.realpath(index / name))
    replaced = identity(real) if os.path.lexists(real) else None
    return (name, identity(real.parent), real.name, pending.name, identity(pending), replaced)


MAGIC = b"tovrin-journal-4"


def encode(me, folder, entries):
    """A journal as our commits write it, checksum and all: the identity of its own file (its size
    not recorded) and of its folder, then entries as entry() gives them."""

    def field(text):
        raw = text.encode() if isinstance(text, str) else text
        return struct.pack("<I", len(raw)) + raw

    out = MAGIC + IDENTITY.pack(*me[:2], 0, *me[3:]) + IDENTITY.pack(*folder)
    out += struct.pack("<I", len(entries))
    for name, where, target, pending, waiting, replaced in entries:
        out += field(name) + IDENTITY.pack(*where) + field(target) + field(pending)
        out += IDENTITY.pack(*waiting) + struct.pack("<I", replaced is not None)
        out += IDENTITY.pack(*(replaced or (0,) * 7))
    h = 0xCBF29CE484222325
    for byte in out:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return out + struct.pack("<Q", h)


def journal_bytes(journal, folder, *entries):
    """The bytes our commit writes into the file `journal` (which must exist) in `folder`."""
    return encode(identity(journal), identity(folder), entries)


def write_journal(index, *entries):
    """Writes the journal of `index`, as our commit would, into the file there (made, 0644, where
    missing), which it records."""
    path = index / ".tovrin-journal"
    if not os.path.lexists(path):
        path.touch()
        os.chmod(path, 0o644)
    path.write_bytes(journal_bytes(path, index, *entries))
    return path


def parse_journal(raw):
    """A journal's own identity, its folder's, and its entries as entry() gives them."""
    assert raw.startswith(MAGIC)
    at = len(MAGIC)

    def take(fmt):
        nonlocal at
        values = struct.unpack_from(fmt, raw, at)
        at += struct.calcsize(fmt)
        return values

    def name():
        nonlocal at
        (n,) = take("<I")
        at += n
        return raw[at - n : at].decode()

    me, folder = take(IDENTITY.format), take(IDENTITY.format)
    entries = []
    for _ in range(take("<I")[0]):
        row = [name(), take(IDENTITY.format), name(), name(), take(IDENTITY.format)]
        (replaces,) = take("<I")
        replaced = take(IDENTITY.format)
        entries.append((*row, replaced if replaces else None))
    return me, folder, entries


def journal_entries(journal):
    return parse_journal(pathlib.Path(journal).read_bytes())[2]


def reissue(journal, change=lambda ident: ident):
    """Rewrites `journal` in place, so it records its file as it is now (after a chown, say), with
    `change` made to every identity it records."""
    _, folder, rows = parse_journal(journal.read_bytes())
    rows = [(r[0], change(r[1]), r[2], r[3], change(r[4]), r[5] and change(r[5])) for r in rows]
    journal.write_bytes(encode(change(identity(journal)), change(folder), rows))


def tree(root):
    """Every name under `root` with its type, bytes, owner and mode, links unfollowed."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            who = (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode))
            if os.path.islink(path):
                out[path] = ("link", os.readlink(path), who)
            elif os.path.isdir(path):
                out[path] = ("dir", None, who)
            else:
                out[path] = ("file", pathlib.Path(path).read_bytes(), who)
    return out


# A planted journal, as someone who may write the index directory (or an archive) could leave
# it; each plants into `index` and may use the files in `outside`.
def planted_entry(index, of="index.data", waiting_at=None, **changes):
    """An entry for the index file `of` whose new file waits at `waiting_at` (made here, in
    `index`, when not given), with the fields given in `changes` put in."""
    if waiting_at is None:
        waiting_at = index / ".tovrin-00000000000000f0.tmp"
        waiting_at.write_bytes(b"a waiting file")
    fields = ["name", "folder", "target", "pending", "waiting", "replaced"]
    fields = dict(zip(fields, entry(index, of, waiting_at), strict=True))
    fields.update(changes)
    return tuple(fields.values())


def plant_absolute(index, outside):
    victim, pending = outside / "victim", outside / ".tovrin-0000000000000001.tmp"
    write_journal(
        index, planted_entry(outside, "victim", pending, name=str(victim), pending=str(pending))
    )


def plant_parent(index, outside):
    pending = outside / ".tovrin-0000000000000001.tmp"
    row = planted_entry(outside, "victim", pending, name="../outside/victim")
    write_journal(index, row[:3] + ("../outside/" + pending.name,) + row[4:])


def plant_pending_elsewhere(index, outside):
    pending = outside / ".tovrin-0000000000000001.tmp"
    row = planted_entry(index, waiting_at=pending)
    write_journal(index, row[:3] + ("../outside/" + pending.name,) + row[4:])


def plant_pending_link(index, outside):
    os.symlink(outside / "victim", index / ".tovrin-0000000000000002.tmp")
    write_journal(
        index,
        planted_entry(
            index,
            waiting_at=index / ".tovrin-0000000000000002.tmp",
            waiting=identity(outside / "victim"),
        ),
    )


def plant_pending_directory(index, outside):
    (index / ".tovrin-0000000000000003.tmp").mkdir()
    write_journal(index, planted_entry(index, waiting_at=index / ".tovrin-0000000000000003.tmp"))


def plant_pending_of_another_inode(index, outside):
    dev, ino, *rest = identity(index / "index.offsets")
    write_journal(index, planted_entry(index, waiting=(dev, ino + 1, *rest)))


def plant_pending_gone(index, outside):
    # Neither waiting nor renamed: the name is not the file the journal recorded.
    row = planted_entry(index)
    os.remove(index / row[3])
    write_journal(index, row)


def plant_bad_name(name):
    def plant(index, outside):
        write_journal(index, planted_entry(index, name=name))

    return plant


def plant_target_elsewhere(index, outside):
    write_journal(index, planted_entry(index, target="index.offsets"))


def plant_another_folder(index, outside):
    write_journal(index, planted_entry(index, folder=identity(outside)))


def plant_no_file_replaced(index, outside):
    write_journal(index, planted_entry(index, replaced=None))


def without_birth_time(ident):
    if not ident[4]:
        pytest.skip("no birth times here: device and inode identify files")
    return (*ident[:4], 0, 0, 0)


def plant_waiting_file_without_birth_time(index, outside):
    row = planted_entry(index)
    write_journal(index, planted_entry(index, waiting=without_birth_time(row[4])))


def plant_journal_link(index, outside):
    pending = outside / ".tovrin-0000000000000001.tmp"
    write_journal(outside, planted_entry(outside, "victim", pending))
    os.symlink(outside / ".tovrin-journal", index / ".tovrin-journal")


def plant_journal_directory(index, outside):
    (index / ".tovrin-journal").mkdir()


def plant_garbage(index, outside):
    (index / ".tovrin-journal").write_bytes(MAGIC + b" and then garbage")


def plant_an_earlier_version(index, outside):
    journal = write_journal(index, planted_entry(index))
    journal.write_bytes(b"tovrin-journal-3" + journal.read_bytes()[len(MAGIC) :])


def plant_one_waiting_file_twice(index, outside):
    row = planted_entry(index)
    write_journal(index, row, ("index.offsets",) + row[1:])


def plant_two_links_of_one_file(index, outside):
    (index / ".tovrin-0000000000000008.tmp").write_bytes(b"x" * 16)
    os.link(index / ".tovrin-0000000000000008.tmp", index / ".tovrin-0000000000000009.tmp")
    write_journal(
        index,
        planted_entry(index, waiting_at=index / ".tovrin-0000000000000008.tmp"),
        planted_entry(index, "index.offsets", index / ".tovrin-0000000000000009.tmp"),
    )


def plant_files_of_two_kinds(index, outside):
    rows = []
    for name, pending in [("index.data", "000a"), ("index.names", "000b")]:
        path = index / f".tovrin-000000000000{pending}.tmp"
        path.write_bytes(b"x")
        rows.append(planted_entry(index, name, path))
    write_journal(index, *rows)


def plant_journal_others_may_write(index, outside):
    os.chmod(write_journal(index, planted_entry(index)), 0o646)


def plant_journal_with_a_second_link(index, outside):
    os.link(write_journal(index, planted_entry(index)), outside / "journal")


# A journal is the very file its build wrote as one, in its directory.
def plant_a_copy_of_a_journal(index, outside):
    journal = write_journal(index, planted_entry(index))
    shutil.copyfile(journal, index / "copy")
    os.rename(index / "copy", journal)


def plant_a_journal_moved_from_another_folder(index, outside):
    # Written in `outside`, naming this index's files; its bytes describe another folder.
    (outside / ".tovrin-journal").touch()
    journal = outside / ".tovrin-journal"
    journal.write_bytes(journal_bytes(journal, outside, planted_entry(index)))
    os.rename(journal, index / ".tovrin-journal")


def plant_a_journal_recorded_without_birth_time(index, outside):
    journal = write_journal(index, planted_entry(index))
    journal.write_bytes(
        encode(without_birth_time(identity(journal)), identity(index), [planted_entry(index)])
    )


def plant_a_third_users_file_in_a_root_journal(index, outside):
    # Root's builds give a new file root's owner or that of the file it replaces, never another.
    if os.geteuid() != 0:
        pytest.skip("a journal of root's")
    row = planted_entry(index)
    os.chown(index / row[3], 65534, 65534)
    write_journal(index, planted_entry(index, waiting=identity(index / row[3])))


# Each with the message it is refused with: what no commit of ours writes is damaged; what one
# could have written, but that does not stand as the journal says, has changed since.
PLANTED = {
    "absolute-paths": (plant_absolute, DAMAGED),
    "parent-paths": (plant_parent, DAMAGED),
    "waiting-file-elsewhere": (plant_pending_elsewhere, DAMAGED),
    "waiting-file-is-a-link": (plant_pending_link, CHANGED),
    "waiting-file-is-a-directory": (plant_pending_directory, CHANGED),
    "waiting-file-of-another-inode": (plant_pending_of_another_inode, CHANGED),
    "waiting-file-gone": (plant_pending_gone, CHANGED),
    "waiting-file-recorded-without-birth-time": (plant_waiting_file_without_birth_time, CHANGED),
    "name-dot-dot": (plant_bad_name(".."), DAMAGED),
    "name-dot": (plant_bad_name("."), DAMAGED),
    "name-300-bytes": (plant_bad_name("n" * 300), DAMAGED),
    "name-not-an-index-file": (plant_bad_name("notes.txt"), DAMAGED),
    "name-leads-elsewhere": (plant_target_elsewhere, CHANGED),
    "another-folder": (plant_another_folder, CHANGED),
    "no-file-replaced-where-one-is": (plant_no_file_replaced, CHANGED),
    "journal-is-a-link": (plant_journal_link, DAMAGED),
    "journal-is-a-directory": (plant_journal_directory, DAMAGED),
    "garbage": (plant_garbage, DAMAGED),
    "an-earlier-version": (plant_an_earlier_version, DAMAGED),
    "one-waiting-file-twice": (plant_one_waiting_file_twice, DAMAGED),
    "two-links-of-one-file": (plant_two_links_of_one_file, DAMAGED),
    "files-of-two-kinds": (plant_files_of_two_kinds, DAMAGED),
    "journal-others-may-write": (plant_journal_others_may_write, DAMAGED),
    "journal-with-a-second-link": (plant_journal_with_a_second_link, DAMAGED),
    "a-copy-of-a-journal": (plant_a_copy_of_a_journal, DAMAGED),
    "a-journal-moved-from-another-folder": (plant_a_journal_moved_from_another_folder, DAMAGED),
    "journal-recorded-without-birth-time": (plant_a_journal_recorded_without_birth_time, DAMAGED),
    "a-third-users-file-in-a-root-journal": (plant_a_third_users_file_in_a_root_journal, DAMAGED),
}
ENTRY_POINTS = ["prefix-load", "qgram-load", "prefix-build", "qgram-build", "mapping-build"]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("plant, message", PLANTED.values(), ids=PLANTED.keys())
def test_a_planted_journal_moves_nothing(plant, message, entry, tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    index, outside = tmp_path / "index", tmp_path / "outside"
    index.mkdir()
    outside.mkdir()
    (outside / "victim").write_bytes(b"the victim's file")
    (outside / ".tovrin-0000000000000001.tmp").write_bytes(b"the attacker's file")
    build("prefix", data, str(index))
    build("qgram", data, str(index))
    plant(index, outside)
    before = tree(tmp_path)
    kind, action = entry.split("-")
    if kind == "mapping":
        # A mapping build acts on no journal: it replaces its file and nothing else.
        build("mapping", data, str(index / "ids.map"))
        after = tree(tmp_path)
        assert after.pop(str(index / "ids.map"))[1] == MAP_BYTES
        assert after == before
        return
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        (build if action == "build" else load)(kind, data, str(index))
    assert tree(tmp_path) == before
    if action == "load":
        # A load without the lock gives the same answer at once: the journal stays as it is.
        os.remove(index / LOCK)
        before = tree(tmp_path)
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            load(kind, data, str(index))
        assert tree(tmp_path) == before


REBUILT = (
    "the index was being rebuilt while it was loaded (its files kept changing for 5 s): load it "
    "again"
)


def test_a_load_without_the_lock_starts_over_while_its_files_change(
    churn_shim, tmp_path, write_data
):
    """No lock file: a load compares its files before and after it opens them. Where index.data
    is replaced at every map, as by endless rebuilds, it gives up after the bound."""
    data = write_data(OLD_ROWS, name="d.tsv")
    PrefixIndex.build(data, str(tmp_path))
    os.remove(tmp_path / LOCK)
    script = textwrap.dedent(f"""
        import os, tovrin
        print(tovrin.PrefixIndex.load({data!r}, {str(tmp_path)!r}).find_matches("berlin"))
        os.environ["TOVRIN_CHURN"] = {str(tmp_path / "index.data")!r}
        try:
            tovrin.PrefixIndex.load({data!r}, {str(tmp_path)!r})
        except RuntimeError as e:
            print(e)
    """)
    env = dict(os.environ, LD_PRELOAD=churn_shim)
    out = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    expected = PrefixIndex.load(data, str(tmp_path)).find_matches("berlin")
    assert out.stdout.splitlines() == [str(expected), REBUILT]


def test_a_damaged_journal_is_refused_until_it_is_removed(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    PrefixIndex.build(data, str(tmp_path))
    (tmp_path / ".tovrin-journal").write_bytes(MAGIC + b" and then garbage")
    with pytest.raises(RuntimeError, match=f"^{re.escape(DAMAGED)}$"):
        PrefixIndex.load(data, str(tmp_path))
    os.remove(tmp_path / ".tovrin-journal")
    assert PrefixIndex.load(data, str(tmp_path)).find_matches("berlin")[0][0] == 0


def test_an_archived_index_with_its_journal_is_refused(kill_shim, tmp_path, write_data):
    index = tmp_path / "index"
    new_data = write_data(NEW_ROWS, name="new.tsv")
    interrupt_a_rebuild(kill_shim, index, write_data(OLD_ROWS, name="old.tsv"), new_data)
    with tarfile.open(tmp_path / "index.tar", "w") as tar:
        tar.add(index, arcname="index")
    unpacked = tmp_path / "unpacked"
    with tarfile.open(tmp_path / "index.tar") as tar:
        tar.extractall(unpacked, filter="data")
    # Extracted files are new files in another folder: not those our build wrote, and the journal
    # is not the file its build wrote as one.
    before = tree(tmp_path)
    with pytest.raises(RuntimeError, match=f"^{re.escape(DAMAGED)}$"):
        PrefixIndex.load(new_data, str(unpacked / "index"))
    assert tree(tmp_path) == before


def test_a_fifo_that_nobody_reads_fails_a_build_at_once(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    os.mkfifo(tmp_path / "index.qgrams")
    os.mkfifo(tmp_path / "ids.map")
    script = (
        "import tovrin\n"
        f"for call in ({build_script('qgram', data, str(tmp_path))!r},"
        f" {build_script('mapping', data, str(tmp_path / 'ids.map'))!r}):\n"
        "    try:\n        exec(call)\n    except RuntimeError as e:\n        print(e)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True
    )
    assert out.stdout.splitlines() == ["No such device or address (os error 6)"] * 2


def test_a_build_through_a_lock_of_its_own_process_fails_instead_of_waiting(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    PrefixIndex.build(data, str(tmp_path))
    # The directory itself is no lock of ours: holding it changes nothing.
    directory = os.open(tmp_path, os.O_RDONLY)
    try:
        fcntl.flock(directory, fcntl.LOCK_EX)
        PrefixIndex.build(data, str(tmp_path))
    finally:
        os.close(directory)
    with open(tmp_path / LOCK, "r+b") as lock:
        fcntl.lockf(lock, fcntl.LOCK_EX)
        with pytest.raises(RuntimeError, match=f"^{re.escape(LOCKED)}$"):
            PrefixIndex.build(data, str(tmp_path))
    assert PrefixIndex.load(data, str(tmp_path)).find_matches("berlin")[0][0] == 0


def test_sweeps_stay_in_the_directory_they_were_given(kill_shim, tmp_path, write_data):
    """An index whose index.data links into another folder leaves its waiting file there when a
    build is killed; a mapping build in that folder leaves it alone, and an index build there that
    sweeps it makes the first index refuse its journal instead of loading a mix."""
    old_data = write_data(OLD_ROWS, name="old.tsv")
    new_data = write_data(NEW_ROWS, name="new.tsv")
    index, other = tmp_path / "index", tmp_path / "other"
    index.mkdir()
    other.mkdir()
    os.symlink("../other/linked.data", index / "index.data")
    reference = tmp_path / "reference"
    reference.mkdir()
    PrefixIndex.build(new_data, str(reference))
    queries = ["lon", "madrid", "berlin", "rom"]
    answers = lambda: [PrefixIndex.load(new_data, str(index)).find_matches(q) for q in queries]  # noqa: E731
    expected = [PrefixIndex.load(new_data, str(reference)).find_matches(q) for q in queries]

    # Journal synced, no rename made: the new index.data waits in `other`.
    interrupt_a_rebuild(kill_shim, index, old_data, new_data, 6)
    assert [n for n in os.listdir(other) if TEMP_NAME.fullmatch(n)]
    Mapping.build(IndexData(old_data), str(other / "ids.map"), 1)
    assert answers() == expected
    assert not (index / ".tovrin-journal").exists()

    interrupt_a_rebuild(kill_shim, index, old_data, new_data, 6)
    PrefixIndex.build(old_data, str(other))
    assert not [n for n in os.listdir(other) if TEMP_NAME.fullmatch(n)]
    with pytest.raises(RuntimeError, match=f"^{re.escape(CHANGED)}$"):
        answers()


# Where the tests run as root, forked children drop to other users to try what those users can
# do. They are forked, not started: the interpreter may live where other users cannot run it.
OTHER_UID, VICTIM_UID = 4242, 4343


def fork_as(uid, func, *args, groups=(), umask=None):
    """Runs func(conn, *args) as user `uid` (group `uid`, in `groups` too) in a forked child;
    returns (pid, conn), the parent's end of a socket on which the child's func may talk, then
    sends what it returned."""
    parent, child = socket.socketpair()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with the pool's threads alive
        pid = os.fork()
    if pid == 0:
        try:
            parent.close()
            os.setgroups(list(groups))
            if umask is not None:
                os.umask(umask)
            os.setgid(uid)
            os.setuid(uid)
            result = ("returned", func(child, *args))
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            result = ("raised", repr(e))
        try:
            child.sendall(b"\0" + pickle.dumps(result))
        finally:
            os._exit(0)
    child.close()
    return pid, parent


def result_of(pid, conn, timeout=120):
    data = b""
    conn.settimeout(timeout)
    try:
        while chunk := conn.recv(65536):
            data += chunk
    except TimeoutError:
        os.kill(pid, signal.SIGKILL)
        raise
    finally:
        conn.close()
        os.waitpid(pid, 0)
    how, value = pickle.loads(data[data.index(b"\0") + 1 :])
    assert how == "returned", value
    return value


def run_as(uid, func, *args, **how):
    return result_of(*fork_as(uid, lambda conn, *a: func(*a), *args, **how))


def errors_of(*calls):
    """The message of each call's RuntimeError (or errno of its OSError); None where it returned."""
    out = []
    for call in calls:
        try:
            call()
            out.append(None)
        except RuntimeError as e:
            out.append(str(e))
        except OSError as e:
            out.append(f"errno {e.errno}")
    return out


@pytest.fixture
def shared_tmp():
    """A folder other users may reach; skipped unless we are root."""
    if os.geteuid() != 0:
        pytest.skip("running children as other users needs root")
    root = pathlib.Path(tempfile.mkdtemp(prefix="tovrin-users-"))
    try:
        os.chmod(root, 0o755)
        yield root
    finally:
        shutil.rmtree(root)


@pytest.fixture
def protected_symlinks():
    """fs.protected_symlinks set for the test, as most distributions set it, and restored."""
    path = pathlib.Path("/proc/sys/fs/protected_symlinks")
    try:
        old = path.read_text()
        path.write_text("1")
    except OSError:
        pytest.skip("fs.protected_symlinks cannot be set here")
    yield
    path.write_text(old)


def test_a_sticky_shared_folder_protects_its_users(shared_tmp, protected_symlinks):
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS)
    home = shared_tmp / "home"
    home.mkdir(mode=0o700)
    victim = home / "bashrc"
    victim.write_bytes(b"the victim's own")
    for p in (home, victim):
        os.chown(p, VICTIM_UID, VICTIM_UID)
    public = shared_tmp / "public"
    public.mkdir()
    os.chmod(public, 0o1777)
    # Another user leaves a journal naming the victim's file, a lock anyone may take, and a link.
    pending = public / ".tovrin-0000000000000001.tmp"
    pending.write_bytes(b"the attacker's")
    row = entry(home, "bashrc", pending)
    write_journal(public, (str(victim), *row[1:]))
    (public / LOCK).touch()
    os.chmod(public / LOCK, 0o666)
    os.symlink(victim, public / "link.map")
    for p in (pending, public / ".tovrin-journal", public / LOCK, public / "link.map"):
        os.lchown(p, OTHER_UID, OTHER_UID)
    reissue(public / ".tovrin-journal")
    before = tree(shared_tmp)

    def victim_builds_and_loads():
        rows = IndexData(str(data))
        Mapping.build(rows, str(public / "ids.map"), 1)
        return errors_of(
            lambda: Mapping.build(rows, str(public / "link.map"), 1),
            lambda: PrefixIndex.load(str(data), str(public)),
            lambda: open(public / "link.map", "wb"),
        )

    assert run_as(VICTIM_UID, victim_builds_and_loads) == [
        "Permission denied (os error 13)",  # the kernel would not follow the link either
        by_uid(DAMAGED, OTHER_UID),
        "errno 13",
    ]
    after = tree(shared_tmp)
    assert after.pop(str(public / "ids.map"))[1] == MAP_BYTES
    assert after == before


def hold_every_lock_a_reader_can(conn, index):
    directory = os.open(index, os.O_RDONLY)
    fcntl.flock(directory, fcntl.LOCK_EX)
    a = os.open(index / LOCK, os.O_RDONLY)
    fcntl.flock(a, fcntl.LOCK_EX)
    fcntl.lockf(a, fcntl.LOCK_SH)
    b = os.open(index / LOCK, os.O_RDONLY)
    fcntl.fcntl(b, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_RDLCK, 0, 0, 0, 0))
    conn.sendall(b"held")
    conn.recv(1)  # until the parent is done


@contextlib.contextmanager
def held_by(uid, hold, *args):
    """While the body runs, hold(conn, *args) runs as user `uid` in a forked child, which sends
    b"held" once it holds what it takes and then waits until the body is done."""
    pid, conn = fork_as(uid, hold, *args)
    if conn.recv(4) != b"held":
        result_of(pid, conn)  # raises with what went wrong
    try:
        yield
    finally:
        conn.shutdown(socket.SHUT_WR)
        result_of(pid, conn)


def test_a_reader_cannot_stall_loads_and_delays_a_build_boundedly(shared_tmp):
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS)
    index = shared_tmp / "index"
    index.mkdir()
    PrefixIndex.build(str(data), str(index))
    with held_by(OTHER_UID, hold_every_lock_a_reader_can, index):
        assert PrefixIndex.load(str(data), str(index)).find_matches("berlin")[0][0] == 0
        Mapping.build(IndexData(str(data)), str(index / "ids.map"), 1)  # takes no lock
        with pytest.raises(RuntimeError, match=f"^{re.escape(LOCKED)}$"):
            PrefixIndex.build(str(data), str(index))
    PrefixIndex.build(str(data), str(index))


def load_until_stopped(conn, data, index, queries, expected, stop):
    seen = {"whole": 0, "mixed": 0, "errors": []}
    while True:
        done = stop.exists()
        try:
            loaded = PrefixIndex.load(str(data), str(index))
            answer = repr([loaded.find_matches(q) for q in queries])
            seen["whole" if answer in expected else "mixed"] += 1
        except BaseException as e:  # noqa: BLE001 - counted
            seen["errors"].append(repr(e))
        if done:
            return seen


@pytest.mark.parametrize("lock", ["readable", "unreadable"])
def test_loads_through_an_unlistable_directory_see_one_whole_set(lock, shared_tmp):
    """A reader races 40 rebuilds; one who cannot open the lock file loads without the lock, and
    starts over where its files changed under it, never answering with a mix or an error."""
    # One data file, two different indexes of it: with and without synonyms.
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS + "".join(f"Town{i}\tQ{i}\tBurg{i};Stadt{i}\n" for i in range(300)))
    queries = ["berlino", "town1", "stadt2", "rom"]
    expected = set()
    for synonyms in (False, True):
        reference = shared_tmp / f"reference-{synonyms}"
        reference.mkdir()
        PrefixIndex.build(str(data), str(reference), use_synonyms=synonyms)
        loaded = PrefixIndex.load(str(data), str(reference))
        expected.add(repr([loaded.find_matches(q) for q in queries]))
    assert len(expected) == 2
    index = shared_tmp / "index"
    index.mkdir()
    os.chmod(index, 0o711)
    PrefixIndex.build(str(data), str(index))
    if lock == "unreadable":
        # Another user's: our builds leave its mode as it is.
        os.chown(index / LOCK, VICTIM_UID, VICTIM_UID)
        os.chmod(index / LOCK, 0o600)
    stop = shared_tmp / "stop"
    child = fork_as(OTHER_UID, load_until_stopped, data, index, queries, expected, stop)
    try:
        for i in range(40):
            PrefixIndex.build(str(data), str(index), use_synonyms=i % 2 == 0)
    finally:
        stop.touch()
        seen = result_of(*child)
    assert seen["errors"] == [] and seen["mixed"] == 0
    assert seen["whole"] > 0
    assert stat.S_IMODE(os.stat(index / LOCK).st_mode) == (0o600 if lock == "unreadable" else 0o644)


def test_a_builder_who_cannot_list_the_directory_finishes_a_killed_commit(kill_shim, shared_tmp):
    """A q-gram build killed mid-commit, then a prefix build into the same directory by a user
    who may write it but not list it: the prefix build finishes the q-gram commit first."""
    old_data, new_data = shared_tmp / "old.tsv", shared_tmp / "new.tsv"
    old_data.write_text(OLD_ROWS)
    new_data.write_text(NEW_ROWS)
    reference = shared_tmp / "reference"
    reference.mkdir()
    PrefixIndex.build(str(old_data), str(reference))
    QGramIndex.build(str(new_data), str(reference), q=2, distance="ped")
    index = shared_tmp / "index"
    index.mkdir()
    os.chown(index, OTHER_UID, OTHER_UID)
    os.chmod(index, 0o300)
    run_as(OTHER_UID, QGramIndex.build, str(old_data), str(index), 2, "ped")
    # Killed with its journal synced and one of five files renamed; made the other user's, whose
    # build it stands for (the interpreter may not be theirs to run).
    assert run_killed_build(kill_shim, "qgram", str(new_data), str(index), 8) == -9
    assert (index / ".tovrin-journal").exists()
    for name in os.listdir(index):
        os.chown(index / name, OTHER_UID, OTHER_UID)
    reissue(index / ".tovrin-journal")
    run_as(OTHER_UID, PrefixIndex.build, str(old_data), str(index))
    names = PREFIX_FILES + QGRAM_FILES
    assert snapshot(index, names) == snapshot(reference, names)
    assert not (index / ".tovrin-journal").exists()


def answers(data, index, queries):
    loaded = PrefixIndex.load(str(data), str(index))
    return [loaded.find_matches(q) for q in queries]


@pytest.mark.parametrize("kill_at", [7, 10], ids=["one-of-four-renamed", "all-renamed"])
def test_a_reader_who_cannot_write_loads_an_interrupted_commit(kill_at, kill_shim, shared_tmp):
    old_data, new_data = shared_tmp / "old.tsv", shared_tmp / "new.tsv"
    old_data.write_text(OLD_ROWS)
    new_data.write_text(NEW_ROWS)
    queries = ["lon", "madrid", "krist", "berlin"]
    reference = shared_tmp / "reference"
    reference.mkdir()
    PrefixIndex.build(str(new_data), str(reference))
    index = shared_tmp / "index"
    interrupt_a_rebuild(kill_shim, index, old_data, new_data, kill_at)
    before = tree(index)
    assert run_as(OTHER_UID, answers, new_data, index, queries) == answers(
        new_data, reference, queries
    )
    assert tree(index) == before


PROJECT_GID, BUILDER_UID = 4545, 4444
FOREIGN = (
    "an interrupted index build of another user (uid {}) left its journal (.tovrin-journal), "
    "naming files this build does not replace: that user's next load or build of the index "
    "finishes it"
)


def leave_a_journal(index, entries):
    """Writes, as whoever runs it, the waiting files and a journal naming them, as our commit
    would: (index file, waiting file, its bytes or None to name a file that is there)."""
    rows = []
    for name, pending, content in entries:
        if content is not None:
            pending.write_bytes(content)
        rows.append(entry(index, name, pending))
    write_journal(index, *rows)


def give(uid, *paths, gid=None):
    for path in paths:
        for p in [path, *(path.rglob("*") if path.is_dir() and not path.is_symlink() else [])]:
            os.lchown(p, uid, uid if gid is None else gid)


def an_index_of(uid, directory, data):
    directory.mkdir()
    PrefixIndex.build(str(data), str(directory))
    give(uid, directory)


def through_a_sticky_folder(tmp, data):
    """Root loads another user's index whose index.data leads to root's file in /tmp-like
    folder, where that user's file waits."""
    public = tmp / "public"
    public.mkdir()
    os.chmod(public, 0o1777)
    victim = public / "roots-file"
    victim.write_bytes(b"root's own")
    evil = tmp / "evil"
    an_index_of(OTHER_UID, evil, data)
    os.remove(evil / "index.data")
    os.symlink(victim, evil / "index.data")
    give(OTHER_UID, evil / "index.data")
    pending = public / ".tovrin-00000000000000a1.tmp"
    run_as(OTHER_UID, leave_a_journal, evil, [("index.data", pending, b"the attacker's")])
    return None, {}, evil, (pending, victim)


def into_a_sticky_index_directory(tmp, data):
    """The owner of a sticky folder keeps an index there; another user adds a journal."""
    index = tmp / "index"
    index.mkdir()
    os.chown(index, VICTIM_UID, VICTIM_UID)
    os.chmod(index, 0o1777)
    run_as(VICTIM_UID, PrefixIndex.build, str(data), str(index))
    pending = index / ".tovrin-00000000000000a2.tmp"
    run_as(OTHER_UID, leave_a_journal, index, [("index.data", pending, b"the attacker's")])
    return VICTIM_UID, {}, index, (pending, index / "index.data")


def the_loaders_own_leftover(mode, gid, groups, forged=False):
    """A user's own leftover temporary lies beside their notes; another user's index links
    index.data to the notes and its journal names the leftover (or, `forged`, the journal is a
    hard link of the user's own lock file, built with umask 000, that the other user wrote)."""

    def setup(tmp, data):
        home = tmp / "home"
        home.mkdir()
        notes, leftover = home / "notes.txt", home / ".tovrin-00000000000000a3.tmp"
        notes.write_bytes(b"the user's notes")
        leftover.write_bytes(b"what a killed Mapping.build left")
        give(VICTIM_UID, home, gid=gid)
        os.chmod(home, mode)
        evil = tmp / "evil"
        an_index_of(OTHER_UID, evil, data)
        os.chmod(evil, 0o777)
        os.remove(evil / "index.data")
        os.symlink(notes, evil / "index.data")
        give(OTHER_UID, evil / "index.data")
        entries = [("index.data", leftover, None)]
        if forged:
            own = tmp / "own"
            own.mkdir()
            os.chown(own, VICTIM_UID, VICTIM_UID)
            run_as(VICTIM_UID, PrefixIndex.build, str(data), str(own), umask=0)
            assert stat.S_IMODE(os.stat(own / LOCK).st_mode) == 0o666

            def forge():
                os.link(own / LOCK, evil / ".tovrin-journal")
                journal = evil / ".tovrin-journal"
                rows = [entry(evil, n, p) for n, p, _ in entries]
                with open(journal, "r+b") as f:
                    f.write(journal_bytes(journal, evil, *rows))

            run_as(OTHER_UID, forge)
        else:
            run_as(OTHER_UID, leave_a_journal, evil, entries)
        return VICTIM_UID, {"groups": groups}, evil, (leftover, notes)

    return setup


CROSS_USER_JOURNALS = {
    "root-through-a-link-into-a-sticky-folder": through_a_sticky_folder,
    "owner-of-a-sticky-index-directory": into_a_sticky_index_directory,
    "the-loaders-own-leftover": the_loaders_own_leftover(0o755, VICTIM_UID, ()),
    "the-loaders-own-leftover-in-a-2775-project-folder": the_loaders_own_leftover(
        0o2775, PROJECT_GID, (PROJECT_GID,)
    ),
    "a-journal-forged-through-a-hard-link": the_loaders_own_leftover(
        0o755, VICTIM_UID, (), forged=True
    ),
}


@pytest.mark.parametrize("setup", CROSS_USER_JOURNALS.values(), ids=CROSS_USER_JOURNALS.keys())
def test_a_journal_moves_nothing_its_writer_could_not(setup, shared_tmp):
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS)
    loader, how, index, (pending, target) = setup(shared_tmp, data)
    before = tree(shared_tmp)
    # The journal's writer cannot make the rename itself...
    assert run_as(OTHER_UID, errors_of, lambda: os.rename(pending, target)) in (
        ["errno 1"],
        ["errno 13"],
    )
    # ...so no load makes it for them, and the message says whose journal it is.
    call = lambda: PrefixIndex.load(str(data), str(index))  # noqa: E731
    writer = os.lstat(index / ".tovrin-journal").st_uid
    expected = DAMAGED if writer == (loader or 0) else by_uid(DAMAGED, writer)
    if loader is None:
        assert errors_of(call) == [expected]
    else:
        assert run_as(loader, errors_of, call, **how) == [expected]
    assert tree(shared_tmp) == before


def interrupted_by_another_user(kill_shim, tmp, kill_at=7):
    """An index whose owner's prefix rebuild was killed with one of four files renamed."""
    old_data, new_data = tmp / "old.tsv", tmp / "new.tsv"
    old_data.write_text(OLD_ROWS)
    new_data.write_text(NEW_ROWS)
    index = tmp / "index"
    interrupt_a_rebuild(kill_shim, index, old_data, new_data, kill_at, owner=OTHER_UID)
    return old_data, new_data, index


def expected_answers(tmp, data, queries, name):
    reference = tmp / name
    reference.mkdir()
    PrefixIndex.build(str(data), str(reference))
    return reference, answers(data, reference, queries)


QUERIES = ["lon", "madrid", "krist", "berlin", "rom"]


def test_another_users_interrupted_commit_is_read_through_and_left_to_them(kill_shim, shared_tmp):
    old_data, new_data, index = interrupted_by_another_user(kill_shim, shared_tmp)
    reference, expected = expected_answers(shared_tmp, new_data, QUERIES, "reference")
    before = tree(index)
    assert answers(new_data, index, QUERIES) == expected
    assert run_as(VICTIM_UID, answers, new_data, index, QUERIES) == expected
    # A build that would not replace every file of that commit leaves it alone.
    with pytest.raises(RuntimeError, match=f"^{re.escape(FOREIGN.format(OTHER_UID))}$"):
        QGramIndex.build(str(new_data), str(index), 2, "ped")
    assert tree(index) == before
    # Its writer finishes it.
    assert run_as(OTHER_UID, answers, new_data, index, QUERIES) == expected
    assert snapshot(index, PREFIX_FILES) == snapshot(reference, PREFIX_FILES)
    assert not (index / ".tovrin-journal").exists()


def test_a_build_that_replaces_every_file_supersedes_another_users_commit(kill_shim, shared_tmp):
    old_data, new_data, index = interrupted_by_another_user(kill_shim, shared_tmp)
    reference, expected = expected_answers(shared_tmp, old_data, QUERIES, "reference")
    PrefixIndex.build(str(old_data), str(index))
    assert not (index / ".tovrin-journal").exists()
    assert snapshot(index, PREFIX_FILES) == snapshot(reference, PREFIX_FILES)
    assert run_as(OTHER_UID, answers, old_data, index, QUERIES) == expected


def test_a_readers_lock_never_makes_a_load_wait_to_finish_a_journal(kill_shim, shared_tmp):
    old_data, new_data = shared_tmp / "old.tsv", shared_tmp / "new.tsv"
    old_data.write_text(OLD_ROWS)
    new_data.write_text(NEW_ROWS)
    index = shared_tmp / "index"
    interrupt_a_rebuild(kill_shim, index, old_data, new_data)
    reference, expected = expected_answers(shared_tmp, new_data, QUERIES, "reference")
    with held_by(OTHER_UID, hold_every_lock_a_reader_can, index):
        before = tree(index)
        assert answers(new_data, index, QUERIES) == expected  # read through, at once
        assert tree(index) == before
    assert answers(new_data, index, QUERIES) == expected  # and now finished
    assert not (index / ".tovrin-journal").exists()


@pytest.mark.parametrize("kind", ["prefix", "mapping"])
@pytest.mark.parametrize(
    "owner, builder, groups, old_mode, expected",
    [
        (VICTIM_UID, BUILDER_UID, [PROJECT_GID], 0o660, (BUILDER_UID, PROJECT_GID, 0o660)),
        (VICTIM_UID, BUILDER_UID, [], 0o666, (BUILDER_UID, BUILDER_UID, 0o606)),
        (VICTIM_UID, BUILDER_UID, [PROJECT_GID], 0o4770, (BUILDER_UID, PROJECT_GID, 0o770)),
        (VICTIM_UID, None, [], 0o4750, (VICTIM_UID, PROJECT_GID, 0o4750)),
        # Set after the last write, which would clear them.
        (BUILDER_UID, BUILDER_UID, [PROJECT_GID], 0o6775, (BUILDER_UID, PROJECT_GID, 0o6775)),
    ],
    ids=["group-kept", "group-lost", "owner-lost", "both-kept-by-root", "owners-own-set-id"],
)
def test_a_rebuild_gives_no_one_access_the_old_file_did_not(
    kind, owner, builder, groups, old_mode, expected, shared_tmp
):
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS)
    index = shared_tmp / "index"
    index.mkdir()
    target = index / "ids.map" if kind == "mapping" else index
    build(kind, str(data), str(target))
    for name in left_files(kind):
        os.chown(index / name, owner, PROJECT_GID)
        os.chmod(index / name, old_mode)
    files = [index / name for name in own_files(kind)]
    if builder is None:
        build(kind, str(data), str(target))
    else:
        os.chown(index, builder, builder)
        run_as(builder, build, kind, str(data), str(target), groups=groups)
    for f in files:
        st = os.stat(f)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == expected, f.name


ACCESS_ACL, DEFAULT_ACL = "system.posix_acl_access", "system.posix_acl_default"


def acl_granting_read(uid, group=4):
    """A POSIX ACL, as the kernel stores it, that gives user `uid` read access: owner rw, group
    `group` (r), mask r, others nothing."""
    undefined = 0xFFFFFFFF
    entries = [(0x01, 6, undefined), (0x02, 4, uid), (0x04, group, undefined)]
    entries += [(0x10, 4, undefined), (0x20, 0, undefined)]
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries)


def read_errors(paths):
    out = []
    for path in paths:
        try:
            pathlib.Path(path).read_bytes()
            out.append(None)
        except OSError as e:
            out.append(e.errno)
    return out


@pytest.mark.parametrize(
    "old_acl", [False, True], ids=["old-files-without-acl", "old-files-with-acl"]
)
def test_a_rebuild_keeps_the_old_files_acl_not_the_folders_default(old_acl, shared_tmp):
    """Files built with umask 027, then a default ACL on the folder that lets another user read:
    a rebuild's files get the old files' access ACL (none, or the one each had), not the
    folder's."""
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS)
    index = shared_tmp / "index"
    index.mkdir()
    targets = {"prefix": str(index), "qgram": str(index), "mapping": str(index / "ids.map")}
    for kind, target in targets.items():
        run_as(0, build, kind, str(data), target, umask=0o027)
    files = [index / name for kind in targets for name in own_files(kind)]
    try:
        os.setxattr(index, DEFAULT_ACL, acl_granting_read(OTHER_UID))
        for f in files if old_acl else []:
            os.setxattr(f, ACCESS_ACL, acl_granting_read(VICTIM_UID))
    except OSError as e:
        pytest.skip(f"no ACLs here: {e}")
    before = {f: stat.S_IMODE(os.stat(f).st_mode) for f in files}
    for kind, target in targets.items():
        build(kind, str(data), target)
    assert {f: stat.S_IMODE(os.stat(f).st_mode) for f in files} == before
    for f in files:
        if old_acl:
            assert os.getxattr(f, ACCESS_ACL) == acl_granting_read(VICTIM_UID)
        else:
            assert ACCESS_ACL not in os.listxattr(f)
    assert run_as(OTHER_UID, read_errors, files) == [13] * len(files)
    assert run_as(VICTIM_UID, read_errors, files) == [None if old_acl else 13] * len(files)


F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)


def hold_leases(conn, paths, flock=False):
    """Holds a write lease (and, with `flock`, a shared flock) on each of `paths` until the other
    end of `conn` is shut; breaks are ignored, so each lease stays until the kernel revokes it."""
    signal.signal(signal.SIGIO, signal.SIG_IGN)
    fds = [os.open(path, os.O_RDONLY) for path in paths]
    for fd in fds:
        if flock:
            fcntl.flock(fd, fcntl.LOCK_SH)
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
    conn.sendall(b"held")
    conn.recv(1)


def without_proc(func, *args):
    """func(*args) run as root in a mount namespace of its own whose /proc is unmounted, as in a
    container or chroot without it; skips where that cannot be made."""
    if os.geteuid() != 0:
        pytest.skip("a mount namespace of its own needs root")

    def child(conn):
        libc = ctypes.CDLL(None, use_errno=True)
        clone_newns, ms_rec, ms_private, mnt_detach = 0x20000, 0x4000, 0x40000, 2
        if (
            libc.unshare(clone_newns) != 0
            or libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0
            or libc.umount2(b"/proc", mnt_detach) != 0
        ):
            return ("skip", os.strerror(ctypes.get_errno()))
        assert not os.path.exists("/proc/self")
        return ("done", func(*args))

    how, value = result_of(*fork_as(0, child))
    if how == "skip":
        pytest.skip(f"no mount namespace without /proc here: {value}")
    return value


@pytest.mark.parametrize("leased", [False, True], ids=["acl-read-by-name", "acl-unreadable"])
def test_a_rebuild_without_proc_gives_no_one_access_the_old_file_did_not(leased, shared_tmp):
    """Old files root:project 0640 whose ACL lets one user read and the group nothing, rebuilt
    where /proc is missing: the ACL is read from the old file opened again by name; where that
    cannot be had either (another process holds a lease on it), the new file gets no ACL and no
    group bits."""
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS)
    index = shared_tmp / "index"
    index.mkdir()
    targets = {"prefix": str(index), "mapping": str(index / "ids.map")}
    for kind, target in targets.items():
        build(kind, str(data), target)
    files = [index / name for kind in targets for name in own_files(kind)]
    acl = acl_granting_read(VICTIM_UID, group=0)
    for f in files:
        os.chown(f, 0, PROJECT_GID)
        os.chmod(f, 0o640)
        try:
            os.setxattr(f, ACCESS_ACL, acl)
        except OSError as e:
            pytest.skip(f"no ACLs here: {e}")

    def rebuild():
        for kind, target in targets.items():
            build(kind, str(data), target)

    if leased:
        with held_by(0, hold_leases, files):
            without_proc(rebuild)
    else:
        without_proc(rebuild)
    for f in files:
        st = os.stat(f)
        assert (st.st_uid, st.st_gid) == (0, PROJECT_GID), f.name
        if leased:
            assert stat.S_IMODE(st.st_mode) == 0o600, f.name
            assert ACCESS_ACL not in os.listxattr(f)
        else:
            assert stat.S_IMODE(st.st_mode) == 0o640, f.name
            assert os.getxattr(f, ACCESS_ACL) == acl
    member = run_as(BUILDER_UID, read_errors, files, groups=(PROJECT_GID,))
    assert member == [13] * len(files)
    assert run_as(VICTIM_UID, read_errors, files) == [13 if leased else None] * len(files)


def test_a_leased_temporary_costs_a_build_no_wait(shared_tmp):
    """Another user leaves files under our temporary names in a sticky index folder and holds a
    shared flock (so a sweep keeps them) and a lease on each: the sweep leaves them without
    waiting for the leases to be broken (45 s each by default, fs.lease-break-time)."""
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS)
    index = shared_tmp / "index"
    index.mkdir()
    os.chmod(index, 0o1777)
    PrefixIndex.build(str(data), str(index))
    temps = [index / f".tovrin-00000000000000b{i}.tmp" for i in range(2)]
    run_as(OTHER_UID, lambda: [t.write_bytes(b"theirs") for t in temps])
    with held_by(OTHER_UID, hold_leases, temps, True):
        # Far less than the leases' breaks would take.
        result_of(*fork_as(0, lambda conn: PrefixIndex.build(str(data), str(index))), timeout=30)
    assert [t.read_bytes() for t in temps] == [b"theirs"] * 2
    assert PrefixIndex.load(str(data), str(index)).find_matches("berlin")[0][0] == 0


LEASED = "{} is leased by another process (it stayed leased for 5 s)"


@pytest.mark.parametrize(
    "leased, action, message",
    [("index.data", "load", LEASED.format("index.data")), (LOCK, "load", None)]
    + [(LOCK, "build", LEASED.format(LOCK))],
    ids=["index-file-load", "lock-load", "lock-build"],
)
def test_another_users_lease_holds_a_call_no_longer_than_the_bound(
    leased, action, message, shared_tmp
):
    """A load that cannot open the lock for a lease goes without it; any other open that meets a
    lease tries again until the bound and then names the file."""
    data = shared_tmp / "d.tsv"
    data.write_text(OLD_ROWS)
    index = shared_tmp / "index"
    an_index_of(OTHER_UID, index, data)
    with held_by(OTHER_UID, hold_leases, [index / leased]):
        call = build if action == "build" else load
        got = errors_of(lambda: call("prefix", str(data), str(index)))
    assert got == [message]


@pytest.mark.parametrize("umask, mode", [(0o077, 0o644), (0o002, 0o664)], ids=["077", "002"])
def test_every_reader_may_take_the_shared_lock(umask, mode, tmp_path, write_data):
    """The lock file is readable by all who may reach the folder whatever the umask, so no reader
    loads without the lock; a builder's own lock file from before gets that at its next build."""
    data = write_data(OLD_ROWS, name="d.tsv")
    old = os.umask(umask)
    try:
        PrefixIndex.build(data, str(tmp_path))
        assert stat.S_IMODE(os.stat(tmp_path / LOCK).st_mode) == mode
        os.chmod(tmp_path / LOCK, 0o600)
        QGramIndex.build(data, str(tmp_path))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / LOCK).st_mode) == 0o644


def test_a_journal_as_our_commit_writes_it_is_finished(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    PrefixIndex.build(data, str(tmp_path))
    pending = tmp_path / ".tovrin-00000000000000e0.tmp"
    shutil.copyfile(tmp_path / "index.data", pending)
    write_journal(tmp_path, entry(tmp_path, "index.data", pending))
    assert PrefixIndex.load(data, str(tmp_path)).find_matches("berlin")[0][0] == 0
    assert sorted(os.listdir(tmp_path)) == sorted(["d.tsv", LOCK, *PREFIX_FILES])


def relocate(index, public, links):
    """What someone who may write `index` does to another's interrupted commit: moves the new file
    of each index file in `links` (waiting, or renamed already) into `public` under its temporary
    name, and makes the index file a link to the file `links` gives."""
    for row in journal_entries(index / ".tovrin-journal"):
        name, pending = row[0], row[3]
        if name not in links:
            continue
        waiting = index / pending if os.path.lexists(index / pending) else index / name
        os.rename(waiting, public / pending)
        if os.path.isdir(index / name) and not os.path.islink(index / name):
            shutil.rmtree(index / name)
        elif os.path.lexists(index / name):
            os.remove(index / name)
        os.symlink(links[name], index / name)
    return sorted(row[3] for row in journal_entries(index / ".tovrin-journal"))


@pytest.mark.parametrize("case", ["roots-own-journal", "a-group-member-moves-the-owners-file"])
def test_a_journal_renames_only_where_its_build_wrote(case, kill_shim, shared_tmp):
    """An interrupted commit whose new files someone who may write the index folder moved into a
    sticky shared folder, linking the index files to files there that they may not replace: the
    writer's next load renames nothing."""
    old_data, new_data = shared_tmp / "old.tsv", shared_tmp / "new.tsv"
    old_data.write_text(OLD_ROWS)
    new_data.write_text(NEW_ROWS)
    public = shared_tmp / "public"
    public.mkdir()
    os.chmod(public, 0o1777)
    script, private = public / "roots-script", public / "private"
    script.write_bytes(b"#!/bin/sh\necho root's own\n")
    os.chmod(script, 0o755)
    private.write_bytes(b"a third user's own")
    os.chown(private, VICTIM_UID, VICTIM_UID)
    os.chmod(private, 0o600)
    index = shared_tmp / "index"
    if case == "roots-own-journal":
        # An administrator rebuilds a user's index; the build keeps that user as the owner.
        interrupt_a_rebuild(kill_shim, index, old_data, new_data, 7, owner=OTHER_UID)
        os.chown(index / ".tovrin-journal", 0, 0)
        reissue(index / ".tovrin-journal")
        loader, links = None, {"index.id-to-index": script, "index.offsets": private}
    else:
        # A team folder: its owner's interrupted build, and another member of the group.
        interrupt_a_rebuild(
            kill_shim, index, old_data, new_data, 7, owner=BUILDER_UID, gid=PROJECT_GID
        )
        os.chmod(index, 0o2770)
        loader, links = BUILDER_UID, {"index.id-to-index": private}
        private.chmod(0o600)
        os.chown(private, BUILDER_UID, BUILDER_UID)
    pendings = run_as(OTHER_UID, relocate, index, public, links, groups=(PROJECT_GID,))
    moved = [public / p for p in pendings if (public / p).exists()]
    assert moved
    # The mover could not make these renames itself...
    assert run_as(OTHER_UID, errors_of, *[lambda p=p: os.rename(p, private) for p in moved]) == [
        "errno 1"
    ] * len(moved)
    before = tree(shared_tmp)
    # ...and its writer's load makes none of them.
    call = lambda: PrefixIndex.load(str(new_data), str(index))  # noqa: E731
    if loader is None:
        assert errors_of(call) == [CHANGED]
    else:
        assert run_as(loader, errors_of, call, groups=(PROJECT_GID,)) == [CHANGED]
    assert tree(shared_tmp) == before


TMPFS_SCRIPT = """
import os, subprocess, sys
sys.path.insert(0, sys.argv[4])
from tovrin import PrefixIndex
from test_index_files import journal_entries
index, other, shim, old, new = [sys.argv[i] for i in (1, 2, 3, 5, 6)]
PrefixIndex.build(old, index)
env = dict(os.environ, LD_PRELOAD=shim, TOVRIN_KILL_AT="6")
code = "import tovrin; tovrin.PrefixIndex.build(%r, %r)" % (new, index)
assert subprocess.run([sys.executable, "-c", code], env=env).returncode == -9
row = next(r for r in journal_entries(index + "/.tovrin-journal") if r[0] == "index.data")
_, ino, size, *_ = row[4]
victim = os.path.join(other, "roots-file")
with open(victim, "wb") as f:
    f.write(b"root's own")
# Files on the other file system until one has the inode number the journal recorded.
made = []
while True:
    path = os.path.join(other, "f%d" % len(made))
    open(path, "wb").close()
    made.append(path)
    if os.stat(path).st_ino >= ino:
        break
if os.stat(made[-1]).st_ino != ino:
    print("SKIP inode", ino, "not reached")
    sys.exit(0)
os.truncate(made[-1], size)
os.rename(made[-1], os.path.join(other, row[3]))
os.remove(os.path.join(index, "index.data"))
os.symlink(victim, os.path.join(index, "index.data"))
try:
    PrefixIndex.load(new, index)
    print("LOADED")
except RuntimeError as e:
    print("ERROR", e)
print("VICTIM", open(victim, "rb").read())
"""


def test_a_waiting_file_on_another_file_system_with_the_recorded_inode_is_refused(
    kill_shim, tmp_path, write_data
):
    old_data = write_data(OLD_ROWS, name="old.tsv")
    new_data = write_data(NEW_ROWS, name="new.tsv")
    index, other = tmp_path / "index", tmp_path / "other"
    index.mkdir()
    other.mkdir()
    mount = "mount -t tmpfs tovrin-a {0} && mount -t tmpfs -o mode=1777 tovrin-b {1}"
    if shutil.which("unshare") is None or (
        subprocess.run(
            ["unshare", "-m", "sh", "-c", mount.format(index, other)], capture_output=True
        ).returncode
        != 0
    ):
        pytest.skip("no tmpfs mounts in a mount namespace here")
    out = subprocess.run(
        [
            "unshare",
            "-m",
            "sh",
            "-c",
            mount.format(index, other) + ' && s=$1 && shift && exec "$0" -c "$s" "$@"',
        ]
        + [sys.executable, TMPFS_SCRIPT, str(index), str(other), kill_shim]
        + [str(pathlib.Path(__file__).parent), old_data, new_data],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    if out.stdout.startswith("SKIP"):
        pytest.skip(out.stdout.strip())
    assert out.stdout.splitlines() == [f"ERROR {CHANGED}", 'VICTIM b"root\'s own"']


def restore_backups(index, backup):
    for name in os.listdir(index):
        if name.startswith("index."):
            os.remove(index / name)
    for name in os.listdir(backup):
        shutil.copy(backup / name, index / name)


@pytest.mark.parametrize("kill_at", [6, 7, 10], ids=["none-renamed", "one-renamed", "all-renamed"])
def test_backups_restored_after_an_interrupted_build_stay(kill_at, kill_shim, tmp_path, write_data):
    old_data = write_data(OLD_ROWS, name="old.tsv")
    new_data = write_data(NEW_ROWS, name="new.tsv")
    index, backup = tmp_path / "index", tmp_path / "backup"
    backup.mkdir()
    for week in range(2):  # last week's backup, then this week's index
        interrupt_a_rebuild(kill_shim, index, old_data, new_data, kill_at)
        if week == 0:
            for name in PREFIX_FILES:
                shutil.copy(index / name, backup / name)
            os.remove(index / ".tovrin-journal")
    restore_backups(index, backup)
    before = tree(tmp_path)
    for call in (PrefixIndex.load, PrefixIndex.build):
        with pytest.raises(RuntimeError, match=f"^{re.escape(CHANGED)}$"):
            call(new_data, str(index))
    assert tree(tmp_path) == before


def test_a_journal_is_finished_after_a_reboot_changed_device_numbers(
    kill_shim, tmp_path, write_data
):
    old_data = write_data(OLD_ROWS, name="old.tsv")
    new_data = write_data(NEW_ROWS, name="new.tsv")
    index, reference = tmp_path / "index", tmp_path / "reference"
    reference.mkdir()
    PrefixIndex.build(new_data, str(reference))
    interrupt_a_rebuild(kill_shim, index, old_data, new_data, 7)
    journal = index / ".tovrin-journal"
    if not identity(journal)[4]:
        pytest.skip("no birth times here: device numbers identify the files")
    reissue(journal, lambda ident: (ident[0] + 1, *ident[1:]))
    assert answers(new_data, index, QUERIES) == answers(new_data, reference, QUERIES)
    assert snapshot(index, PREFIX_FILES) == snapshot(reference, PREFIX_FILES)
    assert sorted(os.listdir(index)) == sorted(PREFIX_FILES + [LOCK])


@pytest.mark.parametrize("kind", ["prefix", "qgram"])
def test_a_first_build_killed_at_any_step_is_finished_or_absent(
    kind, kill_shim, tmp_path, write_data
):
    """No file is there to replace: each rename may put a file only where none is."""
    data = write_data(NEW_ROWS, name="new.tsv")
    reference = tmp_path / "reference"
    reference.mkdir()
    build(kind, data, str(reference))
    names = own_files(kind)
    finished = 0
    for kill_at in range(1, 40):
        index = tmp_path / f"index-{kill_at}"
        index.mkdir()
        code = run_killed_build(kill_shim, kind, data, str(index), kill_at)
        if code == 0:
            break
        assert code == -9
        journal = (index / ".tovrin-journal").exists()
        if journal:
            load(kind, data, str(index))
            assert snapshot(index, names) == snapshot(reference, names)
            assert sorted(os.listdir(index)) == sorted(left_files(kind))
            finished += 1
        else:
            assert not any((index / name).exists() for name in names)
    else:
        pytest.fail("the build never ran to its end")
    assert finished > 0


# What a load reads: only regular files, each no larger than the files loaded before it allow.

NOT_REGULAR = "{} is not a regular file"
TOO_LARGE = "{} is larger than the files loaded before it allow: files that do not belong together"
NO_DEVICE = "No such device (os error 19)"
ALLOWANCE = 1 << 20
IN_OPEN = 0x20


def count_opens(path, action):
    """Runs `action` and returns how often it opened the file at `path`, as inotify saw it: a
    FIFO's or a device's open runs its driver, a look at what it is does not."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        pytest.skip("no inotify here")
    try:
        if libc.inotify_add_watch(fd, os.fsencode(path), IN_OPEN) < 0:
            pytest.skip(f"inotify cannot watch {path}")
        action()
        try:
            events = os.read(fd, 1 << 16)
        except BlockingIOError:
            return 0
        opens, at = 0, 0
        while at < len(events):
            _, mask, _, length = struct.unpack_from("iIII", events, at)
            opens += bool(mask & IN_OPEN)
            at += 16 + length
        return opens
    finally:
        os.close(fd)


def place_node(node, path):
    """Puts a file that is not regular at `path`, directly or through a link; returns the node to
    watch when it is one of our own."""
    if node in ("/dev/null", "/dev/zero"):
        os.symlink(node, path)
        return None
    own = path.with_name("node") if node.endswith("-link") else path
    if node.startswith("fifo"):
        os.mkfifo(own)
    elif node.startswith("socket"):
        with socket.socket(socket.AF_UNIX) as s:
            # bind() takes short paths only: a name relative to the working directory.
            cwd = os.getcwd()
            os.chdir(own.parent)
            try:
                s.bind(own.name)
            finally:
                os.chdir(cwd)
    else:
        try:
            os.mknod(own, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # /dev/null's numbers
        except PermissionError:
            pytest.skip("no device nodes may be made here")
    if own != path:
        os.symlink(own.name, path)
    return None if node.startswith("socket") else own


@pytest.mark.parametrize(
    "node", ["/dev/null", "/dev/zero", "fifo", "fifo-link", "socket-link", "device"]
)
@pytest.mark.parametrize(
    "kind, name, message",
    [
        ("prefix", "index.data", NOT_REGULAR.format("index.data")),
        ("qgram", "index.config", NOT_REGULAR.format("index.config")),
        ("data", "d.tsv", NO_DEVICE),
        ("mapping", "ids.map", NO_DEVICE),
    ],
    ids=["prefix", "qgram", "data", "mapping"],
)
def test_a_load_opens_only_regular_files(node, kind, name, message, tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    target = str(tmp_path / "ids.map") if kind == "mapping" else str(tmp_path)
    if kind != "data":
        build(kind, data, target)
    os.remove(tmp_path / name)
    watched = place_node(node, tmp_path / name)

    def refused():
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            IndexData(data) if kind == "data" else load(kind, data, target)

    if watched is None:
        refused()
        return
    assert count_opens(watched, refused) == 0
    try:
        opened = count_opens(
            watched, lambda: os.close(os.open(watched, os.O_RDONLY | os.O_NONBLOCK))
        )
    except PermissionError:
        pytest.skip("device nodes do not open here")
    assert opened == 1


def test_without_proc_a_load_opens_the_name_again_and_compares(tmp_path, write_data):
    data = write_data(OLD_ROWS, name="d.tsv")
    good, bad = tmp_path / "good", tmp_path / "bad"
    for index in (good, bad):
        index.mkdir()
        build("prefix", data, str(index))
    os.remove(bad / "index.lengths")
    os.mkfifo(bad / "index.lengths")

    def loads():
        return [str(PrefixIndex.load(data, str(good)).find_matches("berl"))] + errors_of(
            lambda: PrefixIndex.load(data, str(bad))
        )

    expected = PrefixIndex.load(data, str(good)).find_matches("berl")
    assert without_proc(loads) == [str(expected), NOT_REGULAR.format("index.lengths")]


LOAD_UNDER_A_LIMIT = """
import resource, sys, tovrin
# Far below the 1 GiB a load that believed the file would map and copy.
resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
kind, data, target = sys.argv[1:]
try:
    if kind == "prefix":
        tovrin.PrefixIndex.load(data, target)
    elif kind == "qgram":
        tovrin.QGramIndex.load(data, target)
    else:
        tovrin.Mapping.load(tovrin.IndexData(data), target)
except (RuntimeError, MemoryError) as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize(
    "kind, sparse, named",
    [
        ("prefix", ["index.offsets"], "index.offsets"),
        ("prefix", ["index.id-to-index"], "index.id-to-index"),
        ("prefix", ["index.lengths"], "index.lengths"),
        ("prefix", ["index.lengths", "index.id-to-index", "index.offsets"], "index.offsets"),
        ("qgram", ["index.qgram-offsets"], "index.qgram-offsets"),
        ("qgram", ["index.name-offsets"], "index.name-offsets"),
        ("qgram", ["index.name-offsets", "index.qgram-offsets"], "index.qgram-offsets"),
        ("mapping", ["ids.map"], "ids.map"),
    ],
    ids=[
        "offsets",
        "id-to-index",
        "lengths",
        "all-three",
        "qgram-offsets",
        "name-offsets",
        "both",
        "map",
    ],
)
def test_a_file_larger_than_the_others_allow_is_refused_unread(
    kind, sparse, named, tmp_path, write_data
):
    rows = "".join(f"Town{i}\tQ{i}\tBurg{i}\n" for i in range(500))
    data = write_data(OLD_ROWS + rows, name="d.tsv")
    target = str(tmp_path / "ids.map") if kind == "mapping" else str(tmp_path)
    build(kind, data, target)
    for name in sparse:
        os.truncate(tmp_path / name, 1 << 30)
    out = subprocess.run(
        [sys.executable, "-c", LOAD_UNDER_A_LIMIT, kind, data, target],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    shown = target if kind == "mapping" else named
    assert out.stdout.strip() == "RuntimeError " + TOO_LARGE.format(shown)


def base36(i):
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    return "".join(digits[i // 36**k % 36] for k in range(4))


# Builds whose copied files outgrow the allowance, close to their bounds: a name without a word per
# byte of the data file, one-byte names, a row per byte of the data file.
BIG_BUILDS = {
    "prefix-one-name-per-byte": (
        "h" + "\n" * 300_000 + "last word",
        "tovrin.PrefixIndex.build(data, target, use_synonyms=False)",
        ["index.id-to-index", "index.lengths"],
        lambda data, target: PrefixIndex.load(data, target).find_matches("last")[0][0] == 299_999,
    ),
    "prefix-synonyms-and-empty-names": (
        "h\tid\tsyn\n"
        + "".join(f"Town{i}\tQ{i}\tBurg{i};;;;;;Stadt {i}\n\t\t;;;\n" for i in range(50_000)),
        "tovrin.PrefixIndex.build(data, target, use_synonyms=True)",
        ["index.offsets", "index.id-to-index", "index.lengths"],
        lambda data, target: (
            PrefixIndex.load(data, target).find_matches("stadt 49999")[0][0] == 99_998
        ),
    ),
    "qgram-one-byte-names": (
        "h\tid\tsyn\n" + "".join(f"{base36(i)}\t\ta;;;b;;;c;;;;;;d\n" for i in range(70_000)),
        "tovrin.QGramIndex.build(data, target, q=4, distance='ped', use_synonyms=True)",
        ["index.qgram-offsets", "index.name-offsets"],
        lambda data, target: (
            QGramIndex.load(data, target).find_matches(base36(69_999))[0][0] == 69_999
        ),
    ),
    "mapping-one-row-per-byte": (
        "h" + "\n" * 150_000 + "last",
        "tovrin.Mapping.build(tovrin.IndexData(data), target, 0)",
        ["ids.map"],
        lambda data, target: Mapping.load(IndexData(data), target).get("last") == 149_999,
    ),
}


@pytest.mark.parametrize("case", BIG_BUILDS)
def test_every_build_loads_however_large(case, tmp_path, write_data):
    rows, build_call, outgrown, answers = BIG_BUILDS[case]
    data = write_data(rows, name="d.tsv")
    target = str(tmp_path / "ids.map") if "Mapping" in build_call else str(tmp_path)
    exec("import tovrin\n" + build_call, {"data": data, "target": target})
    assert all(os.path.getsize(tmp_path / name) > ALLOWANCE for name in outgrown)
    assert answers(data, target)


@pytest.mark.parametrize(
    "kind, emptied",
    [("prefix", ["index.data"]), ("qgram", ["index.qgrams", "index.names"]), ("mapping", [])],
    ids=["prefix", "qgram", "mapping"],
)
def test_a_mismatched_set_within_the_allowance_still_loads(kind, emptied, tmp_path, write_data):
    rows = "".join(f"Town{i}\tQ{i}\tBurg{i}\n" for i in range(20_000))
    big = write_data("h\tid\tsyn\n" + rows, name="big.tsv")
    tiny = write_data("h\n", name="tiny.tsv")
    target = str(tmp_path / "ids.map") if kind == "mapping" else str(tmp_path)
    build(kind, big, target)
    for name in emptied:
        os.truncate(tmp_path / name, 0)
    load(kind, tiny, target)


BAD_LOCK = "the index directory's lock file (.tovrin-lock) is not a regular file: remove it"


@pytest.mark.parametrize("node", ["fifo", "device"])
@pytest.mark.parametrize(
    "name, message",
    [(LOCK, BAD_LOCK), (".tovrin-journal", DAMAGED), (".tovrin-00000000000000ff.tmp", None)],
    ids=["lock", "journal", "temporary"],
)
@pytest.mark.parametrize("action", ["load", "build"])
def test_the_lock_journal_and_temporaries_are_opened_only_as_regular_files(
    action, name, message, node, tmp_path, write_data
):
    data = write_data(OLD_ROWS, name="d.tsv")
    build("prefix", data, str(tmp_path))
    if name == LOCK:
        os.remove(tmp_path / LOCK)
    watched = place_node(node, tmp_path / name)

    def act():
        if message is None:
            (build if action == "build" else load)("prefix", data, str(tmp_path))
            return
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            (build if action == "build" else load)("prefix", data, str(tmp_path))

    assert count_opens(watched, act) == 0
    assert stat.S_ISFIFO(os.lstat(watched).st_mode) or stat.S_ISCHR(os.lstat(watched).st_mode)
