#!/usr/bin/env bash
# Tests the self-contained wheel as a user gets it: builds it (tools/build_wheel.sh;
# the cached static OpenCV keeps a rerun short), installs it with its test
# group into a fresh venv that sees nothing of the machine's site-packages,
# checks that its modules need nothing of the system but the C library
# (tools/check_self_contained.py), and runs the Python tests against it,
# without the whole-process memory tests and the type checks, which the quick
# layer runs once.
# Usage: tools/test_wheel.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/build_wheel.sh
wheel=$(ls -t dist/larkspur_tof-*-manylinux*.whl | head -n 1)

venv=build/wheel-test-venv
rm -rf "$venv"
python3 -m venv "$venv"
pip_install() { PIP_ROOT_USER_ACTION=ignore "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "$@"; }
# pip 25.1 or later reads the test group of pyproject.toml.
pip_install 'pip>=25.1'
pip_install "$wheel" --group test
"$venv/bin/python" tools/check_self_contained.py
"$venv/bin/python" -m pytest -q -p no:cacheprovider -n 2 -m "not rss and not typing" tests
