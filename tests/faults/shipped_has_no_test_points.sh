#!/usr/bin/env bash
# The test points live only in the test build of vqadm: the shipped programs
# hold neither the code that acts on them nor its folder name, while the test
# build does (so that this check can see one).
set -euo pipefail
build=${ZELVO_BUILD_DIR:?ZELVO_BUILD_DIR is not set}
has_points() { grep -qa zelvo-test-points "$1" || nm -C "$1" 2>/dev/null | grep -q 'local::test_point'; }
for p in vqadm ha_service hamanager zelvo-standin; do
  f=$(find "$build" -name CMakeFiles -prune -o -type f -name "$p" -perm -u+x -print | head -n1)
  [ -n "$f" ] || { echo "no $p in $build"; exit 1; }
  if has_points "$f"; then
    echo "$f holds the test points"
    exit 1
  fi
done
has_points "${ZELVO_HOOKED_VQADM:-$build/tests/vqadm-hooked}" || { echo "the test build holds no test points"; exit 1; }
echo "the shipped programs hold no test points"
