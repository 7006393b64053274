#!/usr/bin/env bash
# Builds and installs the package into a virtual environment and runs the demo on the sample data.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=.venv-demo
[ -x "$venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q .
"$venv/bin/python" examples/demo.py examples/sample.tsv
