"""PrefixIndex.build and PrefixIndex.load: the four files byte for byte, failures and safe
rebuilds."""

import inspect
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import pytest
from tovrin import PrefixIndex

FILES = ["index.id-to-index", "index.lengths", "index.data", "index.offsets"]
LOCK = ".tovrin-lock"  # the directory's lock, left in place by every build
ENOENT = "No such file or directory (os error 2)"


def read_files(index_dir):
    return {name: (index_dir / name).read_bytes() for name in FILES}


def decode(index_dir):
    """The files as (row per name, word count per name, [(word, ids)] in file order)."""
    files = read_files(index_dir)
    rows = list(
        struct.unpack(f"<{len(files['index.id-to-index']) // 4}I", files["index.id-to-index"])
    )
    lengths = list(struct.unpack(f"<{len(files['index.lengths']) // 4}I", files["index.lengths"]))
    records = struct.unpack(f"<{len(files['index.offsets']) // 8}Q", files["index.offsets"])
    data = files["index.data"]
    keywords = []
    for j in range(0, len(records), 2):
        start, n = records[j], records[j + 1]
        end = records[j + 2] if j + 2 < len(records) else len(data)
        ids = list(struct.unpack(f"<{n}I", data[end - 4 * n : end]))
        keywords.append((data[start : end - 4 * n].decode(), ids))
    return rows, lengths, keywords


@pytest.fixture
def index_dir(tmp_path):
    d = tmp_path / "index"
    d.mkdir()
    return d


def test_worked_example_byte_for_byte(write_data, index_dir):
    data = write_data("name\tid\tsynonyms\nFoo Bar\tx\tBaz;;;foo\nbar\t\t\n")
    assert PrefixIndex.build(data, str(index_dir)) is None
    assert read_files(index_dir) == {
        "index.id-to-index": struct.pack("<5I", 0, 0, 0, 1, 1),
        "index.lengths": struct.pack("<5I", 2, 1, 1, 1, 0),
        "index.data": b"bar"
        + struct.pack("<2I", 0, 3)
        + b"baz"
        + struct.pack("<I", 1)
        + b"foo"
        + struct.pack("<2I", 0, 2),
        "index.offsets": struct.pack("<6Q", 0, 2, 11, 1, 18, 2),
    }
    # Only the four files: temporary files are gone.
    assert sorted(os.listdir(index_dir)) == sorted(FILES + [LOCK])


def test_data_file_without_rows_gives_four_empty_files(write_data, index_dir):
    PrefixIndex.build(write_data("header only\n\n\n"), str(index_dir))
    assert read_files(index_dir) == dict.fromkeys(FILES, b"")
    index = PrefixIndex.load(write_data("header only\n"), str(index_dir))
    assert len(index) == 0 and not index
    assert index.find_matches("anything") == []


@pytest.mark.parametrize(
    "content, use_synonyms, expected",
    [
        # An empty or white-space name is numbered and has no words.
        (
            "h\n\t\t\n \x0b\x0c\t\t\nabc\t\t\n",
            True,
            ([0, 0, 1, 1, 2, 2], [0, 0, 0, 0, 1, 0], [("abc", [4])]),
        ),
        # An empty field 2 is one empty synonym; ";;;" twice in a row gives an empty one between.
        (
            "h\nx\t\t\ny\t\ta;;;;;;b\n",
            True,
            (
                [0, 0, 1, 1, 1, 1],
                [1, 0, 1, 1, 0, 1],
                [("a", [3]), ("b", [5]), ("x", [0]), ("y", [2])],
            ),
        ),
        # ";;;;" cuts at the first three semicolons.
        ("h\nx\t\ta;;;;\n", True, ([0, 0, 0], [1, 1, 1], [(";", [2]), ("a", [1]), ("x", [0])])),
        # One word twice (in any case) counts twice; a word sorts before its extensions.
        (
            "h\nNew new YORK\nnewt news ne\n",
            False,
            (
                [0, 1],
                [3, 3],
                [("ne", [1]), ("new", [0, 0]), ("news", [1]), ("newt", [1]), ("york", [0])],
            ),
        ),
        # CR before LF and other ASCII white space separate nothing new.
        ("h\r\nab\tx\tc d\r\nab\r\n", False, ([0, 1], [1, 1], [("ab", [0, 1])])),
        ("h\r\nab\tx\tc d\r\n", True, ([0, 0], [1, 2], [("ab", [0]), ("c", [1]), ("d", [1])])),
        # Without synonyms a row may have any number of fields, and name ids are row ids.
        (
            "h\na\nb\tc\nc\t\t\t\n",
            False,
            ([0, 1, 2], [1, 1, 1], [("a", [0]), ("b", [1]), ("c", [2])]),
        ),
        # Bytes order: upper case is lowered first, digits and punctuation sort by byte.
        ("h\nZ z9 z- a\n", False, ([0], [4], [("a", [0]), ("z", [0]), ("z-", [0]), ("z9", [0])])),
    ],
)
def test_names_words_and_keywords(write_data, index_dir, content, use_synonyms, expected):
    PrefixIndex.build(write_data(content), str(index_dir), use_synonyms)
    assert decode(index_dir) == expected


