#!/usr/bin/env bash
# A takeover rehearsed under write load: pgbench writes on the primary (node1)
# while its active secondary (node2) runs a fire drill and is restored. The
# drill completes, node2 streams from node1 again after the restore, and
# node1 lost no committed transaction: every transaction pgbench counts as
# done left its row in pgbench_history, on node1 and, once it caught up, on
# node2.
set -euo pipefail
E2E_NAME=faults.drill_under_load
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 2
STATE=$(mktemp -d)
trap 'zh_down; rm -rf "$STATE"' EXIT

vq 1 ha make-primary --name node1
pgbench 1 -i -q -s 2 >/dev/null 2>&1
vq 2 $(join_args 2 active 1)
expect_eq "node2 streams from" "$(wait_for 60 'node1|streaming' receiving_from 2)" "node1|streaming"

# Bounded in time: 4 clients for 45 s, over node1's socket.
pgbench 1 -n -c 4 -j 2 -T 45 >"$STATE/pgbench.out" 2>&1 &
load=$!
sleep 3
vq 2 ha firedrill
expect_eq "node2 during its drill" "$(in_recovery 2)" f
kill -0 "$load" 2>/dev/null || fail "the write load ended before the drill did: lengthen it"
vq 2 ha restore-after-firedrill
kill -0 "$load" 2>/dev/null || e2e_log "note: the write load ended before the restore did"
wait "$load" || { cat "$STATE/pgbench.out" >&2; fail "pgbench failed"; }
sed 's/^/    pgbench| /' "$STATE/pgbench.out" >&2

done_count=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$STATE/pgbench.out")
failed=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$STATE/pgbench.out")
[ -n "$done_count" ] && [ "$done_count" -gt 0 ] || fail "pgbench reported no transactions"
expect_eq "failed transactions" "${failed:-0}" 0
grep -q 'aborted' "$STATE/pgbench.out" && fail "a pgbench client was aborted"
expect_eq "node1: committed transactions kept" "$(sql 1 'SELECT count(*) FROM pgbench_history')" "$done_count"

# node2 is node1's standby again and has every one of them.
expect_eq "node2 streams again from" "$(wait_for 60 'node1|streaming' receiving_from 2)" "node1|streaming"
expect_eq "node2 is a standby" "$(in_recovery 2)" t
expect_eq "node2: the transactions replicated" \
  "$(wait_for 60 "$done_count" sql 2 'SELECT count(*) FROM pgbench_history')" "$done_count"
expect_match "node2's row" "$(node_rows 1)" 'node2\|active\|secondary'
expect_match "node2's comment" "$(node_comment 1 node2)" '^Firedrill is complete\. Joined cluster with primary server'
e2e_log "passed: $done_count transactions committed during the drill, none lost"
