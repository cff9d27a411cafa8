#!/usr/bin/env bash
# Sets everything up, makes a sample frame and converts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh sample
python3 tools/make_sample_frame.py sample/frame.raw
python3 tools/show_sample.py sample/frame.raw
