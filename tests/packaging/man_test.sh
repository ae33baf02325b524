#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed man pages (roff, gzip-compressed) render without a warning, are found by name
# under the prefix, and keep in step with the programs: every option that plovexd, plovex-mock,
# plovex-monitor and plovex-examples list in --help, each example service with its descriptor,
# and every diagnostic that plovex writes, appears in its page.
source "$(dirname "$0")/lib.sh"
require_tool man "man-db, installed by scripts/install-deps"

prefix=$WORK/prefix
install_into "$prefix"
export MANPATH=$prefix/share/man

# render PAGE_FILE: the page as plain text on one long line per paragraph, spaces squeezed.
render() {
  MANWIDTH=1000 man --warnings -E ascii -l "$1" 2>"$WORK/man.err" | tr -s ' '
}

for page in man1/plovex.1.gz man1/plovexctl.1.gz man1/plovex-mock.1.gz man1/plovex-monitor.1.gz \
            man1/plovex-examples.1.gz man1/plovex-idl.1.gz man8/plovexd.8.gz man5/plovex-policy.5.gz; do
  file=$prefix/share/man/$page
  for encoding in UTF-8 ascii; do
    warnings=$(MANWIDTH=80 man --warnings -E "$encoding" -l "$file" 2>&1 >/dev/null)
    expect_eq "man --warnings -E $encoding -l $page" "" "$warnings"
  done
  text=$(render "$file")
  expect_contains "$page names the version" "plovex $PLOVEX_EXPECTED_VERSION" "$(tail -n 1 <<<"$text")"
  for section in NAME SYNOPSIS DESCRIPTION "SEE ALSO"; do
    expect_contains "$page has $section" $'\n'"$section"$'\n' "$text"
  done
done

# Found by name, as a user types it, in the installed tree.
for name in "1 plovex" "1 plovexctl" "1 plovex-mock" "1 plovex-monitor" "1 plovex-examples" "1 plovex-idl" \
            "8 plovexd" "5 plovex-policy"; do
  read -r section page <<<"$name"
  MANWIDTH=80 man "$section" "$page" >"$WORK/by-name.txt" 2>"$WORK/by-name.err" \
    || fail "man $section $page: $(cat "$WORK/by-name.err")"
done

