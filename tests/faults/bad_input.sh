#!/usr/bin/env bash
# Bad input through vqadm: host lists with shell metacharacters, node names
# with quotes and $(...), missing and malformed configuration files, YAML
# whose aliases loop or expand without bound, unknown node ids, a data
# directory holding a link. Each refusal is a clear error with exit status 1
# and changes nothing (files, node table, database role, firewall, services,
# join flag); so is a node name that is no host name (the other nodes reach a
# node by its name), however it is quoted. Nothing ever creates the canary
# file a command would create if a shell ever ran the input.
set -euo pipefail
E2E_NAME=faults.bad_input
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
faults_up 2
vq 1 ha make-primary --name node1

CANARY=/tmp/zelvo-fault-canary
INJECT="touch $CANARY"

# Everything a refused command must leave as it was, on node N.
state_of() {  # N
  local n=$1 f
  for f in "$CONF" "$STANDALONE_CONF" /etc/zelvo/ha/platform.yml "$PG_DATA/pg_hba.conf" "$PG_DATA/postgresql.auto.conf" \
    "$JOIN_FLAG"; do
    echo "$f $(node_file_sum "$n" "$f")"
  done
  echo "rows $(node_rows "$n")"
  echo "recovery $(in_recovery "$n")"
  echo "firewall $(zh_on "$n" nft list ruleset 2>/dev/null | sha256sum | cut -d' ' -f1)"
  for f in postgresql rabbitmq-server zelvo-ha; do service_state "$n" "$f"; done
}

no_canary() {
  local n
  for n in 1 2; do zh_on "$n" test -e "$CANARY" && fail "$1: node$n has $CANARY: a shell ran the input"; done
  [ ! -e "$CANARY" ] || fail "$1: the host has $CANARY"
}

# vqadm on node N must refuse: status 1, a clear message, nothing changed.
refused() {  # WHAT N ARGS...
  local what=$1 n=$2 before after rc=0 out
  shift 2
  before=$(state_of "$n")
  out=$(za_vqadm "$n" "$@" </dev/null 2>&1) || rc=$?
  REFUSAL=$out
  printf '%s\n' "$out" | sed "s/^/    node$n| /" >&2
  expect_eq "$what: exit status" "$rc" 1
  [ -n "$out" ] || fail "$what: no message"
  if grep -qiE 'terminate called|what\(\)|segmentation|core dumped|std::|nlohmann' <<<"$out"; then
    fail "$what: not a clear error: $out"
  fi
  after=$(state_of "$n")
  [ "$before" = "$after" ] || fail "$what: something changed: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
  no_canary "$what"
  e2e_log "refused as it should: $what"
}

# --- host lists with shell metacharacters -----------------------------------------
for hosts in "node2;$INJECT" "node2 && $INJECT" "\$($INJECT)" "\`$INJECT\`" "node2|$INJECT" "node2'" "node2,\$($INJECT)" \
  "node2 node3" $'node2\nnode3' "-rf" "node2>/tmp/x"; do
  refused "allowlist --nodes='$hosts'" 1 ha allowlist --nodes="$hosts"
done
for host in "node1;$INJECT" "\$($INJECT)" "node1 -o ProxyCommand=$INJECT" "-oProxyCommand=$INJECT"; do
  refused "join --primary-node='$host'" 2 ha join --passive --name node2 --primary-node="$host" --primary-node-ssh-key "$SSH_KEY"
done

# --- unknown node ids -----------------------------------------------------------------
refused "forget-node of an unknown id" 1 ha forget-node --node-id 00000000000000000000000000000000 --no-interaction
refused "forget-node of an id with SQL in it" 1 ha forget-node --node-id "x' OR '1'='1" --no-interaction
refused "forget-node of the node itself" 1 ha forget-node --node-id "$(node_id 1)" --no-interaction

# --- missing and malformed configuration files ------------------------------------------
refused "join --config-file that does not exist" 2 ha join --passive --name node2 --config-file /nonexistent/primary.yml
zh_on 2 sh -c 'printf "postgres: [unclosed\n" >/root/bad.yml; printf "just a text\n" >/root/text.yml; : >/root/empty.yml'
zh_on 2 sh -c 'printf "postgres:\n  pg_host: node1\n" >/root/partial.yml'
for f in bad text empty partial; do
  refused "join --config-file $f.yml" 2 ha join --passive --name node2 --config-file "/root/$f.yml"
done

