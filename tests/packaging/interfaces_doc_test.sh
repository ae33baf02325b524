#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/interfaces.md from a prefix of one's own, as a reader runs it: its build without CMake
# (the exports first, then plovex-idl and the compiler line) of the page's worked example, and
# its tshark line for a prefix install over a capture of the example calculator. The commands
# are taken from the page and run as they stand there, with HOME in a temporary folder and the
# build installed in $HOME/plovex as the tutorial installs it.
source "$(dirname "$0")/lib.sh"
require_tool cmake

export HOME=$WORK/home
mkdir -p "$HOME"
PATH=$(compiler_wrappers):$PATH
install_into "$HOME/plovex"
export PATH=$HOME/plovex/bin:$HOME/plovex/sbin:$PATH
TUTORIAL=$PLOVEX_SOURCE_DIR/docs/interfaces.md

# The worked example, and a main that needs what the generated code declares and defines.
project=$WORK/project
mkdir -p "$project"
cd "$project"
doc_block '' '^interface example.ICalculator' >calculator.idl
cat >main.cc <<'CC'
#include <cstdio>

#include "calculator.h"

int main() {
  example::ICalculator::Proxy calculator(nullptr);
  std::int32_t sum = 0;
  std::printf("%s %d\n", example::ICalculator::DESCRIPTOR, calculator.add(2, 3, sum));
}
CC
build=$(doc_commands 'pkg-config --cflags')
expect_contains "the page's build names the prefix's pkg-config folder" \
  "export PKG_CONFIG_PATH=" "$build"
(eval "$build" && ./calculator) >"$WORK/build.log" 2>&1 \
  || fail "the page's build without CMake: $(cat "$WORK/build.log")"
# A proxy over no binder answers DEAD_OBJECT, from the shared library of the prefix.
expect_eq "the program the page builds" "example.ICalculator -32" "$(tail -n 1 "$WORK/build.log")"

# A capture of one call to the example calculator, read back by the page's tshark line.
if ! command -v tshark >/dev/null; then
  echo "$TEST_NAME: tshark is not installed; its line is not run"
  finish
fi
socket=$WORK/plovexd.sock
export PLOVEX_SOCKET=$socket
start_daemon "$HOME/plovex/sbin/plovexd" "$socket"
start_ready ready plovex-examples
examples_pid=$READY_PID
plovex-monitor --service calculator --code 1 --count 2 --pcap events.pcap \
  2>"$WORK/monitor.err" &
monitor_pid=$!
STARTED_PIDS+=("$monitor_pid")
# Attached once the daemon counts it; a monitor that exits has failed.
for _ in $(seq 1 600); do
  plovexd --stats | grep -q '^monitors: 1$' && break
  kill -0 "$monitor_pid" 2>/dev/null || break
  sleep 0.05
done
run_capture out err status -- plovex call calculator 1 i32 2 i32 3
expect_eq "plovex call calculator 1 i32 2 i32 3: status" 0 "$status"
wait "$monitor_pid" || fail "plovex-monitor: $(cat "$WORK/monitor.err")"
tshark_line=$(doc_commands '^tshark -X lua_script:')
run_capture out err status -- bash -c "$tshark_line"
expect_eq "the page's tshark line for a prefix: status" 0 "$status"
expect_eq "the page's tshark line for a prefix" \
  $'CALL\texample.ICalculator.add(a=2, b=3)\t\nREPLY\t\t-> (sum=5)' "$out"
stop_pid "$examples_pid"
finish
