#!/usr/bin/env bash
# Sets everything up and runs every test: the frame library's C++ tests, then
# the Python tests of the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh test

cmake -S . -B build/tests -G Ninja -DLARKSPUR_BUILD_TESTS=ON -DLARKSPUR_BUILD_MODULE=OFF >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure

# From the tests folder, so the installed module is imported.
cd tests
python3 -m pytest -q