# YAML aliases: one that refers to itself, and a few hundred bytes that expand
# to 10^7 values. Each is one clear error naming the file, whichever command
# reads it, and never a crash or a long grind through memory.
zh_on 2 sh -c 'printf "rabbitmq: &a\n  nodename: rabbit@node1\n  again: [*a]\n" >/root/alias_self.yml'
{
  printf 'rabbitmq: {nodename: rabbit@node1, erlang_cookie: COOKIE}\n'
  printf 'l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n'
  for i in 1 2 3 4 5 6 7; do
    j=$((i - 1))
    printf 'l%s: &l%s [*l%s, *l%s, *l%s, *l%s, *l%s, *l%s, *l%s, *l%s, *l%s, *l%s]\n' "$i" "$i" "$j" "$j" "$j" "$j" "$j" \
      "$j" "$j" "$j" "$j" "$j"
  done
} | zh_on 2 sh -c 'cat >/root/alias_bomb.yml'
alias_refused() {  # WHAT FILE REASON N ARGS...
  local what=$1 file=$2 reason=$3
  shift 3
  refused "$what" "$@"
  [[ $REFUSAL == *"bad YAML in $file"*"$reason"* ]] || fail "$what: the error does not name $file and why: $REFUSAL"
}
for f in alias_self:"refers to itself" alias_bomb:"expand to more than"; do
  file=/root/${f%%:*}.yml reason=${f#*:}
  alias_refused "mq join-cluster --config-file ${f%%:*}.yml" "$file" "$reason" 2 mq join-cluster --config-file "$file"
  alias_refused "join --config-file ${f%%:*}.yml" "$file" "$reason" 2 ha join --passive --name node2 --config-file "$file"
done
# The same as the node's own configuration, which every command and each health check read.
zh_on 2 cp "$CONF" /root/conf.good
for f in alias_self:"refers to itself" alias_bomb:"expand to more than"; do
  zh_on 2 cp "/root/${f%%:*}.yml" "$CONF"
  alias_refused "make-primary with ${f%%:*}.yml as the node's configuration" "$CONF" "${f#*:}" 2 ha make-primary \
    --name node2
  alias_refused "join with ${f%%:*}.yml as the node's configuration" "$CONF" "${f#*:}" 2 ha join --passive --name node2 \
    --primary-node node1 --primary-node-ssh-key "$SSH_KEY"
done
zh_on 2 cp /root/conf.good "$CONF"

# The node's own configuration missing, then malformed, then the settings file malformed.
zh_on 2 mv "$CONF" "$CONF.away"
refused "join without the node's configuration" 2 ha join --passive --name node2 --primary-node node1 \
  --primary-node-ssh-key "$SSH_KEY"
refused "make-primary without the node's configuration" 2 ha make-primary --name node2
zh_on 2 sh -c "printf 'postgres: [unclosed\n' >'$CONF'"
refused "join with a malformed node configuration" 2 ha join --passive --name node2 --primary-node node1 \
  --primary-node-ssh-key "$SSH_KEY"
zh_on 2 mv "$CONF.away" "$CONF"
zh_on 2 cp /etc/zelvo/ha/platform.yml /root/platform.yml.good
zh_on 2 sh -c 'printf "SELF_NODE_ID: [\n" >/etc/zelvo/ha/platform.yml'
refused "list-nodes with a malformed settings file" 2 ha list-nodes
refused "join with a malformed settings file" 2 ha join --passive --name node2 --primary-node node1 \
  --primary-node-ssh-key "$SSH_KEY"
zh_on 2 cp /root/platform.yml.good /etc/zelvo/ha/platform.yml

# --- node names: host names only --------------------------------------------------------------
name1="it's \"node1\" \$($INJECT) \`$INJECT\`; $INJECT"
refused "set-node-name with quotes, \$(...) and ;" 1 ha set-node-name "$name1"
expect_eq "node1's stored name" "$(sql 1 "SELECT node_name FROM ha_cluster_nodes WHERE node_id = '$(node_id 1)'")" node1
name2="node2 'quoted' \"twice\" \$($INJECT)"
refused "join --name with quotes and \$(...)" 2 ha join --passive --name "$name2" --primary-node node1 \
  --primary-node-ssh-key "$SSH_KEY"
refused "make-primary --name with a blank" 2 ha make-primary --name "node 2"
vq 2 ha join --passive --name node2 --primary-node node1 --primary-node-ssh-key "$SSH_KEY"
expect_eq "node2 streams from" "$(wait_for 60 'node1|streaming' receiving_from 2)" "node1|streaming"
out=$(za_vqadm 1 ha list-nodes 2>&1)
printf '%s\n' "$out" | sed 's/^/    node1| /' >&2
[[ $out == *node2* ]] || fail "list-nodes does not show node2"
no_canary "a join after the refused names"

# --- a data directory holding a link ------------------------------------------------------------
# The database account can put a link where a configuration file belongs. Root
# never reads through it: the fire drill's backup and the allow-list refuse, and
# the root-only file it points to goes nowhere.
SECRET="ROOT-ONLY-SECRET-$$"
for n in 1 2; do
  zh_on "$n" sh -c "umask 077; echo '$SECRET' >/root/link-target"
done
planted() {  # N FILE: FILE of node N's data directory becomes a link to the root-only file
  zh_on "$1" sh -c "cp -p '$PG_DATA/$2' '/root/$2.good' && ln -sfn /root/link-target '$PG_DATA/$2'"
}
put_back() {  # N FILE
  zh_on "$1" sh -c "rm -f '$PG_DATA/$2' && cp -p '/root/$2.good' '$PG_DATA/$2'"
}
no_secret() {  # WHAT N
  if zh_on "$2" grep -rqs -- "$SECRET" "$PG_DATA" /var/lib/zelvo/ha; then fail "$1: the root-only file was copied"; fi
}
planted 2 pg_ident.conf
refused "firedrill with pg_ident.conf a link" 2 ha firedrill
expect_eq "pg_ident.conf is still the link" "$(zh_on 2 readlink "$PG_DATA/pg_ident.conf")" /root/link-target
no_secret "firedrill with pg_ident.conf a link" 2
put_back 2 pg_ident.conf
planted 1 pg_hba.conf
refused "allowlist with pg_hba.conf a link" 1 ha allowlist --nodes=node2
no_secret "allowlist with pg_hba.conf a link" 1
put_back 1 pg_hba.conf
e2e_log "passed"
