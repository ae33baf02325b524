#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed bash completion, driven as bash drives it: COMP_WORDS and COMP_CWORD set, the
# function that `complete -p PROGRAM` names called, COMPREPLY read. Service names come from a
# private plovexd with two scripted services registered. plovexd, plovex-mock, plovex-monitor,
# plovex-idl and plovex-examples complete their options, each offering every option its --help
# names; plovex-idl offers interface files and folders; plovexctl completes its verbs, options,
# services, methods and inputs.
source "$(dirname "$0")/lib.sh"

prefix=$WORK/prefix
install_into "$prefix"
completions=$prefix/share/bash-completion/completions

socket=$WORK/plovexd.sock
start_daemon "$prefix/sbin/plovexd" "$socket"
start_mock "$prefix/bin/plovex-mock" "$socket" \
  --service alpha.clock --descriptor test.IClock \
  --service alpha.echo --descriptor test.IEcho \
  --service beta --descriptor "odd: [descriptor]" \
  --service "name with space" --descriptor test.ISpace \
  --service "it's \$HOME" --descriptor test.IQuote

# complete_line WORD...: the completions offered for the last WORD (the one under the cursor),
# one a line, sorted; bash runs with the installed file of the program that the first WORD
# names sourced, and plovex on its PATH.
complete_line() {
  PATH=$prefix/bin:$PATH PLOVEX_SOCKET=$socket bash --norc --noprofile -c '
    source "$1"
    shift
    registered=$(complete -p "$1") || exit 3
    function=${registered#*-F }
    function=${function%% *}
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | LC_ALL=C sort' bash "$completions/$1" "$@"
}

# Each row: the expected completions (space-separated, sorted; "-" for none) | the words.
while IFS='|' read -r expected words; do
  read -r -a argv <<<"$words"
  # A trailing empty word: the cursor stands after a space.
  [[ $words == *' ' ]] && argv+=("")
  [ "$expected" = "-" ] && expected=""
  actual=$(complete_line "${argv[@]}" | tr '\n' ' ' | sed 's/ $//')
  expect_eq "completion of '$words'" "$expected" "$actual"
done <<'EOF'
call check list|plovex 
check|plovex ch
call check list|plovex -- 
-- -? -h|plovex -
alpha.clock alpha.echo beta it\'s\ \$HOME name\ with\ space|plovex check 
alpha.clock alpha.echo beta it\'s\ \$HOME name\ with\ space|plovex -h check 
alpha.clock alpha.echo|plovex check al
alpha.echo|plovex call alpha.e
-|plovex check alpha.clock 
-|plovex list 
-|plovex call alpha.echo 
i32 intent null s16|plovex call alpha.echo 3 
i32 intent|plovex call alpha.echo 3 i
-|plovex call alpha.echo 3 i32 
-|plovex call alpha.echo 3 s16 
i32 intent null s16|plovex call alpha.echo 3 s16 intent 
action= categories= component= data= launchFlags= type=|plovex call alpha.echo 3 intent 
launchFlags=|plovex call alpha.echo 3 null intent action=x l
-|plovex nosuch 
EOF

# plovexctl: its verbs and options, the services the daemon holds, the methods and the inputs
# of the description of the service's interface (the example services, described by the
# descriptions installed in the prefix), the interfaces installed; nothing for what does not
# exist.
PLOVEX_SOCKET=$socket start_ready ready "$prefix/bin/plovex-examples"
EXAMPLES_PID=$READY_PID
while IFS='|' read -r expected words; do
  words=${words//SOCKET/$socket}
  read -r -a argv <<<"$words"
  [[ $words == *' ' ]] && argv+=("")
  [ "$expected" = "-" ] && expected=""
  actual=$(complete_line "${argv[@]}" | tr '\n' ' ' | sed 's/ $//')
  expect_eq "completion of '$words'" "$expected" "$actual"
done <<'EOF'
call check describe list wait|plovexctl 
check|plovexctl ch
alpha.clock alpha.echo beta calculator echo it\'s\ \$HOME name\ with\ space|plovexctl call 
calculator|plovexctl --timeout 3 describe calc
name\ with\ space|plovexctl check n
add divide multiply|plovexctl call calculator 
add|plovexctl describe calculator a
-|plovexctl describe calculator add 
a= b=|plovexctl call calculator add 
b=|plovexctl call calculator add a=1 
b=|plovexctl call calculator add 1 
-|plovexctl call calculator add 1 2 
-|plovexctl call calculator add a = 
-|plovexctl call calculator nosuch 
-|plovexctl call nosuch 
-|plovexctl call alpha.echo 
example.ICalculator example.IEcho|plovexctl describe --interface 
add divide multiply|plovexctl describe --interface example.ICalculator 
--json --json-args|plovexctl call calculator --j
--interface --interfaces|plovexctl describe --interf
-|plovexctl list 
-|plovexctl nosuch 
-|plovexctl --socket /nonexistent call 
-|plovexctl --socket=/nonexistent call 
calculator|plovexctl --socket /nonexistent --socket=SOCKET call calc
EOF
stop_pid "$EXAMPLES_PID"

# The other programs: their options, and the values that can be completed; WORK is this
# test's folder. "=" is a word of its own, as bash splits "--log=FILE".
touch "$WORK/policy.rules" "$WORK/policy.other"
mkdir -p "$WORK/idl/sub"
touch "$WORK/idl/a.idl" "$WORK/idl/b.idl" "$WORK/idl/notes.txt"
cd "$WORK/idl"  # what a word without a folder completes from
while IFS='|' read -r expected words; do
  expected=${expected//WORK/$WORK}
  words=${words//WORK/$WORK}
  read -r -a argv <<<"$words"
  [[ $words == *' ' ]] && argv+=("")
  [ "$expected" = "-" ] && expected=""
  actual=$(complete_line "${argv[@]}" | tr '\n' ' ' | sed 's/ $//')
  expect_eq "completion of '$words'" "$expected" "$actual"
done <<'EOF'
--max-connections --max-connections-per-uid|plovexd --max-con
--max-handles --max-handles-per-uid|plovexd --max-h
--ready-fd|plovexd --re
--socket --stats|plovexd --s
-|plovexd --j
--json|plovexd --stats --j
WORK/policy.other WORK/policy.rules|plovexd --policy WORK/policy.
WORK/policy.rules|plovexd --socket = WORK/policy.r
--check-policy|plovexd --che
WORK/policy.rules|plovexd --check-policy WORK/policy.r
-|plovexd --max-handles 
-|plovexd --ready-fd 
--descriptor --descriptor-delay --descriptor-extra --descriptor-status|plovex-mock --service a --desc
--die-on-call|plovex-mock --di
WORK/policy.rules|plovex-mock --log WORK/policy.r
echo hex:|plovex-mock --service a --reply 
hex:|plovex-mock --reply = h
-|plovex-mock --service 
-|plovex-mock --status 
--service --snaplen --socket|plovex-monitor --s
a.idl b.idl check sub/|plovex-idl 
--depfile|plovex-idl --d
WORK/idl/a.idl WORK/idl/b.idl WORK/idl/sub/|plovex-idl WORK/idl/
WORK/idl/b.idl|plovex-idl WORK/idl/a.idl WORK/idl/b
WORK/idl/sub|plovex-idl --out WORK/idl/
WORK/idl/sub|plovex-idl --json --out = WORK/idl/s
WORK/idl/a.idl WORK/idl/b.idl WORK/idl/notes.txt WORK/idl/sub|plovex-idl --depfile WORK/idl/
check|plovex-idl ch
-|plovex-idl WORK/idl/a.idl ch
--json|plovex-idl check --
WORK/idl/a.idl|plovex-idl check --json WORK/idl/a
--help --version|plovex-examples --
-|plovex-examples --help 
EOF

# Each program offers, for "--", exactly the long options its --help names (plovex-mock's
# "--option=VALUE" stands for any of them; plovexd's --json comes after --stats).
for program in plovexd plovex-mock plovex-monitor plovex-idl plovex-examples plovexctl; do
  case $program in plovexd) binary=$prefix/sbin/plovexd ;; *) binary=$prefix/bin/$program ;; esac
  words=(--)
  [ "$program" = plovexd ] && words=(--stats --)
  in_help=$("$binary" --help | grep -o -E -- '--[a-z][a-z-]*' | sed 's/-$//' \
              | grep -v -x -- --option | LC_ALL=C sort -u)
  offered=$(complete_line "$program" "${words[@]}" | LC_ALL=C sort -u)
  expect_eq "$program: the options completed are those of --help" "$in_help" "$offered"
done

# A service name is offered quoted as bash quotes a file name, so that it stays one word: with
# backslashes, or inside the quote that the typed word opened; what is typed is matched unquoted.
# Each row: the expected completion ("-" for none) | the word under the cursor after "check".
while IFS='|' read -r expected word; do
  [ "$expected" = "-" ] && expected=""
  expect_eq "completion of 'plovex check $word'" "$expected" \
    "$(complete_line plovex check "$word" | tr '\n' ' ' | sed 's/ $//')"
  [ -n "$expected" ] || continue
  # Read back as the shell reads a command line, the offered word is the name itself.
  eval "read_back=($expected)"
  expect_eq "'$expected' read back as one word" 1 "${#read_back[@]}"
  case ${read_back[0]} in
    n*) expect_eq "'$expected' read back" "name with space" "${read_back[0]}" ;;
    *) expect_eq "'$expected' read back" "it's \$HOME" "${read_back[0]}" ;;
  esac
done <<'EOF'
name\ with\ space|n
name\ with\ space|name\ w
'name with space'|'n
"name with space"|"name w
it\'s\ \$HOME|i
'it'\''s $HOME'|'it
"it's \$HOME"|"it's
-|name\ x
EOF

# With no daemon, a service name cannot be completed, and nothing is printed on the terminal.
stop_pid "$MOCK_PID"
stop_pid "$DAEMON_PID"
out=$(complete_line plovex check "" 2>&1)
expect_eq "completion without a daemon" "" "$out"
finish