# Every long option in the programs' --help is documented.
options_of() {
  "$1" --help | grep -o -E -- '--[a-z][a-z-]*' | sort -u
}
check_options() {
  local program=$1 page=$2 text option
  text=$(render "$prefix/share/man/$page")
  for option in $(options_of "$program"); do
    expect_contains "$page documents $option" "$option" "$text"
  done
}
check_options "$prefix/sbin/plovexd" man8/plovexd.8.gz
# ... and each limit's default, as plovexd --help shows it ("--max-objects N [1024]").
daemon_page=$(render "$prefix/share/man/man8/plovexd.8.gz")
while read -r option default; do
  entry=$(awk -v option="$option" '
    found { print; exit }
    $1 == option { found = 1; sub(/^ *[^ ]+ +[^ ]+ */, ""); if ($0 != "") { print; exit } }' \
    <<<"$daemon_page")
  expect_contains "plovexd(8) gives the default of $option" "(default $default" "$entry"
done < <("$prefix/sbin/plovexd" --help | sed -n 's/^ *\(--[a-z-]*\) [A-Z]* *\[\([0-9]*\)\]$/\1 \2/p')
check_options "$prefix/bin/plovex-mock" man1/plovex-mock.1.gz
check_options "$prefix/bin/plovex-monitor" man1/plovex-monitor.1.gz
check_options "$prefix/bin/plovexctl" man1/plovexctl.1.gz
check_options "$prefix/bin/plovex-examples" man1/plovex-examples.1.gz
# plovex-examples(1) names each service and descriptor that its --help names.
examples_page=$(render "$prefix/share/man/man1/plovex-examples.1.gz")
while read -r name descriptor; do
  expect_contains "plovex-examples(1) names $name, descriptor $descriptor" \
    "$name, descriptor $descriptor" "$examples_page"
done < <("$prefix/bin/plovex-examples" --help | sed -n 's/^  \([a-z]*\), descriptor \(.*\)$/\1 \2/p')
# Each page that names plovex-monitor or plovex-examples among its own sees it in SEE ALSO.
for page in man8/plovexd.8.gz man1/plovex-examples.1.gz; do
  see_also=$(render "$prefix/share/man/$page" | sed -n '/^SEE ALSO$/,$p')
  expect_contains "$page: SEE ALSO names plovex-monitor(1)" "plovex-monitor(1)" "$see_also"
done

# Every diagnostic that plovex writes is in its page, with the argument it names left out.
plovex_page=$(render "$prefix/share/man/man1/plovex.1.gz")
socket=$WORK/plovexd.sock
diagnostics=()
collect() {
  local out err status
  run_capture out err status -- "$prefix/bin/plovex" "$@"
  [ -n "$err" ] || fail "plovex $* wrote no diagnostic"
  diagnostics+=("$err")
}
PLOVEX_SOCKET=$socket collect list
start_daemon "$prefix/sbin/plovexd" "$socket"
start_mock "$prefix/bin/plovex-mock" "$socket" --service man.svc
export PLOVEX_SOCKET=$socket
collect ARGUMENT
collect check
collect call
collect call man.svc
collect call ARGUMENT 1
collect call man.svc 1 i32
collect call man.svc 1 s16
collect call man.svc 1 ARGUMENT
for diagnostic in "${diagnostics[@]}"; do
  # "plovex: Service ARGUMENT does not exist" is documented as "... Service SERVICE does ...".
  while IFS= read -r piece; do
    piece=$(printf '%s' "$piece" | sed 's/^ *//; s/ *$//')
    if [ -n "$piece" ]; then
      expect_contains "plovex(1) lists the diagnostic \"$diagnostic\"" "$piece" "$plovex_page"
    fi
  done <<<"${diagnostic//ARGUMENT/$'\n'}"
done

# The sessions in plovex(1)'s EXAMPLES, run against the example services: each command prints
# what the page shows under it. A block that shows only part of an output ("...") or that
# runs something else than plovex (a daemon of its own, echo $?) is left out.
examples=$PLOVEX_BUILD_DIR/bin/plovex-examples
[ -x "$examples" ] || fail "no plovex-examples in the build tree"
export PLOVEX_SOCKET=$WORK/examples/plovexd.sock
start_daemon "$prefix/sbin/plovexd" "$PLOVEX_SOCKET"
start_ready ready "$examples"
blocks=$(gzip -dc "$prefix/share/man/man1/plovex.1.gz" | awk '
  /^\.SH EXAMPLES/ { inside = 1; next }
  /^\.SH / { inside = 0 }
  inside && /^\.nf/ { block = 1; next }
  inside && /^\.fi/ { block = 0; print "$END"; next }
  inside && block { print }' | sed 's/\\-/-/g; s/\\&//g')
checked=0
block_lines=()
run_block() {
  local line command="" expected="" usable=1
  for line in "${block_lines[@]}"; do
    [[ $line == '$ '* && $line != '$ plovex '* ]] && usable=0
    [[ $line == '...' ]] && usable=0
  done
  [ "$usable" = 1 ] || return 0
  for line in "${block_lines[@]}" '$ '; do
    if [[ $line == '$ '* ]]; then
      if [ -n "$command" ]; then
        # shellcheck disable=SC2086
        run_capture out err status -- "$prefix/bin/plovex" ${command#plovex }
        expect_eq "plovex(1) example: \$ $command" "$expected" "$out"
        checked=$((checked + 1))
      fi
      command=${line#'$ '}
      expected=""
    else
      expected+=${expected:+$'\n'}$line
    fi
  done
}
while IFS= read -r line; do
  if [ "$line" = '$END' ]; then
    run_block
    block_lines=()
  else
    block_lines+=("$line")
  fi
done <<<"$blocks"
[ "$checked" -ge 4 ] || fail "only $checked commands of plovex(1)'s examples were checked"
stop_pid "$READY_PID"

# plovexd(8)'s first example, run line by line as it stands (its mktemp in this test's folder):
# the pipe is made before the daemon writes to it, and the session prints what the page shows.
# The daemon it starts in the background is recorded, and stopped, by its pid.
example=$(gzip -dc "$prefix/share/man/man8/plovexd.8.gz" | awk '
  /^\.SH EXAMPLES/ { inside = 1; next }
  /^\.SH / { inside = 0 }
  inside && /^\.nf/ { block = 1; next }
  inside && block && /^\.fi/ { exit }
  inside && block { print }' | sed 's/\\-/-/g; s/\\&//g')
script=$WORK/daemon-example.sh
while IFS= read -r line; do
  [[ $line == '$ '* ]] || continue
  printf '%s\n' "${line#'$ '}"
  [[ $line == *'&' ]] && printf 'echo $! >%q\n' "$WORK/daemon-example.pid"
done <<<"$example" >"$script"
grep -q -- '--ready-fd' "$script" || fail "plovexd(8)'s first example does not start the daemon"
run_capture out err status -- env PATH="$prefix/sbin:$PATH" TMPDIR="$WORK" \
  timeout 60 bash -e "$script"
expect_eq "plovexd(8)'s example: what it prints" "$(grep -v '^\$ ' <<<"$example")" "$out"
expect_eq "plovexd(8)'s example: its exit status" 0 "$status"
if [ -s "$WORK/daemon-example.pid" ]; then
  example_pid=$(cat "$WORK/daemon-example.pid")
  kill "$example_pid" 2>/dev/null || fail "plovexd(8)'s example: its daemon did not run"
else
  fail "plovexd(8)'s example started nothing in the background"
fi

# The exit statuses, each an entry of its own section.
exit_section=$(awk '/^EXIT STATUS$/ { inside = 1; next } /^[A-Z]/ { inside = 0 } inside' \
  <<<"$plovex_page")
[ -n "$exit_section" ] || fail "plovex(1) has no EXIT STATUS section"
for status in 0 10 20; do
  grep -q -E "^ $status( |$)" <<<"$exit_section" || fail "plovex(1) has no entry for status $status"
done
finish
