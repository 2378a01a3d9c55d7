# shellcheck shell=bash
# Test hosts: appliance nodes on one machine, each in its own namespaces.
#
# Sourced by up, down, on and the tests; needs root. A run lives in its own
# folder /tmp/zelvo-hosts.XXXXXX (ZELVO_HOSTS_RUN), so two runs never collide:
#
#   RUN/.zelvo-test-hosts   marks the folder as ours (tear-down removes nothing else)
#   RUN/nodes, RUN/hosts    the number of nodes; the /etc/hosts every node gets
#   RUN/hub.pid             the hub: holds the bridge br0 and the run's file system
#   RUN/nodeN/holder.pid    holds node N's namespaces; PID 1 on the node
#   RUN/nodeN/*.log         what provisioning and stopping printed
#   RUN/fs/                 a tmpfs, mounted only inside the hub and the nodes,
#                           so the nodes' data never reaches the disk and goes
#                           with the last of them (zh_fs: its path from the host)
#     secrets/              the postgres password and the Erlang cookie
#     nodeN/ov/             upper and work dirs of node N's overlays: stray writes land here
#     nodeN/fs/             node N's own folders, bound at the same absolute paths on the node
#
# Node N is 127.0.1.N on a veth to br0, host name nodeN. Its /etc, /var/lib,
# /var/log, /root and /opt are overlays; /run, /tmp and /dev/shm start empty;
# the appliance folders (NODE_DIRS in node) are bound from RUN/fs/nodeN/fs.
# The run folder is visible on every node at its own path.
#
# With --systemd each node boots systemd as its PID 1 instead (systemd.sh).
#
# The host's own network namespace is never touched, nor any file outside the
# run folder (and, for systemd nodes, the run's cgroup subtree).

ZH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ZH_NODE=$ZH_DIR/node
# Inside a run, nodes run the copy in the run folder (see zh_up).
zh_node_script() { if [ -n "${ZELVO_HOSTS_RUN:-}" ] && [ -x "$ZELVO_HOSTS_RUN/node-script" ]; then echo "$ZELVO_HOSTS_RUN/node-script"; else echo "$ZH_NODE"; fi; }
ZH_MARK=.zelvo-test-hosts
ZH_MAX_NODES=50
# shellcheck source=systemd.sh
. "$ZH_DIR/systemd.sh"

zh_log() { printf '%s hosts: %s\n' "$(date +%T.%3N)" "$*" >&2; }
zh_fail() {
  zh_log "error: $*"
  return 1
}

# Seconds since a start taken from $EPOCHREALTIME, to the millisecond.
zh_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }

zh_address() { echo "127.0.1.$1"; }

zh_count() { cat "$ZELVO_HOSTS_RUN/nodes"; }

# The command line of a process, NULs as spaces; empty when it is gone.
zh_cmdline() { tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null || true; }

# A live process, not a zombie.
zh_alive() {
  local state
  state=$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

zh_check_run() {
  case $1 in
    /tmp/zelvo-hosts.*) ;;
    *) zh_fail "not a test-host run folder: $1" || return ;;
  esac
  [ -f "$1/$ZH_MARK" ] || zh_fail "not a test-host run folder: $1"
}

zh_require_run() {
  [ -n "${ZELVO_HOSTS_RUN:-}" ] || zh_fail "ZELVO_HOSTS_RUN is not set (bring the hosts up with tests/hosts/up)" || return
  zh_check_run "$ZELVO_HOSTS_RUN"
}

# Pids are reused: a pid file counts only while its process still carries our
# marker on its command line and sits in the namespace recorded for it.
zh_verified_pid() {  # PIDFILE MARKER NSFILE NSKIND
  local pid
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  zh_alive "$pid" || return 1
  [[ " $(zh_cmdline "$pid")" == *" $2 "* ]] || return 1
  [ "$(readlink "/proc/$pid/ns/$4")" = "$(cat "$3" 2>/dev/null)" ] || return 1
  echo "$pid"
}

