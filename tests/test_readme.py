"""The README's usage example, run on the bundled sample, prints what the README says it prints."""

import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_usage_example_prints_what_the_readme_shows(tmp_path):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    usage = readme.split("\n## Usage\n", 1)[1].split("\n## ", 1)[0]
    example = re.search(r"```python\n(.*?)```", usage, re.S).group(1)
    shown = re.search(r"On the sample it prints:\n\n```\n(.*?)```", usage, re.S).group(1)
    (tmp_path / "example.py").write_text(example, encoding="utf-8")
    shutil.copyfile(ROOT / "examples" / "sample.tsv", tmp_path / "cities.tsv")
    done = subprocess.run(
        [sys.executable, "example.py"], cwd=tmp_path, capture_output=True, text=True, check=True
    )
    assert done.stdout == shown
    assert done.stderr == ""


def test_the_cleanup_command_removes_only_regular_temporaries(tmp_path):
    readme = (ROOT / "README.md").read_text(encoding="utf-8").replace("\n  ", " ")
    command = re.search(r"remove them by hand: `(find DIR [^`]*)`", readme).group(1)
    temporary = ".tovrin-0123456789abcdef.tmp"
    (tmp_path / temporary).write_bytes(b"left by a killed build")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / temporary).write_bytes(b"in another folder")
    kept = ["notes.txt", ".tovrin-journal", ".tovrin-0123.tmp", ".tovrin-0123456789ABCDEF.tmp"]
    for name in kept:
        (tmp_path / name).write_bytes(b"not ours to remove")
    (tmp_path / ".tovrin-fedcba9876543210.tmp").mkdir()
    subprocess.run(command.replace("DIR", str(tmp_path)), shell=True, check=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [*kept, "sub", ".tovrin-fedcba9876543210.tmp"]
    )
    assert (tmp_path / "sub" / temporary).exists()
