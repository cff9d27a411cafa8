#!/usr/bin/env bash
# Builds the libFuzzer harnesses listed in larkspur_tof/fuzz/harnesses.txt
# (clang, ASan+UBSan) in build/fuzz and runs each one for a bounded time, one
# after the other.
# Usage: tools/run_fuzzers.sh [SECONDS_PER_HARNESS]   (default 60)
#
# Seeds come from <folder>/corpus/<harness>/ and the saved crash inputs in
# <folder>/crashes/<harness>/ (both read only; the folder as the list gives
# it) plus, for
# decode_frame, whole frames generated into build/fuzz/corpus/decode_frame/,
# which also collects what the fuzzer finds and so grows from run to run.
# A crashing input is saved under build/fuzz/artifacts/<harness>/ and replayed
# with its full report; the script then exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS_PER_HARNESS]" >&2; exit 2 ;; esac

# libFuzzer needs clang; GCC 12's <source_location> needs clang 15 or later.
find_clang() {
  local candidate major
  for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++; do
    command -v "$candidate" >/dev/null || continue
    major="$("$candidate" -dumpversion | cut -d. -f1)"
    if [ "$major" -ge 15 ] && [ -f "$("$candidate" -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
      echo "$candidate"; return 0
    fi
  done
  return 1
}
if ! cxx="$(find_clang)"; then
  # clang 16 and its runtime libraries (libFuzzer, sanitizers).
  bash tools/apt_install.sh clang-16 libclang-rt-16-dev
  cxx="$(find_clang)"
fi

# Symbolised stacks in reports: the symbolizer of the same LLVM if there is one.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  major="$("$cxx" -dumpversion | cut -d. -f1)"
  for symbolizer in "llvm-symbolizer-$major" llvm-symbolizer; do
    if command -v "$symbolizer" >/dev/null; then export ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"; break; fi
  done
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLARKSPUR_BUILD_FUZZERS=ON -DLARKSPUR_BUILD_MODULE=OFF -DLARKSPUR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2

# Whole frames are too big to keep in the repository; these are cheap to make.
frames="$build/corpus/decode_frame"
mkdir -p "$frames"
python3 - "$frames" <<'EOF'
import os, sys
frame = 345600
out = sys.argv[1]
def put(name, data):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)
ramp = bytes((i * 131 + (i // 480) * 7) & 0xFF for i in range(frame))
put("frame_zero", bytes(frame))
put("frame_ff", b"\xff" * frame)
put("frame_ramp", ramp)
put("frame_one_short", ramp[:-1])
put("frame_one_long", ramp + b"\x2a")
put("frame_one_more_row", ramp + ramp[:3 * 480])
put("frame_one_more_line", ramp + ramp[:480])
EOF

status=0
summary=()
mapfile -t harnesses < <(grep -E '^[a-z_/]+$' larkspur_tof/fuzz/harnesses.txt)
for entry in "${harnesses[@]}"; do
  harness="${entry##*/}"
  folder="${entry%/*}"
  binary="$build/larkspur_tof/fuzz/${harness}_fuzz"
  corpus="$build/corpus/$harness"
  artifacts="$build/artifacts/$harness"
  log="$build/logs/$harness.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  if [ "$harness" = decode_frame ]; then
    # Longer than a frame, so lengths past one frame are reached too. Failed
    # decodes write a diagnostic line each, so standard error is closed;
    # sanitizer reports still get through, and a crash is replayed below.
    options+=(-max_len=350000 -close_fd_mask=2)
  else
    options+=(-max_len=4096)
  fi
  echo "== $harness: ${seconds}s (log: $log)"
  before="$(find "$artifacts" -type f | wc -l)"
  start=$SECONDS
  set +e
  "$binary" "${options[@]}" "$corpus" "$folder/corpus/$harness" "$folder/crashes/$harness" >"$log" 2>&1
  rc=$?
  set -e
  elapsed=$((SECONDS - start))
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  crashes=$(( $(find "$artifacts" -type f | wc -l) - before ))
  line="$harness: rc=$rc, ${elapsed}s, ${runs:-?} executions, corpus $(find "$corpus" -type f | wc -l) files, $crashes new crash input(s)"
  summary+=("$line")
  if [ "$rc" -ne 0 ]; then
    status=1
    tail -n 40 "$log"
    for input in $(find "$artifacts" -type f -newer "$binary"); do
      echo "-- replay of $input"
      "$binary" "$input" 2>&1 | grep -v -e "^thread '<unnamed>' failed" -e '^note: larkspur' | tail -n 40 || true
    done
  fi
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$status"