zh_holder_marker() { echo "zelvo-holder:$ZELVO_HOSTS_RUN:node$1"; }
zh_hub_marker() { echo "zelvo-hub:$ZELVO_HOSTS_RUN"; }

zh_holder() {  # N -> pid of node N's holder, as seen from the host
  local d=$ZELVO_HOSTS_RUN/node$1
  zh_verified_pid "$d/holder.pid" "$(zh_holder_marker "$1")" "$d/ns.mnt" mnt
}

zh_hub() {
  zh_verified_pid "$ZELVO_HOSTS_RUN/hub.pid" "$(zh_hub_marker)" "$ZELVO_HOSTS_RUN/hub.mnt" mnt
}

# Node N's launcher (unshare), identified by the holder marker on its command line.
zh_launcher() {
  local pid
  pid=$(cat "$ZELVO_HOSTS_RUN/node$1/launcher.pid" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] && zh_alive "$pid" || return 1
  [[ "$(zh_cmdline "$pid")" == unshare*" $(zh_holder_marker "$1") " ]] || return 1
  echo "$pid"
}

# Runs a command on node N: in its mount, UTS, IPC, network and PID namespaces
# (and cgroup namespace and root, on a node that booted systemd: after its
# pivot_root, / of this mount namespace is not the node's).
zh_on() {  # N CMD...
  local n=$1 holder
  shift
  [[ $n =~ ^[0-9]+$ ]] || zh_fail "not a node number: $n" || return
  holder=$(zh_holder "$n") || zh_fail "node$n is not up in $ZELVO_HOSTS_RUN" || return
  if zh_systemd; then
    nsenter -t "$holder" -m -u -i -n -p -C -r -w -- setpriv --bounding-set="$(cat "$ZELVO_HOSTS_RUN/dropped-caps")" -- "$@"
  else
    nsenter -t "$holder" -m -u -i -n -p --wd=/ -- "$@"
  fi
}

# A path of node N as the host reaches it (through the holder's root).
zh_path() {  # N PATH
  local holder
  holder=$(zh_holder "$1") || zh_fail "node$1 is not up" || return
  echo "/proc/$holder/root$2"
}

# The run's tmpfs (RUN/fs) as the host reaches it (through the hub's root).
zh_fs() {
  local hub
  hub=$(zh_hub) || zh_fail "the hub is not up" || return
  echo "/proc/$hub/root$ZELVO_HOSTS_RUN/fs"
}

# A secret of the run: pg-password or erlang-cookie.
zh_secret() { cat "$(zh_fs)/secrets/$1"; }

# Waits for a pid file to be written; echoes the pid.
zh_wait_pidfile() {  # FILE
  local i
  for ((i = 0; i < 500; i++)); do
    if [ -s "$1" ]; then
      cat "$1"
      return 0
    fi
    sleep 0.01
  done
  zh_fail "no pid in $1"
}

# With --tie the hub and the holders get a parent-death signal: they die with
# the shell that brought them up, so even a killed test leaves no process
# behind (and, the tmpfs going with them, no data). Only for callers that
# stay alive as long as the hosts do.
zh_tie_args() { if [ "$1" = 1 ]; then echo "setpriv --pdeathsig KILL --"; fi; }

# The hub holds a network namespace with the bridge, and a mount namespace
# with the tmpfs on RUN/fs that the nodes' mount namespaces are copied from.
# Its size is ZH_FS_SIZE (default 4g; the benchmark's 1 GB seed needs more).
# shellcheck disable=SC2016
ZH_HUB_SCRIPT='mount -t tmpfs -o "mode=700,size=$2" zelvo-run "$1" || exit 1; exec -a "$0" sleep infinity'

