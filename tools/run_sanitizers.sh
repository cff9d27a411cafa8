#!/usr/bin/env bash
# Runs the test suites under memory and undefined-behaviour checkers:
#   cxx       the frame library and its C++ tests built with ASan+UBSan (g++),
#             run by ctest with leak detection on;
#   python    both extension modules built with ASan+UBSan and installed into
#             a venv of their own (build/asan-venv), where the Python test
#             suite runs;
#   valgrind  memcheck of the C++ test binary and the fuzz replays of the plain,
#             uninstrumented build of the C++ tests (build/tests).
# Usage: tools/run_sanitizers.sh [cxx] [python] [valgrind]   (default: all three)
# Any sanitizer report or memcheck error fails the run. Each step's time is
# printed at the end. The Python tests' own packages (pytest, numpy, ...) must
# already be installed for the interpreter, as tools/setup.sh test does.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

steps=("$@")
if [ ${#steps[@]} -eq 0 ]; then steps=(cxx python valgrind); fi
want() { local s; for s in "${steps[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }
for s in "${steps[@]}"; do
  case "$s" in cxx | python | valgrind) ;; *) echo "unknown step '$s' (cxx, python, valgrind)" >&2; exit 2 ;; esac
done

# The interpreter itself, not a launcher script in front of it: it is what
# gets the sanitizer runtime preloaded.
python="$(${PYTHON:-python3} -c 'import sys; print(sys.executable)')"
asan_build=build/asan
asan_venv=build/asan-venv
timings=()
step_start=0
begin() { echo "== $1"; step_start=$SECONDS; }
finish() { timings+=("$1: $((SECONDS - step_start))s"); }

# Halt on the first report, with a stack; ctest and pytest show the output of
# what failed.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
asan_common="strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"

# Fails when a log holds a sanitizer report, in case a report did not end its process.
no_reports() {
  if grep -aE 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer' "$1" >/dev/null; then
    grep -aE -A20 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer' "$1" | head -n 60
    echo "sanitizer report in $1" >&2
    return 1
  fi
}

if want cxx; then
  begin "build with ASan+UBSan ($asan_build)"
  cmake -S . -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPUR_SANITIZE=ON \
    -DLARKSPUR_BUILD_TESTS=ON -DLARKSPUR_BUILD_MODULE=OFF >/dev/null
  cmake --build "$asan_build" -j2
  finish "asan build"
fi

if want cxx; then
  begin "C++ tests under ASan+UBSan"
  log="$asan_build/ctest.log"
  if ! ASAN_OPTIONS="detect_leaks=1:$asan_common" ctest --test-dir "$asan_build" -j2 --output-on-failure >"$log" 2>&1; then
    grep -aE -A30 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|Failure|FAILED' "$log" | head -n 80
    echo "C++ tests failed under the sanitizers (log: $log)" >&2
    exit 1
  fi
  grep -aE 'tests passed|tests failed' "$log"
  no_reports "$log"
  finish "asan ctest"
fi

if want python; then
  begin "install the instrumented modules into $asan_venv"
  if ! "$python" -c 'import pytest, numpy, PIL, nanobind, scikit_build_core' 2>/dev/null; then
    echo "the build and test packages are missing for $python: run tools/setup.sh test" >&2
    exit 1
  fi
  # A venv that sees the interpreter's packages (pytest, numpy, ...) but
  # imports its own larkspur and larkspur_frames, built with the sanitizers.
  # Where the interpreter is itself a venv's (the project's .venv), a venv
  # made from it would see the base interpreter's packages instead, so a
  # .pth file names the outer venv's: they come after the asan venv's own.
  if [ ! -x "$asan_venv/bin/python" ]; then
    "$python" -m venv --system-site-packages "$asan_venv"
    "$python" -c 'import sys, sysconfig
if sys.prefix != sys.base_prefix:
    print(sysconfig.get_path("purelib")); print(sysconfig.get_path("platlib"))' >"$("$asan_venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')/outer-venv.pth"
  fi
  "$asan_venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
    -Ccmake.build-type=RelWithDebInfo -Ccmake.define.LARKSPUR_SANITIZE=ON -Cbuild-dir="$asan_build/module" .
  finish "asan install"

  begin "Python tests under ASan+UBSan"
  module="$("$asan_venv/bin/python" -c 'import larkspur; print(larkspur.__file__)' 2>/dev/null ||
            ls "$asan_venv"/lib/python3*/site-packages/larkspur*.so)"
  # The interpreter is not instrumented, so the ASan runtime has to be loaded
  # before anything else. libstdc++ is preloaded with it: otherwise it is only
  # loaded with the module, too late for ASan to hook the throwing of C++
  # exceptions, and the first failure the module raises aborts the process.
  libasan="$(ldd "$module" | awk '/libasan/ {print $3}')"
  libstdcxx="$(ldd "$module" | awk '/libstdc\+\+/ {print $3}')"
  # Leak detection is off here: CPython does not free its own objects at exit,
  # and the leaks it leaves all run through the interpreter's allocation
  # functions, as would any the module caused, so no suppression can tell
  # them apart. The library's own memory is leak-checked by the C++ run and by
  # valgrind. PYTHONMALLOC=malloc hands Python objects to ASan's allocator,
  # so overruns of the lists and strings the module builds are caught too.
  # Tests that watch the resident size of the whole process are left out:
  # ASan's quarantine holds on to freed memory by design, and the plain build
  # runs them. The cluster tests are left out too: they start worker
  # processes, whose native work the other tests already cover in one process.
  # So are the project's own (tests/project: the docs' examples and their
  # agreement with the code, the type stubs): they check text, through calls
  # the other tests make too, each in an interpreter of its own, which costs
  # ASan most. So are the Python-only parts that start many interpreters or
  # browsers: the viewer (its server and page are Python and JavaScript), the
  # ROS 2 export (Python over frames the other tests read natively), and the
  # signal and concurrent-reader cases of the store, which only time Python's
  # handling of a run.
  log="$root/$asan_build/pytest.log"
  set +e
  (
    export LD_PRELOAD="$libasan $libstdcxx"
    export PYTHONMALLOC=malloc
    export ASAN_OPTIONS="detect_leaks=0:$asan_common"
    # Make sure the instrumented extensions are the ones the tests get.
    "$asan_venv/bin/python" -c 'import sys, larkspur, larkspur_frames._native as native
for module in (larkspur, native):
    assert module.__file__.startswith(sys.argv[1]), module.__file__' "$root/$asan_venv" || exit 1
    "$asan_venv/bin/python" -m pytest -q -p no:cacheprovider -n 2 -m "not rss and not typing" --ignore=tests/conversion/test_cluster.py --ignore=tests/project \
      --ignore=tests/viewer --ignore=tests/conversion/test_export.py \
      --deselect=tests/conversion/test_store_faults.py::test_a_signal_anywhere_in_a_run_ends_it_as_ctrl_c_does \
      --deselect=tests/conversion/test_store_faults.py::test_readers_beside_a_running_conversion_see_no_damage_that_is_not_there \
      tests
  ) >"$log" 2>&1
  rc=$?
  set -e
  grep -aE '^[0-9]+ (passed|failed)|^(FAILED|ERROR) |no tests ran' "$log" || true
  if [ "$rc" -eq 5 ]; then
    echo "note: no Python tests were collected"
  elif [ "$rc" -ne 0 ]; then
    grep -aE -B2 -A25 'ERROR: AddressSanitizer|runtime error:|AssertionError' "$log" | head -n 80 || true
    echo "Python tests failed under the sanitizers (log: $log)" >&2
    exit 1
  fi
  no_reports "$log"
  finish "asan pytest"
