#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Socket activation of the installed daemon, started the way systemd starts plovexd.service from
# plovexd.socket: the listening socket as fd 3 with LISTEN_FDS/LISTEN_PID, readiness reported as
# READY=1 on NOTIFY_SOCKET, and (when this runs as root) the unit's DynamicUser= and
# NoNewPrivileges= imitated by running it as nobody. The daemon must serve on the socket it was
# given, leave that socket's file alone, and exit 0 on SIGTERM. The installed units are checked
# for what this relies on, and by systemd-analyze where systemd is there.
source "$(dirname "$0")/lib.sh"
: "${PLOVEX_SOCKET_ACTIVATE:?}"

prefix=$WORK/prefix
install_into "$prefix"
units=$prefix/lib/systemd/system

service=$(cat "$units/plovexd.service")
socket_unit=$(cat "$units/plovexd.socket")
expect_contains "plovexd.service starts the installed daemon" \
  "ExecStart=$prefix/sbin/plovexd"$'\n' "$service"
expect_contains "plovexd.service waits for READY=1" $'\n'"Type=notify"$'\n' "$service"
expect_contains "plovexd.service runs as a dynamic user" $'\n'"DynamicUser=yes"$'\n' "$service"
expect_contains "plovexd.socket listens where the library connects" \
  "ListenStream=/run/plovex/plovexd.sock" "$socket_unit"
expect_contains "plovexd.socket lets every user connect" "SocketMode=0666" "$socket_unit"
expect_contains "tmpfiles.d makes /run/plovex" "d /run/plovex 0755" \
  "$(cat "$prefix/lib/tmpfiles.d/plovex.conf")"
verify_units "$units/plovexd.service" "$units/plovexd.socket"

# The daemon, as nobody when we can, so the folder must be reachable for it.
chmod 0755 "$WORK"
drop=()
[ "$(id -u)" -eq 0 ] && drop=(--drop-to 65534:65534)
socket=$WORK/plovexd.sock
unused=$WORK/unused/plovexd.sock
fifo=$WORK/activate.out
mkfifo "$fifo"
env -u PLOVEX_SOCKET "$PLOVEX_SOCKET_ACTIVATE" "${drop[@]}" "$socket" -- \
  "$prefix/sbin/plovexd" --socket "$unused" >"$fifo" 2>>"$WORK/plovexd.log" &
ACTIVATOR_PID=$!
STARTED_PIDS+=("$ACTIVATOR_PID")
exec {ACTIVATOR_OUT}<"$fifo"
line=""
read -r line <&"$ACTIVATOR_OUT" || true
if [[ $line != "ready "* ]]; then
  cat "$WORK/plovexd.log" >&2
  fail "plovexd did not report READY=1 when socket-activated (helper said: $line)"
  finish
fi
DAEMON_PID=${line#ready }
STARTED_PIDS+=("$DAEMON_PID")
inode=$(stat -c %i "$socket")

[ -e "$unused" ] && fail "plovexd bound --socket as well as the socket it was given"
if [ ${#drop[@]} -ne 0 ]; then
  expect_eq "the daemon runs as nobody" 65534 "$(stat -c %u "/proc/$DAEMON_PID")"
fi

start_mock "$prefix/bin/plovex-mock" "$socket" --service activated --descriptor test.IActivated
export PLOVEX_SOCKET=$socket
run_capture out err status -- "$prefix/bin/plovex" list
expect_eq "plovex list through the inherited socket" \
  $'Found 1 services:\n0\tactivated: [test.IActivated]' "$out"
run_capture out err status -- "$prefix/bin/plovex" call activated 1
expect_eq "plovex call through the inherited socket: status" 0 "$status"
expect_eq "the socket file is the one systemd made" "$inode" "$(stat -c %i "$socket")"

stop_pid "$MOCK_PID"
kill -TERM "$DAEMON_PID"
line=""
read -r line <&"$ACTIVATOR_OUT" || true
expect_eq "plovexd exit on SIGTERM" "exited 0" "$line"
# The socket belongs to the socket unit: systemd removes it (RemoveOnStop=), not the daemon.
[ -S "$socket" ] || fail "plovexd removed the inherited socket's file on exit"
wait "$ACTIVATOR_PID" || true
finish