zh_start_hub() {  # TIE
  local run=$ZELVO_HOSTS_RUN pid i
  mkdir "$run/fs"
  # shellcheck disable=SC2016,SC2046
  setsid sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$run/hub.pid" $(zh_tie_args "$1") \
    unshare --net --mount --propagation private -- bash -c "$ZH_HUB_SCRIPT" "$(zh_hub_marker)" "$run/fs" "${ZH_FS_SIZE:-4g}" \
    </dev/null >/dev/null 2>&1 &
  disown $!  # killed at tear-down: no job report wanted
  pid=$(zh_wait_pidfile "$run/hub.pid") || return
  for ((i = 0; i < 500; i++)); do
    [[ "$(zh_cmdline "$pid")" == "$(zh_hub_marker) "* ]] && break
    zh_alive "$pid" || break
    sleep 0.01
  done
  [[ "$(zh_cmdline "$pid")" == "$(zh_hub_marker) "* ]] || zh_fail "the hub did not start" || return
  [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] &&
    [ "$(readlink "/proc/$pid/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] ||
    zh_fail "the hub has no namespaces of its own" || return
  readlink "/proc/$pid/ns/net" >"$run/hub.net"
  readlink "/proc/$pid/ns/mnt" >"$run/hub.mnt"
  nsenter -t "$pid" -n -- ip link set lo up
  nsenter -t "$pid" -n -- ip link add br0 type bridge
  nsenter -t "$pid" -n -- ip link set br0 up
}

ZH_HOLDER_LOOP='trap "exit 0" TERM; trap : CHLD; while :; do sleep 3600 & wait $!; done'

zh_start_holder() {  # N TIE
  local n=$1 d=$ZELVO_HOSTS_RUN/node$1 launcher hub holder="" i kind
  mkdir -p "$d"
  hub=$(zh_hub) || zh_fail "no hub" || return
  # The launcher is unshare itself, started inside the hub's mount namespace so
  # that the node's is a copy of it; the holder is its forked child, PID 1 of
  # the node's PID namespace, which reaps orphans and takes every node process
  # with it.
  # shellcheck disable=SC2016,SC2046
  setsid sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$d/launcher.pid" $(zh_tie_args "$2") \
    nsenter -t "$hub" -m --wd=/ -- \
    unshare --mount --uts --ipc --net --pid --fork --kill-child --mount-proc --propagation private -- \
    bash -c "$ZH_HOLDER_LOOP" "$(zh_holder_marker "$n")" </dev/null >/dev/null 2>&1 &
  disown $!
  launcher=$(zh_wait_pidfile "$d/launcher.pid") || return
  for ((i = 0; i < 500; i++)); do
    holder=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null || true)
    holder=${holder%% *}
    [ -n "$holder" ] && [[ "$(zh_cmdline "$holder")" == bash*" $(zh_holder_marker "$n") " ]] && break
    holder=""
    sleep 0.01
  done
  [ -n "$holder" ] || zh_fail "node$n: the holder did not start" || return
  [ "$(readlink "/proc/$holder/ns/mnt")" != "$(readlink /proc/self/ns/mnt)" ] &&
    [ "$(readlink "/proc/$holder/ns/mnt")" != "$(cat "$ZELVO_HOSTS_RUN/hub.mnt")" ] ||
    zh_fail "node$n: the holder has no mount namespace of its own" || return
  for kind in mnt net pid uts ipc; do readlink "/proc/$holder/ns/$kind" >"$d/ns.$kind"; done
  echo "$holder" >"$d/holder.pid"
}

zh_setup_node() {  # N
  local n=$1 holder hub
  holder=$(zh_holder "$n") || zh_fail "node$n: no holder" || return
  hub=$(zh_hub) || zh_fail "no hub" || return
  zh_on "$n" "$(zh_node_script)" mount-fs "$ZELVO_HOSTS_RUN" "$n" "$(cat "$ZELVO_HOSTS_RUN/node$n/ns.mnt")"
  zh_on "$n" hostname "node$n"
  # The veth is made in the hub, and its peer goes straight into the node.
  nsenter -t "$hub" -n -- ip link add "veth$n" type veth peer name eth0 netns "$holder"
  nsenter -t "$hub" -n -- ip link set "veth$n" master br0 up
  zh_on "$n" "$(zh_node_script)" net "$(zh_address "$n")"
}