def test_two_builds_write_identical_bytes(write_data, index_dir):
    data = write_data(
        "h\n" + "".join(f"w{i % 7} v{i % 3} w{i % 5}\t\tsyn{i % 4}\n" for i in range(50))
    )
    PrefixIndex.build(data, str(index_dir))
    first = read_files(index_dir)
    PrefixIndex.build(data_file=data, index_dir=str(index_dir), use_synonyms=True)
    assert read_files(index_dir) == first


def test_index_dir_path_forms(write_data, tmp_path, monkeypatch):
    data = write_data("h\nabc\t\t\n")
    (tmp_path / "a").mkdir()
    PrefixIndex.build(data, str(tmp_path / "a") + "/")
    monkeypatch.chdir(tmp_path / "a")
    PrefixIndex.build(data, "", False)  # the working directory
    assert decode(tmp_path / "a")[0] == [0]
    assert PrefixIndex.load(data, "").find_matches("abc") == [(0, 1.0)]


@pytest.mark.parametrize(
    "content, message",
    [
        ("h\na\tb\tc\nx\ty\r\n", "synonyms not found in row 1: x\ty\r"),
        ("h\n\nx\t\t\n", "synonyms not found in row 0: "),
    ],
)
def test_missing_synonyms_fail_the_build_and_keep_the_earlier_index(
    write_data, index_dir, content, message
):
    old_data = write_data("h\nold name\t\t\n")
    PrefixIndex.build(old_data, str(index_dir))
    before = read_files(index_dir)
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        PrefixIndex.build(write_data(content), str(index_dir))
    assert read_files(index_dir) == before
    assert sorted(os.listdir(index_dir)) == sorted(FILES + [LOCK])
    assert PrefixIndex.load(old_data, str(index_dir)).find_matches("old") == [(0, 0.75)]
    # The same rows build without synonyms.
    PrefixIndex.build(write_data(content), str(index_dir), use_synonyms=False)


def test_invalid_data_file_fails_before_any_file(write_data, index_dir):
    with pytest.raises(RuntimeError, match="^found invalid utf8: "):
        PrefixIndex.build(write_data(b"h\n\xff\n"), str(index_dir))
    with pytest.raises(RuntimeError, match=f"^{re.escape(ENOENT)}$"):
        PrefixIndex.build(str(index_dir / "missing.tsv"), str(index_dir))
    assert os.listdir(index_dir) == []


def test_missing_index_dir(write_data, tmp_path):
    with pytest.raises(RuntimeError, match=f"^{re.escape(ENOENT)}$"):
        PrefixIndex.build(write_data("h\na\t\t\n"), str(tmp_path / "nowhere"))
    assert not (tmp_path / "nowhere").exists()


def test_build_argument_conversion(write_data, index_dir):
    numpy = pytest.importorskip("numpy")
    data = write_data("h\na\tb\n")
    PrefixIndex.build(data, str(index_dir), numpy.bool_(False))
    cases = [
        ((os.fsencode(data), str(index_dir)), "argument 'data_file': "),
        ((data, index_dir), "argument 'index_dir': "),
        ((data, str(index_dir), 0), "argument 'use_synonyms': "),
        ((data, str(index_dir), None), "argument 'use_synonyms': "),
    ]
    for args, prefix in cases:
        with pytest.raises(TypeError, match=f"^{re.escape(prefix)}"):
            PrefixIndex.build(*args)
    with pytest.raises(TypeError, match=re.escape("PrefixIndex.build()")):
        PrefixIndex.build(data)
    with pytest.raises(TypeError, match=re.escape("PrefixIndex.build()")):
        PrefixIndex.build(data, str(index_dir), synonyms=True)
    # Static: callable on an instance too.
    index = PrefixIndex.load(data, str(index_dir))
    assert index.build(data, str(index_dir), False) is None
    assert index.load(data, str(index_dir)).get_type() == "prefix"


