#!/usr/bin/env bash
# Builds _quobe with AddressSanitizer and UndefinedBehaviorSanitizer into its own venv and runs
# the whole test suite under it. Any sanitizer report (memory error, undefined behaviour, or a
# leak of the module's own allocations at exit) fails the run.
#
#   scripts/sanitize.sh [pytest arguments]
#
# The interpreter itself is not instrumented: the sanitizer runtime is preloaded into it, and
# PYTHONMALLOC=malloc sends the interpreter's objects through the sanitizer's allocator too, so
# that an overrun of an interpreter buffer is caught and the leak checker sees every block that
# interpreter objects still point to. The leak check runs once the tests are done and before the
# interpreter finalizes (scripts/leak_checked_pytest.py): everything the live interpreter owns is
# still reachable then, so any block nothing points to is reported, the module's own included.
# scripts/lsan.supp is deliberately empty: the one loss the interpreter has by itself (frame
# objects) is recognised block by block by scripts/leak_checked_pytest.py, which then reports the
# check as passed without LeakSanitizer's error block.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${QUOBE_ASAN_VENV:-.venv-asan}
BUILD=build/asan
mkdir -p "$BUILD"

if [[ ! -x "$VENV/bin/python" ]]; then
  python3 -m venv "$VENV"
fi
. "$VENV/bin/activate"
# Installed as pip installs the wheel, only built with the sanitizers: the package's metadata and
# entry points (the console script, the pytest plugin) are then in place as in a normal install.
python -m pip install -q "pybind11>=2.10,<3" scikit-build-core cmake ninja
python -m pip install -q --no-build-isolation -C build-dir="$BUILD" \
  -C cmake.build-type=RelWithDebInfo -C cmake.define.QUOBE_SANITIZE=address,undefined \
  ".[test]" >"$BUILD.install.log" 2>&1 || { tail -50 "$BUILD.install.log"; exit 1; }

LIBASAN=$(c++ -print-file-name=libasan.so)
LIBUBSAN=$(c++ -print-file-name=libubsan.so)
for lib in "$LIBASAN" "$LIBUBSAN"; do
  [[ -f "$lib" ]] || { echo "sanitize: runtime $lib not found" >&2; exit 1; }
done

export PYTHONMALLOC=malloc
# leak_check_at_exit=0: programs the tests start (Graphviz, the C compiler, other interpreters)
# inherit the preload but are not leak-checked at their exit; the test interpreter checks itself.
export ASAN_OPTIONS="halt_on_error=1:exitcode=86:detect_leaks=1:leak_check_at_exit=0:check_initialization_order=1:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=1:report_objects=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=88"

start=$(date +%s)
set +e
LD_PRELOAD="$LIBASAN $LIBUBSAN${LD_PRELOAD:+ $LD_PRELOAD}" python scripts/leak_checked_pytest.py -p no:cacheprovider "$@"
rc=$?
set -e
echo "sanitize: test suite under ASan+UBSan exited $rc after $(( $(date +%s) - start ))s"
exit $rc