# /etc/hosts of every node: every node's name and address.
zh_hosts_file() {
  local n
  printf '127.0.0.1\tlocalhost\n'
  for ((n = 1; n <= $(zh_count); n++)); do printf '%s\tnode%s\n' "$(zh_address "$n")" "$n"; done
}

# Waits on each pid; fails if any job failed (a bare `wait` would hide it).
zh_wait_all() {
  local pid rc=0
  for pid in "$@"; do wait "$pid" || rc=1; done
  return $rc
}

# Brings up the nodes (default 3): namespaces, network, file systems, names;
# with --systemd each boots systemd. Sets and exports ZELVO_HOSTS_RUN first, so
# a tear-down installed beforehand with `trap zh_down EXIT` also cleans up
# after a failure half-way.
zh_up() {  # [-n N] [--tie] [--systemd]
  local count=3 tie=0 systemd=0 n pids=() t0=$EPOCHREALTIME
  while [ $# -gt 0 ]; do
    case $1 in
      -n)
        count=${2:-}
        shift 2 || zh_fail "-n needs a number" || return
        ;;
      --tie)
        tie=1
        shift
        ;;
      --systemd)
        systemd=1
        shift
        ;;
      *) zh_fail "unknown option: $1" || return ;;
    esac
  done
  [[ $count =~ ^[0-9]+$ ]] && [ "$count" -ge 1 ] && [ "$count" -le $ZH_MAX_NODES ] ||
    zh_fail "the node count must be 1..$ZH_MAX_NODES" || return
  [ "$(id -u)" = 0 ] || zh_fail "test hosts need root" || return
  ZELVO_HOSTS_RUN=$(mktemp -d /tmp/zelvo-hosts.XXXXXX)
  export ZELVO_HOSTS_RUN
  touch "$ZELVO_HOSTS_RUN/$ZH_MARK"
  # A node sees only its own /tmp (with the run folder in it), so the script it
  # runs must live in the run folder, wherever this checkout is.
  install -m 755 "$ZH_DIR/node" "$ZELVO_HOSTS_RUN/node-script"
  echo "$count" >"$ZELVO_HOSTS_RUN/nodes"
  zh_hosts_file >"$ZELVO_HOSTS_RUN/hosts"
  zh_start_hub "$tie"
  if [ $systemd = 1 ]; then
    zh_sd_prepare "$tie" || return
    for ((n = 1; n <= count; n++)); do zh_sd_launch "$n" || return; done
    for ((n = 1; n <= count; n++)); do
      zh_sd_connect_and_wait "$n" &
      pids+=($!)
    done
  else
    for ((n = 1; n <= count; n++)); do zh_start_holder "$n" "$tie"; done
    for ((n = 1; n <= count; n++)); do
      zh_setup_node "$n" &
      pids+=($!)
    done
  fi
  zh_wait_all "${pids[@]}" || zh_fail "bringing up the nodes failed" || return
  zh_log "$count nodes up in $(zh_since "$t0") s: $ZELVO_HOSTS_RUN"
}

zh_random_secret() { head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c "$1"; }

