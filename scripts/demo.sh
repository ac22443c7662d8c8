#!/usr/bin/env bash
# Set-up and zerka's main job: installs what is missing, builds, and runs the
# capture of an example workload in the simulated machine (examples/main.scn;
# further options, such as --json, go to zerka sim).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec ./build/zerka sim --stats "$@" examples/main.scn
