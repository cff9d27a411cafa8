#!/usr/bin/env bash
# Runs every benchmark of larkspur on the realistic sample frame and on
# recordings of it, and prints the figures, side by side, with a summary of the
# targets. Exits 0 whatever the figures are; only a failed build or a missing
# tool stops it.
# The project is installed from this tree into its venv .venv first
# (tools/setup.sh: a rerun with nothing changed compiles nothing), with
# what the benchmarks compare against (NumPy, OpenCV's bindings, Dask, mcap, rosbags).
#   bash tools/run_benchmarks.sh [--quick]
#     --quick    fewer repetitions, for a smoke test
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

quick=()
for argument in "$@"; do
  case "$argument" in
    --quick) quick=(--quick) ;;
    *) echo "unknown option: $argument" >&2; exit 2 ;;
  esac
done

bash tools/apt_install.sh libbenchmark-dev

# Python runs from a scratch folder, so nothing in the tree is on its path and
# the installed module is what gets measured.
scratch="$(mktemp -d "${TMPDIR:-/tmp}/larkspur-bench.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
in_scratch() { (cd "$scratch" && "$@"); }

bash tools/setup.sh
source tools/project_venv.sh
# The project builds against OpenCV 4; compare with the same major version.
in_scratch python3 -c "import cv2, distributed, mcap, rosbags" 2>/dev/null ||
  python3 -m pip install --quiet --disable-pip-version-check "opencv-python-headless<5" "dask[distributed]" mcap \
    "rosbags; python_version >= '3.10'"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B "$root/build/bench" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DLARKSPUR_BUILD_BENCHMARKS=ON -DLARKSPUR_BUILD_MODULE=OFF -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$root/build/bench" -j2 >/dev/null

frame="$scratch/frame.raw"
in_scratch python3 "$root/tools/make_sample_frame.py" "$frame" >/dev/null

repetitions=25
if [ ${#quick[@]} -gt 0 ]; then repetitions=5; fi
echo "== C++ decode benchmark (build/bench/bench/decode_benchmark)"
if ! "$root/build/bench/bench/decode_benchmark" --benchmark_repetitions="$repetitions" --benchmark_min_time=0.1 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$scratch/decode.json" --benchmark_out_format=json "$frame" >"$scratch/decode.txt" 2>&1; then
  cat "$scratch/decode.txt"
  echo "decode_benchmark failed; its figures are left out"
  rm -f "$scratch/decode.json"
fi

echo "== Python benchmarks"
in_scratch python3 "$root/bench/python_benchmarks.py" --work "$scratch/work" --sources "$root" \
  --helper-dir "$root/build/bench/bench" --cpp-json "$scratch/decode.json" "${quick[@]}" ||
  echo "python_benchmarks.py stopped early (see above)"

echo "== Encoders benchmark (bench/encoders_benchmark.py)"
in_scratch python3 "$root/bench/encoders_benchmark.py" --work "$scratch/encoders" "${quick[@]}" ||
  echo "encoders_benchmark.py stopped early (see above)"

echo "== Recordings benchmark (bench/recordings_benchmark.py)"
in_scratch python3 "$root/bench/recordings_benchmark.py" --work "$scratch/recordings" "${quick[@]}" ||
  echo "recordings_benchmark.py stopped early (see above)"

echo "== Image reads benchmark (bench/image_reads_benchmark.py)"
in_scratch python3 "$root/bench/image_reads_benchmark.py" "${quick[@]}" ||
  echo "image_reads_benchmark.py stopped early (see above)"

echo "== Export benchmark (bench/export_benchmark.py)"
in_scratch python3 "$root/bench/export_benchmark.py" --work "$scratch/export" "${quick[@]}" ||
  echo "export_benchmark.py stopped early (see above)"

echo "== Cluster benchmark (bench/cluster_benchmark.py)"
in_scratch python3 "$root/bench/cluster_benchmark.py" --work "$scratch/cluster" ||
  echo "cluster_benchmark.py stopped early (see above)"

echo "== larkspur_frames benchmark"
in_scratch python3 "$root/bench/frames_benchmark.py" --work "$scratch/frames" --cpp-json "$scratch/decode.json" \
  "${quick[@]}" || echo "frames_benchmark.py stopped early (see above)"

echo "== Pipeline benchmark (bench/pipeline_benchmark.py)"
in_scratch python3 "$root/bench/pipeline_benchmark.py" --work "$scratch/pipeline" "${quick[@]}" ||
  echo "pipeline_benchmark.py stopped early (see above)"

echo "== Dataset stack benchmark (bench/stack_benchmark.py)"
in_scratch python3 "$root/bench/stack_benchmark.py" --work "$scratch/stack" "${quick[@]}" ||
  echo "stack_benchmark.py stopped early (see above)"

echo "== Viewer benchmark (bench/viewer_benchmark.py)"
in_scratch python3 "$root/bench/viewer_benchmark.py" --work "$scratch/viewer" "${quick[@]}" ||
  echo "viewer_benchmark.py stopped early (see above)"
