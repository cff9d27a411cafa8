#!/usr/bin/env bash
# The quick start as a new user on Debian meets it: tools/run_sample.sh in a
# fresh clone of this checkout's HEAD, run with an empty environment, so that
# Debian's own /usr/bin/python3 (externally managed) is the only Python it
# finds. Then once more, with nothing changed: the rerun must compile nothing
# and convert nothing again. Both runs' times are printed.
# Usage: tools/test_fresh_clone.sh   (the clone is made anew in build/fresh-clone)
set -euo pipefail
cd "$(dirname "$0")/.."

[ -x /usr/bin/python3 ] || bash tools/apt_install.sh python3 python3-venv
clone="$PWD/build/fresh-clone"
rm -rf "$clone"
git clone --quiet . "$clone"

sample_run() {
  local start=$SECONDS
  if ! env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin bash "$clone/tools/run_sample.sh" >"$clone/$1.log" 2>&1; then
    tail -n 40 "$clone/$1.log"
    echo "tools/run_sample.sh failed in a fresh clone ($1, log: $clone/$1.log)" >&2
    exit 1
  fi
  echo "$1: $((SECONDS - start))s"
}
fail() { echo "fresh clone: $*" >&2; exit 1; }

sample_run first-run
"$clone/.venv/bin/python" -c 'import sys; sys.exit(sys.base_prefix != "/usr")' ||
  fail "the venv was not made with Debian's /usr/bin/python3"
for made in sample/frame.raw sample/depth.tiff sample/grey.png sample/recording/index.csv docs/preview.png; do
  [ -s "$clone/$made" ] || fail "$made was not written"
done
grep -q '^converted 12, skipped 0, failed 0 ' "$clone/first-run.log" || fail "the first run did not convert the 12 frames"

# .venv's build has a directory of its own, apart from pyproject.toml's
# build/<wheel tag> that an isolated `pip install .` configures from a
# temporary folder: sharing it, each route recompiled everything after the other.
shopt -s nullglob
ninja_logs=("$clone"/build/project-venv/*/.ninja_log)
shopt -u nullglob
[ ${#ninja_logs[@]} = 1 ] || fail "tools/setup.sh did not build in build/project-venv/<wheel tag>"
# Ninja logs every command it runs, so an unchanged log means nothing was
# built. It is compared whole: ninja may rewrite the log without its stale
# entries, so a count of its lines can stay the same over a rebuild.
ninja_log=${ninja_logs[0]}
cp "$ninja_log" "$clone/ninja_log.before"
sample_run second-run
cmp -s "$ninja_log" "$clone/ninja_log.before" ||
  fail "the second run compiled again: $(diff "$clone/ninja_log.before" "$ninja_log" | grep '^>' | cut -f4 | head -5)"
grep -q '^converted 0, skipped 12, failed 0 ' "$clone/second-run.log" || fail "the second run converted frames again"
echo "fresh clone: tools/run_sample.sh passed on Debian's Python; the rerun compiled and converted nothing"
