#!/usr/bin/env bash
# Set-up and zerka's main job: installs what is missing, builds, and runs the
# capture of an example workload in the simulated machine (examples/main.scn).
# Options (such as --json) go to zerka sim; a scenario file given among them
# (an argument ending in .scn, or naming an existing file) replaces the
# example. Everything but zerka's own output goes to standard error, so
# `demo.sh --json | jq` sees only JSON.
set -euo pipefail
cd "$(dirname "$0")/.."
scenario=examples/main.scn
given=""
args=()
for a in "$@"; do
  if [ -z "$given" ] && [[ "$a" != -* ]] && { [[ "$a" == *.scn ]] || [ -f "$a" ]; }; then
    given=$a
  else
    args+=("$a")
  fi
done
[ -n "$given" ] && scenario=$given
bash scripts/deps.sh >&2
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
exec ./build/zerka sim --stats "${args[@]}" "$scenario"
