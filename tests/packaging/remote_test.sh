#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/remote.md done for real on this machine: an sshd of the test's own, on 127.0.0.1 on a
# free port, with a generated host key, a generated user key and a private configuration (no
# system file is read for keys or changed), a plovexd with a policy, and the document's own
# commands (`ssh -N ... -L LOCAL:REMOTE HOST`, then PLOVEX_SOCKET=LOCAL plovex list, check,
# call), with HOST this sshd. Through the forward plovex prints what it prints on the daemon's
# own socket, and the daemon sees the forwarding user's uid: a name registered through it is
# that uid's, the policy rules for that uid decide it, and statistics are refused to it. The
# sshd runs as an unprivileged user: the test's own, or, under root, nobody. Everything started
# is stopped by pid, the ssh client first so that sshd's session process ends, then sshd.
# Skipped (status 77) with the reason where sshd cannot run here.
source "$(dirname "$0")/lib.sh"

skip() {
  echo "$TEST_NAME: SKIPPED: $*"
  exit 77
}

sshd=/usr/sbin/sshd
[ -x "$sshd" ] || skip "no $sshd (Debian's openssh-server, installed by scripts/install-deps)"
for tool in ssh ssh-keygen python3; do
  command -v "$tool" >/dev/null || skip "no $tool (installed by scripts/install-deps)"
done
# sshd as a user of no privilege: this one's, or nobody's when the test runs as root.
runner=()
if [ "$(id -u)" -eq 0 ]; then
  getent passwd nobody >/dev/null || skip "no user nobody to run sshd as"
  command -v setpriv >/dev/null || skip "no setpriv (util-linux) to run sshd as nobody"
  ssh_user=nobody
  ssh_group=$(id -gn nobody)
  runner=(setpriv --reuid=nobody --regid="$ssh_group" --clear-groups)
else
  ssh_user=$(id -un)
fi
ssh_uid=$(id -u "$ssh_user")

prefix=$WORK/prefix
install_into "$prefix"
export PATH=$prefix/bin:$prefix/sbin:$PATH
export HOME=$WORK/home
mkdir -p "$HOME"
# sshd's user passes through the test's folder to its own and to the daemon's socket.
chmod 0711 "$WORK"
server=$WORK/server
client=$WORK/client
daemon_dir=$WORK/daemon
mkdir -p "$server" "$client" "$daemon_dir"
chmod 0755 "$daemon_dir"
chmod 0700 "$client"

# The keys: the server's host key, and the client's key, which may only forward.
ssh-keygen -q -t ed25519 -N '' -C plovex-test-host -f "$server/host_key"
ssh-keygen -q -t ed25519 -N '' -C plovex-test-user -f "$client/user_key"
echo "restrict,port-forwarding $(cat "$client/user_key.pub")" >"$server/authorized_keys"

# start_sshd PORT: starts sshd on 127.0.0.1:PORT and waits for the line that says it listens.
# Sets SSHD_PID; false when sshd exited first (its log is in $WORK/sshd.log).
start_sshd() {
  local port=$1 fifo line
  cat >"$server/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $server/host_key
PidFile $server/sshd.pid
AuthorizedKeysFile $server/authorized_keys
StrictModes no
UsePAM yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AllowUsers $ssh_user
AllowStreamLocalForwarding local
AllowTcpForwarding local
X11Forwarding no
PermitTTY no
PrintMotd no
LogLevel VERBOSE
EOF
  [ "$(id -u)" -eq 0 ] && chown -R "$ssh_user" "$server"
  chmod 0700 "$server"
  fifo=$WORK/sshd.fifo
  rm -f "$fifo"
  mkfifo "$fifo"
  "${runner[@]}" "$sshd" -D -e -f "$server/sshd_config" 2>"$fifo" </dev/null >/dev/null &
  SSHD_PID=$!
  STARTED_PIDS+=("$SSHD_PID")
  exec {sshd_err}<"$fifo"
  rm -f "$fifo"
  while IFS= read -r -t 60 line <&"$sshd_err"; do
    line=${line%$'\r'}  # sshd ends its log lines with CR LF
    printf '%s\n' "$line" >>"$WORK/sshd.log"
    if [ "$line" = "Server listening on 127.0.0.1 port $port." ]; then
      # The rest of its log, drained so that sshd never blocks on it.
      cat <&"$sshd_err" >>"$WORK/sshd.log" &
      STARTED_PIDS+=("$!")
      exec {sshd_err}<&-
      return 0
    fi
  done
  exec {sshd_err}<&-
  stop_pid "$SSHD_PID"
  return 1
}

