#!/usr/bin/env bash
# Runs every test: a plain build, a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (leaks are failures), the concurrency tests under
# ThreadSanitizer, and a short bounded run of each fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

echo "== plain build"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZERKA_SANITIZE=address,undefined -DZERKA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (concurrency tests)"
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERKA_SANITIZE=thread -DZERKA_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency --no-tests=ignore

echo "== fuzzers (bounded)"
CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DZERKA_FUZZ=ON -DZERKA_SANITIZE=address,undefined -DZERKA_BENCH=OFF
for f in build-fuzz/tests/*_fuzz; do
  [ -x "$f" ] || continue
  echo "-- $f"
  corpus=$(mktemp -d)
  "$f" -max_total_time="${ZERKA_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
echo "all test stages passed"
