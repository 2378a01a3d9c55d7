# shellcheck shell=bash
# What the end-to-end scenarios share: the test hosts as appliance nodes, and
# checks of a node's end state (its node table, replication, broker, files).
# Sourced by the scenario scripts; needs root.

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../hosts/lib.sh
. "$E2E_DIR/../hosts/lib.sh"
# shellcheck source=../hosts/appliance.sh
. "$E2E_DIR/../hosts/appliance.sh"

PG_BIN=/usr/lib/postgresql/15/bin
E2E_NAME=${E2E_NAME:-$(basename "$0")}

e2e_log() { printf '%s %s: %s\n' "$(date +%T.%3N)" "$E2E_NAME" "$*" >&2; }

fail() {
  e2e_log "FAILED: $*"
  exit 1
}

expect_eq() {  # WHAT ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
}

expect_match() {  # WHAT ACTUAL PATTERN
  [[ $2 =~ $3 ]] || fail "$1: got '$2', expected to match '$3'"
}

# Root only; a skip (77) otherwise, as the harness's own test does.
e2e_require_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "$E2E_NAME: skipped: test hosts need root"
    exit 77
  fi
}

# --- the shared cluster of a CTest run -------------------------------------
#
# One bring-up serves the scenarios that follow each other: the fixture test
# `cluster up` writes the run folder to the state folder, each scenario
# records that it passed, and a scenario whose predecessor did not pass is
# skipped (77) rather than run on a cluster in an unknown state.

e2e_state_dir() {
  [ -n "${ZELVO_E2E_STATE:-}" ] || fail "ZELVO_E2E_STATE is not set"
  mkdir -p "$ZELVO_E2E_STATE"
  echo "$ZELVO_E2E_STATE"
}

e2e_use_shared_run() {
  local state
  state=$(e2e_state_dir)
  [ -s "$state/run" ] || {
    echo "$E2E_NAME: skipped: the shared cluster is not up"
    exit 77
  }
  ZELVO_HOSTS_RUN=$(cat "$state/run")
  export ZELVO_HOSTS_RUN
  zh_check_run "$ZELVO_HOSTS_RUN" || fail "bad shared run $ZELVO_HOSTS_RUN"
}

e2e_after() {  # SCENARIO: skip unless it passed on this cluster
  local state
  state=$(e2e_state_dir)
  [ -e "$state/passed.$1" ] || {
    echo "$E2E_NAME: skipped: it follows $1, which did not pass on this cluster"
    exit 77
  }
}

e2e_passed() {  # SCENARIO
  [ -z "${ZELVO_E2E_STATE:-}" ] || touch "$(e2e_state_dir)/passed.$1"
  e2e_log "passed"
}

# --- reading a node's state -------------------------------------------------

# A value of node N's configuration (a secret stays out of command lines).
conf_value() { zh_on "$1" "$ZA_TEST_NODE_TOOLS/zelvo-test-node" conf-value "$2" "$3"; }

# SQL on node N's own server, as the postgres account over its socket.
sql() {  # N SQL [DB]
  PGOPTIONS='-c client_min_messages=warning' zh_on "$1" setpriv --reuid=postgres --regid=postgres --init-groups -- \
    "$PG_BIN/psql" -h /run/postgresql -d "${3:-das}" -XAtq -v ON_ERROR_STOP=1 -c "$2"
}

# SQL from node N to node M's server over the network, with node N's own
# configured database password (which, once N follows M, is M's).
sql_remote() {  # N M SQL
  local pw
  pw=$(conf_value "$1" postgres pg_pwd) || return
  PGPASSWORD=$pw zh_on "$1" "$PG_BIN/psql" -d "host=node$2 user=postgres dbname=das connect_timeout=5" \
    -XAtq -v ON_ERROR_STOP=1 -c "$3"
}

# The node table of node N's own database: "name|status|role" per row, by name.
node_rows() {
  sql "$1" "SELECT node_name || '|' || status || '|' || role FROM ha_cluster_nodes ORDER BY node_name" |
    tr '\n' ' ' | sed 's/ $//'
}

table_has() {  # N ROW: "yes" while node N's table has that "name|status|role" row
  if [[ " $(node_rows "$1") " == *" $2 "* ]]; then echo yes; fi
}

node_comment() {  # N NAME: the comment of NAME's row in node N's table
  sql "$1" "SELECT comment FROM ha_cluster_nodes WHERE node_name = '$2'"
}

node_id() { zh_on "$1" awk '/^SELF_NODE_ID:/ {print $2}' /etc/zelvo/ha/platform.yml | tr -d "\"'"; }

in_recovery() { sql "$1" 'SELECT pg_is_in_recovery()' postgres; }

