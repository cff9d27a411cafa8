#!/usr/bin/env bash
# Installs what building larkspur needs on a Debian machine (system packages,
# the build requirements), then the project itself with the given extras.
# Usage: tools/setup.sh [EXTRAS]   e.g. tools/setup.sh test
#
# The project is built without build isolation, against the build
# requirements installed here, so scikit-build-core reuses its build
# directory (build/<wheel tag>) and a rerun with nothing changed compiles
# nothing. The same requirements serve the sanitizer build, which runs CMake
# directly.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ pkg-config libopencv-dev libdeflate-dev libtiff-dev)
# The tests also need GoogleTest for the C++ suite, valgrind, ICU (the
# quoted-text fuzz harness's model of the character classes), and pngcheck
# and tiffinfo (libtiff-tools) to check the images.
if [ "${1:-}" = "test" ]; then packages+=(libgtest-dev valgrind libicu-dev pngcheck libtiff-tools); fi
bash tools/apt_install.sh "${packages[@]}"

pip_install() { PIP_ROOT_USER_ACTION=ignore python3 -m pip install --quiet --disable-pip-version-check "$@"; }

# The build requirements, as pyproject.toml lists them, and the tools that
# CMake is driven with. A tool counts as missing when it does not run: a
# pyenv shim on the PATH may name a cmake that the active Python lacks.
mapfile -t requirements < <(python3 tools/build_requirements.py)
pip_install "${requirements[@]}"
for tool in cmake ninja; do
  "$tool" --version >/dev/null 2>&1 || pip_install "$tool"
done
# The test layers that run on every CPython are nox sessions.
if [ "${1:-}" = "test" ]; then pip_install nox; fi

target="."
if [ -n "${1:-}" ]; then target=".[$1]"; fi
echo "Installing larkspur-tof ($target)"
pip_install --no-build-isolation "$target"
