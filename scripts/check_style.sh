#!/usr/bin/env bash
# Checks the layout of the sources without changing them: clang-format 14 over the C++ in src/
# (the rules are in .clang-format) and ruff over the Python (lint and import order, then the
# formatter; the rules are in pyproject.toml). Fails on the first kind of violation it finds and
# prints what would change.
#
#   scripts/check_style.sh          check
#   scripts/check_style.sh --fix    apply both formatters and ruff's safe fixes instead
#
# Needs clang-format-14 (Debian 12: apt-get install clang-format-14) and the ruff version pinned in
# pyproject.toml's test extra (pip install ".[test]").
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format-14}
command -v "$CLANG_FORMAT" >/dev/null || { echo "check_style: $CLANG_FORMAT not found" >&2; exit 2; }
command -v ruff >/dev/null || { echo "check_style: ruff not found (pip install '.[test]')" >&2; exit 2; }

mapfile -t cxx < <(git ls-files 'src/*.h' 'src/*.cpp')

if [[ "${1:-}" == "--fix" ]]; then
  "$CLANG_FORMAT" -i "${cxx[@]}"
  ruff check --fix .
  ruff format .
  exit 0
fi

status=0
"$CLANG_FORMAT" --dry-run --Werror "${cxx[@]}" || status=1
ruff check . || status=1
ruff format --check --diff . || status=1
if [[ $status -eq 0 ]]; then
  echo "check_style: C++ (${#cxx[@]} files) and Python are clean"
fi
exit $status
