#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/writing-a-service.md, done as a reader does it, with a prefix of one's own: its commands
# are taken from the document and run as they stand there (the install from build/release, a
# private plovexd, the build of the example project with find_package(plovex), the pkg-config
# build, its variables first), with HOME in a temporary folder and build/release this test's
# build tree; README.md shows the same install commands, for root and with sudo. Every
# command of the tutorial's session must print what the tutorial shows. The same source is
# also built with the static library. The install commands agree with README.md's. Part two's
# concierge is built the same way, started before the greeter, called, and called again after
# the greeter was killed and started anew; without a greeter it gives up as the text says.
# (deb_test.sh follows the same document with the Debian packages installed.)
source "$(dirname "$0")/lib.sh"
require_tool cmake

export HOME=$WORK/home
mkdir -p "$HOME"
source_tree=$(source_view)
PATH=$(compiler_wrappers):$PATH
sanitize=$(sanitizer_flags)
export CXXFLAGS=$sanitize LDFLAGS=$sanitize

# The commands that build and install plovex are README.md's own (its comments left out), and
# both show the packages installed by root as they stand and by anyone else with sudo.
readme=$(sed 's/[[:space:]][[:space:]]*#.*$//' "$PLOVEX_SOURCE_DIR/README.md")
while IFS= read -r command; do
  expect_contains "README.md has the tutorial's \"$command\"" $'\n'"$command"$'\n' "$readme"
done < <(doc_commands '^cmake -S \. -B build/release'; doc_commands 'cpack'
         doc_commands '^cmake --install'| grep -v '^export '
         doc_commands '^apt install'; doc_commands '^sudo apt install')
expect_eq "the tutorial's install by another user is root's with sudo" \
  "sudo $(doc_commands '^apt install')" "$(doc_commands '^sudo apt install')"

# Step 1, a prefix of one's own: the install and the variables, in this shell.
while IFS= read -r command; do
  (cd "$source_tree" && eval "$command") >"$WORK/install.log" 2>&1 \
    || { cat "$WORK/install.log" >&2; fail "tutorial: $command"; finish; }
  [[ $command == export\ * ]] && eval "$command"
done < <(doc_commands '^cmake --install')
prefix=$HOME/plovex
[ -x "$prefix/sbin/plovexd" ] || { fail "the tutorial's install made no plovexd"; finish; }
expect_eq "the tutorial's PATH finds the installed plovex" "$prefix/bin/plovex" \
  "$(command -v plovex)"
tutorial=$prefix/share/doc/libplovex-dev/tutorial

# fenced_block LANGUAGE: the first fenced block of that language in the tutorial.
fenced_block() { doc_block "$1" ''; }
# nth_block LANGUAGE N: the Nth fenced block of that language, not indented.
nth_block() {
  awk -v open="\`\`\`$1" -v wanted="$2" '
    $0 == open && !inside { count++; if (count == wanted) inside = 1; next }
    inside && $0 == "```" { exit }
    inside { print }' "$TUTORIAL"
}

# The listings in the text are the files that the package installs; part two adds two lines
# to part one's CMakeLists.txt.
expect_eq "the tutorial's greeter.cc listing" "$(cat "$tutorial/greeter.cc")" "$(fenced_block cpp)"
expect_eq "the tutorial's concierge.cc listing" "$(cat "$tutorial/concierge.cc")" \
  "$(doc_block cpp '^// concierge:')"
expect_eq "the tutorial's CMakeLists.txt listing" "$(cat "$tutorial/CMakeLists.txt")" \
  "$(fenced_block cmake)"$'\n\n'"$(nth_block cmake 2)"$'\n\n'"$(nth_block cmake 3)"
expect_eq "the tutorial's greeter.idl listing" "$(cat "$tutorial/greeter.idl")" \
  "$(fenced_block idl)"
expect_eq "the tutorial's typed_greeter.cc listing" "$(cat "$tutorial/typed_greeter.cc")" \
  "$(doc_block cpp '^// typed-greeter:')"