# Provisions every node: PostgreSQL initialised with the appliance database,
# the broker configured with the shared cookie, sshd keys, and every node
# trusting every other over ssh. Starts nothing.
#
# The postgres password comes from ZELVO_HOSTS_PG_PASSWORD or the file named
# by ZELVO_HOSTS_PG_PASSWORD_FILE; without either a random one is made. The
# tests read it back with `zh_secret pg-password`.
zh_provision() {
  zh_require_run || return
  local run=$ZELVO_HOSTS_RUN fs sec n pids=() t0=$EPOCHREALTIME
  fs=$(zh_fs) || return
  sec=$fs/secrets
  (
    umask 077
    mkdir -p "$sec"
    if [ -n "${ZELVO_HOSTS_PG_PASSWORD:-}" ]; then
      printf '%s' "$ZELVO_HOSTS_PG_PASSWORD" >"$sec/pg-password"
    elif [ -n "${ZELVO_HOSTS_PG_PASSWORD_FILE:-}" ]; then
      tr -d '\n' <"$ZELVO_HOSTS_PG_PASSWORD_FILE" >"$sec/pg-password"
    else
      zh_random_secret 24 >"$sec/pg-password"
    fi
    [ -s "$sec/pg-password" ] || zh_fail "empty postgres password" || exit
    zh_random_secret 20 >"$sec/erlang-cookie"
  ) || return
  # The nodes see the tmpfs at its own path.
  for ((n = 1; n <= $(zh_count); n++)); do
    ZELVO_PG_PASSWORD_FILE=$run/fs/secrets/pg-password ZELVO_ERLANG_COOKIE_FILE=$run/fs/secrets/erlang-cookie \
      zh_on "$n" "$(zh_node_script)" init >"$run/node$n/init.log" 2>&1 &
    pids+=($!)
  done
  if ! zh_wait_all "${pids[@]}"; then
    for ((n = 1; n <= $(zh_count); n++)); do sed "s/^/node$n: /" "$run/node$n/init.log" >&2; done
    zh_fail "provisioning failed"
    return
  fi
  zh_trust_ssh
  zh_log "$(zh_count) nodes provisioned in $(zh_since "$t0") s"
}

# Every node's client key authorised on every node, every host key known.
zh_trust_ssh() {
  local ssh n
  ssh=$(zh_fs)/ssh || return
  mkdir -p "$ssh"
  : >"$ssh/authorized_keys"
  : >"$ssh/known_hosts"
  for ((n = 1; n <= $(zh_count); n++)); do
    zh_on "$n" cat /root/.ssh/id_ed25519.pub >>"$ssh/authorized_keys"
    printf 'node%s,%s %s\n' "$n" "$(zh_address "$n")" \
      "$(zh_on "$n" cut -d' ' -f1,2 /etc/ssh/ssh_host_ed25519_key.pub)" >>"$ssh/known_hosts"
  done
  for ((n = 1; n <= $(zh_count); n++)); do zh_on "$n" "$(zh_node_script)" trust-ssh "$ZELVO_HOSTS_RUN/fs/ssh"; done
}

