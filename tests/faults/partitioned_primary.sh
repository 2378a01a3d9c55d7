#!/usr/bin/env bash
# A partitioned primary. node1 is the primary under a write load, node2 its
# active and node3 its passive secondary. node1's network is cut (its services
# and its local clients run on) and node2 takes over without interaction.
# node1 takes its clients' writes alone while cut off. Once its network is
# back, its HA service learns from the other nodes that node2 took over and
# fences it: its database answers but refuses writes, and its own row is
# faulted with a comment that names node2, the time and the command that
# re-joins it. Run as the operator would, that command brings node1 back as
# node2's secondary. Then node2 is the one primary, node1 and node3 stream from
# it, and every row node1 acknowledged before the cut is on node2.
#
# No node's files are refreshed before the cut: the node-list files are what
# the joins and the HA services left.
set -euo pipefail
E2E_NAME=faults.partitioned_primary
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 3
STATE=$(mktemp -d)
trap 'zh_down; rm -rf "$STATE"' EXIT

now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

vq 1 ha make-primary --name node1
vq 2 $(join_args 2 active 1)
vq 3 $(join_args 3 passive 1)
expect_eq "node2 streams from" "$(wait_for 60 'node1|streaming' receiving_from 2)" "node1|streaming"
expect_eq "node3 streams from" "$(wait_for 60 'node1|streaming' receiving_from 3)" "node1|streaming"

load_start 1 "$STATE/acked"
sleep 3
cut=$(now)
cut_network 1
e2e_log "node1's network is cut"
sleep 2

expect_eq "node2's takeover" "$(vq_status 2 ha takeover --no-interaction)" 0
check_own_primary 2
expect_match "node1 in node2's table" "$(node_rows 2)" "(^| )node1\|faulted\|"
expect_eq "node3 streams from" "$(wait_for 120 'node2|streaming' receiving_from 3)" "node2|streaming"
takes_writes 1 || fail "node1 stopped taking writes while it could not learn of the takeover"

healed=$(now)
heal_network 1
e2e_log "node1's network is back"
wait_until 90 refuses_writes 1 || fail "node1 still takes writes 90 s after its network came back"
fenced=$(now)
expect_eq "node1's database still answers, as a primary" "$(in_recovery 1)" f
expect_match "node1's own row" "$(node_rows 1)" "(^| )node1\|faulted\|primary( |$)"
comment=$(node_comment 1 node1)
expect_match "node1's comment" "$comment" \
  "^Replaced as the primary by node2 \(Performed Takeover at [^)]*\); writes refused since .*\. Re-join with: vqadm ha join --active --name node1 --primary-node node2 --primary-node-ssh-key $SSH_KEY$"
zh_on 1 grep -q "This node is no longer the primary: node2" "$E2E_HA_LOG" || fail "node1's HA log does not say who replaced it"
load_stop 1
last=$(tail -n 1 "$STATE/acked" | cut -d' ' -f2)
window=$(awk -v l="$last" -v h="$healed" 'BEGIN { printf "%.3f", (l > h ? l - h : 0) }')
e2e_log "node1 was fenced $(minus "$fenced" "$healed") s after its network came back; it acknowledged its last write $window s after"

# The operator runs the command the fence names. The takeover forgot node1's
# broker; that it can join again as an active node is another matter, so it
# comes back passive here.
rejoin_as_fenced 1
check_one_primary 2 1 3
check_secondary 1 2 passive
check_secondary 3 2 passive

missing=$(acked_ids "$STATE/acked" "$(minus "$cut" 0.5)" | ids_missing_on 2)
expect_eq "rows node1 acknowledged before the cut, missing on node2" "$missing" ""
discarded=$(acked_ids "$STATE/acked" | ids_missing_on 2 | wc -l)
e2e_log "passed: $(wc -l <"$STATE/acked") rows acknowledged on node1; $discarded of them, written after the cut, were discarded by its re-join"
