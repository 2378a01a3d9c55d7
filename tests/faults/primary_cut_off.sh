#!/usr/bin/env bash
# The primary's host cut off from the network, as by a broken link: nothing
# it sends or is sent gets through, while it runs on and keeps taking writes
# of its own. node2, its active secondary, takes over: the takeover waits for
# node1's database once (one connect timeout), not at every step. Once the
# link is back, node1's join to node2 discards what node1 wrote while cut off,
# and says so: how much WAL, and where node1's old data directory is kept.
# Every transaction committed on node1 before the cut is on node2, and node2
# does not run again the cluster commands for the primary that node1 ran.
set -euo pipefail
E2E_NAME=faults.primary_cut_off
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 2
STATE=$(mktemp -d)
trap 'zh_down; rm -rf "$STATE"' EXIT

is_writable() { [ "$(in_recovery "$1")" = f ]; }  # N

vq 1 ha make-primary --name node1
pgbench 1 -i -q -s 2 >/dev/null 2>&1
vq 2 $(join_args 2 active 1)
expect_eq "node2 streams from" "$(wait_for 60 'node1|streaming' receiving_from 2)" "node1|streaming"

# A write load that ends before the cut: what it committed must survive the failover.
pgbench 1 -n -c 4 -j 2 -T 10 >"$STATE/pgbench.out" 2>&1 || { cat "$STATE/pgbench.out" >&2; fail "pgbench failed"; }
committed=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$STATE/pgbench.out")
[ -n "$committed" ] && [ "$committed" -gt 0 ] || fail "pgbench reported no transactions"
expect_eq "node2 caught up" "$(wait_for 60 "$committed" sql 2 'SELECT count(*) FROM pgbench_history')" "$committed"

# node1, the primary, ran the copy of the common files that node2's join queued for the primary.
copies_run='SELECT count(*) FROM ha_cluster_command_runs r JOIN ha_cluster_commands c ON c.id = r.command
  WHERE c.command_id = '"'copy_common_files'"
expect_eq "copies of the common files run" "$(wait_for 30 1 sql 1 "$copies_run")" 1

cut_off 1
# node1 runs on as a primary on its own and takes writes nobody else sees.
sql 1 "CREATE TABLE cut_off_writes AS SELECT generate_series(1, 50000) AS n" >/dev/null
expect_eq "node1's own writes while cut off" "$(sql 1 'SELECT count(*) FROM cut_off_writes')" 50000

from=$(($(ha_log_lines 2) + 1))
started=$(date +%s.%N)
vq_bg "$STATE/takeover" 2 ha takeover --no-interaction
wait_until 120 is_writable 2 || fail "node2 did not become writable"
writable=$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }")
wait_until 300 test -s "$STATE/takeover" || fail "the takeover did not end"
sed 's/^/    node2| /' "$STATE/takeover.out" >&2
expect_eq "takeover status" "$(cat "$STATE/takeover")" 0
e2e_log "node2 writable ${writable}s after the takeover's start (node1 cut off)"
check_own_primary 2

# node1's database was waited for once; every later step of the takeover skipped
# it at once (node2's HA service, another process, waits on its own).
pid=$(zh_on 2 tail -n "+$from" "$E2E_HA_LOG" | awk '/Started the takeover operation/ { print $3; exit }')
[ -n "$pid" ] || fail "no start line of the takeover in node2's HA log"
log=$(zh_on 2 tail -n "+$from" "$E2E_HA_LOG" | awk -v pid="$pid" '$3 == pid')
waits=$(grep -c "could not connect to PostgreSQL at node1:.*timeout expired" <<<"$log" || true)
skips=$(grep -c "could not connect to PostgreSQL at node1:.*did not answer earlier in this operation" <<<"$log" || true)
e2e_log "node1's database: $waits connect timeout(s), $skips later connection(s) not waited for"
grep "could not connect to PostgreSQL at node1:" <<<"$log" | cut -c1-200 | sed 's/^/    /' >&2
[ "$waits" = 1 ] || fail "the takeover waited $waits times for node1's database"
[ "$skips" -ge 1 ] || fail "no later step of the takeover went to node1's database"

# The new primary runs what is queued for the primary from now on, but not
# again what node1 ran before (node2's copy of the queue holds node1's runs).
node2_id=$(node_id 2)
zh_on 2 /bin/hamanager add-command --async --commandId refresh-config --command "echo '' " --nodeId PRIMARY_NODE >/dev/null
expect_eq "node2 ran the new command for the primary" "$(wait_for 60 1 sql 2 "SELECT count(*) FROM ha_cluster_command_runs r
  JOIN ha_cluster_commands c ON c.id = r.command WHERE c.command_id = 'refresh-config' AND r.node_id = '$node2_id'")" 1
expect_eq "copies of the common files run, after the takeover" "$(sql 2 "$copies_run")" 1

# Every transaction committed before the cut is on the new primary.
expect_eq "node2: transactions committed before the cut" "$(sql 2 'SELECT count(*) FROM pgbench_history')" "$committed"

# The link is back; node1 joins node2 (node2's request to re-join went nowhere while node1 was cut off). Its writes from while it was cut off
# are not on node2: the join says so before it throws them away.
reconnect 1
e2e_log "node1# vqadm $(join_args 1 active 2)"
out=$(za_vqadm 1 $(join_args 1 active 2) </dev/null 2>&1) || { printf '%s\n' "$out" >&2; fail "node1's join to node2 failed"; }
printf '%s\n' "$out" | sed 's/^/    /' >&2
told=$(grep -o "This join discards writes of this node that are not on the primary [^ ]*: .*" <<<"$out" || true)
[ -n "$told" ] || fail "node1's join did not say that it discards node1's own writes"
expect_match "what the join said" "$told" " of WAL after [0-9A-F]+/[0-9A-F]+ on timeline 1\. This node's old data directory is kept in /var/lib/pgsql/15/data\.discarded-[0-9]+-[0-9a-f]+\.$"
kept=$(sed -n "s/.*old data directory is kept in \(.*\)\.$/\1/p" <<<"$told")
zh_on 1 test -f "$kept/PG_VERSION" || fail "node1's old data directory is not in $kept"

check_secondary 1 2 active
expect_eq "node1: the writes it made while cut off" "$(sql 1 "SELECT count(*) FROM pg_tables WHERE tablename = 'cut_off_writes'")" 0
expect_eq "node1: transactions committed before the cut" "$(sql 1 'SELECT count(*) FROM pgbench_history')" "$committed"
e2e_log "passed: writable after ${writable}s; $committed transactions kept; node1's discarded writes told and kept"
