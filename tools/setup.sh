#!/usr/bin/env bash
# Installs what building larkspur needs on a Debian machine (Debian's
# packages, the build requirements), then the project itself, into the
# project's virtual environment .venv (tools/project_venv.sh).
# Usage: tools/setup.sh [test]   test adds the test tools and the test group
#
# The project is built without build isolation, against the build
# requirements installed here, so a rerun with nothing changed compiles
# nothing. Its build directory, build/project-venv/<wheel tag>, is .venv's
# alone: CMake's cache there holds this venv's Python, nanobind and CMake, and
# an install from another environment, or an isolated `pip install .` (whose
# build requirements sit in a new temporary folder each time), would
# reconfigure it and compile everything again. Those use pyproject.toml's
# build/<wheel tag> or a directory of their own (docs/installing.md).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ pkg-config libopencv-dev libdeflate-dev libtiff-dev)
# The tests also need GoogleTest for the C++ suite, valgrind, ICU (the
# quoted-text fuzz harness's model of the character classes), pngcheck and
# tiffinfo (libtiff-tools) to check the images, ccache for the test
# command's many builds of the same library, and chromium, the browser that
# Playwright drives for the tests of `larkspur view`.
if [ "${1:-}" = "test" ]; then packages+=(libgtest-dev valgrind libicu-dev pngcheck libtiff-tools ccache chromium); fi
bash tools/apt_install.sh "${packages[@]}"
source tools/project_venv.sh

pip_install() { PIP_ROOT_USER_ACTION=ignore python3 -m pip install --quiet --disable-pip-version-check "$@"; }

# What the venv needs besides the project: a pip that reads dependency
# groups (25.1), the build requirements as pyproject.toml lists them, CMake
# and Ninja of its own (a cmake found on the PATH may be a shim into another
# Python's packages, which changes under it), and for the tests their group
# and nox. They are installed again only when pyproject.toml or this script
# changed.
mapfile -t requirements < <(python3 tools/build_requirements.py)
requirements+=(cmake ninja)
stamp="$VIRTUAL_ENV/.larkspur-setup-${1:-plain}"
wanted="$(cat pyproject.toml tools/setup.sh; printf '%s\n' "${requirements[@]}")"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  pip_install 'pip>=25.1'
  pip_install "${requirements[@]}"
  if [ "${1:-}" = "test" ]; then pip_install --group test --group open3d nox; fi
  printf '%s' "$wanted" >"$stamp"
fi

echo "Installing larkspur-tof into .venv"
pip_install --no-build-isolation --config-settings=build-dir=build/project-venv/{wheel_tag} .
