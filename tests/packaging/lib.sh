# SPDX-License-Identifier: Apache-2.0
# Shared by the packaging tests: a temporary folder, processes stopped by pid on exit, an
# install of the build into a private prefix, and the daemon and mock started on a private
# socket with their readiness awaited (never a fixed sleep).
#
# The scripts get PLOVEX_SOURCE_DIR, PLOVEX_BUILD_DIR, PLOVEX_EXPECTED_VERSION, PLOVEX_SANITIZE,
# PLOVEX_SOCKET_ACTIVATE and CXX from CTest (packaging/CMakeLists.txt).
set -euo pipefail

: "${PLOVEX_SOURCE_DIR:?}" "${PLOVEX_BUILD_DIR:?}" "${PLOVEX_EXPECTED_VERSION:?}"
: "${PLOVEX_SANITIZE:=0}" "${CXX:=c++}"

TEST_NAME=$(basename "$0" .sh)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/plovex-$TEST_NAME.XXXXXX")
STARTED_PIDS=()
FAILURES=0

cleanup() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  FAILURES=$((FAILURES + 1))
}

# Ends the script: 0 when no check failed.
finish() {
  if [ "$FAILURES" -ne 0 ]; then
    echo "$TEST_NAME: $FAILURES check(s) failed" >&2
    exit 1
  fi
  echo "$TEST_NAME: all checks passed"
  exit 0
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1"$'\n'"  expected: $(printf '%q' "$2")"$'\n'"  actual:   $(printf '%q' "$3")"
  fi
}

# expect_contains WHAT NEEDLE HAYSTACK
expect_contains() {
  case $3 in
    *"$2"*) ;;
    *) fail "$1: $(printf '%q' "$2") not in:"$'\n'"$3" ;;
  esac
}

require_tool() {
  command -v "$1" >/dev/null || { echo "$TEST_NAME: $1 is required (${2:-})" >&2; exit 1; }
}

# Installs the build tree into $1 with `cmake --install`.
install_into() {
  cmake --install "$PLOVEX_BUILD_DIR" --prefix "$1" >"$WORK/install.log" 2>&1 || {
    cat "$WORK/install.log" >&2
    echo "$TEST_NAME: cmake --install failed" >&2
    exit 1
  }
}

# Finds the library folder of an installed prefix (lib, or lib/<multiarch>).
library_dir_of() {
  local found
  found=$(find "$1" -name 'libplovex.so' -print -quit)
  [ -n "$found" ] || { echo "$TEST_NAME: no libplovex.so under $1" >&2; exit 1; }
  dirname "$found"
}

# start_daemon PLOVEXD SOCKET [ARGS...]: starts plovexd and waits for the "ready" line that it
# writes on --ready-fd. Sets DAEMON_PID.
start_daemon() {
  local program=$1 socket=$2 fifo line
  shift 2
  fifo=$(mktemp -u "$WORK/daemon-ready.XXXXXX")
  mkfifo "$fifo"
  "$program" --socket "$socket" --ready-fd 3 "$@" 3>"$fifo" >>"$WORK/plovexd.log" 2>&1 &
  DAEMON_PID=$!
  STARTED_PIDS+=("$DAEMON_PID")
  line=""
  read -r line <"$fifo" || true
  rm -f "$fifo"
  if [ "$line" != "ready" ]; then
    cat "$WORK/plovexd.log" >&2
    echo "$TEST_NAME: plovexd did not get ready" >&2
    exit 1
  fi
}

# start_ready LINE PROGRAM [ARGS...]: starts PROGRAM and waits until it prints LINE as its
# first line on standard output. Sets READY_PID, and READY_FD to a descriptor that reads the
# rest of that output.
start_ready() {
  local expected=$1 fifo line log
  shift
  log=$WORK/$(basename "$1").log
  fifo=$(mktemp -u "$WORK/ready.XXXXXX")
  mkfifo "$fifo"
  "$@" >"$fifo" 2>>"$log" &
  READY_PID=$!
  STARTED_PIDS+=("$READY_PID")
  # Keep the fifo open for reading after the line, so later output cannot block the program.
  local reader
  exec {reader}<"$fifo"
  READY_FD=$reader
  rm -f "$fifo"
  line=""
  read -r line <&"$reader" || true
  if [ "$line" != "$expected" ]; then
    cat "$log" >&2
    echo "$TEST_NAME: $1 did not print \"$expected\" (it printed: $line)" >&2
    exit 1
  fi
}

# start_mock PLOVEX_MOCK SOCKET ARGS...: starts plovex-mock and waits for its "ready" line.
# Sets MOCK_PID.
start_mock() {
  local program=$1 socket=$2
  shift 2
  start_ready ready "$program" --socket "$socket" "$@"
  MOCK_PID=$READY_PID
}