# Who streams from node N: "application|address|state" per standby, by name.
streaming_from() {
  sql "$1" "SELECT application_name || '|' || host(client_addr) || '|' || state FROM pg_stat_replication
            ORDER BY application_name" postgres | tr '\n' ' ' | sed 's/ $//'
}

# The primary a standby N streams from, by its WAL receiver.
receiving_from() {
  sql "$1" "SELECT substring(conninfo from 'host=''?([^ '']+)') || '|' || status FROM pg_stat_wal_receiver" postgres
}

# The running members of node N's broker cluster, by name.
broker_members() {
  zh_on "$1" "$ZA_TEST_NODE_TOOLS/node" _rabbitmqctl -q cluster_status --formatter json 2>/dev/null |
    grep -o '"running_nodes":\[[^]]*\]' | grep -o 'rabbit@node[0-9]*' | sort | tr '\n' ' ' | sed 's/ $//'
}

# "NAME running|stopped enabled|disabled" of one of node N's services.
# Node N cut off from the network, as by a broken link: every packet that is
# not its own loopback traffic dropped; and let through again.
cut_off() {  # N
  printf '%s\n' 'table inet zelvo_test_cut {' \
    ' chain in { type filter hook input priority -400; policy accept; iifname != "lo" drop; }' \
    ' chain out { type filter hook output priority -400; policy accept; oifname != "lo" drop; }' '}' |
    zh_on "$1" nft -f -
}
reconnect() { zh_on "$1" nft delete table inet zelvo_test_cut; }  # N

service_state() { zh_on "$1" "$ZA_TEST_NODE_TOOLS/zelvo-test-node" status "$2" || true; }

# The main pid systemd has for a unit of node N; 0 when it runs none.
unit_main_pid() { zh_on "$1" systemctl show -P MainPID "$2" 2>/dev/null || echo 0; }  # N UNIT

on_node_exists() { zh_on "$1" test -e "$2"; }

# Waits until CMD prints EXPECTED (up to SECONDS); echoes the last output.
wait_for() {  # SECONDS EXPECTED CMD...
  local until out
  until=$(($(date +%s) + $1))
  while :; do
    out=$("${@:3}" 2>/dev/null || true)
    [ "$out" = "$2" ] && break
    [ "$(date +%s)" -lt "$until" ] || break
    sleep 0.2
  done
  echo "$out"
}

# A row written on node N and read back on node M (a standby of it, directly or not).
write_row() {  # N TABLE TOKEN
  sql "$1" "CREATE TABLE IF NOT EXISTS $2 (token text, written_on text, at timestamptz DEFAULT now());
            INSERT INTO $2 (token, written_on) VALUES ('$3', '$(zh_on "$1" hostname)')" >/dev/null
}

read_row() {  # M TABLE TOKEN: the token once node M has it
  sql "$1" "SELECT token FROM $2 WHERE token = '$3'"
}

# vqadm on node N, its output shown indented; fails the scenario on a non-zero status.
E2E_HA_LOG=/var/log/zelvo/ha.log

ha_log_lines() { zh_on "$1" sh -c "wc -l <$E2E_HA_LOG" 2>/dev/null || echo 0; }  # N

# What node N's HA log holds from line FROM on, its health checks left out:
# every warning and error, then the last lines. Says why a command failed.
ha_log_story() {  # N FROM
  zh_on "$1" tail -n "+$2" "$E2E_HA_LOG" 2>/dev/null | grep -v '\[ha.platform.health\]' |
    awk '/\] \[(warning|error|critical)\] / { print; next } { last[++n] = $0 }
         END { for (i = (n > 10 ? n - 9 : 1); i <= n; i++) print last[i] }' |
    tail -n 30 | cut -c1-240 || true
}

vq() {  # N ARGS...
  local n=$1 rc=0 out from
  shift
  e2e_log "node$n# vqadm $*"
  from=$(($(ha_log_lines "$n") + 1))
  out=$(za_vqadm "$n" "$@" 2>&1 </dev/null) || rc=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/    /' >&2
  if [ $rc != 0 ]; then
    e2e_log "node$n's HA log since the command began:"
    ha_log_story "$n" "$from" | sed 's/^/    /' >&2
    fail "node$n: vqadm $* ended with status $rc"
  fi
}

# vqadm on node N that must end with STATUS (a refusal, a failure).
vq_status() {  # N STATUS ARGS...
  local n=$1 want=$2 rc=0 out
  shift 2
  e2e_log "node$n# vqadm $* (expecting status $want)"
  out=$(za_vqadm "$n" "$@" 2>&1 </dev/null) || rc=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/    /' >&2
  [ "$rc" = "$want" ] || fail "node$n: vqadm $* ended with status $rc, expected $want"
}

# --- the HA service under systemd ---------------------------------------------

