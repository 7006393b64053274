#!/usr/bin/env bash
# Builds and installs the package into a virtual environment and runs the demo on the sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv-demo
echo "== virtual environment $venv"
[ -x "$venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
echo "== pip install . (compiles the C++ extension: 10 s on 8 cores, 40 s on one; pip is silent meanwhile)"
"$venv/bin/python" -m pip install -q .
echo "== python examples/demo.py examples/sample.tsv"
"$venv/bin/python" examples/demo.py examples/sample.tsv
