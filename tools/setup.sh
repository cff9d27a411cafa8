#!/usr/bin/env bash
# Installs what building larkspur needs on a Debian machine (system packages,
# then the module itself with the given extras), skipping what is there.
# Usage: tools/setup.sh [EXTRAS]   e.g. tools/setup.sh test
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

packages=(g++ pkg-config libopencv-dev libicu-dev)
# The tests also need GoogleTest for the C++ suite and valgrind.
if [ "${1:-}" = "test" ]; then packages+=(libgtest-dev valgrind); fi
missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

for tool in cmake ninja; do
  command -v "$tool" >/dev/null || python3 -m pip install --quiet "$tool"
done

extras="${1:-}"
target="."
if [ -n "$extras" ]; then target=".[$extras]"; fi
echo "Installing larkspur ($target)"
python3 -m pip install --quiet --disable-pip-version-check "$target"
