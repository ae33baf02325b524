#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The installed units started for real by the system's systemd: where this machine was booted
# with systemd (its init is systemd, /run/systemd/system exists) and the test runs as root, the
# socket and service units of an install into a private prefix are copied into the runtime unit
# folder under names of their own, with the socket moved into the test's folder; the socket unit
# is started, the first connection starts the service as a dynamic user, plovex lists what a
# mock registered through it, and both units are stopped and removed. Anywhere else (a
# container without systemd as its init, a machine booted otherwise, no root) it says why and is
# skipped (status 77): systemd-analyze verify (activation_test.sh) is what runs there.
source "$(dirname "$0")/lib.sh"

skip() {
  echo "$TEST_NAME: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "starting system units needs root"
[ -d /run/systemd/system ] || skip "this machine was not booted with systemd"
[ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] || skip "process 1 is not systemd"
command -v systemctl >/dev/null || skip "no systemctl"
state=$(systemctl is-system-running 2>/dev/null || true)
case $state in
  running|degraded|starting) ;;
  *) skip "systemd does not run the system (state: ${state:-none})" ;;
esac

prefix=$WORK/prefix
install_into "$prefix"
# The units are started from the prefix, which the dynamic user must be able to read.
chmod 0755 "$WORK"
name=plovexd-test-$$
units=/run/systemd/system
socket=$WORK/run/plovexd.sock
sed -e "s|^ListenStream=.*|ListenStream=$socket|" "$prefix/lib/systemd/system/plovexd.socket" \
  >"$units/$name.socket"
# ProtectSystem=strict and ProtectHome= leave the prefix readable; the test's folder is in /tmp,
# which PrivateTmp= would hide from the service, so the binary is run from the prefix as given.
sed -e "s|^Requires=plovexd.socket|Requires=$name.socket|" \
    -e "s|^After=plovexd.socket|After=$name.socket|" \
    -e "s|^Also=plovexd.socket|Also=$name.socket|" \
    -e "s|^PrivateTmp=yes|PrivateTmp=no|" \
    "$prefix/lib/systemd/system/plovexd.service" >"$units/$name.service"
stop_units() {
  systemctl stop "$name.socket" "$name.service" >/dev/null 2>&1 || true
  rm -f "$units/$name.socket" "$units/$name.service"
  systemctl daemon-reload >/dev/null 2>&1 || true
}
trap 'stop_units; cleanup' EXIT
systemctl daemon-reload
systemctl start "$name.socket" || fail "systemctl start $name.socket: $(systemctl status "$name.socket" 2>&1 | tail -n 5)"
[ -S "$socket" ] || { fail "$name.socket made no socket at $socket"; finish; }

export PLOVEX_SOCKET=$socket
start_mock "$prefix/bin/plovex-mock" "$socket" --service booted --descriptor test.IBooted
run_capture out err status -- "$prefix/bin/plovex" list
expect_eq "plovex list through the socket unit" "0" "$status"
expect_contains "the service the mock registered, served by the started unit" \
  "booted: [test.IBooted]" "$out"
expect_eq "$name.service is active" "active" "$(systemctl is-active "$name.service" 2>&1)"
stop_pid "$MOCK_PID"
systemctl stop "$name.service" "$name.socket" || fail "systemctl stop"
expect_eq "$name.service after stop" "inactive" "$(systemctl is-active "$name.service" 2>&1 || true)"
finish
