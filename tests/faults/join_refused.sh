#!/usr/bin/env bash
# Joins that fail in the replica set-up, on nodes that stood alone. Each
# leaves the node's database answering with its own data, no slot of the
# failed join on the primary and no join backup to clean by hand, and a
# second join succeeds once the cause is gone:
#
#   free space   node2's PostgreSQL folder is a small file system of its own:
#                the join is refused for lack of space after it stopped the
#                node's database, which runs again, with the HA service; the
#                file system grows, and the join succeeds;
#   base backup  node1 takes no replication connection (max_wal_senders 0)
#                while node3 joins: the base backup fails after the join made
#                its slot on node1; node1 takes them again, and the join
#                succeeds.
set -euo pipefail
E2E_NAME=faults.join_refused
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 3
vq 1 ha make-primary --name node1

joined() {  # N: the node streams from node1
  expect_eq "node$1 streams from" "$(wait_for 60 'node1|streaming' receiving_from "$1")" "node1|streaming"
}
slots_on_1() { sql 1 "SELECT coalesce(string_agg(slot_name, ',' ORDER BY slot_name), '') FROM pg_replication_slots"; }

after_the_failure() {  # N TOKEN WHAT SLOTS_BEFORE
  local n=$1
  expect_eq "node$n ($3): a primary of its own" "$(in_recovery "$n")" f
  has_marker "$n" "$2" || fail "node$n ($3): its own data is gone"
  expect_eq "node$n ($3): the slots on node1" "$(slots_on_1)" "$4"
}

# --- free space: node2's PostgreSQL folder on a small file system ------------
write_marker 2 own-data-of-node2
ha2=$(service_state 2 zelvo-ha)
pg_down 2
# shellcheck disable=SC2016
zh_on 2 sh -c '
  set -e
  owner=$(stat -c "uid=%u,gid=%g,mode=%a" /var/lib/pgsql)
  used=$(du -sm /var/lib/pgsql | cut -f1)
  mkdir -p /run/pgsql-copy
  cp -a /var/lib/pgsql/. /run/pgsql-copy/
  mount -t tmpfs -o "size=$((used + 40))m,$owner" pgsql /var/lib/pgsql
  cp -a /run/pgsql-copy/. /var/lib/pgsql/
  rm -rf /run/pgsql-copy'
pg_up 2
# shellcheck disable=SC2046
status=$(vq_status 2 $(join_args 2 passive 1))
expect_eq "node2: status of the join refused for space" "$status" 1
after_the_failure 2 own-data-of-node2 "refused for space" ""
expect_eq "node2: its HA service" "$(service_state 2 zelvo-ha)" "$ha2"
expect_eq "node2: join backups left" "$(join_leftovers 2)" ""
e2e_log "free space: node2 was refused and runs as before"
zh_on 2 mount -o remount,size=1g /var/lib/pgsql
# shellcheck disable=SC2046
vq 2 $(join_args 2 passive 1)
joined 2
expect_eq "node2: join backups left after the join" "$(join_leftovers 2)" ""
e2e_log "free space: a second join succeeds once there is room"

# --- base backup: node1 takes no replication connection ----------------------
write_marker 3 own-data-of-node3
slots=$(slots_on_1)
sql 1 "ALTER SYSTEM SET max_wal_senders = 0" >/dev/null
pg_down 1
pg_up 1
# shellcheck disable=SC2046
status=$(vq_status 3 $(join_args 3 passive 1))
[ "$status" != 0 ] || fail "node3: a join whose base backup failed ended with status 0"
after_the_failure 3 own-data-of-node3 "failed base backup" "$slots"
expect_eq "node3: join backups left" "$(join_leftovers 3)" ""
e2e_log "base backup: node3 keeps its own data, node1 no slot of the failed join"
sql 1 "ALTER SYSTEM RESET max_wal_senders" >/dev/null
pg_down 1
pg_up 1
# shellcheck disable=SC2046
vq 3 $(join_args 3 passive 1)
joined 3
joined 2
expect_eq "node3: join backups left after the join" "$(join_leftovers 3)" ""
e2e_log "base backup: a second join succeeds once node1 takes replication connections"
e2e_log "passed"
