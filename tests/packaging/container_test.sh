#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/remote.md's bind mount, done in a mount namespace of the test's own (nothing is mounted
# on the system): the document's commands, with the host's /run/plovex and the container's
# ROOT folders of this test, share the daemon's folder; plovex lists the host daemon's
# services through it, read-only too, and still does after the daemon restarts and makes a new
# socket file, which is why the document mounts the folder. Everything runs inside `unshare`,
# which stops its daemons by pid before it ends. Skipped (status 77), saying why, where the
# test may not make a mount namespace (not root, or no unshare).
source "$(dirname "$0")/lib.sh"

skip() {
  echo "$TEST_NAME: SKIPPED: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "mount namespaces and bind mounts need root"
command -v unshare >/dev/null || skip "no unshare (util-linux)"
unshare --mount --propagation private true 2>/dev/null \
  || skip "unshare --mount is refused here"

prefix=$WORK/prefix
install_into "$prefix"
host_run=$WORK/host/run/plovex
root=$WORK/container
mkdir -p "$host_run" "$root"

TUTORIAL=$PLOVEX_SOURCE_DIR/docs/remote.md
mount_commands=$(doc_commands '^mount --bind ')
expect_contains "docs/remote.md mounts the daemon's folder" \
  "mount --bind /run/plovex ROOT/run/plovex" "$mount_commands"
# The host's folder is the word "/run/plovex" alone; the container's is under ROOT.
mount_commands=${mount_commands// \/run\/plovex / $host_run }
mount_commands=${mount_commands//ROOT/$root}

# Inside the namespace: a daemon with one service, the document's mount, a listing through it
# (and through a read-only view), the daemon restarted, the listing again.
cat >"$WORK/inside.sh" <<EOF
set -euo pipefail
export PATH=$prefix/bin:$prefix/sbin:\$PATH
pids=()
stop() {
  for pid in "\${pids[@]}"; do kill "\$pid" 2>/dev/null || true; done
  for pid in "\${pids[@]}"; do wait "\$pid" 2>/dev/null || true; done
  pids=()
}
trap stop EXIT
trap 'exit 1' TERM INT
start() {
  mkfifo "$WORK/ready.fifo"
  plovexd --socket "$host_run/plovexd.sock" --ready-fd 3 3>"$WORK/ready.fifo" \
    2>>"$WORK/plovexd.log" &
  pids+=(\$!)
  read -r line <"$WORK/ready.fifo"
  rm -f "$WORK/ready.fifo"
  mkfifo "$WORK/mock.fifo"
  plovex-mock --socket "$host_run/plovexd.sock" --service "\$1" --descriptor test.IHost \
    >"$WORK/mock.fifo" 2>>"$WORK/mock.log" &
  pids+=(\$!)
  exec {mock}<"$WORK/mock.fifo"
  rm -f "$WORK/mock.fifo"
  read -r line <&"\$mock"
}
start host.first
$mount_commands
echo "== through the mount"
PLOVEX_SOCKET=$root/run/plovex/plovexd.sock plovex list
mkdir -p "$WORK/read-only"
mount --bind "$root/run/plovex" "$WORK/read-only"
mount -o remount,bind,ro "$WORK/read-only"
echo "== read-only"
PLOVEX_SOCKET=$WORK/read-only/plovexd.sock plovex list
stop
start host.second
echo "== after a restart"
PLOVEX_SOCKET=$root/run/plovex/plovexd.sock plovex list
EOF
run_capture out err status -- timeout 120 unshare --mount --propagation private \
  bash "$WORK/inside.sh"
expect_eq "inside the namespace: exit status" 0 "$status"
expect_eq "inside the namespace: stderr" "" "$err"
expect_eq "plovex list through the mounted folder" \
  "$(printf '%s\n' "== through the mount" "Found 1 services:" $'0\thost.first: [test.IHost]' \
     "== read-only" "Found 1 services:" $'0\thost.first: [test.IHost]' \
     "== after a restart" "Found 1 services:" $'0\thost.second: [test.IHost]')" "$out"
# The mounts were the namespace's: the container's folder is empty again out here.
expect_eq "the container's folder after the namespace ended" "" \
  "$(ls -A "$root/run/plovex" 2>/dev/null)"
finish
