#!/usr/bin/env bash
# Sets everything up and runs every test of larkspur: the layers are the
# sessions of noxfile.py (`nox -l` lists them; each runs alone with
# `nox -s NAME`), and this script only does what nox cannot: it builds the
# static OpenCV of the wheel in the background from the start, runs valgrind
# beside the pythons layer, and prints each layer's time.
#   quick        nox -s cxx tests typing lint
#   fresh-clone  nox -s fresh-clone
#   sanitizers   nox -s sanitizers
#   pythons      nox -t other-pythons, with nox -s valgrind beside it
#   wheel        nox -s wheel       (waits for the static OpenCV)
# docs/development.md says what each layer runs and why.
# Usage: tools/run_tests.sh [quick|full]   full (the default) runs every layer.
#
# The static OpenCV (tools/static_opencv.sh, the longest build of a cold run)
# runs at a lower priority from the start, so it takes the time the other
# layers leave while they wait on downloads and child processes; the wheel
# layer, which needs it, comes last. valgrind, one thread, takes the core the
# pythons layer leaves idle while it installs packages.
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
# Every build goes through ccache, the project's own install in .venv too,
# with the settings of noxfile.py's ccache_env (the sessions set them
# themselves); the statistics printed at the end are those of build/ccache.
bash tools/apt_install.sh ccache
export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}" CCACHE_NOHASHDIR=1 CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
bash tools/setup.sh test
# The project's venv (.venv), where setup installed everything: python3,
# cmake, ninja and nox below are its.
source tools/project_venv.sh
export LARKSPUR_SETUP_DONE=1
# Lint last, so that a tree not yet formatted still shows its test results first.
python3 -m nox -s cxx tests typing lint
finish

if [ "$mode" = full ]; then
  begin fresh-clone
  python3 -m nox -s fresh-clone
  finish

  begin sanitizers
  python3 -m nox -s sanitizers
  finish

  begin "pythons, valgrind beside it"
  background valgrind build/logs/valgrind.log python3 -m nox -s valgrind
  valgrind_pid="${background_pids[-1]}"
  python3 -m nox -t other-pythons
  await valgrind build/logs/valgrind.log "$valgrind_pid"
  grep -aE 'ERROR SUMMARY|replay:' build/logs/valgrind.log || true
  finish

  begin wheel
  await "static OpenCV" build/logs/static-opencv.log "$opencv_pid"
  python3 -m nox -s wheel
  finish
fi
