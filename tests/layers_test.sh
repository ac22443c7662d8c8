#!/usr/bin/env bash
# The consumer library and the installed headers stand on their own: reader/
# includes only reader/ and schema/, and the schema's headers only each other,
# so a capturing program needs none of the module, the platform or the sim.
set -euo pipefail
fail=0
check() {  # check ALLOWED_PREFIX_REGEX FILES...
  local allowed=$1; shift
  local f line
  for f in "$@"; do
    while IFS= read -r line; do
      echo "FAIL: $f: $line" >&2
      fail=1
    done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" | grep -Ev "\"($allowed)[^\"]*\"" || true)
  done
}
check 'reader/|schema/' reader/*.h reader/*.cpp
check 'schema/' schema/*.h
[ "$fail" -eq 0 ] || exit 1
# The check itself sees a forbidden include.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#include "kernel/platform.h"\n' >"$tmp/x.h"
(fail=0; check 'reader/|schema/' "$tmp/x.h" 2>/dev/null; [ "$fail" -eq 1 ]) || { echo "FAIL: the check misses a kernel include" >&2; exit 1; }
echo ok
