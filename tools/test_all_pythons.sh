#!/usr/bin/env bash
# Builds the module and runs the Python tests on every CPython 3.9 or later
# that pyenv holds: for each, a fresh venv under build/venvs/, the package
# installed with its test extras and compiler warnings turned into errors,
# then pytest on tests/. Goes on past a failing version and prints one
# summary line per version; exits 1 if any failed. The native build of each
# version is kept in build/venvs/build/, apart from other builds of the tree.
# Usage: tools/test_all_pythons.sh [VERSION...]   e.g. 3.9.18 3.13.0 (default: all)
set -uo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
versions=("$@")
if [ ${#versions[@]} -eq 0 ]; then
  for dir in "$pyenv_root"/versions/*/; do
    version="$(basename "$dir")"
    # CPython only (no pypy-, miniconda-, ... prefixes), 3.9 and later.
    [[ "$version" =~ ^3\.([0-9]+)\.[0-9]+$ ]] || continue
    [ "${BASH_REMATCH[1]}" -ge 9 ] || continue
    [ -x "$dir/bin/python" ] && versions+=("$version")
  done
  mapfile -t versions < <(printf '%s\n' "${versions[@]}" | sort -V)
fi
if [ ${#versions[@]} -eq 0 ]; then
  echo "no CPython 3.9 or later found under $pyenv_root/versions" >&2
  exit 1
fi

export CMAKE_BUILD_PARALLEL_LEVEL=2
summary=()
status=0
total_start=$SECONDS
for version in "${versions[@]}"; do
  interpreter="$pyenv_root/versions/$version/bin/python"
  venv="$root/build/venvs/$version"
  log="$root/build/venvs/$version.log"
  mkdir -p "$root/build/venvs"
  echo "== CPython $version (log: $log)"
  start=$SECONDS
  rm -rf "$venv"
  result=""
  {
    "$interpreter" -m venv "$venv" &&
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip &&
    "$venv/bin/python" -m pip install --disable-pip-version-check ".[test]" \
      --config-settings=cmake.define.LARKSPUR_WARNINGS_AS_ERRORS=ON \
      --config-settings=build-dir="$root/build/venvs/build/{wheel_tag}"
  } >"$log" 2>&1 || result="build FAILED"
  build_seconds=$((SECONDS - start))
  if [ -z "$result" ]; then
    (cd tests && "$venv/bin/python" -m pytest -q -p no:cacheprovider) >>"$log" 2>&1
    rc=$?
    counts="$(grep -aE '^[0-9]+ (passed|failed|error)|no tests ran' "$log" | tail -n 1)"
    if [ "$rc" -eq 0 ]; then
      result="ok: ${counts:-tests passed}"
    elif [ "$rc" -eq 5 ]; then
      result="ok: no tests collected"
    else
      result="tests FAILED: ${counts:-pytest exit $rc}"
    fi
  fi
  case "$result" in *FAILED*) status=1; tail -n 30 "$log" ;; esac
  line="CPython $version: $result (build ${build_seconds}s, total $((SECONDS - start))s)"
  echo "$line"
  summary+=("$line")
done

echo "== summary ($((SECONDS - total_start))s)"
printf '%s\n' "${summary[@]}"
exit "$status"
