#!/usr/bin/env bash
# The joining node's vqadm killed with SIGKILL at points of a passive join
# (test points of the test build of vqadm), one fresh standalone node per
# point. For each point: is the node's standalone configuration still there
# (the current file, or the saved standalone copy, as it was before the
# join), is its own data still there (in its running database, or in the
# join backup), does a second join complete, and does the saved standalone
# configuration after that second join still hold the node's own one?
#
# Where the answer is no, the point is listed in KNOWN with what is lost:
# such a point is reported, not failed (README "Failure behaviour" says
# what it would take); any other "no" fails the scenario, and so does a
# KNOWN point that has become sound (drop it from the list).
set -euo pipefail
E2E_NAME=faults.join_killed
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

POINT_LIST=(join-flag-created replica-setup-begun base-backup-starting replica-ready standalone-saved config-rewritten
  node-registered)
# point -> the checks known to fail there (see README "Failure behaviour")
declare -A KNOWN=(
  [base-backup-starting]="second-join"
  [replica-ready]="second-join"
  [standalone-saved]="second-join"
)

faults_up $((${#POINT_LIST[@]} + 1))
vq 1 ha make-primary --name node1

report=()
UNEXPECTED=$(mktemp)
trap 'zh_down; rm -f "$UNEXPECTED"' EXIT
check() {  # POINT NAME yes|no: echoes the result; a surprise is noted
  local known=" ${KNOWN[$1]:-} "
  if [ "$3" = yes ] && [[ $known == *" $2 "* ]]; then
    e2e_log "$1: $2 holds now: drop it from KNOWN"
    echo "$1 $2" >>"$UNEXPECTED"
  elif [ "$3" = no ] && [[ $known != *" $2 "* ]]; then
    e2e_log "$1: $2 FAILED"
    echo "$1 $2" >>"$UNEXPECTED"
  fi
}

joined() {  # N STATUS: the join ended well and the node streams
  [ "$2" = 0 ] && [ "$(wait_for 60 'node1|streaming' receiving_from "$1")" = "node1|streaming" ]
}

n=1
for point in "${POINT_LIST[@]}"; do
  n=$((n + 1))
  e2e_log "--- node$n: killed at $point ---"
  write_marker "$n" "own-data-of-node$n"
  conf0=$(node_file_sum "$n" "$CONF")
  use_hooked_vqadm "$n"
  arm "$n" "$point" kill
  # shellcheck disable=SC2046
  status=$(vq_status "$n" $(join_args "$n" passive 1))
  zh_on "$n" test -e "$POINTS/$point" && fail "node$n: the join never reached $point (status $status)"
  [ "$status" != 0 ] || fail "node$n: the join killed at $point ended with status 0"
  use_shipped_vqadm "$n"

  # What the killed join left.
  conf_kept=no
  if [ "$(node_file_sum "$n" "$CONF")" = "$conf0" ] || [ "$(node_file_sum "$n" "$STANDALONE_CONF")" = "$conf0" ]; then
    conf_kept=yes
  fi
  if has_marker "$n" "own-data-of-node$n" && [ "$(in_recovery "$n")" = f ]; then
    data_kept="yes"
  elif zh_on "$n" test -e "$JOIN_BACKUP/data/PG_VERSION"; then
    data_kept="yes, in the join backup"
  elif zh_on "$n" test -e "$PG_DATA/PG_VERSION" && [ "$(service_state "$n" postgresql)" = "postgresql stopped enabled" ]; then
    data_kept="yes, its database stopped"
  else
    data_kept=no
  fi
  check "$point" config "$conf_kept"
  check "$point" data "${data_kept%%,*}"

  # A second join; where it refuses a database that is down, once more after
  # the operator's obvious step, starting it.
  # shellcheck disable=SC2046
  status2=$(vq_status "$n" $(join_args "$n" passive 1))
  if joined "$n" "$status2"; then
    second=yes
  elif [ "$(service_state "$n" postgresql)" = "postgresql stopped enabled" ] && pg_up "$n" 2>/dev/null &&
    status2=$(vq_status "$n" $(join_args "$n" passive 1)) && joined "$n" "$status2"; then
    second="yes, once its database was started"
  else
    second="no ($status2)"
  fi
  check "$point" second-join "${second%%[, ]*}"
  after="–"
  if [ "${second%%[, ]*}" = yes ]; then
    after=no
    [ "$(node_file_sum "$n" "$STANDALONE_CONF")" = "$conf0" ] && after=yes
    check "$point" standalone-after "$after"
  fi
  report+=("$(printf '| %s | %s | %s | %s | %s |' "$point" "$conf_kept" "$data_kept" "$second" "$after")")
done

{
  echo
  echo "| killed at | standalone configuration kept | own data kept | second join | saved standalone configuration after it |"
  echo "| --- | --- | --- | --- | --- |"
  printf '%s\n' "${report[@]}"
  echo
} >&2
[ ! -s "$UNEXPECTED" ] || fail "points that behaved otherwise than listed: $(tr '\n' ' ' <"$UNEXPECTED")"
e2e_log "passed"
