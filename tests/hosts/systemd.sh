# shellcheck shell=bash
# Test hosts that boot systemd (zh_up --systemd): sourced by lib.sh.
#
# Such a node's PID 1 is systemd, booted by boot-systemd in the node's own
# mount, UTS, IPC, network, PID and cgroup namespaces, on a root that is an
# overlay of the machine's whole root (its upper layer in RUN/fs/nodeN/root,
# on the run's tmpfs, kept across a reboot as a disk would be). The node's
# cgroup subtree is CGROUP_BASE/zelvo-hosts.XXXXXX/nodeN. Addresses, names,
# the node folders and the run folder are those of the supervisor mode;
# everything else in lib.sh works on both.
#
#   RUN/mode                 "systemd" (absent: the supervisor mode)
#   RUN/tie                  1 when the nodes die with the shell that booted them
#   RUN/boot-systemd         the PID 1 script, RUN/units/ the units it installs
#   RUN/nodeN/boot.log       what boot-systemd printed, boot after boot
#
# zh_sd_poweroff N powers a node off cleanly (SIGRTMIN+4 to its systemd, as
# `systemctl poweroff` inside; SIGKILL only after ZH_POWEROFF_LIMIT seconds,
# default 60); zh_sd_reboot N powers it off and boots it again on the same data
# (from the shell that brought the run up, not a subshell: see zh_sd_launch).

ZH_UNITS_DIR=$ZH_DIR/units
# Capabilities no process of a node keeps (its bounding set): the machine's
# clock, kernel modules, raw devices, kernel log, accounting, security
# modules and power management stay out of reach of the nodes' root.
ZH_SD_DROPPED_CAPS=-sys_module,-sys_time,-sys_rawio,-syslog,-mac_admin,-mac_override,-wake_alarm,-block_suspend,-sys_pacct

zh_systemd() { [ "$(cat "$ZELVO_HOSTS_RUN/mode" 2>/dev/null)" = systemd ]; }

# Where this machine mounts cgroup v2: a hybrid layout has it beside v1.
zh_cgroup_base() {
  if [ -e /sys/fs/cgroup/unified/cgroup.procs ]; then
    echo /sys/fs/cgroup/unified
  elif [ -e /sys/fs/cgroup/cgroup.controllers ]; then
    echo /sys/fs/cgroup
  else
    zh_fail "no cgroup v2 on this machine"
  fi
}

zh_run_cgroup() {  # RUN
  local base
  base=$(zh_cgroup_base) || return
  echo "$base/$(basename "$1")"
}

