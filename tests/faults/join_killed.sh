#!/usr/bin/env bash
# The joining node's vqadm killed with SIGKILL at points of a passive join
# (test points of the test build of vqadm), one fresh standalone node per
# point. For each point: is the node's standalone configuration still there
# (the current file, or the saved standalone copy, as it was before the
# join), is its own data still there (in its running database, or in the
# join backup), does a second join complete as it is (the node's own
# database comes back first where the killed join left it elsewhere), does
# the saved standalone configuration after that second join still hold the
# node's own one, and is nothing of the join backups left to clean by hand?
#
# Where the answer is no, the point is listed in KNOWN with what is lost:
# such a point is reported, not failed; any other "no" fails the scenario,
# and so does a KNOWN point that has become sound (drop it from the list).
set -euo pipefail
E2E_NAME=faults.join_killed
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

POINT_LIST=(join-flag-created replica-setup-begun base-backup-starting replica-started replica-ready standalone-saved
  config-rewritten node-registered)
# point -> the checks known to fail there (see README "Failure behaviour")
declare -A KNOWN=()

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

  # A second join, with nothing done by hand in between.
  # shellcheck disable=SC2046
  status2=$(vq_status "$n" $(join_args "$n" passive 1))
  if joined "$n" "$status2"; then
    second=yes
  else
    second="no ($status2)"
  fi
  check "$point" second-join "${second%% *}"
  after="–"
  left="–"
  if [ "$second" = yes ]; then
    after=no
    [ "$(node_file_sum "$n" "$STANDALONE_CONF")" = "$conf0" ] && after=yes
    check "$point" standalone-after "$after"
    left=$(join_leftovers "$n")
    if [ -z "$left" ]; then left=none; else e2e_log "node$n: left behind: $left"; fi
    check "$point" nothing-left "$([ "$left" = none ] && echo yes || echo no)"
  fi
  report+=("$(printf '| %s | %s | %s | %s | %s | %s |' "$point" "$conf_kept" "$data_kept" "$second" "$after" "$left")")
done

{
  echo
  echo "| killed at | standalone configuration kept | own data kept | second join | saved standalone configuration after it | join backups left |"
  echo "| --- | --- | --- | --- | --- | --- |"
  printf '%s\n' "${report[@]}"
  echo
} >&2
[ ! -s "$UNEXPECTED" ] || fail "points that behaved otherwise than listed: $(tr '\n' ' ' <"$UNEXPECTED")"
e2e_log "passed"
