#!/usr/bin/env bash
# Sets everything up and runs every test: the frame library's C++ tests, the
# Python tests of the installed module, both suites again under AddressSanitizer
# and UndefinedBehaviorSanitizer (and the C++ tests under valgrind), and the
# Python tests on every CPython 3.9 or later that pyenv holds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh test

cmake -S . -B build/tests -G Ninja -DLARKSPUR_BUILD_TESTS=ON -DLARKSPUR_BUILD_MODULE=OFF >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure

(cd tests && python3 -m pytest -q)

bash tools/run_sanitizers.sh
bash tools/test_all_pythons.sh
