#!/usr/bin/env bash
# The command line across commands: each line of the table is a command, the
# exit status it must give and the first line it must print on stderr (empty:
# nothing on stderr). Help goes to stdout with status 0.
set -uo pipefail
zerka=${1:?usage: cli_errors_test.sh ZERKA}
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
s=tests/golden/merge.scn
mkdir "$tmp/dir"
printf 'machine cpus=1\nbogus line\n' >"$tmp/bad.scn"
# Pid namespaces nested as deep as the kernel nests them (32 below the
# initial one), with a task in the deepest; one more is refused.
{
  echo 'machine cpus=1'
  echo 'pidns n1'
  for i in $(seq 2 32); do echo "pidns n$i parent=n$((i - 1))"; done
  echo 'task 100 comm=deep pidns=n32 vtid=1'
  echo 'consumer c'
  echo 'at 1ms cpu=0 syscall 100 getpid = 1'
} >"$tmp/deep.scn"
{ head -n 33 "$tmp/deep.scn"; echo 'pidns n33 parent=n32'; } >"$tmp/deeper.scn"

# command | status | first line on stderr
while IFS='|' read -r cmd want_status want_err; do
  [ -z "$cmd" ] && continue
  cmd=${cmd//\$s/$s}
  cmd=${cmd//\$tmp/$tmp}
  want_err=${want_err//\$tmp/$tmp}
  # shellcheck disable=SC2086
  eval "\"$zerka\" $cmd" >"$tmp/out" 2>"$tmp/err" </dev/null
  status=$?
  first=$(head -n 1 "$tmp/err")
  if [ "$status" != "$want_status" ] || [ "$first" != "$want_err" ]; then
    echo "FAIL 'zerka $cmd': exit $status, stderr '$first'"
    echo "     expected exit $want_status, stderr '$want_err'"
    fail=1
  fi
done <<'TABLE'
|2|usage: zerka COMMAND [ARGS]
--help|0|
help|0|
help sim|0|
help nosuch|2|zerka help: unknown command 'nosuch'
--version|0|
bogus|2|zerka: unknown command 'bogus' (see zerka --help)
sim --help|0|
sim -h|0|
decode --help|0|
list --help|0|
schema --help|0|
demo --help|0|
sim|2|zerka sim: no scenario given (a file, or - for standard input)
sim --bogus $s|2|zerka sim: unknown option '--bogus' (see zerka sim --help)
sim -x $s|2|zerka sim: unknown option '-x' (see zerka sim --help)
sim --snaplen 70000 $s|2|zerka sim: --snaplen: 70000 is above 65000
sim --snaplen=70000 $s|2|zerka sim: --snaplen: 70000 is above 65000
sim --snaplen=abc $s|2|zerka sim: --snaplen: 'abc' is not a number
sim --snaplen=-1 $s|2|zerka sim: --snaplen: '-1' is not a number
sim $s --snaplen|2|zerka sim: --snaplen needs a value (N)
sim --json=yes $s|2|zerka sim: --json takes no value
sim --sampling 3 $s|2|zerka sim: --sampling: 3 is not a power of two from 1 to 128 (or off)
sim --sampling=256 $s|2|zerka sim: --sampling: 256 is not a power of two from 1 to 128 (or off)
sim --syscalls nosuch $s|2|zerka sim: --syscalls: unknown system call 'nosuch'
sim --syscalls=512 $s|2|zerka sim: --syscalls: system call number 512 is out of range (0 to 511)
sim --tracepoints sys_nothing $s|2|zerka sim: --tracepoints: unknown tracepoint 'sys_nothing'
sim --event nosuch $s|2|zerka sim: --event: no event or system call is named 'nosuch' (see zerka list events, zerka list syscalls)
sim --event read, $s|2|zerka sim: --event: 'read,' has an empty name
sim --tid abc $s|2|zerka sim: --tid: 'abc' is not a thread id
sim --tid 999 $s|2|zerka sim: --tid: the scenario has no thread 999 (it has 0 1 100 101 60000)
sim --time=later $s|2|zerka sim: --time: 'later' is not abs, rel or delta
sim $s $s|2|zerka sim: one scenario at a time, got 'tests/golden/merge.scn' too
sim $tmp/none.scn|2|$tmp/none.scn: No such file or directory
sim $tmp/dir|2|$tmp/dir: is a directory
sim $tmp/bad.scn|2|$tmp/bad.scn:2: unknown directive 'bogus'
sim - < $tmp/bad.scn|2|stdin:2: unknown directive 'bogus'
sim $tmp/deep.scn|0|
sim $tmp/deeper.scn|2|$tmp/deeper.scn:34: pidns: 'n33' would be nested 33 deep; at most 32 levels below the initial namespace
sim -o $tmp/dir $s|2|zerka sim: -o $tmp/dir: Is a directory
sim -o $tmp/none/x $s|2|zerka sim: -o $tmp/none/x: No such file or directory
sim --syscalls=getpid,epoll_pwait,pread64,pread $s|0|
sim --json --stats --time=rel -C --event=syscall --tid=101 $s|0|
sim - < $s|0|
sim tests/golden/corrupt.scn|1|lost 2 events: ring full (dr_buf) on cpu 0; use a larger buffer
sim tests/golden/busy.scn|1|
decode $tmp/none|2|zerka decode: $tmp/none: No such file or directory
decode $tmp/dir|2|zerka decode: $tmp/dir: is a directory
decode --tid 1 --tid=-4 $tmp/none|2|zerka decode: --tid: '-4' is not a thread id
decode --event=nosuch|2|zerka decode: --event: no event or system call is named 'nosuch' (see zerka list events, zerka list syscalls)
decode $tmp/bad.scn|1|zerka decode: bad record at offset 0: event 27680: record runs past the end of the data (total length 1937074031, 26 bytes available)
decode a b|2|zerka decode: one file at most, got 'b' too
decode --snaplen 3|2|zerka decode: unknown option '--snaplen' (see zerka decode --help)
list|2|zerka list: what to list: events, syscalls or tracepoints
list nothing|2|zerka list: cannot list 'nothing': events, syscalls or tracepoints
list events syscalls|2|zerka list: one list at a time, got 'syscalls' too
list syscalls --json|0|
list syscalls --sim --json|0|
list events --sim|2|zerka list: --sim is for syscalls alone
schema|2|zerka schema: --json is the only output there is; give it
schema --json extra|2|zerka schema: unexpected argument 'extra'
demo --cpus 0|2|zerka demo: --cpus: '0' is not from 1 to 64
demo extra|2|zerka demo: unexpected argument 'extra'
TABLE

# Help is on stdout and names the legend of the output and of --stats.
"$zerka" sim --help >"$tmp/out" 2>&1
for word in "'>' is the entry" "'<' the return" "evt " "dr_buf " "dr_pf " "pr " "cs " "--time abs|rel|delta" \
            "-o, --output FILE" "-c, --summary"; do
  grep -qF -- "$word" "$tmp/out" || { echo "FAIL: zerka sim --help does not explain '$word'"; fail=1; }
done
"$zerka" --version | grep -qx 'zerka 10.1.0+driver (api 10.0.0, schema 4.5.0)' || { echo "FAIL: --version"; fail=1; }
[ "$("$zerka" help decode)" = "$("$zerka" decode --help)" ] || { echo "FAIL: help decode"; fail=1; }

# Every name zerka list syscalls --sim prints is accepted by sim --syscalls;
# every name zerka list syscalls prints by capture's --syscalls, --event and
# -e trace= (the -p of no process is refused only once they were read), under
# the number this host's C library gives it; the JSON form lists the same calls.
names=$("$zerka" list syscalls --sim | awk '{print $2}' | paste -sd, -)
"$zerka" sim --syscalls "$names" "$s" >/dev/null 2>"$tmp/err" || { echo "FAIL: a listed name is refused: $(cat "$tmp/err")"; fail=1; }
[ "$("$zerka" list syscalls --sim | wc -l)" = 291 ] || { echo "FAIL: not 291 system calls of the simulated machine listed"; fail=1; }
names=$("$zerka" list syscalls | awk '{print $2}' | paste -sd, -)
for opt in --syscalls= --event= "-etrace="; do
  "$zerka" capture "$opt$names" -p 99999999 >/dev/null 2>"$tmp/err"
  [ "$(cat "$tmp/err")" = "zerka capture: -p 99999999: no such process" ] ||
    { echo "FAIL: capture $opt refuses a name list syscalls prints: $(cut -c1-200 "$tmp/err")"; fail=1; }
done
if cc=$(command -v cc || command -v gcc) && [ "$(uname -m)" = x86_64 ]; then
  "$cc" -E -dM -include sys/syscall.h - </dev/null | awk '$2 ~ /^__NR_/ {sub("__NR_", "", $2); print $3, $2}' |
    sort -k2 >"$tmp/libc"
  "$zerka" list syscalls | awk '{print $1, $2}' | sort -k2 >"$tmp/listed"
  join -1 2 -2 2 "$tmp/libc" "$tmp/listed" | awk '$2 != $3' >"$tmp/differ"
  [ -s "$tmp/differ" ] && { echo "FAIL: list syscalls numbers calls otherwise than this host: $(head -3 "$tmp/differ")"; fail=1; }
  [ "$(join -1 2 -2 2 "$tmp/libc" "$tmp/listed" | wc -l)" -gt 300 ] || { echo "FAIL: list syscalls shares few names with this host"; fail=1; }
fi
if command -v python3 >/dev/null 2>&1; then
  for what in events syscalls tracepoints; do
    "$zerka" list "$what" --json | python3 -c 'import json,sys; d=json.load(sys.stdin); assert len(d) > 5' ||
      { echo "FAIL: zerka list $what --json"; fail=1; }
  done
fi
events=$("$zerka" list events | awk '{print $1}' | paste -sd, -)
"$zerka" sim --event "$events" "$s" >/dev/null 2>"$tmp/err" || { echo "FAIL: a listed event is refused: $(cat "$tmp/err")"; fail=1; }

[ "$fail" = 0 ] && echo "ok"
exit "$fail"
