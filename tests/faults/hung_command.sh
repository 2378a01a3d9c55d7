#!/usr/bin/env bash
# A command that never ends: the primary's version file is a pipe nobody
# writes, so the remote cat of it, which a join runs over SSH, hangs with the
# connection alive. With COMMAND_TIMEOUT at 5 seconds on the joining node,
# the join fails within that limit with an error that names the command, no
# ssh of it is left running, and once the primary answers again a second
# join succeeds.
set -euo pipefail
E2E_NAME=faults.hung_command
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 2
vq 1 ha make-primary --name node1

VERSION=/opt/zelvo/VERSION
zh_on 1 sh -c "mv '$VERSION' '$VERSION.kept' && mkfifo -m 644 '$VERSION'"
zh_on 2 cp /etc/zelvo/ha/platform.yml /root/platform.yml.good
zh_on 2 sh -c 'printf "COMMAND_TIMEOUT: 5\n" >>/etc/zelvo/ha/platform.yml'

e2e_log "node2# vqadm $(join_args 2 passive 1) (node1's version never comes)"
rc=0
# Without a limit this never returns, and the scenario's own time limit fails it.
# shellcheck disable=SC2046
out=$(za_vqadm 2 $(join_args 2 passive 1) </dev/null 2>&1) || rc=$?
printf '%s\n' "$out" | sed 's/^/    node2| /' >&2
[ "$rc" != 0 ] || fail "the join succeeded although the primary's version never came"
[[ $out == *"the command ssh "*"cat -- $VERSION' did not finish within 5 seconds and was ended"* ]] ||
  fail "the join's error does not name the command that hung: $out"
if zh_on 2 pgrep -x ssh >/dev/null; then fail "node2 still runs ssh: $(zh_on 2 pgrep -a -x ssh)"; fi
e2e_log "the hung command was ended and the join failed, naming it"

zh_on 1 sh -c "rm -f '$VERSION' && mv '$VERSION.kept' '$VERSION'"
zh_on 2 cp /root/platform.yml.good /etc/zelvo/ha/platform.yml
# shellcheck disable=SC2046
vq 2 $(join_args 2 passive 1)
expect_eq "node2 streams from" "$(wait_for 60 'node1|streaming' receiving_from 2)" "node1|streaming"
e2e_log "passed"
