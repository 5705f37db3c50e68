#!/usr/bin/env bash
# Runs bench/bench_recorder.py under each CPython that has a venv with quobe installed, one after
# another, then prints each interpreter's table (the recorder against cProfile and its floor) one
# after another.
#
# Usage:  bench/run_all_versions.sh [--venv DIR]... [bench_recorder.py options, e.g. --quick]
#
# The venvs: every --venv DIR given, else $QUOBE_VENV_311, $QUOBE_VENV_312 and $QUOBE_VENV_313,
# which default to .venv, .venv312 and .venv313 at the top of the repository. A venv that is
# missing, or whose python cannot import quobe, is reported and skipped. Making one, e.g. 3.12:
#   $(pyenv root)/versions/3.12.1/bin/python3.12 -m venv .venv312 && . .venv312/bin/activate
#   pip install "pybind11>=2.10,<3" scikit-build-core && pip install --no-build-isolation ".[test]"
#   pip install ".[bench]"   # optional: the peers and the markdown workload
# Each run's full report is kept in $QUOBE_BENCH_OUT (default: a new folder under /tmp).
# Exit status: 0 if every venv found ran, 1 if a run failed, 2 if no venv was found.
set -u

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TOP="$(dirname "$HERE")"

venvs=()
args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --venv)
            if [ $# -lt 2 ]; then
                echo "run_all_versions.sh: --venv needs a folder" >&2
                exit 2
            fi
            venvs+=("$2")
            shift 2
            ;;
        --venv=*)
            venvs+=("${1#--venv=}")
            shift
            ;;
        *)
            args+=("$1")
            shift
            ;;
    esac
done
if [ ${#venvs[@]} -eq 0 ]; then
    venvs=(
        "${QUOBE_VENV_311:-$TOP/.venv}"
        "${QUOBE_VENV_312:-$TOP/.venv312}"
        "${QUOBE_VENV_313:-$TOP/.venv313}"
    )
fi

out="${QUOBE_BENCH_OUT:-$(mktemp -d /tmp/quobe-bench.XXXXXX)}"
mkdir -p "$out"

status=0
ran=0
notes=()
tables=()
for i in "${!venvs[@]}"; do
    venv="${venvs[$i]}"
    python="$venv/bin/python"
    if [ ! -x "$python" ]; then
        notes+=("skipped $venv: no venv there")
        continue
    fi
    if ! version="$("$python" -c 'import platform, quobe, _quobe; print(platform.python_version())' 2>/dev/null)"; then
        notes+=("skipped $venv: its python cannot import quobe")
        continue
    fi
    table="$out/table-$i-$version.txt"
    log="$out/report-$i-$version.txt"
    echo "== CPython $version ($venv)"
    "$python" "$HERE/bench_recorder.py" --summary-file "$table" ${args[@]+"${args[@]}"} 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    ran=$((ran + 1))
    if [ "$rc" -ne 0 ] || [ ! -s "$table" ]; then
        notes+=("CPython $version ($venv): the benchmark failed (exit $rc), see $log")
        status=1
        continue
    fi
    tables+=("$table")
    echo
done

echo "======== the recorder on every interpreter (full reports in $out)"
for table in ${tables[@]+"${tables[@]}"}; do
    echo
    cat "$table"
done
for note in ${notes[@]+"${notes[@]}"}; do
    echo
    echo "$note"
done
if [ "$ran" -eq 0 ]; then
    exit 2
fi
exit "$status"