# stop_pid PID: stops one process that this script started and waits for it.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# run_capture OUT ERR STATUS -- COMMAND...: runs COMMAND, storing stdout, stderr and the status
# in the named variables.
run_capture() {
  local -n out_ref=$1 err_ref=$2 status_ref=$3
  shift 4
  local out_file="$WORK/run.out" err_file="$WORK/run.err"
  status_ref=0
  "$@" >"$out_file" 2>"$err_file" || status_ref=$?
  out_ref=$(cat "$out_file")
  err_ref=$(cat "$err_file")
}

# Compiler and linker flags that code linked against a sanitized libplovex needs too.
sanitizer_flags() {
  if [ "$PLOVEX_SANITIZE" = 1 ]; then
    echo "-fsanitize=address,undefined"
  fi
}

# run_python ARGS...: the system's python3, with the ASan runtime (and the C++ runtime, whose
# throws it intercepts) loaded first when the module was built with the sanitizers (an
# interpreter that is not built with them cannot load it otherwise); the interpreter's own
# allocations are not this project's leaks.
# $PYTHON names another interpreter (a virtualenv's) in place of /usr/bin/python3.
run_python() {
  local python=${PYTHON:-/usr/bin/python3}
  if [ "$PLOVEX_SANITIZE" = 1 ]; then
    LD_PRELOAD="$("${CXX:-g++}" -print-file-name=libasan.so) $("${CXX:-g++}" -print-file-name=libstdc++.so)" \
      ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 "$python" "$@"
  else
    "$python" "$@"
  fi
}

# The tutorial, whose commands the tests run as they stand in it.
TUTORIAL=$PLOVEX_SOURCE_DIR/docs/writing-a-service.md

# doc_block LANGUAGE REGEX: the first fenced block of LANGUAGE in the tutorial that holds a line
# matching REGEX, with the block's indentation (inside a list item) taken off.
doc_block() {
  awk -v language="$1" -v want="$2" '
    !inside && match($0, /^ *```/) && substr($0, RLENGTH + 1) == language {
      inside = 1; indent = RLENGTH - 3; n = 0; found = 0; next
    }
    inside && $0 ~ /^ *```$/ {
      inside = 0
      if (found) { for (i = 1; i <= n; i++) print lines[i]; exit }
      next
    }
    inside { line = substr($0, indent + 1); lines[++n] = line; if (line ~ want) found = 1 }
  ' "$TUTORIAL"
}

# doc_commands REGEX: the commands of the tutorial's first shell block with a line matching
# REGEX, one a line, without their comments. Fails the test when there is no such block.
doc_commands() {
  local block
  block=$(doc_block sh "$1" | sed 's/[[:space:]][[:space:]]*#.*$//; /^[[:space:]]*$/d')
  if [ -z "$block" ]; then
    echo "$TEST_NAME: docs/writing-a-service.md has no shell block with /$1/" >&2
    exit 1
  fi
  printf '%s\n' "$block"
}

# source_view: a folder laid out as the source tree is for the tutorial's install commands, its
# build/release being this test's build tree; prints its path.
source_view() {
  mkdir -p "$WORK/source/build"
  ln -sfn "$PLOVEX_BUILD_DIR" "$WORK/source/build/release"
  echo "$WORK/source"
}

# compiler_wrappers: a folder to put first on PATH in which g++ is this build's compiler with
# the sanitizer flags that code linked against this build's libplovex needs.
compiler_wrappers() {
  mkdir -p "$WORK/wrappers"
  printf '#!/bin/sh\nexec %q %s "$@"\n' "$CXX" "$(sanitizer_flags)" >"$WORK/wrappers/g++"
  chmod +x "$WORK/wrappers/g++"
  echo "$WORK/wrappers"
}

# verify_units FILE...: systemd-analyze verify, with no warning, of the unit files given, when
# systemd-analyze is there and can run here (it verifies a plain unit first); else says why not.
verify_units() {
  if ! command -v systemd-analyze >/dev/null; then
    echo "$TEST_NAME: systemd-analyze not found; the units are not verified"
    return 0
  fi
  local units=$WORK/verify-units verify
  mkdir -p "$units"
  printf '[Unit]\nDescription=probe\n[Service]\nType=oneshot\nExecStart=/bin/true\n' \
    >"$units/plovex-probe.service"
  if ! (cd "$units" && SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no \
        ./plovex-probe.service) >"$WORK/verify.log" 2>&1; then
    echo "$TEST_NAME: systemd-analyze verify cannot run here ($(head -n 1 "$WORK/verify.log"));" \
      "the units are not verified"
    return 0
  fi
  # verify wants the units in one folder, as on a system: the socket unit names the service.
  cp "$@" "$units/"
  local names=() unit
  for unit in "$@"; do names+=("./$(basename "$unit")"); done
  if ! verify=$(cd "$units" && SYSTEMD_LOG_LEVEL=warning \
      systemd-analyze verify --man=no "${names[@]}" 2>&1); then
    fail "systemd-analyze verify: $verify"
  elif [ -n "$verify" ]; then
    fail "systemd-analyze verify warns: $verify"
  fi
}