# A free port on the loopback address, asked of the kernel; another program may take it before
# sshd binds it, so a few are tried.
started=0
for ((try = 0; try < 3 && !started; try++)); do
  port=$(python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
  start_sshd "$port" && started=1
done
[ "$started" = 1 ] || skip "sshd cannot run here: $(tail -n 3 "$WORK/sshd.log" | tr '\n' ' ')"

# stop_sshd: the session processes end with the client's connection; sshd goes last.
stop_sshd() {
  local child tries
  for ((tries = 0; tries < 200; tries++)); do
    [ -z "$(ps -o pid= --ppid "$SSHD_PID")" ] && break
    sleep 0.05
  done
  for child in $(ps -o pid= --ppid "$SSHD_PID"); do
    kill "$child" 2>/dev/null || true
  done
  stop_pid "$SSHD_PID"
}

# The client's configuration for HOST: this sshd, its key, and "ready" on standard output once
# the forward listens (the local command runs after the forwards are set up).
host=plovex-remote-test
echo "[127.0.0.1]:$port $(cut -d ' ' -f 1,2 "$server/host_key.pub")" >"$client/known_hosts"
cat >"$client/ssh_config" <<EOF
Host $host
  HostName 127.0.0.1
  Port $port
  User $ssh_user
  IdentityFile $client/user_key
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $client/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 30
  ExitOnForwardFailure yes
  PermitLocalCommand yes
  LocalCommand echo ready
EOF

# The daemon, whose policy gives the forwarding user the tunnel.* names, and the test's own
# user the remote.* ones (root may register any name anyway).
remote_socket=$daemon_dir/plovexd.sock
{
  echo "# the user that logs in over ssh, as the daemon sees it through the forward"
  echo "$ssh_uid tunnel.*"
  echo "$(id -u) remote.*"
} >"$WORK/policy"
start_daemon "$prefix/sbin/plovexd" "$remote_socket" --policy "$WORK/policy"
start_mock "$prefix/bin/plovex-mock" "$remote_socket" \
  --service remote.echo --descriptor test.IRemote --reply echo
remote_mock=$MOCK_PID

# The document's commands, with HOST this sshd, the remote socket this daemon's.
TUTORIAL=$PLOVEX_SOURCE_DIR/docs/remote.md
forward=$(doc_commands '^ssh -N ')
expect_contains "docs/remote.md forwards the daemon's socket" \
  ":/run/plovex/plovexd.sock HOST" "$forward"
# plovex(1) shows the same commands.
page=$(gzip -dc "$prefix/share/man/man1/plovex.1.gz" | sed 's/\\-/-/g')
expect_contains "plovex(1) forwards the socket as docs/remote.md does" $'\n$ '"$forward"$'\n' \
  "$page"
expect_contains "plovex(1) points PLOVEX_SOCKET at it as docs/remote.md does" \
  $'\n$ '"$(doc_commands '^plovex list$' | sed -n 's/^export //p') plovex list"$'\n' "$page"
forward=${forward//\/run\/plovex\/plovexd.sock/$remote_socket}
forward=${forward//HOST/$host}
forward="ssh -F $client/ssh_config ${forward#ssh }"
# Like start_ready, but a login that this machine's account checks refuse (sshd logs "not
# allowed") is a reason to skip, not a failure of plovex.
fifo=$WORK/ssh.fifo
mkfifo "$fifo"
bash -c "exec $forward" >"$fifo" 2>>"$WORK/ssh.log" &
ssh_pid=$!
STARTED_PIDS+=("$ssh_pid")
exec {ssh_out}<"$fifo"
rm -f "$fifo"
line=""
read -r -t 120 line <&"$ssh_out" || true
if [ "$line" != ready ]; then
  refused=$(grep -m 1 -E 'not allowed because (account is locked|shell)' "$WORK/sshd.log" || true)
  [ -z "$refused" ] || skip "sshd here does not let $ssh_user log in: $refused"
  cat "$WORK/ssh.log" "$WORK/sshd.log" >&2
  fail "the document's ssh did not forward the socket"
  finish
fi
session=$(doc_commands '^plovex list$')
session=${session//HOST/$host}
eval "$(grep '^export PLOVEX_SOCKET=' <<<"$session")"
local_socket=$PLOVEX_SOCKET
[ -S "$local_socket" ] || fail "ssh made no socket at $local_socket"
expect_eq "the local end of the forward: its mode" 600 "$(stat -c %a "$local_socket")"

# Each of the document's plovex commands prints, through the forward, what it prints on the
# daemon's own socket.
while IFS= read -r command; do
  [[ $command == plovex\ * ]] || continue
  command=${command//SERVICE CODE ARGS/remote.echo 7 i32 5 s16 far}
  command=${command//SERVICE/remote.echo}
  # shellcheck disable=SC2086
  run_capture direct direct_err direct_status -- env PLOVEX_SOCKET="$remote_socket" $command
  # shellcheck disable=SC2086
  run_capture out err status -- $command
  expect_eq "through ssh: $command" "$direct" "$out"
  expect_eq "through ssh: $command: stderr" "$direct_err" "$err"
  expect_eq "through ssh: $command: exit status" "$direct_status" "$status"
  expect_eq "on the daemon's socket: $command: exit status" 0 "$direct_status"
done <<<"$session"
expect_eq "through ssh: plovex check" "Service remote.echo: found" \
  "$(plovex check remote.echo 2>&1)"

# The daemon sees the forwarding user: what is registered through the forward is that uid's,
# and the policy's rules for that uid decide it.
start_mock "$prefix/bin/plovex-mock" "$local_socket" --service tunnel.svc
tunnel_mock=$MOCK_PID
stats=$(plovexd --stats --json --socket "$remote_socket")
seen=$(python3 -c '
import json, sys
doc = json.loads(sys.argv[1])
entry = [u for u in doc["uids"] if u["uid"] == int(sys.argv[2])]
print(entry[0]["names"]["used"] if entry else "no entry")' "$stats" "$ssh_uid")
expected_names=1
[ "$ssh_uid" -eq "$(id -u)" ] && expected_names=2  # remote.echo is the same user's
expect_eq "names of the forwarding user (uid $ssh_uid), as the daemon counts them" \
  "$expected_names" "$seen"
run_capture out err status -- plovex-mock --service other.svc
expect_eq "a name the policy does not give the forwarding user: exit status" 1 "$status"
expect_contains "a name the policy does not give the forwarding user" "other.svc" "$err"
if [ "$ssh_uid" -ne 0 ] && [ "$ssh_uid" -ne "$(id -u)" ]; then
  run_capture out err status -- plovexd --stats --socket "$local_socket"
  expect_eq "statistics through the forward, as uid $ssh_uid: exit status" 1 "$status"
  expect_contains "statistics through the forward, as uid $ssh_uid" "permission denied" "$err"
fi
stop_pid "$tunnel_mock"

# Once ssh stops, the local socket no longer answers.
stop_pid "$ssh_pid"
run_capture out err status -- plovex list
expect_eq "plovex list after ssh stopped" "plovex: Unable to get default service manager!" "$err"
expect_eq "plovex list after ssh stopped: exit status" 20 "$status"
stop_sshd
stop_pid "$remote_mock"
stop_pid "$DAEMON_PID"
finish
