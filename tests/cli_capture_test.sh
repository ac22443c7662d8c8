#!/usr/bin/env bash
# Capture files: `zerka sim -o FILE` then `zerka decode FILE` prints what sim
# printed, for every golden scenario and example with its output options
# (--stats too); a
# cut file prints the records before the cut and names it; write errors on
# stdout and on the capture file are reported with exit 1.
set -uo pipefail
zerka=${1:?usage: cli_capture_test.sh ZERKA}
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
err() { echo "FAIL: $*"; fail=1; }

# The output options of a golden's arguments: those decode takes too.
output_args() {
  local out=() a
  local -a in=("$@")
  local i=0
  while [ $i -lt ${#in[@]} ]; do
    a=${in[$i]}
    case "$a" in
      --json | --stats | -c | -C | --summary | --summary-after | --time=* | --event=* | --tid=*) out+=("$a") ;;
      --time | --event | --tid) out+=("$a" "${in[$((i + 1))]}"); i=$((i + 1)) ;;
      --syscalls | --tracepoints | --snaplen | --sampling) i=$((i + 1)) ;;
    esac
    i=$((i + 1))
  done
  echo "${out[@]}"
}

round_trip() {  # round_trip SCENARIO ARGS...
  local scn=$1; shift
  local -a sim_args=("$@") dec_args
  read -r -a dec_args <<<"$(output_args "${sim_args[@]}")"
  "$zerka" sim "${sim_args[@]}" -o "$tmp/cap" "$scn" >"$tmp/sim.out" 2>"$tmp/sim.err"
  local s=$?
  if [ "$s" -ge 2 ]; then err "$scn ${sim_args[*]}: sim exited $s"; return; fi
  "$zerka" decode "${dec_args[@]}" "$tmp/cap" >"$tmp/dec.out" 2>"$tmp/dec.err"
  if ! diff -u "$tmp/sim.out" "$tmp/dec.out" >"$tmp/diff"; then
    err "$scn ${sim_args[*]}: decode prints otherwise than sim"
    head -20 "$tmp/diff"
  fi
  # The loss lines come back from the file's counters.
  if ! diff <(grep '^lost \|: lost ' "$tmp/sim.err") <(grep '^lost \|: lost ' "$tmp/dec.err") >/dev/null; then
    err "$scn: the loss lines differ: $(cat "$tmp/sim.err") / $(cat "$tmp/dec.err")"
  fi
}

count=0
for scn in tests/golden/*.scn examples/*.scn; do
  name=${scn%.scn}
  args=()
  [ -f "$name.args" ] && read -r -a args <"$name.args"
  [ -f "$name.status" ] && [ "$(cat "$name.status")" = 2 ] && continue
  round_trip "$scn" "${args[@]}"
  count=$((count + 1))
done
[ "$count" -gt 5 ] || err "only $count scenarios went round"
for mode in "--json" "--time=delta" "--time rel" "-C" "-c --json" "--event read --tid 300" "--stats --json"; do
  # shellcheck disable=SC2086
  round_trip examples/main.scn $mode
done

# Standard input, named or not, is read like a file.
"$zerka" sim -o "$tmp/cap" examples/main.scn >"$tmp/all" || err "sim -o examples/main.scn"
"$zerka" decode - <"$tmp/cap" | diff -q "$tmp/all" - >/dev/null || err "decode - from standard input"
"$zerka" decode <"$tmp/cap" | diff -q "$tmp/all" - >/dev/null || err "decode without a file"

# A file cut short: everything before the cut, then the cut named, exit 1;
# cut at an entry boundary (before its end entry) too.
"$zerka" sim -o "$tmp/cap" examples/main.scn >"$tmp/all" || err "sim -o examples/main.scn"
size=$(stat -c %s "$tmp/cap")
"$zerka" decode "$tmp/cap" >/dev/null 2>"$tmp/err" && [ ! -s "$tmp/err" ] || err "whole file: $(cat "$tmp/err")"
# The last entries are the ring counters, the module's figures and the end
# (16 bytes): every record line comes back.
for cut in "5|end entry: truncated" "16|the file has no end entry: the capture was cut there"; do
  head -c $((size - ${cut%%|*})) "$tmp/cap" >"$tmp/cut"
  "$zerka" decode "$tmp/cut" >"$tmp/out" 2>"$tmp/err"
  s=$?
  [ "$s" = 1 ] || err "cut file (${cut%%|*} bytes off): exit $s, expected 1"
  diff -q "$tmp/all" "$tmp/out" >/dev/null || err "cut file: the records before the cut are not all printed"
  grep -q "^zerka decode: $tmp/cut: offset [0-9]*: ${cut#*|}" "$tmp/err" || err "cut file: $(cat "$tmp/err")"
done
head -c $((size / 2)) "$tmp/cap" >"$tmp/cut"
"$zerka" decode "$tmp/cut" >"$tmp/out" 2>"$tmp/err"
[ "$?" = 1 ] && [ "$(wc -l <"$tmp/out")" -ge 1 ] && [ "$(wc -l <"$tmp/out")" -lt "$(wc -l <"$tmp/all")" ] ||
  err "file cut inside the records: $(wc -l <"$tmp/out") lines, $(cat "$tmp/err")"
grep -q "truncated" "$tmp/err" || err "cut inside the records: $(cat "$tmp/err")"

# Write errors: standard output full, the capture file on a full device, and
# a closed pipe with SIGPIPE ignored.
for cmd in "sim examples/main.scn" "decode $tmp/cap" "list syscalls" "schema --json" "sim --help"; do
  # shellcheck disable=SC2086
  "$zerka" $cmd >/dev/full 2>"$tmp/err"
  s=$?
  [ "$s" = 1 ] && grep -q "write error" "$tmp/err" || err "'zerka $cmd' to a full disk: exit $s, $(cat "$tmp/err")"
done
"$zerka" sim -o /dev/full examples/main.scn >/dev/null 2>"$tmp/err"
s=$?
[ "$s" = 1 ] && grep -q "^zerka sim: -o /dev/full: write error: No space left on device" "$tmp/err" ||
  err "sim -o /dev/full: exit $s, $(cat "$tmp/err")"
# A run whose output is larger than a pipe holds.
{
  echo "machine cpus=1 buffer=1M"
  echo "task 100 exe=/bin/app"
  echo "consumer c syscalls=getuid"
  for i in $(seq 1 4000); do echo "at +1us cpu=0 syscall 100 getuid = 0"; done
} >"$tmp/big.scn"
(
  trap '' PIPE
  "$zerka" sim "$tmp/big.scn" 2>"$tmp/err" | head -c 10 >/dev/null
  exit "${PIPESTATUS[0]}"
)
s=$?
[ "$s" = 1 ] && grep -q "write error: Broken pipe" "$tmp/err" || err "closed pipe: exit $s, $(cat "$tmp/err")"

[ "$fail" = 0 ] && echo "ok: $count scenarios and the main example in 7 modes went round"
exit "$fail"
