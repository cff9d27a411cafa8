#!/usr/bin/env bash
# Sets everything up and runs the tests of larkspur, in layers:
#   quick       the frame library's C++ tests and the replay of every fuzz
#               harness's seeds and saved crash inputs (CTest, plain build), and
#               the Python tests of the installed module on python3, with the
#               whole-process memory tests (marker rss) and stubtest;
#   wheel       the self-contained wheel built, installed into a fresh venv and
#               checked to need nothing of the system's OpenCV, and the Python
#               tests (no rss tests) run against it (tools/test_wheel.sh);
#   sanitizers  the C++ and Python tests again under ASan+UBSan (no rss tests);
#   valgrind    memcheck of the C++ tests;
#   pythons     the Python tests on every CPython 3.9 or later that pyenv holds
#               (nox -t pythons), each built with warnings as errors (no rss tests).
# Usage: tools/run_tests.sh [quick|full]   full (the default) runs every layer.
# The first failing layer stops the run; each layer's time is printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-full}"
case "$mode" in quick | full) ;; *) echo "usage: $0 [quick|full]" >&2; exit 2 ;; esac

timings=()
layer_start=$SECONDS
layer_name=""
begin() { layer_name="$1"; layer_start=$SECONDS; echo "==== layer: $1"; }
finish() { timings+=("$layer_name: $((SECONDS - layer_start))s"); layer_name=""; }
report() {
  local status=$?
  if [ -n "$layer_name" ]; then timings+=("$layer_name: FAILED after $((SECONDS - layer_start))s"); fi
  echo "==== layer times"
  printf '%s\n' "${timings[@]}"
  exit "$status"
}
trap report EXIT

begin quick
bash tools/setup.sh test
cmake -S . -B build/tests -G Ninja -DLARKSPUR_BUILD_TESTS=ON -DLARKSPUR_BUILD_MODULE=OFF >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure
# The decoder with its scalar kernels alone, as a build for another processor has it.
cmake -S . -B build/tests-scalar -G Ninja -DLARKSPUR_BUILD_TESTS=ON -DLARKSPUR_BUILD_MODULE=OFF -DLARKSPUR_SIMD=OFF >/dev/null
cmake --build build/tests-scalar
ctest --test-dir build/tests-scalar --output-on-failure
# Two workers: most of the Python tests' time is spent waiting on child
# processes, mypy and a cluster, which the second core overlaps.
python3 -m pytest -q -p no:cacheprovider -n 2 tests
finish

if [ "$mode" = full ]; then
  begin wheel
  bash tools/test_wheel.sh
  finish

  begin sanitizers
  bash tools/run_sanitizers.sh cxx python
  finish

  begin valgrind
  bash tools/run_sanitizers.sh valgrind
  finish

  begin pythons
  python3 -m nox -t pythons
  finish
fi
