#!/usr/bin/env bash
# Runs the atheris fuzz targets of scripts/fuzz_targets.py, each for a given time.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET ...]     (default: 30 seconds, every target)
#   scripts/fuzz.sh --smoke                                (30 seconds a target, for CI)
#
# With clang available (clang-19 is installed through apt when the script runs as root on a
# machine without it), the module is built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer plus libFuzzer's coverage instrumentation, atheris is built from
# source against the same clang so that it provides asan_with_fuzzer.so, and every target runs
# with that library preloaded: coverage comes from the native code and any sanitizer report
# ends the run. Without clang it falls back to atheris's prebuilt wheel and an uninstrumented
# build (Python-level coverage only), and says so.
#
# New inputs go to a scratch corpus under build/fuzz-work/; the committed seed corpora under
# tests/fuzz/corpus/ are only read. Crashing or slow inputs land in build/fuzz-work/artifacts/.
# The script prints one line per target with its execution count and exits non-zero if any
# target reported a finding.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=30
if [[ $# -gt 0 && "$1" == "--smoke" ]]; then
  shift
elif [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  SECONDS_PER_TARGET=$1
  shift
fi
ALL_TARGETS=(node_record tree_record tree_deserialize dict_text forest_record vesk_recover tree_roundtrip vesk_roundtrip recording2)
if [[ $# -gt 0 ]]; then
  TARGETS=("$@")
else
  TARGETS=("${ALL_TARGETS[@]}")
fi

VENV=${QUOBE_FUZZ_VENV:-.venv-fuzz}
BUILD=build/fuzz
mkdir -p "$BUILD"
WORK=build/fuzz-work

find_clang() {
  for c in clang-19 clang; do
    if command -v "$c" >/dev/null 2>&1 && command -v "${c/clang/clang++}" >/dev/null 2>&1; then
      echo "$c"
      return
    fi
  done
}

CLANG=$(find_clang || true)
if [[ -z "$CLANG" && "$(id -u)" == 0 ]] && command -v apt-get >/dev/null 2>&1; then
  echo "fuzz: installing clang-19 for native coverage"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null
  CLANG=$(find_clang || true)
fi

if [[ ! -x "$VENV/bin/python" ]]; then
  python3 -m venv "$VENV"
fi
. "$VENV/bin/activate"
python -m pip install -q "pybind11>=2.10,<3" cmake ninja

PRELOAD=""
if [[ -n "$CLANG" ]]; then
  CLANGXX=${CLANG/clang/clang++}
  ATHERIS_DIR=$(python -c "import atheris, os; print(atheris.path())" 2>/dev/null || true)
  if [[ -z "$ATHERIS_DIR" || ! -f "$ATHERIS_DIR/asan_with_fuzzer.so" ]]; then
    echo "fuzz: building atheris from source against $CLANG"
    CLANG_BIN=$(command -v "$CLANG") python -m pip install -q --force-reinstall --no-deps \
      --no-binary atheris atheris
    ATHERIS_DIR=$(python -c "import atheris; print(atheris.path())")
  fi
  if [[ -f "$ATHERIS_DIR/asan_with_fuzzer.so" ]]; then
    PRELOAD="$ATHERIS_DIR/asan_with_fuzzer.so"
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER="$CLANGXX" -DQUOBE_SANITIZE=address,undefined,fuzzer-no-link \
      -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v python)" \
      >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
    MODE="native coverage under ASan+UBSan ($CLANG)"
  fi
fi
if [[ -z "$PRELOAD" ]]; then
  python -c "import atheris" 2>/dev/null || python -m pip install -q atheris
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -Dpybind11_DIR="$(python -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$(command -v python)" \
    >"$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
  MODE="Python-level coverage only (no clang: the module is not instrumented)"
fi
cmake --build "$BUILD" >"$BUILD.build.log" 2>&1 || { tail -50 "$BUILD.build.log"; exit 1; }
echo "fuzz: $MODE; ${SECONDS_PER_TARGET}s per target"

mkdir -p "$WORK/artifacts"
export PYTHONPATH="$PWD/$BUILD${PYTHONPATH:+:$PYTHONPATH}"
# Leak checking stays with scripts/sanitize.sh: the interpreter's own allocations would drown it.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

failed=0
for target in "${TARGETS[@]}"; do
  seeds="tests/fuzz/corpus/$target"
  scratch="$WORK/corpus/$target"
  mkdir -p "$scratch"
  log="$WORK/$target.log"
  set +e
  LD_PRELOAD="$PRELOAD" python scripts/fuzz_targets.py "$target" \
    -max_total_time="$SECONDS_PER_TARGET" -timeout=1 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$WORK/artifacts/$target-" "$scratch" $( [[ -d "$seeds" ]] && echo "$seeds" ) \
    >"$log" 2>&1
  rc=$?
  set -e
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
  if [[ $rc -ne 0 ]]; then
    failed=1
    echo "fuzz: $target FINDING (exit $rc) after ${runs:-?} runs; log $log"
    grep -E 'ERROR|Uncaught|Traceback|AssertionError|timeout|SUMMARY' "$log" | head -20 || true
  else
    echo "fuzz: $target ok: ${runs:-?} runs in ${SECONDS_PER_TARGET}s, cov ${cov:-?}"
  fi
done
exit $failed
