#!/usr/bin/env bash
# Builds the module and runs the Python tests on every CPython 3.9 or later
# that pyenv holds, or on the versions given, through the nox sessions of
# noxfile.py (one fresh venv each under build/nox/).
# Usage: tools/test_all_pythons.sh [VERSION...]   e.g. 3.9.18 3.13.0 (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -c 'import nox' 2>/dev/null || python3 -m pip install --quiet --disable-pip-version-check nox
if [ $# -eq 0 ]; then
  exec python3 -m nox -t pythons
fi
sessions=()
for version in "$@"; do sessions+=("tests-$version"); done
exec python3 -m nox -s "${sessions[@]}"
