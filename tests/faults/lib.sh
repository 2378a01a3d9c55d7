# shellcheck shell=bash
# What the fault scenarios share: test hosts of their own (each scenario
# brings up and tears down its own run, so scenarios can run side by side),
# the test build of vqadm with its test points, and checks of what a node
# kept. Sourced by tests/faults/*.sh; needs root.

FAULTS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../e2e/lib.sh
. "$FAULTS_DIR/../e2e/lib.sh"

SSH_KEY=/root/.ssh/id_ed25519
CONF=/opt/zelvo/conf/zelvo.yml
STANDALONE_CONF=/opt/zelvo/conf/zelvo.yml.default
JOIN_FLAG=/var/lib/zelvo/ha/joincluster_in_progress
JOIN_BACKUP=/var/lib/zelvo/ha/join_cluster_backup
POINTS=/run/zelvo-test-points
PG_DATA=/var/lib/pgsql/15/data

# Hosts for this scenario, torn down however it ends.
faults_up() {  # N
  e2e_require_root
  trap zh_down EXIT
  trap 'exit 130' INT TERM HUP
  za_up -n "$1" --tie 2>/dev/null || fail "bringing up $1 appliance nodes failed"
}

# Node N runs the test build of vqadm (with its test points), staged in the
# run folder as the appliance stages the shipped one.
use_hooked_vqadm() {  # N
  local hooked=${ZELVO_HOOKED_VQADM:-$(za_build_dir)/tests/vqadm-hooked}
  [ -x "$hooked" ] || fail "no test build of vqadm at $hooked"
  [ -x "$ZELVO_HOSTS_RUN/vqadm-hooked" ] || install -m 755 "$hooked" "$ZELVO_HOSTS_RUN/vqadm-hooked"
  zh_on "$1" ln -sfn "$ZELVO_HOSTS_RUN/vqadm-hooked" /opt/zelvo/bin/vqadm
  zh_on "$1" mkdir -p "$POINTS"
}

use_shipped_vqadm() { zh_on "$1" ln -sfn "$ZELVO_HOSTS_RUN/programs/vqadm" /opt/zelvo/bin/vqadm; }  # N

arm() { printf '%s\n' "$3" | zh_on "$1" sh -c "cat >'$POINTS/$2'"; }  # N POINT kill|pause
disarm() { zh_on "$1" rm -f "$POINTS/$2" "$POINTS/$2.reached"; }      # N POINT
reached() { zh_on "$1" test -e "$POINTS/$2.reached"; }                 # N POINT

# vqadm on node N in the background; its status lands in a file.
vq_bg() {  # STATUSFILE N ARGS...
  local file=$1 n=$2
  shift 2
  e2e_log "node$n# vqadm $* (in the background)"
  (
    rc=0
    za_vqadm "$n" "$@" </dev/null >"$file.out" 2>&1 || rc=$?
    echo "$rc" >"$file"
  ) &
}

wait_until() {  # SECONDS CMD...: until CMD succeeds
  local until=$(($(date +%s) + $1))
  shift
  while :; do
    "$@" 2>/dev/null && return 0
    [ "$(date +%s)" -lt "$until" ] || return 1
    sleep 0.1
  done
}

# vqadm on node N; echoes its status, its output to stderr.
vq_status() {  # N ARGS...
  local n=$1 rc=0 out
  shift
  out=$(za_vqadm "$n" "$@" </dev/null 2>&1) || rc=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed "s/^/    node$n| /" >&2
  echo "$rc"
}

join_args() {  # N KIND PRIMARY_N
  echo ha join "--$2" --name "node$1" --primary-node "node$3" --primary-node-ssh-key "$SSH_KEY"
}

node_file_sum() { zh_on "$1" sh -c "sha256sum '$2' 2>/dev/null | cut -d' ' -f1"; }  # N PATH

# A row only node N's own database has, before it joins anything.
write_marker() {  # N TOKEN
  sql "$1" "CREATE TABLE IF NOT EXISTS fault_marker (token text); INSERT INTO fault_marker VALUES ('$2')" >/dev/null
}
has_marker() { [ "$(sql "$1" "SELECT count(*) FROM fault_marker WHERE token = '$2'" 2>/dev/null)" = 1 ]; }

# pgbench on node N, as the PostgreSQL account over the node's socket, on the appliance database.
pgbench() {  # N ARGS...
  local n=$1
  shift
  zh_on "$n" setpriv --reuid=postgres --regid=postgres --init-groups -- "$PG_BIN/pgbench" -h /run/postgresql "$@" das
}

pg_up() { zh_on "$1" "$ZA_TEST_NODE_TOOLS/zelvo-test-node" start postgresql >/dev/null; }
pg_down() { zh_on "$1" "$ZA_TEST_NODE_TOOLS/zelvo-test-node" stop postgresql >/dev/null; }
