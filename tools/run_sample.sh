#!/usr/bin/env bash
# Sets everything up, makes a sample frame and converts it, then makes a small
# recording of twelve frames and converts it with the larkspur command.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh sample
python3 tools/make_sample_frame.py sample/frame.raw
python3 tools/show_sample.py sample/frame.raw
for seed in $(seq 1 12); do
  python3 tools/make_sample_frame.py "$(printf 'sample/recording/frame%02d.raw' "$seed")" "$seed" >/dev/null
done
echo "wrote sample/recording/ (12 frames)"
# The larkspur command of the interpreter that setup installed into.
larkspur_command() { python3 -m larkspur_frames "$@"; }
larkspur_command convert sample/recording
# The picture of the sample frame that the README shows.
larkspur_command preview sample/frame.raw -o docs/preview.png