fi

if want valgrind; then
  begin "valgrind memcheck of the C++ tests (build/tests)"
  command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
  # The plain build of the C++ tests, configured as the cxx session of
  # noxfile.py does: when that session has run, nothing is built here.
  cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLARKSPUR_BUILD_TESTS=ON \
    -DLARKSPUR_BUILD_MODULE=OFF >/dev/null
  cmake --build build/tests -j2
  finish "valgrind build"
  begin "valgrind run"
  # One process for each test binary, the library's and the module larkspur's
  # text; errors and definite, indirect or possible leaks all fail it.
  valgrind --tool=memcheck --suppressions=tools/valgrind.supp --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --error-exitcode=1 \
    build/tests/larkspur_tof/tests/larkspur_tof_tests --gtest_brief=1 >build/tests/memcheck.log 2>&1 || {
      grep -a -E '==[0-9]+==' build/tests/memcheck.log | head -n 80
      echo "valgrind found errors (log: build/tests/memcheck.log)" >&2
      exit 1
    }
  grep -a -E 'ERROR SUMMARY|definitely lost|PASSED' build/tests/memcheck.log
  valgrind --tool=memcheck --suppressions=tools/valgrind.supp --leak-check=full --show-leak-kinds=definite,indirect,possible \
    --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --error-exitcode=1 \
    build/tests/larkspur/tests/larkspur_text_tests --gtest_brief=1 >build/tests/memcheck-text.log 2>&1 || {
      grep -a -E '==[0-9]+==' build/tests/memcheck-text.log | head -n 80
      echo "valgrind found errors (log: build/tests/memcheck-text.log)" >&2
      exit 1
    }
  grep -a -E 'ERROR SUMMARY|definitely lost|PASSED' build/tests/memcheck-text.log
  # The fuzz harnesses' seeds and saved crash inputs, each input in a heap
  # block of exactly its size.
  mapfile -t harnesses < <(grep -E '^[a-z_/]+$' larkspur_tof/fuzz/harnesses.txt)
  for entry in "${harnesses[@]}"; do
    harness="${entry##*/}"
    folder="${entry%/*}"
    log="build/tests/memcheck-$harness.log"
    valgrind --tool=memcheck --suppressions=tools/valgrind.supp --leak-check=full --show-leak-kinds=definite,indirect,possible \
      --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=1 \
      "build/tests/larkspur_tof/fuzz/${harness}_replay" "$folder/corpus/$harness" \
      "$folder/crashes/$harness" >"$log" 2>&1 || {
        grep -a -E '==[0-9]+==|replayed' "$log" | head -n 80
        echo "valgrind found errors in the $harness replay (log: $log)" >&2
        exit 1
      }
    echo "$harness replay: $(grep -a 'inputs replayed' "$log"), $(grep -a -o 'ERROR SUMMARY: [0-9]* errors' "$log")"
  done
  finish "valgrind run"
fi

echo "== timings"
printf '%s\n' "${timings[@]}"
