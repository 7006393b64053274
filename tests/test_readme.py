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
