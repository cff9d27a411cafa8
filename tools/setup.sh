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

# A tool counts as missing when it does not run: a pyenv shim on the PATH may
# name a cmake that the active Python lacks.
for tool in cmake ninja; do
  "$tool" --version >/dev/null 2>&1 || python3 -m pip install --quiet --disable-pip-version-check "$tool"
done

# The test layers that run on every CPython are nox sessions.
if [ "${1:-}" = "test" ]; then
  python3 -c 'import nox' 2>/dev/null || python3 -m pip install --quiet --disable-pip-version-check nox
fi

extras="${1:-}"
target="."
if [ -n "$extras" ]; then target=".[$extras]"; fi

# pip install is skipped when this interpreter's larkspur was installed from
# these very sources by this script and is still the file it installed. The
# key hashes every file of the tree that the build can see, tests and tools
# left out; the stamp also lists the extras installed along with it.
python="$(python3 -c 'import sys; print(sys.executable)')"
stamp="build/install-stamps/$(printf '%s' "$python" | sha256sum | cut -c1-16)"
source_key() {
  {
    printf '%s\n' "$python"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
      git ls-files -z --cached --others --exclude-standard -- . ':!tests' ':!tools' ':!bench' ':!.ci' \
        ':!larkspur_tof/tests' ':!larkspur_tof/fuzz' ':!noxfile.py'
    else
      find . \( -path ./build -o -path ./sample -o -path ./.git -o -path ./tests -o -path ./tools -o -path ./bench \
        -o -path ./.ci -o -path ./larkspur_tof/tests -o -path ./larkspur_tof/fuzz -o -name __pycache__ \) -prune \
        -o -type f ! -name noxfile.py -print0
    fi | LC_ALL=C sort -z | xargs -0 -r sha256sum
  } | sha256sum | cut -d' ' -f1
}
# Path, size and modification time of the module this interpreter imports,
# looked up away from the tree, whose larkspur/ folder would shadow it.
installed_module() {
  (cd / && python3 -c 'import larkspur, os; s = os.stat(larkspur.__file__); print(larkspur.__file__, s.st_size, s.st_mtime_ns)') 2>/dev/null
}
key="$(source_key)"
module="$(installed_module || true)"
if [ -f "$stamp" ] && [ -n "$module" ] && [ "$(sed -n 1p "$stamp")" = "$key" ] &&
   [ "$(sed -n 2p "$stamp")" = "$module" ] && sed -n '3,$p' "$stamp" | grep -qxF -- "$target"; then
  echo "larkspur ($target) is installed from these sources already"
  exit 0
fi

echo "Installing larkspur ($target)"
python3 -m pip install --quiet --disable-pip-version-check "$target"

previous_extras=()
if [ -f "$stamp" ] && [ "$(sed -n 1p "$stamp")" = "$key" ] && [ "$(sed -n 2p "$stamp")" = "$module" ]; then
  mapfile -t previous_extras < <(sed -n '3,$p' "$stamp")
fi
mkdir -p "$(dirname "$stamp")"
{ printf '%s\n%s\n' "$key" "$(installed_module)"; printf '%s\n' "${previous_extras[@]}" "$target" | sort -u; } >"$stamp"
