#!/usr/bin/env bash
# Sets everything up and runs the tests of larkspur, in layers:
#   quick        the frame library's C++ tests and the replay of every fuzz
#                harness's seeds and saved crash inputs (CTest, plain build), and
#                the Python tests of the installed module on python3, with the
#                whole-process memory tests (marker rss), stubtest and the
#                examples of the documentation, then the lint session;
#   fresh-clone  tools/run_sample.sh in a fresh clone with an empty environment,
#                on Debian's own Python, run twice (tools/test_fresh_clone.sh);
#   wheel        the self-contained wheel built, installed into a fresh venv and
#                checked to need nothing of the system's OpenCV, and the Python
#                tests (no rss tests) run against it (tools/test_wheel.sh);
#   sanitizers   the C++ and Python tests again under ASan+UBSan (no rss tests);
#   valgrind     memcheck of the C++ tests;
#   pythons      the Python tests on every CPython 3.9 or later that pyenv holds,
#                except the quick layer's minor version, which that layer has
#                tested (nox -t other-pythons), each built with warnings as errors
#                (no rss tests, and no Open3D, which only the quick layer installs).
# Usage: tools/run_tests.sh [quick|full]   full (the default) runs every layer.
#
# Independent work runs side by side where one job leaves a core idle: the
# static OpenCV of the wheel (tools/static_opencv.sh, the longest build of a
# cold run) is built in the background from the start, at a lower priority,
# while the quick and fresh-clone layers spend much of their time waiting on
# child processes; and valgrind, one thread, runs beside the pythons layer.
# The first failing layer stops the run; each layer's time is printed at the
# end, the background jobs' too.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-full}"
case "$mode" in quick | full) ;; *) echo "usage: $0 [quick|full]" >&2; exit 2 ;; esac

timings=()
layer_start=$SECONDS
layer_name=""
begin() { layer_name="$1"; layer_start=$SECONDS; echo "==== layer: $1"; }
finish() { timings+=("$layer_name: $((SECONDS - layer_start))s"); layer_name=""; }
background_pids=()
report() {
  local status=$?
  if [ -n "$layer_name" ]; then timings+=("$layer_name: FAILED after $((SECONDS - layer_start))s"); fi
  local pid
  for pid in "${background_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  if [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then ccache --show-stats | grep -E '^ *(Hits|Misses):' || true; fi
  echo "==== layer times (total ${SECONDS}s)"
  printf '%s\n' "${timings[@]}"
  exit "$status"
}
trap report EXIT

# background NAME LOG COMMAND...: runs COMMAND in a process group of its own,
# its output in LOG, and records how long it took in LOG.seconds.
background() {
  local name="$1" log="$2"
  shift 2
  mkdir -p "$(dirname "$log")"
  set -m
  (
    start=$SECONDS
    status=0
    "$@" >"$log" 2>&1 || status=$?
    echo "$((SECONDS - start))" >"$log.seconds"
    exit "$status"
  ) &
  set +m
  background_pids+=("$!")
  echo "==== started in the background: $name (log: $log)"
}
# await NAME LOG PID: waits for a background job; a failure shows its log's tail.
await() {
  local name="$1" log="$2" pid="$3"
  if ! wait "$pid"; then
    tail -n 60 "$log"
    echo "$name failed (log: $log)" >&2
    timings+=("$name (background): FAILED")
    return 1
  fi
  timings+=("$name (background): $(cat "$log.seconds")s")
}

if [ "$mode" = full ]; then
  background "static OpenCV" build/logs/static-opencv.log nice -n 5 bash tools/static_opencv.sh
  opencv_pid="${background_pids[-1]}"
fi

begin quick
bash tools/setup.sh test
# The project's venv (.venv), where setup installed everything: python3,
# cmake, ninja and nox below are its.
source tools/project_venv.sh
# The layers build the frame library many times with the same commands: the
# plain builds, and once for each CPython of the pythons layer. ccache keeps
# one copy of each object. No base_dir: the compiler sees every path as CMake
# gives it, so the file names that messages carry are those of an uncached
# build; each build's objects hit the cache where its command matches.
if command -v ccache >/dev/null; then
  export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}" CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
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
# Last, so that a tree not yet formatted still shows its test results first.
python3 -m nox -s lint
finish

if [ "$mode" = full ]; then
  begin fresh-clone
  bash tools/test_fresh_clone.sh
  finish

  begin wheel
  await "static OpenCV" build/logs/static-opencv.log "$opencv_pid"
  bash tools/test_wheel.sh
  finish

  begin sanitizers
  bash tools/run_sanitizers.sh cxx python
  finish

  begin "pythons, valgrind beside it"
  background valgrind build/logs/valgrind.log bash tools/run_sanitizers.sh valgrind
  valgrind_pid="${background_pids[-1]}"
  python3 -m nox -t other-pythons
  await valgrind build/logs/valgrind.log "$valgrind_pid"
  grep -aE 'ERROR SUMMARY|replay:' build/logs/valgrind.log || true
  finish
fi
