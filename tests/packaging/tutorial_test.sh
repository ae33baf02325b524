#!/usr/bin/env bash
# docs/writing-a-service.md, done as a reader does it: the example project, as installed under
# a `cmake --install` prefix, is built out of tree with find_package(plovex), run against the
# installed plovexd, and called with the installed plovex; every command of the tutorial's
# session must print what the tutorial shows. The same source is then built the other two ways
# the package offers (pkg-config, and the static library) and called again.
source "$(dirname "$0")/lib.sh"
require_tool cmake

doc=$PLOVEX_SOURCE_DIR/docs/writing-a-service.md
prefix=$WORK/prefix
install_into "$prefix"
libdir=$(library_dir_of "$prefix")
tutorial=$prefix/share/doc/plovex/tutorial

# fenced_block LANGUAGE: the first fenced block of that language in the tutorial.
fenced_block() {
  awk -v open="\`\`\`$1" '
    $0 == open && !done { inside = 1; next }
    inside && $0 == "```" { inside = 0; done = 1 }
    inside { print }' "$doc"
}

# The listings in the text are the files that the package installs.
expect_eq "the tutorial's greeter.cc listing" "$(cat "$tutorial/greeter.cc")" "$(fenced_block cpp)"
expect_eq "the tutorial's CMakeLists.txt listing" "$(cat "$tutorial/CMakeLists.txt")" \
  "$(fenced_block cmake)"

sanitize=$(sanitizer_flags)
build=$WORK/greeter-build
cmake -S "$tutorial" -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >"$WORK/cmake.log" 2>&1 \
  && cmake --build "$build" >>"$WORK/cmake.log" 2>&1 \
  || { cat "$WORK/cmake.log" >&2; fail "the tutorial project does not build"; finish; }

readelf -d "$build/greeter" | grep -q "NEEDED.*\[libplovex\.so\.${PLOVEX_EXPECTED_VERSION%%.*}\]" \
  || fail "the tutorial's greeter does not link the shared libplovex"

# The pkg-config build of section 7, and a CMake project that takes plovex::plovex_static.
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
"$CXX" $sanitize -o "$WORK/greeter-pkg-config" "$tutorial/greeter.cc" \
    $(pkg-config --cflags --libs plovex) 2>"$WORK/pkg-config.err" \
  || fail "pkg-config build: $(cat "$WORK/pkg-config.err")"
mkdir -p "$WORK/static-project"
cp "$tutorial/greeter.cc" "$WORK/static-project/"
sed 's/plovex::plovex)/plovex::plovex_static)/' "$tutorial/CMakeLists.txt" \
  >"$WORK/static-project/CMakeLists.txt"
grep -q 'plovex::plovex_static' "$WORK/static-project/CMakeLists.txt" \
  || fail "the tutorial's CMakeLists.txt no longer links plovex::plovex"
cmake -S "$WORK/static-project" -B "$WORK/static-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" >"$WORK/static.log" 2>&1 \
  && cmake --build "$WORK/static-build" >>"$WORK/static.log" 2>&1 \
  && cp "$WORK/static-build/greeter" "$WORK/greeter-static" \
  || fail "the static build: $(cat "$WORK/static.log")"
if readelf -d "$WORK/greeter-static" 2>/dev/null | grep -q 'libplovex\.so'; then
  fail "the plovex::plovex_static build still needs libplovex.so"
fi

socket=$WORK/plovexd.sock
export PLOVEX_SOCKET=$socket
start_daemon "$prefix/sbin/plovexd" "$socket"
export PATH=$prefix/bin:$prefix/sbin:$PATH

# start_greeter PROGRAM: runs one build of the greeter until it says it is registered. Only the
# pkg-config build needs LD_LIBRARY_PATH, as the tutorial says; the CMake build finds the
# library by its run path.
start_greeter() {
  local library_path=
  [[ $1 == *pkg-config* ]] && library_path=$libdir
  start_ready "greeter: ready" env LD_LIBRARY_PATH="$library_path" "$1"
  GREETER_PID=$READY_PID
}

# The tutorial's session: "$ plovex ..." lines are commands, the lines below each its output.
start_greeter "$build/greeter"
session=$(fenced_block console)
[ -n "$session" ] || fail "the tutorial has no console session"
commands=0
command=""
expected=""
check_command() {
  [ -n "$command" ] || return 0
  commands=$((commands + 1))
  local out err status
  # shellcheck disable=SC2086
  run_capture out err status -- $command
  expect_eq "tutorial: \$ $command" "$expected" "$out"
  expect_eq "tutorial: \$ $command: stderr" "" "$err"
  expect_eq "tutorial: \$ $command: exit status" 0 "$status"
}
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    check_command
    command=${line#'$ '}
    expected=""
  else
    expected+=${expected:+$'\n'}$line
  fi
done <<<"$session"
check_command
[ "$commands" -ge 3 ] || fail "the tutorial's session holds only $commands commands"
stop_pid "$GREETER_PID"

# The other builds answer the greeting the same way.
greeting_command="plovex call greeter 1 s16 world"
greeting=$(awk -v cmd="\$ $greeting_command" '
  $0 == cmd { take = 1; next }
  take && /^\$ / { exit }
  take { print }' <<<"$session")
[ -n "$greeting" ] || fail "the tutorial's session has no \"$greeting_command\""
for program in "$WORK/greeter-pkg-config" "$WORK/greeter-static"; do
  [ -x "$program" ] || continue
  start_greeter "$program"
  # shellcheck disable=SC2086
  run_capture out err status -- $greeting_command
  expect_eq "$(basename "$program"): $greeting_command" "$greeting" "$out"
  stop_pid "$GREETER_PID"
done
finish
