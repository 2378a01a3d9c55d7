#!/usr/bin/env bash
# The old primary comes back. node1 is the primary under a write load, node2
# its active and node3 its passive secondary. node1's database, broker and HA
# service stop, as when the node goes down; node2 takes over without
# interaction and node3 follows it. Then node1's services start again in the
# order of a boot (database, broker, HA service) while its clients keep
# writing (its broker, which the takeover forgot, may not start).
# Its HA service learns at its start that node2 took over and fences
# node1: its database answers but refuses writes, its own row names node2 and
# the command that re-joins it. The writes it took in between are counted: the
# window after its start. After that command, node2 is the one primary, node1
# and node3 stream from it, and every row acknowledged before node1 went down
# is on node2.
set -euo pipefail
E2E_NAME=faults.returning_primary
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 3
STATE=$(mktemp -d)
trap 'zh_down; rm -rf "$STATE"' EXIT

node_service() { zh_on 1 "$ZA_TEST_NODE_TOOLS/zelvo-test-node" "$@" >/dev/null; }  # start|stop NAME

vq 1 ha make-primary --name node1
vq 2 $(join_args 2 active 1)
vq 3 $(join_args 3 passive 1)
expect_eq "node3 streams from" "$(wait_for 60 'node1|streaming' receiving_from 3)" "node1|streaming"

load_start 1 "$STATE/acked"
sleep 3
node_service stop zelvo-ha
node_service stop postgresql
down=$(date +%s.%N)
node_service stop rabbitmq-server
e2e_log "node1's database, broker and HA service are stopped"

expect_eq "node2's takeover" "$(vq_status 2 ha takeover --no-interaction)" 0
check_own_primary 2
expect_eq "node3 streams from" "$(wait_for 120 'node2|streaming' receiving_from 3)" "node2|streaming"

started=$(date +%s.%N)
node_service start postgresql
# The takeover forgot node1's broker, which then refuses to start
# ("inconsistent_cluster"): a matter of its own, not of the fence.
node_service start rabbitmq-server 2>/dev/null || e2e_log "node1's broker did not start"
node_service start zelvo-ha
wait_until 60 refuses_writes 1 || fail "node1 still takes writes 60 s after its start"
load_stop 1
first=$(awk -v s="$started" '$2 >= s {print $2; exit}' "$STATE/acked")
last=$(tail -n 1 "$STATE/acked" | cut -d' ' -f2)
after=$(awk -v s="$started" '$2 >= s' "$STATE/acked" | wc -l)
e2e_log "node1 took $after writes after its start, the last $(awk -v l="$last" -v s="$started" 'BEGIN { printf "%.3f", l - s }') s after it (the first ${first:+at $(awk -v f="$first" -v s="$started" 'BEGIN { printf "%.3f", f - s }') s})"
expect_eq "node1's database still answers, as a primary" "$(in_recovery 1)" f
expect_match "node1's own row" "$(node_rows 1)" "(^| )node1\|faulted\|primary( |$)"
comment=$(node_comment 1 node1)
expect_match "node1's comment" "$comment" "^Replaced as the primary by node2 \(Performed Takeover at .*Re-join with: vqadm ha join "
expect_match "node1's health report" "$(zh_on 1 cat /var/lib/zelvo/ha/cluster/health.json)" '"name": "fence",[^}]*"state": "failed"'

# As the fence says; passive, because the takeover forgot node1's broker.
rejoin_as_fenced 1
check_one_primary 2 1 3
check_secondary 1 2 passive

missing=$(acked_ids "$STATE/acked" "$down" | ids_missing_on 2)
expect_eq "rows acknowledged before node1 went down, missing on node2" "$missing" ""
e2e_log "passed: $(wc -l <"$STATE/acked") rows acknowledged on node1, $after after its start"