expect_eq "the tutorial's greet.cc listing" "$(cat "$tutorial/greet.cc")" \
  "$(doc_block cpp '^// greet:')"

# Step 2: the private daemon, in a terminal of its own, which says where it listens.
daemon_commands=$(doc_commands '^plovexd$')
shown=$(fenced_block text)
shown=${shown//\/home\/you/$HOME}
eval "$(grep '^export ' <<<"$daemon_commands")"
expect_eq "the tutorial's daemon socket" "$HOME/plovexd.sock" "$PLOVEX_SOCKET"
expect_eq "plovexd's first line in the tutorial" "plovexd: listening on $HOME/plovexd.sock" \
  "$(sed -n 1p <<<"$shown")"
# A background job of a script ignores SIGINT; the reader's Ctrl-C reaches a foreground one.
start_ready "$(sed -n 1p <<<"$shown")" \
  env --default-signal=INT bash -c "exec $(grep -v '^export ' <<<"$daemon_commands") 2>&1"
daemon_pid=$READY_PID
daemon_output=$READY_FD

# Steps 3 and 4: the project from the listings, built with the tutorial's commands.
cd "$HOME"
eval "$(doc_commands '^mkdir greeter')"
fenced_block cpp >greeter.cc
fenced_block cmake >CMakeLists.txt
build_commands=$(doc_commands '^\./build/greeter$')
while IFS= read -r command; do
  [ "$command" = ./build/greeter ] && continue
  eval "$command" >>"$WORK/cmake.log" 2>&1 \
    || { cat "$WORK/cmake.log" >&2; fail "the tutorial project: $command"; finish; }
done <<<"$build_commands"
readelf -d build/greeter | grep -q "NEEDED.*\[libplovex\.so\.${PLOVEX_EXPECTED_VERSION%%.*}\]" \
  || fail "the tutorial's greeter does not link the shared libplovex"

# Step 7, the pkg-config build, in a shell of its own with the tutorial's variables, which the
# document gives before the compiler line that needs them.
line_of() { grep -n -m 1 -E "$1" "$TUTORIAL" | cut -d: -f1; }
[ "$(line_of '^export PKG_CONFIG_PATH')" -lt "$(line_of '^g\+\+ .*pkg-config --cflags')" ] \
  || fail "the tutorial shows the pkg-config build before the variables it needs"
pkg_config_commands=$(doc_commands 'PKG_CONFIG_PATH'; doc_commands 'pkg-config --cflags')
(eval "$pkg_config_commands" && mv greeter "$WORK/greeter-pkg-config") \
  >"$WORK/pkg-config.log" 2>&1 || fail "the pkg-config build: $(cat "$WORK/pkg-config.log")"

# A CMake project that takes plovex::plovex_static.
mkdir -p "$WORK/static-project"
cp greeter.cc "$WORK/static-project/"
sed 's/plovex::plovex)/plovex::plovex_static)/' CMakeLists.txt \
  >"$WORK/static-project/CMakeLists.txt"
grep -q 'plovex::plovex_static' "$WORK/static-project/CMakeLists.txt" \
  || fail "the tutorial's CMakeLists.txt no longer links plovex::plovex"
cmake -S "$WORK/static-project" -B "$WORK/static-build" -G Ninja >"$WORK/static.log" 2>&1 \
  && cmake --build "$WORK/static-build" >>"$WORK/static.log" 2>&1 \
  && cp "$WORK/static-build/greeter" "$WORK/greeter-static" \
  || fail "the static build: $(cat "$WORK/static.log")"
if readelf -d "$WORK/greeter-static" 2>/dev/null | grep -q 'libplovex\.so'; then
  fail "the plovex::plovex_static build still needs libplovex.so"
fi

# start_greeter COMMAND...: runs one build of the greeter until it says it is registered.
start_greeter() {
  start_ready "greeter: ready" "$@"
  GREETER_PID=$READY_PID
}

# check_session TEXT: runs the "$ plovex ..." lines of a console block of the tutorial; the
# lines below each are its output. Sets COMMANDS to how many it ran.
check_session() {
  COMMANDS=0
  local command="" expected="" line
  check_command() {
    [ -n "$command" ] || return 0
    COMMANDS=$((COMMANDS + 1))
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
  done <<<"$1"
  check_command
}

# Step 5, the tutorial's session.
start_greeter bash -c "exec $(tail -n 1 <<<"$build_commands")"
session=$(fenced_block console)
[ -n "$session" ] || fail "the tutorial has no console session"
check_session "$session"
[ "$COMMANDS" -ge 3 ] || fail "the tutorial's session holds only $COMMANDS commands"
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
  if [[ $program == *pkg-config ]]; then
    # The pkg-config build finds the shared library through the tutorial's LD_LIBRARY_PATH.
    start_greeter bash -c "$(grep '^export LD_LIBRARY_PATH' <<<"$pkg_config_commands") &&
                           exec $program"
  else
    start_greeter "$program"
  fi
  # shellcheck disable=SC2086
  run_capture out err status -- $greeting_command
  expect_eq "$(basename "$program"): $greeting_command" "$greeting" "$out"
  stop_pid "$GREETER_PID"
done

# Part two: the concierge beside the greeter, built by the same project.
doc_block cpp '^// concierge:' >concierge.cc
{ echo; nth_block cmake 2; } >>CMakeLists.txt
cmake --build build >>"$WORK/cmake.log" 2>&1 \
  || { cat "$WORK/cmake.log" >&2; fail "part two: the concierge does not build"; finish; }
# Without a greeter it gives up after the time the text tells, set where the text says: built
# with GREETER_WAIT_MS changed as told, it says so and exits with status 1.
wait_ms=$(sed -n 's/^constexpr int GREETER_WAIT_MS = \([0-9]*\);$/\1/p' concierge.cc)
expect_contains "part two tells how long the concierge waits for a greeter" \
  "waits $((wait_ms / 1000)) s at most" "$(tr '\n' ' ' <"$TUTORIAL")"
mkdir -p "$WORK/impatient"
cp greeter.cc CMakeLists.txt "$WORK/impatient/"
sed 's/^constexpr int GREETER_WAIT_MS = [0-9]*;$/constexpr int GREETER_WAIT_MS = 200;/' \
  concierge.cc >"$WORK/impatient/concierge.cc"
cmake -S "$WORK/impatient" -B "$WORK/impatient/build" -G Ninja >>"$WORK/cmake.log" 2>&1 \
  && cmake --build "$WORK/impatient/build" --target concierge >>"$WORK/cmake.log" 2>&1 \
  || { cat "$WORK/cmake.log" >&2; fail "part two: the concierge with a shorter wait"; }
if [ -x "$WORK/impatient/build/concierge" ]; then
  run_capture out err status -- "$WORK/impatient/build/concierge"
  expect_eq "part two: the concierge without a greeter: stderr" "concierge: no greeter came" "$err"
  expect_eq "part two: the concierge without a greeter: exit status" 1 "$status"
  expect_contains "part two says what the concierge says without a greeter" \
    "\`$err\` and exits with status $status" "$(tr '\n' ' ' <"$TUTORIAL")"
fi
# It starts first, and waits for the greeter.
concierge_fifo=$WORK/concierge.fifo
mkfifo "$concierge_fifo"
./build/concierge >"$concierge_fifo" 2>>"$WORK/concierge.log" &
concierge_pid=$!
STARTED_PIDS+=("$concierge_pid")
exec {concierge_out}<"$concierge_fifo"
rm -f "$concierge_fifo"
start_greeter ./build/greeter
concierge_line=""
read -r concierge_line <&"$concierge_out" || true
expect_eq "part two: the concierge, started before the greeter" "concierge: ready" \
  "$concierge_line"
check_session "$(nth_block console 2)"
[ "$COMMANDS" -ge 2 ] || fail "part two's first session holds only $COMMANDS commands"
# The greeter dies and comes back: the concierge, told of the death, greets through the new one.
kill -9 "$GREETER_PID"
wait "$GREETER_PID" 2>/dev/null || true
start_greeter ./build/greeter
check_session "$(nth_block console 3)"
[ "$COMMANDS" -ge 2 ] || fail "part two's second session holds only $COMMANDS commands"
stop_pid "$concierge_pid"
expect_eq "part two: what the concierge wrote on stderr" "" "$(cat "$WORK/concierge.log")"
stop_pid "$GREETER_PID"

# Part three: the interface file, the typed greeter and the typed client, built by the same
# project from the listings.
fenced_block idl >greeter.idl
doc_block cpp '^// typed-greeter:' >typed_greeter.cc
doc_block cpp '^// greet:' >greet.cc
{ echo; nth_block cmake 3; } >>CMakeLists.txt
cmake --build build >>"$WORK/cmake.log" 2>&1 \
  || { cat "$WORK/cmake.log" >&2; fail "part three does not build"; finish; }
start_ready "typed-greeter: ready" ./build/typed-greeter
typed_greeter_pid=$READY_PID
check_session "$(nth_block console 4)"
[ "$COMMANDS" -ge 3 ] || fail "part three's session holds only $COMMANDS commands"
# The typed client talks to part one's hand-written greeter too.
start_greeter ./build/greeter
run_capture out err status -- ./build/greet greeter world
expect_eq "part three: greet greeter world" $'Hello, world!\ngreetings so far: 1' "$out"
stop_pid "$GREETER_PID"
# The plovexctl way: the description the typed greeter serves, the calls by name; and part
# one's greeter by the description plovex-idl writes, as the text says.
check_session "$(nth_block console 5)"
[ "$COMMANDS" -ge 3 ] || fail "part three's plovexctl session holds only $COMMANDS commands"
start_greeter ./build/greeter
for command in "plovex-idl --json --out interfaces greeter.idl" \
               "plovexctl --interfaces interfaces call greeter greet world"; do
  expect_contains "part three names \"$command\"" "\`$command\`" "$(tr '\n' ' ' <"$TUTORIAL")"
done
run_capture out err status -- plovex-idl --json --out interfaces greeter.idl
expect_eq "part three: plovex-idl --json: exit status" 0 "$status"
run_capture out err status -- plovexctl --interfaces interfaces call greeter greet world
expect_eq "part three: plovexctl call greeter greet world" 'greeting = "Hello, world!"' "$out"
stop_pid "$GREETER_PID"
stop_pid "$typed_greeter_pid"

# Part three without CMake, in the tutorial's folder, in the shell of step 8: part one's
# greeter.cc stays as the reader wrote it, and what the block builds greets as the CMake build.
hand_written=$(cat greeter.cc)
(eval "$(grep '^export ' <<<"$pkg_config_commands")" && eval "$(doc_commands '^plovex-idl --out generated')") \
  >"$WORK/idl-pkg-config.log" 2>&1 \
  || fail "part three without CMake: $(cat "$WORK/idl-pkg-config.log")"
expect_eq "part three without CMake leaves part one's greeter.cc as it was" "$hand_written" \
  "$(cat greeter.cc)"
if [ -x typed-greeter ] && [ -x greet ]; then
  start_ready "typed-greeter: ready" bash -c \
    "$(grep '^export LD_LIBRARY_PATH' <<<"$pkg_config_commands") && exec ./typed-greeter"
  typed_greeter_pid=$READY_PID
  run_capture out err status -- bash -c \
    "$(grep '^export LD_LIBRARY_PATH' <<<"$pkg_config_commands") && exec ./greet typed-greeter world"
  expect_eq "part three without CMake: greet typed-greeter world" \
    $'Hello, world!\ngreetings so far: 1' "$out"
  stop_pid "$typed_greeter_pid"
fi

# Ctrl-C: the daemon's last line is the one the tutorial shows.
kill -INT "$daemon_pid"
expect_eq "plovexd's lines after the first, to Ctrl-C" "$(tail -n 1 <<<"$shown")" \
  "$(cat <&"$daemon_output")"
wait "$daemon_pid" 2>/dev/null || true
finish
