#!/usr/bin/env bash
# The firewall gate of the cluster ports, with real traffic between test
# hosts: every node comes up with the gate and nobody allow-listed. A
# connection to a gated port (database, broker, Erlang port mapper) from
# another node is dropped, until the node allow-lists that host; then that
# host gets through and every other node is still dropped. A node reaches
# its own ports over its own address, and ports outside the gate (SSH) stay
# open to everyone.
set -euo pipefail
E2E_NAME=faults.firewall_gate
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 3

PG_PORT=5432
EPMD_PORT=4369
SSH_PORT=22

# 0 when node FROM opens a TCP connection to node TO's PORT, 124 when the
# attempt gets no answer at all (dropped), anything else for a refusal.
connect() {  # FROM TO PORT
  local rc=0
  zh_on "$1" timeout 3 bash -c "exec 3<>/dev/tcp/node$2/$3" 2>/dev/null || rc=$?
  return $rc
}

admitted() {  # FROM TO PORT
  local rc=0
  connect "$@" || rc=$?
  expect_eq "node$1 -> node$2:$3 (admitted)" "$rc" 0
}

dropped() {  # FROM TO PORT
  local rc=0
  connect "$@" || rc=$?
  expect_eq "node$1 -> node$2:$3 (dropped by the gate)" "$rc" 124
}

for n in 1 2 3; do
  zh_on "$n" nft list table inet zelvo_ha | grep -q 'tcp dport @gated_ports drop' || fail "node$n has no gate"
done

# Nobody allow-listed yet: only the node itself reaches its cluster ports.
dropped 2 1 $PG_PORT
dropped 3 1 $EPMD_PORT
admitted 1 1 $PG_PORT
admitted 1 1 $EPMD_PORT
admitted 2 1 $SSH_PORT

vq 1 ha allowlist --nodes node2
admitted 2 1 $PG_PORT
admitted 2 1 $EPMD_PORT
dropped 3 1 $PG_PORT
dropped 3 1 $EPMD_PORT
admitted 3 1 $SSH_PORT
admitted 1 1 $PG_PORT
# The other direction is node2's own gate.
dropped 1 2 $PG_PORT

# An allow-list adds to the earlier one.
vq 1 ha allowlist --nodes node3
admitted 3 1 $PG_PORT
admitted 2 1 $PG_PORT
e2e_passed firewall_gate