def test_text_signatures():
    assert PrefixIndex.build.__text_signature__ == "(data_file, index_dir, use_synonyms=True)"
    assert str(inspect.signature(PrefixIndex.load)) == "(data_file, index_dir)"
    for name, sig in [
        ("get_type", "($self)"),
        ("get_name", "($self, id)"),
        ("get_row", "($self, id)"),
        ("get_val", "($self, id, column)"),
        ("sub_index_by_ids", "($self, ids)"),
    ]:
        assert getattr(PrefixIndex, name).__text_signature__ == sig


def test_load_failures_follow_the_opening_order(write_data, index_dir):
    data = write_data("h\na\t\t\n")
    PrefixIndex.build(data, str(index_dir))
    os.remove(index_dir / "index.offsets")
    with pytest.raises(RuntimeError, match=f"^{re.escape(ENOENT)}$"):
        PrefixIndex.load(data, str(index_dir))
    # The data file is opened first: its failure wins over a missing directory.
    with pytest.raises(RuntimeError, match="^found invalid utf8: "):
        PrefixIndex.load(write_data(b"h\n\xc3\n"), str(index_dir / "missing"))
    with pytest.raises(TypeError, match="^argument 'index_dir': "):
        PrefixIndex.load(data, None)


def test_load_ignores_partial_trailing_records(write_data, index_dir):
    data = write_data("h\nabc\n")
    (index_dir / "index.data").write_bytes(b"abc" + struct.pack("<I", 0))
    # A 16-byte record plus 15 stray bytes; 4-byte records plus 3 stray bytes.
    (index_dir / "index.offsets").write_bytes(struct.pack("<2Q", 0, 1) + b"\x07" * 15)
    (index_dir / "index.id-to-index").write_bytes(struct.pack("<I", 0) + b"\x01\x02\x03")
    (index_dir / "index.lengths").write_bytes(struct.pack("<I", 1) + b"\x09\x09\x09")
    index = PrefixIndex.load(data, str(index_dir))
    assert index.find_matches("abc") == [(0, 1.0)]
    assert index.find_matches("ab", min_keyword_length=1) == [(0, 0.75)]


def test_load_with_another_data_file(write_data, index_dir):
    PrefixIndex.build(write_data("h\nabc\t\t\n"), str(index_dir))
    other = PrefixIndex.load(write_data("h\nxyz\t\t\nq\n"), str(index_dir))
    assert len(other) == 2
    assert other.find_matches("abc") == [(0, 1.0)]
    assert other.get_row(0) == "xyz\t\t"


SERVER = textwrap.dedent(
    """
    import json, sys
    from tovrin import PrefixIndex
    index = PrefixIndex.load(sys.argv[1], sys.argv[2])
    for line in sys.stdin:
        q = line.rstrip("\\n")
        rows = index.find_matches(q) + index.find_matches(q + " x")
        print(json.dumps([rows, [index.get_row(r) for r, _ in rows], list(index)]), flush=True)
    """
)


def test_a_loaded_index_keeps_answering_while_the_directory_is_rebuilt(write_data, index_dir):
    rows = "".join(f"city{i} town{i % 10}\t\tburg{i}\n" for i in range(300))
    data = write_data("h\n" + rows, name="data.tsv")
    PrefixIndex.build(data, str(index_dir))
    with subprocess.Popen(
        [sys.executable, "-c", SERVER, data, str(index_dir)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    ) as server:

        def ask(q):
            server.stdin.write(q + "\n")
            server.stdin.flush()
            return json.loads(server.stdout.readline())

        before = {q: ask(q) for q in ["city1", "town3", "burg29"]}
        assert all(rows for rows, _, _ in before.values())
        for generation in range(3):
            # The data file is replaced by rename, as a careful writer does; the index files are
            # rewritten by build, smaller and larger than before.
            new = write_data("h\n" + "other words\t\t\n" * (50 + 400 * generation), name="next.tsv")
            os.replace(new, data)
            PrefixIndex.build(data, str(index_dir))
            for q, answer in before.items():
                assert ask(q) == answer
        failed = write_data("h\nno synonyms here\n")
        with pytest.raises(RuntimeError):
            PrefixIndex.build(failed, str(index_dir))
        assert ask("city1") == before["city1"]
        server.stdin.close()
        assert server.wait(timeout=60) == 0
    assert PrefixIndex.load(data, str(index_dir)).find_matches("other") != []
