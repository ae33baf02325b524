#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every program but plovex answers the same three ways: --help prints its usage on standard
# output and exits 0; --version prints "NAME VERSION", the project's version, and exits 0; an
# option it does not know, and an option whose value is missing, get one line on standard error
# that names the program and the option, nothing on standard output, and exit 2. Each row: the
# program, and one of its options that takes a value ("-" when it has none).
source "$(dirname "$0")/lib.sh"

bin=$PLOVEX_BUILD_DIR/bin
while IFS='|' read -r program valued; do
  [ -x "$bin/$program" ] || { fail "$program is not built in $bin"; continue; }

  run_capture out err status -- "$bin/$program" --help
  expect_eq "$program --help: status" 0 "$status"
  expect_eq "$program --help: stderr" "" "$err"
  expect_eq "$program --help: its first line" "usage: $program" \
    "$(head -n 1 <<<"$out" | cut -d ' ' -f 1-2)"

  run_capture out err status -- "$bin/$program" --version
  expect_eq "$program --version" "0|$program $PLOVEX_EXPECTED_VERSION|" "$status|$out|$err"

  # The bad words: an unknown option, the same with a value attached, and a valued option last.
  bad=(--no-such-option --no-such-option=1)
  [ "$valued" = - ] || bad+=("$valued")
  for word in "${bad[@]}"; do
    run_capture out err status -- "$bin/$program" "$word"
    expect_eq "$program $word: status" 2 "$status"
    expect_eq "$program $word: stdout" "" "$out"
    expect_eq "$program $word: lines on stderr" 1 "$(grep -c '' <<<"$err")"
    expect_contains "$program $word: the message names the program" "$program: " "$err"
    expect_contains "$program $word: the message names the option" "${word%%=*}" "$err"
  done
done <<'ROWS'
plovexd|--socket
plovex-mock|--socket
plovex-examples|-
plovex-idl|--out
plovex-monitor|--socket
plovexctl|--socket
ROWS
finish
