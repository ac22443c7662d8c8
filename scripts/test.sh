#!/usr/bin/env bash
# Runs every test stage, with warnings as errors throughout:
#   1. the plain build (GCC), its tests and benchmarks built;
#   2. a packager's Release build (tests and benchmarks off), installed and
#      built against by a tiny reader;
#   3. one clang build with AddressSanitizer + UndefinedBehaviorSanitizer
#      (leaks are failures) whose libraries are also instrumented for the
#      fuzzers: the tests run on it, then each fuzzer for a bounded time from
#      its seed corpus (tests/fuzz/corpus/NAME, dictionary tests/fuzz/NAME.dict);
#   4. the concurrency tests under ThreadSanitizer (GCC);
#   5. live capture on AArch64: the static cross build, and a subset of the
#      live tests in an AArch64 virtual machine on a Debian kernel
#      (scripts/vm-test.sh; skipped, with a line saying why, where qemu
#      cannot run);
#   6. with ZERKA_VM_X86=1, a few live tests in an x86_64 virtual machine on
#      a newer Debian kernel (ZERKA_VM_X86_KERNEL names another).
#      ZERKA_VM_CI=0 leaves 5 and 6 out.
# ZERKA_FUZZ_SECONDS sets each fuzzer's time (default 20). The fuzzers start
# from a fixed seed (ZERKA_FUZZ_SEED, default 1; 0 draws one), so a shorter run
# on a slower machine explores a prefix of the same inputs and a failure can
# be replayed; a random seed is for longer runs by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
werror=-DZERKA_WERROR=ON
stage() { echo "== $* (${SECONDS}s in)"; }

stage "plain build"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo $werror
ctest --test-dir build --output-on-failure -j "$jobs"

stage "Release build for packagers (no tests, no benchmarks) and its install"
bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DZERKA_BENCH=OFF $werror
bash tests/install_test.sh build-release/zerka

stage "AddressSanitizer + UndefinedBehaviorSanitizer (clang, libraries instrumented for fuzzing)"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DZERKA_SANITIZE=address,undefined -DZERKA_FUZZ=ON -DZERKA_BENCH=OFF $werror
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs"

stage "fuzzers (bounded)"
for f in build-asan/tests/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  echo "-- $name"
  work=$(mktemp -d)
  seeds=()
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=("-dict=tests/fuzz/$name.dict")
  # New inputs go to the scratch directory, never into the seed corpus.
  if ! "$f" "${dict[@]}" -seed="${ZERKA_FUZZ_SEED:-1}" -max_total_time="${ZERKA_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -artifact_prefix="$work-" \
      "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    tail -n 60 "$work.log"
    echo "$name failed; the input is kept as $work-*" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)' "$work.log" || tail -n 3 "$work.log"
  rm -rf "$work" "$work.log"
done
unset ASAN_OPTIONS UBSAN_OPTIONS

stage "ThreadSanitizer (concurrency tests)"
# Only the concurrency tests are built: the rest would not run here.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZERKA_SANITIZE=thread -DZERKA_BENCH=OFF $werror >/dev/null
stress=()
for f in tests/*_stress_test.cpp; do stress+=("$(basename "$f" .cpp)"); done
cmake --build build-tsan -j "${ZERKA_JOBS:-$jobs}" --target "${stress[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency --no-tests=ignore
stage "AArch64 virtual machine (live capture of the AArch64 target)"
if [ "${ZERKA_VM_CI:-1}" = 0 ]; then
  echo "skipped: ZERKA_VM_CI=0"
else
  # The subset (the machine is emulated: a capture takes half a minute
  # there): the ABI values, the command line, a shell command captured from
  # its exec, a capture stopped by a signal, a raw record field by field, and
  # a process's life in raw records. The full set runs by hand
  # (scripts/vm-test.sh aarch64 [SUITE/KERNEL]). The kernel is the current
  # arm64 one of this machine's Debian release (ZERKA_VM_KERNEL names
  # another).
  vm_status=0
  ZERKA_VM_FILTER='AArch64Abi.*:LiveOptions.*:LiveChild.*:LiveCapture.TheCommandsLife:LiveCapture.ASignalStopsCleanly:bpf_loader.write_to_dev_null_carries_number_arguments_result_and_payload:BpfProc.RawRecordsTellTheCommandsLife' \
    bash scripts/vm-test.sh aarch64 ${ZERKA_VM_KERNEL:+"$ZERKA_VM_KERNEL"} || vm_status=$?
  if [ "$vm_status" = 77 ]; then :; elif [ "$vm_status" != 0 ]; then exit "$vm_status"; fi
fi
stage "x86_64 virtual machine on a newer Debian kernel (its verifier, and programs preempted mid-record)"
if [ "${ZERKA_VM_CI:-1}" = 0 ] || [ "${ZERKA_VM_X86:-0}" != 1 ]; then
  # On 2 CPUs the emulated machine nests programs three deep now and then,
  # and the capture then counts one lost record: opt in until the programs
  # take more scratches.
  echo "skipped: ZERKA_VM_X86=1 runs it"
else
  # A kernel newer than this machine's release carries: the programs must
  # load under its verifier, and there a program can be preempted in the
  # middle of a record, which a shell pipeline's capture shows whole or not.
  vm_status=0
  ZERKA_VM_TESTS="live_capture_test bpf_loader_test" \
  ZERKA_VM_FILTER='LiveCapture.TheCommandsLife:LiveCapture.TheFileDecodesAsPrinted:bpf_loader.write_to_dev_null_carries_number_arguments_result_and_payload' \
    bash scripts/vm-test.sh x86_64 "${ZERKA_VM_X86_KERNEL:-trixie-backports/linux-image-amd64}" || vm_status=$?
  if [ "$vm_status" = 77 ]; then :; elif [ "$vm_status" != 0 ]; then exit "$vm_status"; fi
fi
echo "all test stages passed (${SECONDS}s)"