# Node N's HA log lines from line FROM on that say its service started and
# that a cluster health check ran, by the pid that wrote them: "PID started",
# "PID health" per line.
ha_service_story() {  # N FROM
  zh_on "$1" tail -n "+$2" "$E2E_HA_LOG" 2>/dev/null |
    awk '/\[ha_service\] \[info\] HA service started$/ { print $3, "started" }
         / \[info\] Cluster health: / { print $3, "health" }' || true
}

# Waits until node N's HA service, as its unit runs it now, has started and
# run a health check since log line FROM; fails the scenario otherwise.
wait_health_check() {  # N FROM
  local n=$1 pid="" i
  for ((i = 0; i < 300; i++)); do
    pid=$(unit_main_pid "$n" zelvo-ha)
    if [ "${pid:-0}" -gt 0 ] && ha_service_story "$n" "$2" | grep -qx "$pid health"; then return 0; fi
    sleep 0.2
  done
  e2e_log "node$n's HA log since line $2:"
  ha_log_story "$n" "$2" | sed 's/^/    /' >&2
  fail "node$n: no health check by its HA service (pid ${pid:-none}) since log line $2"
}

# Every cluster command node N's HA service ran, by id, one line per run.
commands_run_by() {  # N
  zh_on "$1" grep -o 'Ran the cluster command [0-9]* ' "$E2E_HA_LOG" 2>/dev/null | awk '{print $5}' || true
}

# Fails if node N's HA service ran any cluster command more than once.
check_no_command_ran_twice() {  # N
  local twice
  twice=$(commands_run_by "$1" | sort -n | uniq -d | tr '\n' ' ')
  [ -z "$twice" ] || fail "node$1 ran cluster commands more than once: $twice"
}

# The services whose state a reboot must keep, as `service_state` shows them.
boot_services() { for s in postgresql sshd rabbitmq-server elasticsearch php-fpm zelvo-ha; do service_state "$1" "$s"; done; }

# --- end states -------------------------------------------------------------

SSH_KEY=/root/.ssh/id_ed25519
JOIN_FLAG=/var/lib/zelvo/ha/joincluster_in_progress

join() {  # N PRIMARY active|passive
  vq "$1" ha join "--$3" --name "node$1" --primary-node "node$2" --primary-node-ssh-key "$SSH_KEY"
}

streams_to() {  # P N: "yes" while node P streams to node N
  if streaming_from "$1" | tr ' ' '\n' | grep -q "^[^|]*|127\.0\.1\.$2|streaming$"; then echo yes; fi
}

is_broker_member() {  # N P: node N runs in node P's broker cluster
  [[ " $(broker_members "$2") " == *" rabbit@node$1 "* ]]
}

# Node N is a standby of node P, streaming, registered in P's table with
# STATUS, with no join flag left; an active node is in P's broker cluster, a
# passive one outside it with its broker stopped.
check_secondary() {  # N P STATUS
  local n=$1 p=$2 status=$3 out
  expect_eq "node$n is a standby" "$(in_recovery "$n")" t
  out=$(wait_for 30 "node$p|streaming" receiving_from "$n")
  expect_eq "node$n streams from" "$out" "node$p|streaming"
  out=$(wait_for 30 yes streams_to "$p" "$n")
  [ "$out" = yes ] || fail "node$p does not stream to node$n: $(streaming_from "$p")"
  expect_match "node$p's table" "$(node_rows "$p")" "(^| )node$n\|$status\|secondary( |$)"
  ! on_node_exists "$n" "$JOIN_FLAG" || fail "node$n: the join flag remains"
  if [ "$status" = active ]; then
    is_broker_member "$n" "$p" || fail "node$n is not in node$p's broker cluster: $(broker_members "$p")"
    expect_eq "node$n's appliance services" "$(service_state "$n" rabbitmq-server)" "rabbitmq-server running enabled"
  else
    ! is_broker_member "$n" "$p" || fail "passive node$n is in node$p's broker cluster"
    expect_eq "passive node$n's broker" "$(service_state "$n" rabbitmq-server)" "rabbitmq-server stopped disabled"
  fi
}

# Node N is a primary of its own: not a standby, its table naming it the active primary.
check_own_primary() {  # N
  expect_eq "node$1 runs as a primary" "$(in_recovery "$1")" f
  expect_match "node$1's own table" "$(node_rows "$1")" "(^| )node$1\|active\|primary( |$)"
}

# A row written on node P reaches every node N given.
check_rows_flow() {  # P N...
  local p=$1 token n out
  shift
  token="from-node$p-$RANDOM$RANDOM"
  write_row "$p" e2e_rows "$token"
  for n in "$@"; do
    out=$(wait_for 30 "$token" read_row "$n" e2e_rows "$token")
    expect_eq "the row from node$p on node$n" "$out" "$token"
  done
}
