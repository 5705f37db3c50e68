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
python -m pip install -q --upgrade pip
# The build tools, and the test extra as pyproject.toml lists it.
python -m pip install -q "pybind11>=2.10,<3" cmake ninja $(python -c "import tomllib; print(' '.join(
    tomllib.load(open('pyproject.toml', 'rb'))['project']['optional-dependencies']['test']))")

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUOBE_SANITIZE=address,undefined \
  -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v python)" \
  >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" >"$BUILD.build.log" 2>&1 || { tail -50 "$BUILD.build.log"; exit 1; }
# Lay out what the wheel holds: the extension module and the packages under python/.
SITE=$(python -c "import sysconfig; print(sysconfig.get_paths()['platlib'])")
cp "$BUILD"/_quobe*.so "$SITE/"
for pkg in python/*/; do
  rm -rf "$SITE/$(basename "$pkg")"
  cp -r "$pkg" "$SITE/"
done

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
