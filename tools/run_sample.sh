#!/usr/bin/env bash
# Sets everything up in the project's venv .venv, makes a sample frame and
# converts it, then makes a small recording of twelve frames and converts it
# with the larkspur command. A rerun with nothing changed compiles nothing
# and converts nothing again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
source tools/project_venv.sh
python3 tools/make_sample_frame.py sample/frame.raw
python3 tools/show_sample.py sample/frame.raw
python3 tools/make_sample_frame.py --recording sample/recording 12
larkspur convert sample/recording
# The picture of the sample frame that the README shows.
larkspur preview sample/frame.raw -o docs/preview.png