# Starts services on every node in parallel: `zh_start [SERVICE...]`, by
# default postgresql, rabbitmq and sshd. Each waits until its service answers
# (on systemd nodes, their units: rabbitmq is rabbitmq-server there).
zh_start() {
  zh_require_run || return
  local services=("$@") n pids=() t0=$EPOCHREALTIME
  [ ${#services[@]} -gt 0 ] || services=(postgresql rabbitmq sshd)
  for ((n = 1; n <= $(zh_count); n++)); do
    if zh_systemd; then
      zh_on "$n" systemctl start "${services[@]/#rabbitmq/rabbitmq-server}" &
    else
      zh_on "$n" "$(zh_node_script)" start "${services[@]}" &
    fi
    pids+=($!)
  done
  zh_wait_all "${pids[@]}" || zh_fail "starting ${services[*]} failed" || return
  zh_log "${services[*]} started on $(zh_count) nodes in $(zh_since "$t0") s"
}

# Live processes in any of the given namespaces (ids like "mnt:[4026532...]").
# Zombies are left out: they hold nothing but their pid until reaped.
zh_procs_in() {
  [ $# -gt 0 ] || return 0
  local pid
  # Processes come and go while find runs: its complaints about them mean nothing.
  { find /proc/[0-9]*/ns/mnt /proc/[0-9]*/ns/net /proc/[0-9]*/ns/pid -maxdepth 0 -printf '%l %p\n' 2>/dev/null || true; } |
    awk -v ids="$*" 'BEGIN { n = split(ids, a, " "); for (i = 1; i <= n; i++) want[a[i]] = 1 }
      ($1 in want) { split($2, p, "/"); if (!(p[3] in seen)) { seen[p[3]] = 1; print p[3] } }' |
    while read -r pid; do
      if zh_alive "$pid"; then echo "$pid"; fi
    done
}

# Opens a namespace file, adding it to the caller's fds and ids (see zh_down).
zh_pin() {
  local fd id
  [ -r "$1" ] || return 0
  exec {fd}<"$1" || return 0
  id=$(readlink "/proc/self/fd/$fd")
  fds+=("$fd")
  printf '%s\n' "${ids[@]}" | grep -qxF -- "$id" || ids+=("$id")
}

# Tears a run down, also after a failure half-way: stops the services by
# their pids (brokers and databases of all nodes in parallel; systemd nodes
# are powered off instead), kills the holders and the hub, kills anything
# still inside the run's namespaces and removes the run folder (and the run's
# cgroup subtree). Idempotent; safe to call from `trap zh_down EXIT`.
zh_down() {  # [RUN]
  local run=${1:-${ZELVO_HOSTS_RUN:-}}
  [ -n "$run" ] || return 0
  [ -e "$run" ] || return 0
  zh_check_run "$run" || return
  local ZELVO_HOSTS_RUN=$run count n pid pids=() holders=() ids=() fds=() fd kind left="" i
  local t0=$EPOCHREALTIME t1
  count=$(cat "$run/nodes" 2>/dev/null || echo 0)
  # Pin the namespaces of every live holder and of the hub: while we hold them
  # open their ids cannot be given to anyone else's, so the sweep below can
  # only ever hit our own processes.
  for ((n = 1; n <= count; n++)); do
    if pid=$(zh_holder "$n"); then
      holders+=("$pid")
      for kind in mnt net pid; do zh_pin "/proc/$pid/ns/$kind"; done
    fi
    # A launcher whose holder was never recorded (a bring-up that failed
    # half-way): killing it kills its child too (--kill-child).
    if pid=$(zh_launcher "$n"); then
      holders+=("$pid")
      for kind in mnt net pid_for_children; do zh_pin "/proc/$pid/ns/$kind"; done
    fi
  done
  if pid=$(zh_hub); then
    holders+=("$pid")
    zh_pin "/proc/$pid/ns/net"
    zh_pin "/proc/$pid/ns/mnt"
  fi
  # Services first, gracefully, all nodes at once.
  for ((n = 1; n <= count; n++)); do
    if zh_systemd; then
      zh_sd_poweroff "$n" >"$run/node$n/stop.log" 2>&1 &
    else
      zh_holder "$n" >/dev/null || continue
      zh_on "$n" "$(zh_node_script)" stop >"$run/node$n/stop.log" 2>&1 &
    fi
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || zh_log "a node's services did not stop cleanly (see its stop.log); killing them"
  done
  t1=$EPOCHREALTIME
  # Then the holders and the hub: a PID namespace dies with its PID 1.
  for pid in "${holders[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  # Safety net: anything still in one of the run's namespaces (a launcher, a
  # stray nsenter) is killed by pid until none is left.
  for ((i = 0; i < 200; i++)); do
    left=$(zh_procs_in "${ids[@]}")
    [ -z "$left" ] && break
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null || true
    sleep 0.05
  done
  for fd in "${fds[@]}"; do exec {fd}<&-; done
  if [ -n "$left" ]; then
    zh_fail "processes left in the run's namespaces: $left; keeping $run"
    return
  fi
  if [ -d "$(zh_run_cgroup "$run" 2>/dev/null)" ]; then
    zh_sd_remove_cgroup "$(zh_run_cgroup "$run")" || zh_fail "keeping $run" || return
  fi
  rm -rf --one-file-system -- "$run"
  zh_log "torn down in $(zh_since "$t0") s (services $(zh_since "$t0" | awk -v t="$(zh_since "$t1")" '{printf "%.3f", $1 - t}') s): $run"
}
