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

# What node N keeps of join backups, once a background removal had its time:
# the backup, older ones, data directories kept beside the data directory.
join_leftovers() {  # N
  local n=$1 left
  for _ in $(seq 1 100); do
    left=$(zh_on "$n" sh -c "ls -d '$JOIN_BACKUP' '$JOIN_BACKUP'.* '$PG_DATA'.join_backup-* 2>/dev/null" || true)
    [ -z "$left" ] && break
    sleep 0.2
  done
  echo "$left"
}

# --- a write load that logs every acknowledged row ---------------------------
# One client on node N, as the appliance's own clients reach its database (the
# postgres account over the node's socket), inserts numbered rows into
# load_rows, one transaction per row. Each row the server acknowledged (psql
# ended with 0 after its commit) is appended to LOG as "ID EPOCH-SECONDS"; a
# refused or failed row is not. Ids start at N*10^8, so the loads of several
# nodes never share one. load_stop N ends it and waits for it.
declare -A LOAD_PIDS=()
load_start() {  # N LOG
  local n=$1 log=$2
  sql "$n" "CREATE TABLE IF NOT EXISTS load_rows (id bigint PRIMARY KEY, at timestamptz NOT NULL DEFAULT clock_timestamp())"
  zh_on "$n" rm -f /run/zelvo-load.stop
  # shellcheck disable=SC2016
  zh_on "$n" setpriv --reuid=postgres --regid=postgres --init-groups -- bash -c '
    i=$1
    while [ ! -e /run/zelvo-load.stop ]; do
      i=$((i + 1))
      if "$2" -h /run/postgresql -d das -XAtq -v ON_ERROR_STOP=1 -c "INSERT INTO load_rows (id) VALUES ($i)" \
        >/dev/null 2>&1; then
        echo "$i $(date +%s.%N)"
      fi
    done' load "$((n * 100000000))" "$PG_BIN/psql" >>"$log" 2>/dev/null &
  LOAD_PIDS[$n]=$!
}
load_stop() {  # N
  zh_on "$1" touch /run/zelvo-load.stop
  wait "${LOAD_PIDS[$1]}" || true
}
# The ids LOG holds that were acknowledged before EPOCH (all without one).
acked_ids() { awk -v t="${2:-9e18}" '$2 < t {print $1}' "$1"; }  # LOG [EPOCH]
# Of the ids given on stdin, those node N's database does not have.
ids_missing_on() {  # N
  local ids
  ids=$(paste -sd, -)
  [ -n "$ids" ] || return 0
  sql "$1" "SELECT i FROM unnest('{$ids}'::bigint[]) AS i WHERE NOT EXISTS (SELECT 1 FROM load_rows r WHERE r.id = i)
            ORDER BY i"
}

# --- cutting a node off ---------------------------------------------------------
# The node's link to the hub goes down: nothing reaches it or leaves it, its
# own services and local clients run on.
cut_network() { nsenter -t "$(zh_hub)" -n -- ip link set "veth$1" down; }  # N
heal_network() { nsenter -t "$(zh_hub)" -n -- ip link set "veth$1" up; }   # N

# --- the checks after a failover ------------------------------------------------
# Node N takes writes: a primary whose default transactions are not read-only.
takes_writes() { [ "$(sql "$1" "SELECT NOT pg_is_in_recovery() AND current_setting('default_transaction_read_only') = 'off'" postgres)" = t ]; }
# Exactly node P of the nodes given takes writes, and every other streams from it.
check_one_primary() {  # P N...
  local p=$1 n writable=""
  shift
  for n in "$p" "$@"; do takes_writes "$n" && writable="$writable node$n"; done
  expect_eq "the nodes that take writes" "$writable" " node$p"
  for n in "$@"; do
    expect_eq "node$n streams from" "$(wait_for 60 "node$p|streaming" receiving_from "$n")" "node$p|streaming"
  done
}
refuses_writes() { ! takes_writes "$1"; }  # N

# Node N runs the re-join its fence named in its own row's comment, as an
# operator would; passive, because the takeover forgot its broker, which then
# cannot join again as it is (a matter of its own).
rejoin_as_fenced() {  # N
  local n=$1 comment
  comment=$(node_comment "$n" "node$n")
  [[ $comment == *"Re-join with: vqadm ha join "* ]] || fail "node$n's row names no re-join: $comment"
  eval "set -- ${comment##*Re-join with: vqadm }"
  local args=("$@")
  args[2]=--passive
  vq "$n" "${args[@]}"
}
