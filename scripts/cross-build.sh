#!/usr/bin/env bash
# cross-build.sh ARCH [DIR [cmake options...]]: builds zerka for ARCH
# (aarch64 or x86_64) into DIR (default build-ARCH), statically linked, with
# the BPF programs built for that architecture, and the programs a virtual
# machine runs (scripts/vm-test.sh): the live tests, the programs they trace
# and the architecture's ABI test. Installs the compiler and the libraries of
# that architecture with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:?usage: cross-build.sh aarch64|x86_64 [DIR [cmake options...]]}
case $arch in
  aarch64) triplet=aarch64-linux-gnu deb_arch=arm64 ;;
  x86_64) triplet=x86_64-linux-gnu deb_arch=amd64 ;;
  *) echo "cross-build.sh: no build for '$arch' (aarch64 or x86_64)" >&2; exit 2 ;;
esac
dir=${2:-build-$arch}
shift $(( $# < 2 ? $# : 2 ))

pkgs=(libbpf-dev:$deb_arch libelf-dev:$deb_arch zlib1g-dev:$deb_arch libgtest-dev:$deb_arch)
[ "$(dpkg --print-architecture)" = "$deb_arch" ] || pkgs+=(g++-$triplet)
bash scripts/deps.sh "${pkgs[@]}"

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$triplet.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERKA_BENCH=OFF "$@" >/dev/null
# What the virtual machine needs; the other tests run on the build host.
targets=(zerka live_calls)
for f in tests/live_*_test.cpp tests/bpf_*_test.cpp tests/"${arch}"_abi_test.cpp; do
  [ -f "$f" ] && targets+=("$(basename "$f" .cpp)")
done
# A target the configuration left out (the BPF tests without live capture)
# is not asked for.
have=$(cmake --build "$dir" --target help | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p')
build=()
for t in "${targets[@]}"; do grep -qx "$t" <<<"$have" && build+=("$t"); done
cmake --build "$dir" -j "${ZERKA_JOBS:-$(nproc)}" --target "${build[@]}"
echo "built for $arch in $dir: ${build[*]}"
