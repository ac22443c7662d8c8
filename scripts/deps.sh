#!/usr/bin/env bash
# deps.sh [PACKAGE...]: installs the Debian packages the build needs, and the
# ones named, only those that are missing. A name of another architecture
# (libbpf-dev:arm64) adds that architecture to dpkg first.
set -euo pipefail
# clang, bpftool and libbpf-dev build the live-capture programs and their loader;
# strace is the oracle of the test that compares live capture with it.
pkgs=(cmake g++ ninja-build libgtest-dev libbenchmark-dev clang libclang-rt-14-dev bpftool libbpf-dev strace "$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  for p in "${missing[@]}"; do
    case $p in
      *:*) a=${p#*:}
        [ "$a" = "$(dpkg --print-architecture)" ] || dpkg --print-foreign-architectures | grep -qx "$a" ||
          $SUDO dpkg --add-architecture "$a" ;;
    esac
  done
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
