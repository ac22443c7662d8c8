#!/usr/bin/env bash
# Set-up and zerka's main job: installs what is missing, builds, and runs the
# capture of an example workload in the simulated machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec ./build/zerka demo "$@"
