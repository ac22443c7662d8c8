#!/usr/bin/env bash
# Set-up and zerka's main job: installs what is missing, builds, and shows a
# capture. Where this machine allows live capture (root, BPF, a kernel with
# BTF), that is `zerka capture` of a small shell pipeline, in strace's line
# shape with descriptors' paths, then the same pipeline's summary; elsewhere
# it is the example workload of the simulated machine (examples/main.scn),
# after one line saying why it did not capture live.
# Options (such as --json) or a scenario file (an argument ending in .scn, or
# naming an existing file) run the simulated machine with them, as
# `zerka sim --stats [options] SCENARIO`. Everything but zerka's own output
# goes to standard error, so `demo.sh --json | jq` sees only JSON.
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

if [ -z "$given" ] && [ ${#args[@]} -eq 0 ]; then
  # A capture of true tells whether live capture works here; what it says
  # when it does not is the reason, in one line.
  why=$(./build/zerka capture -o /dev/null --overwrite -- /bin/true 2>&1 >/dev/null | head -n 1) && live=1 || live=0
  if [ "$live" = 1 ]; then
    pipeline='cat /etc/hostname | wc -c'
    echo "== zerka capture -y -e trace=%process,pipe2,dup2,read,write -- sh -c '$pipeline'"
    ./build/zerka capture -y -e trace=%process,pipe2,dup2,read,write -s 32 -- sh -c "$pipeline" 2>&1
    echo "== zerka capture -c -- sh -c '$pipeline'"
    exec ./build/zerka capture -c -- sh -c "$pipeline" 2>&1
  fi
  echo "not capturing this machine live: ${why:-zerka capture did not start}; the simulated machine instead" >&2
fi
exec ./build/zerka sim --stats "${args[@]}" "$scenario"
