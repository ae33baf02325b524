#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `plovexd --stats --json` read by a JSON parser (python3's json module): one document on one
# line, with the totals, each uid's use against each per-uid limit (those given on the command
# line, not the defaults), the connections and the monitors; every number that the text form
# shows is the same in it (but those the asking moves), and the text keeps its form. --json without
# --stats is a usage error.
source "$(dirname "$0")/lib.sh"
require_tool python3 "installed by scripts/install-deps"

prefix=$WORK/prefix
install_into "$prefix"
plovexd=$prefix/sbin/plovexd
socket=$WORK/plovexd.sock
start_daemon "$plovexd" "$socket" --max-connections 40 --max-connections-per-uid 9 \
  --max-pending-calls-per-uid 77 --max-handles-per-uid 500 --max-names-per-uid 7 \
  --max-queued-bytes-per-uid 65536 --max-partial-bytes-per-uid 8192 \
  --max-monitor-queued-bytes 16384
start_mock "$prefix/bin/plovex-mock" "$socket" --service stats.one --service stats.two

# A monitor, attached once the text lists it.
"$prefix/bin/plovex-monitor" --socket "$socket" >/dev/null 2>"$WORK/monitor.log" &
monitor_pid=$!
STARTED_PIDS+=("$monitor_pid")
for ((tries = 0; tries < 600; tries++)); do
  "$plovexd" --stats --socket "$socket" 2>/dev/null | grep -q -x 'monitors: 1' && break
  kill -0 "$monitor_pid" 2>/dev/null || break
  sleep 0.05
done

run_capture text err status -- "$plovexd" --stats --socket "$socket"
expect_eq "plovexd --stats: exit status" 0 "$status"
expect_contains "plovexd --stats lists the monitor" $'\nmonitors: 1\n' "$text"$'\n'
run_capture json err status -- "$plovexd" --stats --json --socket "$socket"
expect_eq "plovexd --stats --json: exit status" 0 "$status"
expect_eq "plovexd --stats --json: stderr" "" "$err"
printf '%s\n' "$text" >"$WORK/stats.txt"
printf '%s\n' "$json" >"$WORK/stats.json"

# The checks that need the parser; each failure is one line on stdout.
checks=$(python3 - "$WORK/stats.txt" "$WORK/stats.json" "$(id -u)" "$monitor_pid" <<'PY'
import json, re, sys
text_file, json_file = sys.argv[1], sys.argv[2]
uid, monitor_pid = int(sys.argv[3]), int(sys.argv[4])
raw = open(json_file).read()
problems = []
def check(what, expected, actual):
    if expected != actual:
        problems.append(f"{what}: expected {expected!r}, got {actual!r}")
check("one line", 1, raw.count("\n"))
doc = json.loads(raw)
check("members", ["total", "uids", "monitors", "omitted"], list(doc))
check("nothing omitted", {"uids": 0, "monitors": 0}, doc["omitted"])
check("total connections' limit", 40, doc["total"]["connections"]["limit"])
mine = [entry for entry in doc["uids"] if entry["uid"] == uid]
check("one entry for this uid", 1, len(mine))
if mine:
    entry = mine[0]
    for key, limit in [("connections", 9), ("pending_calls", 77), ("handles", 500), ("names", 7),
                       ("queued_bytes", 65536), ("partial_bytes", 8192)]:
        check(f"uid {uid} {key}: limit", limit, entry[key]["limit"])
    check(f"uid {uid} names used", 2, entry["names"]["used"])
    check(f"uid {uid} pending calls", 0, entry["pending_calls"]["used"])
check("monitors", 1, len(doc["monitors"]))
if doc["monitors"]:
    monitor = doc["monitors"][0]
    check("the monitor's pid", monitor_pid, monitor["pid"])
    check("the monitor's uid", uid, monitor["uid"])
    check("the monitor's queue limit", 16384, monitor["queued_bytes"]["limit"])
    check("the monitor's counters", ["connection", "uid", "pid", "events_sent", "dropped",
                                     "queued_bytes"], list(monitor))

# The text of a moment before: each of its counters is in the document, with the same value,
# but for those that the asking itself moves: the monitor is sent the events of each --stats
# client (events sent), and bytes toward it and toward the client are queued meanwhile.
def used(value):
    return value["used"] if isinstance(value, dict) else value
rows = {}
for line in open(text_file).read().splitlines():
    found = re.fullmatch(r"(total|uid (\d+)|monitor connection (\d+) \(uid \d+ pid \d+\)): (.*)",
                         line)
    if found is None:
        check("a text line of the known kinds", "monitors: 1", line)
        continue
    if found.group(1) == "total":
        row = doc["total"]
    elif found.group(2) is not None:
        row = next((e for e in doc["uids"] if e["uid"] == int(found.group(2))), {})
    else:
        row = next((m for m in doc["monitors"] if m["connection"] == int(found.group(3))), {})
    for counter in found.group(4).split(", "):
        name, value = counter.rsplit(" ", 1)
        key = name.replace(" ", "_")
        if key in ("events_sent", "queued_bytes"):
            check(f"{found.group(1)}: {name} in the document", True, key in row)
            continue
        check(f"{found.group(1)}: {name}", int(value), used(row.get(key)))
    rows[found.group(1)] = True
check("text rows", True, "total" in rows and f"uid {uid}" in rows)
print("\n".join(problems))
PY
) || fail "python3 could not read plovexd --stats --json: $(cat "$WORK/stats.json")"
[ -z "$checks" ] \
  || fail "plovexd --stats --json:"$'\n'"$checks"$'\n'"the document: $json"$'\n'"the text: $text"

# The text keeps its form: the totals, the uids, the monitors.
expect_eq "the text's line heads" \
  "total: connections N, handles N, names N, pending calls N, queued bytes N" \
  "$(head -n 1 <<<"$text" | sed 's/[0-9][0-9]*/N/g')"
expect_contains "the text's uid line" \
  $'\n'"uid $(id -u): connections 3, handles 0, names 2, pending calls 0, queued bytes " \
  "$text"

# plovexd(8)'s example for scripts, run as it stands against this daemon (where no uid is near
# its handle limit): the members it reads are there, and it prints nothing.
example=$(gzip -dc "$prefix/share/man/man8/plovexd.8.gz" \
  | sed 's/\\-/-/g; s/\\(aq/'"'"'/g' | awk '
  /^\.nf/ { block = 1; text = ""; next }
  /^\.fi/ { if (block && text ~ /--stats --json/) { printf "%s", text; exit } block = 0; next }
  block { text = text $0 "\n" }' | sed 's/^\$ //')
expect_contains "plovexd(8) has an example for scripts" "plovexd --stats --json |" "$example"
run_capture out err status -- env PATH="$prefix/sbin:$PATH" PLOVEX_SOCKET="$socket" \
  bash -c "$example"
expect_eq "plovexd(8)'s example for scripts: exit status" 0 "$status"
expect_eq "plovexd(8)'s example for scripts: stderr" "" "$err"
expect_eq "plovexd(8)'s example for scripts: output" "" "$out"

run_capture out err status -- "$plovexd" --json --socket "$socket"
expect_eq "--json without --stats: exit status" 2 "$status"
expect_eq "--json without --stats: stderr" "plovexd: --json goes with --stats" "$err"
stop_pid "$monitor_pid"
finish
