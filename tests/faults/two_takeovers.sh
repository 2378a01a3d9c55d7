#!/usr/bin/env bash
# Two takeovers at once. node1 is the primary, node2 its active and node3 its
# passive secondary. node1's database stops; two operators run the takeover on
# node2 and on node3 at the same moment, before either is a primary, so
# neither refuses. Whatever each one's re-join of the other nodes did, within
# a few fence checks exactly one node takes writes: of two primaries the one
# with the larger node id learns from the other's table that it was replaced,
# and fences itself. Its re-join, as its fence names it, leaves the other as
# the one primary with both others streaming from it.
set -euo pipefail
E2E_NAME=faults.two_takeovers
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 3
STATE=$(mktemp -d)
trap 'zh_down; rm -rf "$STATE"' EXIT

writable_nodes() {
  local n out=""
  for n in 2 3; do takes_writes "$n" && out="$out node$n"; done
  echo "$out"
}
one_writable() { [ "$(writable_nodes | wc -w)" = 1 ]; }

vq 1 ha make-primary --name node1
vq 2 $(join_args 2 active 1)
vq 3 $(join_args 3 passive 1)
expect_eq "node3 streams from" "$(wait_for 60 'node1|streaming' receiving_from 3)" "node1|streaming"
pg_down 1

vq_bg "$STATE/takeover2" 2 ha takeover --no-interaction
vq_bg "$STATE/takeover3" 3 ha takeover --no-interaction
wait_until 300 test -s "$STATE/takeover2" -a -s "$STATE/takeover3" || fail "the takeovers did not end"
for n in 2 3; do
  sed "s/^/    node$n| /" "$STATE/takeover$n.out" >&2
  e2e_log "node$n's takeover ended with status $(cat "$STATE/takeover$n")"
done

wait_until 90 one_writable || fail "still more or fewer than one primary: $(writable_nodes)"
primary=$(writable_nodes | tr -dc '0-9')
other=$((5 - primary))
e2e_log "node$primary is the one primary"
if [ "$(in_recovery "$other")" = f ]; then
  # Two nodes had promoted: the loser is the one with the larger node id.
  [[ "$(node_id "$other")" > "$(node_id "$primary")" ]] || fail "node$other stepped down with the smaller node id"
  comment=$(node_comment "$other" "node$other")
  expect_match "node$other's comment" "$comment" "^Replaced as the primary by node$primary .*Re-join with: vqadm ha join "
  rejoin_as_fenced "$other"
fi
check_one_primary "$primary" "$other"
e2e_log "passed"
