# shellcheck shell=bash
# Test hosts as appliance nodes: sourced after lib.sh.
#
#   . tests/hosts/lib.sh; . tests/hosts/appliance.sh
#   trap zh_down EXIT
#   za_up -n 3 --tie            # hosts up, provisioned, each a fresh standalone appliance
#   za_vqadm 1 ha make-primary --name node1
#
# Each node gets the project's built programs (see appliance), its settings
# and node id from `vqadm node init`, PostgreSQL with the appliance database,
# the broker and sshd (host keys every node knows), all started by the
# appliance's supervisor. The programs come from ZELVO_BUILD_DIR (default: the
# checkout's build/); ZELVO_APPLIANCE_SETTINGS may hold further KEY=VALUE
# settings for every node, one per line.

ZA_APPLIANCE=$ZH_DIR/appliance
ZA_TEST_NODE_TOOLS=/usr/local/libexec/zelvo-test-host
# A root login's search path on a node; vqadm is on it, as on an appliance.
ZA_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# The clean environment of a root login (or of the node's boot), so that
# nothing of the caller's (ZELVO_HA_SETTINGS, PATH, PG*) reaches the node's
# programs. The array ZA_EXTRA_ENV may add VAR=VALUE words, for a test that needs to.
za_env() {
  ZA_ENV=(env -i PATH="$ZA_PATH" HOME=/root USER=root LOGNAME=root LANG=C.UTF-8
    ${ZA_EXTRA_ENV[@]+"${ZA_EXTRA_ENV[@]}"})
}

za_build_dir() { echo "${ZELVO_BUILD_DIR:-$(cd "$ZH_DIR/../.." && pwd)/build}"; }

# The built programs a node needs; hamanager only once the build has it.
za_programs() {
  local build name found
  build=$(za_build_dir)
  [ -d "$build" ] || zh_fail "no build folder $build (run scripts/build)" || return
  for name in vqadm ha_service zelvo-standin zelvo-test-node hamanager; do
    found=$(find "$build" -name CMakeFiles -prune -o -type f -name "$name" -perm -u+x -print 2>/dev/null | head -n1)
    if [ -n "$found" ]; then
      echo "$found"
    elif [ "$name" != hamanager ]; then
      zh_fail "the build in $build has no $name (run scripts/build)" || return
    fi
  done
  echo "$ZH_DIR/node"
  echo "$ZA_APPLIANCE"
  echo "$ZH_DIR/../../tools/ha_service/zelvo-ha.service"
}

# The programs go into the run folder first: a node sees only its own /tmp
# (with the run folder in it), so a checkout or build anywhere works. Hard
# links where they can be made, copies otherwise; either way a rebuild during
# the run leaves the nodes' programs as they were.
za_stage_programs() {  # PROGRAM...
  local dir=$ZELVO_HOSTS_RUN/programs p
  mkdir -p "$dir"
  for p in "$@"; do
    ln -f "$p" "$dir/" 2>/dev/null || cp -p "$p" "$dir/" || zh_fail "cannot stage $p" || return
  done
}

# The run's certificate authority, for the brokers' TLS: in the run's
# secrets (a tmpfs only the nodes see), made once for all nodes.
za_make_ca() {
  local sec
  sec=$(zh_fs)/secrets || return
  (
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
      -subj "/CN=zelvo test hosts $(basename "$ZELVO_HOSTS_RUN")" -keyout "$sec/ca.key" -out "$sec/ca.pem" 2>/dev/null
  ) || zh_fail "cannot make the run's certificate authority" || return
  chmod 644 "$sec/ca.pem"
}

# Makes node N a fresh standalone appliance (after zh_up, zh_provision and za_stage_programs).
za_node_up() {  # N
  local n=$1 dir=$ZELVO_HOSTS_RUN/programs
  local settings=()
  if [ -n "${ZELVO_APPLIANCE_SETTINGS:-}" ]; then
    mapfile -t settings < <(printf '%s\n' "$ZELVO_APPLIANCE_SETTINGS" | sed '/^[[:space:]]*$/d')
  fi
  za_env
  zh_on "$n" "$dir/appliance" install "$ZELVO_HOSTS_RUN" "$n" "$dir"/* &&
    zh_on "$n" "${ZA_ENV[@]}" "$ZA_TEST_NODE_TOOLS/appliance" init "$ZELVO_HOSTS_RUN/fs/secrets" "${settings[@]}"
}

# Brings up N test hosts (default 3) as fresh standalone appliances, in parallel.
za_up() {  # [-n N] [--tie] [--systemd]
  local programs n pids=() t0
  mapfile -t programs < <(za_programs) || return
  [ ${#programs[@]} -ge 6 ] || return 1
  zh_up "$@" || return
  za_stage_programs "${programs[@]}" || return
  zh_provision || return
  za_make_ca || return
  t0=$EPOCHREALTIME
  for ((n = 1; n <= $(zh_count); n++)); do
    za_node_up "$n" >"$ZELVO_HOSTS_RUN/node$n/appliance.log" 2>&1 &
    pids+=($!)
  done
  if ! zh_wait_all "${pids[@]}"; then
    for ((n = 1; n <= $(zh_count); n++)); do sed "s/^/node$n: /" "$ZELVO_HOSTS_RUN/node$n/appliance.log" >&2; done
    zh_fail "making the nodes appliances failed"
    return
  fi
  zh_log "$(zh_count) appliance nodes up in $(zh_since "$t0") s"
}

# vqadm on node N as a root login runs it, on the node's own settings.
za_vqadm() {  # N ARGS...
  local n=$1
  shift
  za_env
  zh_on "$n" "${ZA_ENV[@]}" vqadm "$@"
}
