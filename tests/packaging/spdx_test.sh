#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every source file of the tree says its licence in its first lines: C++ sources and headers,
# CMake files, shell scripts (by name, by their #! line, and the bash completions), Python and
# the Lua dissector must hold "SPDX-License-Identifier: Apache-2.0" within their first three
# lines (a #! line may come first). Lists each file that does not, and fails.
#
# Runs alone from any folder, on the tree it stands in or on the one given:
#   tests/packaging/spdx_test.sh [SOURCE_DIR]
# CTest runs it as packaging.spdx (the build option PLOVEX_CHECK_SPDX, on by default).
set -euo pipefail

source_dir=${1:-${PLOVEX_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}}
cd "$source_dir"

# The files of the tree: git's list where there is one, else every file outside the builds.
if git rev-parse --show-toplevel >/dev/null 2>&1; then
  list_files() { git ls-files --cached --others --exclude-standard; }
else
  list_files() {
    find . -path ./build -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||'
  }
fi

# is_source PATH: whether PATH is a file that carries the licence line.
is_source() {
  case $1 in
    fuzz/corpus/*|bench/results/*) return 1 ;;
    *.cc|*.h|*.cpp|*.hpp|*.cmake|*.cmake.in|CMakeLists.txt|*/CMakeLists.txt) return 0 ;;
    *.sh|*.bash|*.py|*.lua) return 0 ;;
    packaging/completion/*) return 0 ;;
  esac
  [ -f "$1" ] && head -c 2 "$1" 2>/dev/null | grep -q '^#!'
}

wanted="SPDX-License-Identifier: Apache-2.0"
missing=()
checked=0
while IFS= read -r path; do
  [ -f "$path" ] || continue
  is_source "$path" || continue
  checked=$((checked + 1))
  head -n 3 "$path" | grep -q -F "$wanted" || missing+=("$path")
done < <(list_files | LC_ALL=C sort)

if [ ${#missing[@]} -ne 0 ]; then
  echo "spdx_test: ${#missing[@]} of $checked source files lack \"$wanted\"" \
    "in their first lines:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  exit 1
fi
echo "spdx_test: all $checked source files carry \"$wanted\""
