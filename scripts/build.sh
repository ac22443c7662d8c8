#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures DIR with the options (a build
# directory made earlier takes them too) and builds it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "${ZERKA_JOBS:-$(nproc)}"