# The systemd mode's own files in the run folder (a node sees only its /tmp).
zh_sd_prepare() {  # TIE
  local run=$ZELVO_HOSTS_RUN
  [ -x /lib/systemd/systemd ] || zh_fail "systemd is not installed" || return
  echo systemd >"$run/mode"
  echo "$1" >"$run/tie"
  install -m 755 "$ZH_DIR/boot-systemd" "$run/boot-systemd"
  echo "$ZH_SD_DROPPED_CAPS" >"$run/dropped-caps"
  install -d "$run/units"
  install -m 644 "$ZH_UNITS_DIR"/*.service "$run/units/"
  mkdir "$(zh_run_cgroup "$run")" || zh_fail "cannot make the run's cgroup" || return
}

# PID 1 of node N as the host sees it, once it carries the node's marker.
zh_sd_find_init() {  # N LAUNCHER
  local pid i
  for ((i = 0; i < 500; i++)); do
    pid=$(cat "/proc/$2/task/$2/children" 2>/dev/null || true)
    pid=${pid%% *}
    if [ -n "$pid" ] && [[ " $(zh_cmdline "$pid")" == *" $(zh_holder_marker "$1") "* ]]; then
      echo "$pid"
      return 0
    fi
    zh_alive "$2" || break
    sleep 0.01
  done
  zh_fail "node$1: PID 1 did not start (see $ZELVO_HOSTS_RUN/node$1/boot.log)"
}

# Waits until node N's systemd has booted: "running", or "degraded" (then its
# failed units are logged).
zh_sd_wait_booted() {  # N
  local state="" i gone=0
  for ((i = 0; i < 600; i++)); do
    state=$(zh_on "$1" systemctl is-system-running 2>/dev/null || true)
    case $state in
      running) return 0 ;;
      degraded)
        zh_log "node$1 booted degraded: $(zh_on "$1" systemctl --failed --no-legend --plain 2>&1 | awk '{print $1}' | tr '\n' ' ')"
        return 0
        ;;
    esac
    # While systemd sets itself up, its PID 1 is briefly not recognisable as
    # the node's holder: given up only once that lasts.
    if zh_holder "$1" >/dev/null; then gone=0; else gone=$((gone + 1)); fi
    [ "$gone" -lt 20 ] || break
    sleep 0.1
  done
  # The run folder goes with the tear-down: what the boot said is shown here.
  tail -n 20 "$ZELVO_HOSTS_RUN/node$1/boot.log" 2>/dev/null | sed "s/^/    node$1 boot| /" >&2 || true
  zh_fail "node$1 did not boot (state '$state')"
}

# Boots node N: zh_sd_launch, then zh_sd_connect_and_wait.
zh_sd_boot() {  # N
  zh_sd_launch "$1" && zh_sd_connect_and_wait "$1"
}

# Node N's cgroup and its PID 1 in new namespaces, started inside the hub's
# mount namespace so that the node's is a copy of it. With the run's tie the
# node dies with the calling shell: call it from the shell that stays, not
# from a subshell.
zh_sd_launch() {  # N
  local n=$1 d=$ZELVO_HOSTS_RUN/node$1 cg hub launcher init kind
  mkdir -p "$d"
  hub=$(zh_hub) || zh_fail "no hub" || return
  cg=$(zh_run_cgroup "$ZELVO_HOSTS_RUN")/node$n || return
  [ -d "$cg" ] || mkdir "$cg" || zh_fail "node$n: cannot make its cgroup" || return
  rm -f "$d/launcher.pid" "$d/holder.pid"
  # shellcheck disable=SC2016,SC2046
  setsid sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$d/launcher.pid" $(zh_tie_args "$(cat "$ZELVO_HOSTS_RUN/tie")") \
    nsenter -t "$hub" -m --wd=/ -- \
    unshare --mount --uts --ipc --net --pid --fork --kill-child --mount-proc --propagation private -- \
    "$ZELVO_HOSTS_RUN/boot-systemd" "$ZELVO_HOSTS_RUN" "$n" "$cg" "$(zh_holder_marker "$n")" \
    </dev/null >>"$d/boot.log" 2>&1 &
  disown $!
  launcher=$(zh_wait_pidfile "$d/launcher.pid") || return
  init=$(zh_sd_find_init "$n" "$launcher") || return
  [ "$(readlink "/proc/$init/ns/mnt")" != "$(cat "$ZELVO_HOSTS_RUN/hub.mnt")" ] ||
    zh_fail "node$n: PID 1 has no mount namespace of its own" || return
  for kind in mnt net pid uts ipc; do readlink "/proc/$init/ns/$kind" >"$d/ns.$kind"; done
  echo "$init" >"$d/holder.pid"
  date +%s.%N >"$d/launched"
}

# Node N's veth into its network namespace (its PID 1 waits for it), then
# the wait for its systemd to boot.
zh_sd_connect_and_wait() {  # N
  local n=$1 hub init t0
  t0=$(cat "$ZELVO_HOSTS_RUN/node$n/launched")
  hub=$(zh_hub) || zh_fail "no hub" || return
  init=$(zh_holder "$n") || zh_fail "node$n: PID 1 is gone (see $ZELVO_HOSTS_RUN/node$n/boot.log)" || return
  # The veth of an earlier boot goes with its network namespace, which the
  # kernel may not have freed yet.
  nsenter -t "$hub" -n -- ip link del "veth$n" 2>/dev/null || true
  # The node's MAC address stays the same across its reboots, as a machine's
  # does: the other nodes' neighbour entries stay right.
  nsenter -t "$hub" -n -- ip link add "veth$n" type veth peer name eth0 \
    address "$(printf '02:7a:00:00:%02x:%02x' $((n / 256)) $((n % 256)))" netns "$init"
  nsenter -t "$hub" -n -- ip link set "veth$n" master br0 up
  zh_sd_wait_booted "$n" || return
  zh_log "node$n booted in $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }') s"
}

# Powers node N off cleanly; SIGKILL to its PID 1 only after the limit. Then
# its cgroup subtree goes. Fails if anything of it is left.
zh_sd_poweroff() {  # N
  local n=$1 d=$ZELVO_HOSTS_RUN/node$1 init launcher pidns limit=${ZH_POWEROFF_LIMIT:-60} i cg t0=$EPOCHREALTIME
  cg=$(zh_run_cgroup "$ZELVO_HOSTS_RUN")/node$n || return
  launcher=$(zh_launcher "$n" || true)
  if init=$(zh_holder "$n"); then
    pidns=$(cat "$d/ns.pid")
    kill -s SIGRTMIN+4 "$init"
    # At the end PID 1 becomes systemd-shutdown: it is followed by pid and namespace.
    for ((i = 0; i < limit * 20; i++)); do
      if ! zh_alive "$init" || [ "$(readlink "/proc/$init/ns/pid" 2>/dev/null)" != "$pidns" ]; then break; fi
      sleep 0.05
    done
    if zh_alive "$init" && [ "$(readlink "/proc/$init/ns/pid" 2>/dev/null)" = "$pidns" ]; then
      zh_log "node$n: no clean power-off in $limit s; SIGKILL"
      kill -KILL "$init" 2>/dev/null || true
    fi
  fi
  # The launcher follows its child (a zombie until its parent reaps it).
  for ((i = 0; i < 200; i++)); do
    if [ -z "$launcher" ] || ! zh_alive "$launcher"; then break; fi
    sleep 0.05
  done
  zh_sd_remove_cgroup "$cg" || return
  rm -f "$d/holder.pid"
  zh_log "node$n powered off in $(zh_since "$t0") s"
}

# Removes a cgroup subtree, deepest first; fails while processes are in it.
zh_sd_remove_cgroup() {  # DIR
  local i procs
  [ -d "$1" ] || return 0
  for ((i = 0; i < 100; i++)); do
    procs=$(find "$1" -name cgroup.procs -exec cat {} + 2>/dev/null | tr '\n' ' ')
    [ -z "${procs// /}" ] && break
    sleep 0.05
  done
  [ -z "${procs// /}" ] || zh_fail "processes left in $1: $procs" || return
  find "$1" -depth -type d -exec rmdir {} + 2>/dev/null || true
  [ ! -d "$1" ] || zh_fail "cannot remove $1"
}

zh_sd_reboot() {  # N
  zh_require_run || return
  zh_systemd || zh_fail "node$1 does not boot systemd" || return
  zh_sd_poweroff "$1" && zh_sd_boot "$1"
}
