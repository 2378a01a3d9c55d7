#!/usr/bin/env bash
# The primary's database stops in the middle of a join, after the replica
# set-up has begun (the joining node's vqadm held at a test point while the
# primary's database is stopped, then let go):
#
#   rollback     node2 was the primary of its own table when the join began:
#                the join rolls back and node2 stands alone again, on its own
#                data and its own configuration;
#   base backup  the same, with the primary gone while the base backup is
#                about to be taken: the replica set-up fails before the part
#                of the join that rolls back; node2 keeps its own data and
#                configuration, and a later join succeeds;
#   second join  node3 was no primary (a fresh appliance): no rollback; once
#                the primary's database is back, a second join succeeds and
#                keeps the standalone configuration the first one saved.
set -euo pipefail
E2E_NAME=faults.join_db_stopped
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 3
STATE=$(mktemp -d)
trap 'zh_down; rm -rf "$STATE"' EXIT

vq 1 ha make-primary --name node1

# Runs the join of node N with the primary's database stopped at POINT.
join_with_primary_stopped() {  # N POINT
  local n=$1 point=$2 status
  use_hooked_vqadm "$n"
  arm "$n" "$point" pause
  # shellcheck disable=SC2046
  vq_bg "$STATE/join.$n.$point" "$n" $(join_args "$n" passive 1)
  reached_or_ended() { reached "$n" "$point" || [ -e "$STATE/join.$n.$point" ]; }
  wait_until 120 reached_or_ended || fail "node$n's join never reached $point"
  [ ! -e "$STATE/join.$n.$point" ] ||
    fail "node$n's join ended before $point: $(cat "$STATE/join.$n.$point.out" "$STATE/join.$n.$point")"
  e2e_log "node$n's join is at $point: node1's database stops"
  pg_down 1
  disarm "$n" "$point"
  wait_until 180 test -e "$STATE/join.$n.$point" || fail "node$n's join did not end"
  status=$(cat "$STATE/join.$n.$point")
  sed "s/^/    node$n| /" "$STATE/join.$n.$point.out" >&2
  expect_eq "node$n: status of the join that lost its primary at $point" "$status" 1
}

standalone_checks() {  # N TOKEN CONF_SUM WHAT
  local n=$1
  expect_eq "node$n ($4): a primary of its own" "$(in_recovery "$n")" f
  has_marker "$n" "$2" || fail "node$n ($4): its own row is gone"
  expect_eq "node$n ($4): its configuration" "$(node_file_sum "$n" "$CONF")" "$3"
  expect_eq "node$n ($4): configured database" "$(conf_value "$n" postgres pg_host)" "node$n"
  expect_eq "node$n ($4): its broker" "$(broker_members "$n")" "rabbit@node$n"
}

# --- rollback: node2 is the primary of its own table ---------------------------
vq 2 ha make-primary --name node2
write_marker 2 own-data-of-node2
conf2=$(node_file_sum 2 "$CONF")
join_with_primary_stopped 2 replica-ready
standalone_checks 2 own-data-of-node2 "$conf2" "after the rollback"
on_node_exists 2 "$STANDALONE_CONF" && fail "node2: the saved standalone configuration is left behind"
expect_eq "node2: its own row after the rollback" "$(node_rows 2)" "node2|active|primary"
expect_eq "node2: its comment" "$(node_comment 2 node2)" "Rolled back the failed cluster join"
e2e_log "rollback: node2 stands alone on its own data and configuration"

# --- base backup: node2 again, the primary gone before the base backup --------
pg_up 1
write_marker 2 own-data-before-backup
join_with_primary_stopped 2 base-backup-starting
standalone_checks 2 own-data-before-backup "$conf2" "after a failed base backup"
e2e_log "base backup: node2 keeps its own data and configuration"
pg_up 1
vq 2 $(join_args 2 passive 1)
expect_eq "node2 streams from" "$(wait_for 60 'node1|streaming' receiving_from 2)" "node1|streaming"
expect_eq "node2: join backups left after the second join" "$(join_leftovers 2)" ""
e2e_log "base backup: a second join succeeds"

# --- second join: node3 was a fresh appliance ----------------------------------
conf3=$(node_file_sum 3 "$CONF")
join_with_primary_stopped 3 replica-ready
pg_up 1
# shellcheck disable=SC2046
vq 3 $(join_args 3 passive 1)
expect_eq "node3 streams from" "$(wait_for 60 'node1|streaming' receiving_from 3)" "node1|streaming"
expect_match "node1's table after the second join" "$(node_rows 1)" 'node3\|passive\|secondary'
expect_match "node3's comment" "$(node_comment 1 node3)" '^Joined cluster with primary server node1'
on_node_exists 3 "$JOIN_FLAG" && fail "node3: the join flag is left after the second join"
expect_eq "node3: join backups left after the second join" "$(join_leftovers 3)" ""
# The first join had saved node3's standalone configuration before it
# rewrote the current one for node1; the second join keeps that one.
expect_eq "node3: the saved standalone configuration is its own" "$(node_file_sum 3 "$STANDALONE_CONF")" "$conf3"
e2e_log "second join: node3 joined once node1's database was back"
e2e_log "passed"
