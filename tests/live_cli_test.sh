#!/usr/bin/env bash
# zerka capture's command line and the checks it makes before it loads
# anything: each line of the table is a way to run it (PRIV is the prefix that
# runs it with fewer rights), the exit status it must give and its whole
# standard error (\n between lines). Rows that drop rights need root and
# setpriv; they are skipped, with a line saying so, otherwise. A binary the
# dropped user cannot reach (a checkout under a directory others may not
# search) is run from a copy it can reach.
set -uo pipefail
zerka=${1:?usage: live_cli_test.sh ZERKA}
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
can_drop=0
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then can_drop=1; fi
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all"
# User 65534 with the two capabilities that load the programs (and nothing
# else); a capture it should not make ends after a while rather than never.
nobody_bpf="timeout -s INT 20 setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all,+bpf,+perfmon --ambient-caps=+bpf,+perfmon"
lacks="zerka capture: not allowed to load BPF programs: this process lacks"
btf="zerka capture: the kernel's BTF is not readable"
need="(CAP_SYS_ADMIN stands for both); run it as root"
nobody_skip=""
if [ $can_drop = 1 ] && ! $nobody test -x "$zerka"; then
  chmod 755 "$tmp"
  cp "$zerka" "$tmp/zerka"
  zerka=$tmp/zerka
  if ! $nobody test -x "$zerka"; then
    nobody_skip="user 65534 can reach neither $1 nor a copy in $tmp"
  fi
fi

touch "$tmp/exists"
# prefix | arguments | status | standard error
while IFS='|' read -r prefix cmd want_status want_err; do
  [ -z "$cmd" ] && continue
  run=""
  skip=0
  for p in $prefix; do
    case $p in
      nobtf) run="$run env ZERKA_KERNEL_BTF=/nonexistent/vmlinux" ;;
      nobody)
        if [ -n "$nobody_skip" ]; then skip=2
        elif [ $can_drop = 1 ]; then run="$run $nobody"
        elif [ "$(id -u)" = 0 ]; then skip=1  # root without setpriv
        fi ;;  # not root: already without the rights
      nobody+bpf)
        if [ -n "$nobody_skip" ]; then skip=2
        elif [ $can_drop = 1 ]; then run="$run $nobody_bpf"
        else skip=1
        fi ;;
      -*) if [ $can_drop = 1 ]; then run="$run setpriv --bounding-set=$p"; else skip=1; fi ;;
    esac
  done
  if [ $skip = 1 ]; then
    echo "skipped: 'zerka $cmd' as $prefix (needs root and setpriv)"
    continue
  fi
  if [ $skip = 2 ]; then
    echo "skipped: 'zerka $cmd' as $prefix ($nobody_skip)"
    continue
  fi
  want_err=${want_err//\$lacks/$lacks}
  want_err=${want_err//\$btf/$btf}
  want_err=${want_err//\$need/$need}
  want_err=${want_err//\$tmp/$tmp}
  # shellcheck disable=SC2086
  eval "$run \"$zerka\" $cmd" >"$tmp/out" 2>"$tmp/err" </dev/null
  status=$?
  got=$(cat "$tmp/err")
  want=$(printf '%b' "$want_err")
  if [ "$status" != "$want_status" ] || [ "$got" != "$want" ]; then
    echo "FAIL '$prefix zerka $cmd': exit $status, stderr:"
    sed 's/^/     /' "$tmp/err"
    echo "     expected exit $want_status, stderr:"
    printf '%s\n' "$want" | sed 's/^/     /'
    fail=1
  fi
done <<'TABLE'
|capture --help|0|
|capture foo|2|zerka capture: unexpected 'foo' (a command to run goes after --)
|capture --json foo -- true|2|zerka capture: unexpected 'foo' (a command to run goes after --)
|capture --|2|zerka capture: no command after --
|capture -p 1 -- true|2|zerka capture: -p and a command exclude each other
|capture -p x|2|zerka capture: -p: 'x' is not a process id
|capture -p 0|2|zerka capture: -p: '0' is not a process id
|capture -p -5|2|zerka capture: -p: '-5' is not a process id
|capture -p 99999999999|2|zerka capture: -p: '99999999999' is not a process id
|capture -p 99999999|2|zerka capture: -p 99999999: no such process
|capture -p|2|zerka capture: -p needs a value (PID)
|capture -o '' -- true|2|zerka capture: -o needs a file name
|capture --bogus|2|zerka capture: unknown option '--bogus' (see zerka capture --help)
|capture --snaplen 70000|2|zerka capture: --snaplen: 70000 is above 65000
|capture --sampling 3|2|zerka capture: --sampling: 3 is not a power of two from 1 to 128 (or off)
|capture --syscalls nosuch|2|zerka capture: --syscalls: unknown system call 'nosuch'
|capture --syscalls 512|2|zerka capture: --syscalls: system call number 512 is out of range (0 to 511)
|capture --tracepoints sys_nothing|2|zerka capture: --tracepoints: unknown tracepoint 'sys_nothing'
|capture --event nosuch|2|zerka capture: --event: no event or system call is named 'nosuch' (see zerka list events, zerka list syscalls)
|capture -e trace=nosuch|2|zerka capture: -e trace=nosuch: no system call matches 'nosuch' (see zerka list syscalls)
|capture -e 'trace=!nosuch*'|2|zerka capture: -e trace=!nosuch*: no system call matches 'nosuch*' (see zerka list syscalls)
|capture -e trace=%nosuch|2|zerka capture: -e trace=%nosuch: no class of system calls is named '%nosuch' (%file, %network, %process, %signal, %memory, %desc, %ipc, %creds)
|capture -e trace=/[|2|zerka capture: -e trace=/[: '[' is not a regular expression (Unexpected character within '[...]' in regular expression)
|capture -e trace=open,|2|zerka capture: -e trace=open,: an empty name
|capture -e signal=all|2|zerka capture: -e signal=all: zerka takes -e trace=SET and -e status=SET (see zerka capture --help)
|capture -e status=unfinished|2|zerka capture: -e status=unfinished: the records tell failed and successful calls only (status=failed, status=successful)
|capture -s 70000|2|zerka capture: -s: 70000 is above 65000
|capture -s x|2|zerka capture: -s: 'x' is not a number
|capture -fx|2|zerka capture: unknown option '-x' in '-fx' (see zerka capture --help)
|capture -fs 3|2|zerka capture: '-fs': -s takes a value, so it goes last or alone
|capture -p 1 -p x|2|zerka capture: -p: 'x' is not a process id
|capture -tttt|2|zerka capture: -t: at most -ttt
nobody|capture -T -k -- true|2|zerka capture: -T: not honoured: most calls have only an exit record, so their time in the kernel is unknown (-c times the calls that have both)\nzerka capture: -k: not honoured: the records carry no stack\n$lacks CAP_BPF and CAP_PERFMON $need
|capture --time never|2|zerka capture: --time: 'never' is not abs, rel or delta
nobody|capture -- true|2|$lacks CAP_BPF and CAP_PERFMON $need
nobody+bpf|capture -p 1|2|zerka capture: -p 1: a process of user 0 (uids 0 0 0, gids 0 0 0), which user 65534 could not trace without CAP_SYS_PTRACE; --force captures it anyway
-sys_admin,-perfmon|capture -- true|2|$lacks CAP_PERFMON $need
-sys_admin,-bpf|capture -- true|2|$lacks CAP_BPF $need
nobtf|capture -o /nonexistent/dir/x.zk -- true|2|zerka capture: -o /nonexistent/dir/x.zk: No such file or directory
nobtf|capture -o $tmp/exists -- true|2|zerka capture: -o $tmp/exists: the file exists (--overwrite replaces it)
nobtf|capture -o $tmp -- true|2|zerka capture: -o $tmp: the file exists (--overwrite replaces it)
nobtf|capture --overwrite -o $tmp -- true|2|zerka capture: -o $tmp: Is a directory
nobtf|capture -b 3M -- true|2|zerka capture: -b: 3M is not a power of two from 16K to 1G
nobtf|capture -b 4MB -- true|2|zerka capture: -b: '4MB' is not a size (bytes, or with K, M or G: 4M)
nobtf|capture -- true|2|$btf (/nonexistent/vmlinux: No such file or directory); the programs need a kernel built with BTF type information (CONFIG_DEBUG_INFO_BTF=y, Linux 5.4 or later)
-bpf,-perfmon nobtf|capture -- true|2|$btf (/nonexistent/vmlinux: No such file or directory); the programs need a kernel built with BTF type information (CONFIG_DEBUG_INFO_BTF=y, Linux 5.4 or later)
nobody nobtf|capture -- true|2|$lacks CAP_BPF and CAP_PERFMON $need\n$btf (/nonexistent/vmlinux: No such file or directory); the programs need a kernel built with BTF type information (CONFIG_DEBUG_INFO_BTF=y, Linux 5.4 or later)
TABLE

# ZERKA_KERNEL_BTF is where the programs' types come from; the kernel still
# finds BTF tracepoints in its own BTF. Without that (an empty /sys/kernel/btf
# in a mount namespace of its own) the checks say so before anything loads.
if [ "$(id -u)" = 0 ] && [ -r /sys/kernel/btf/vmlinux ] && command -v unshare >/dev/null; then
  cp /sys/kernel/btf/vmlinux "$tmp/vmlinux"
  # shellcheck disable=SC2016
  unshare -m sh -c 'mount -t tmpfs none /sys/kernel/btf && ZERKA_KERNEL_BTF="$1" exec "$2" capture -- true' \
    sh "$tmp/vmlinux" "$zerka" >"$tmp/out" 2>"$tmp/err" </dev/null
  status=$?
  want="zerka capture: the kernel has no BTF of its own (/sys/kernel/btf/vmlinux: No such file or directory); $tmp/vmlinux fits the programs' types, but the kernel finds BTF tracepoints in its own (CONFIG_DEBUG_INFO_BTF=y, Linux 5.4 or later)"
  if [ "$status" != 2 ] || [ "$(cat "$tmp/err")" != "$want" ]; then
    echo "FAIL 'ZERKA_KERNEL_BTF=FILE zerka capture -- true' on a kernel without its own BTF: exit $status, stderr:"
    sed 's/^/     /' "$tmp/err"
    echo "     expected exit 2, stderr:"
    echo "     $want"
    fail=1
  fi
else
  echo "skipped: ZERKA_KERNEL_BTF without the kernel's own BTF (needs root, unshare and /sys/kernel/btf/vmlinux)"
fi

# Where the trace goes, as strace's: standard error, so that standard output
# is the command's alone; with -o nothing is printed unless asked. And the
# guide's line that pipes a command's JSON records into jq works as written.
live_checks() {
  local out
  out=$("$zerka" capture -- echo hi 2>"$tmp/err")
  [ "$out" = hi ] || { echo "FAIL: capture -- echo hi: standard output is not the command's alone: ${out:0:200}"; fail=1; }
  grep -qE '^\[pid [0-9]+\] [0-9:.]+ write\(1, "hi\\n", 3\) += 3$' "$tmp/err" ||
    { echo "FAIL: capture -- echo hi: the write is not on standard error"; sed 's/^/     /' "$tmp/err" | tail -5; fail=1; }
  out=$("$zerka" capture -o "$tmp/c.zk" -- echo hi 2>"$tmp/err")
  if [ "$out" != hi ] || [ -s "$tmp/err" ]; then
    echo "FAIL: capture -o FILE printed something beside the command's output:"; sed 's/^/     /' "$tmp/err" | tail -5; fail=1
  fi
  "$zerka" capture --print -o "$tmp/printed.zk" -- echo hi >/dev/null 2>"$tmp/err"
  grep -q ' write(1, ' "$tmp/err" || { echo "FAIL: capture --print -o FILE printed no trace"; fail=1; }
  # strace's filters: -Z, -P, -e trace=%CLASS, and --event by a call's name,
  # read in zerka's own records.
  local cat='sh -c "cat /nonexistent 2>/dev/null"'
  eval "\"$zerka\" capture --format=records -Z -- $cat" 2>"$tmp/err" >/dev/null
  if ! grep -q ' openat < fd=-2(ENOENT) .*name=/nonexistent' "$tmp/err" ||
    grep -v '^#' "$tmp/err" | grep -qvE ' < (res|fd)=-[0-9]+\('; then
    echo "FAIL: capture -Z printed other than failed calls:"; grep -v '^#' "$tmp/err" | cut -c1-160 | head -5; fail=1
  fi
  eval "\"$zerka\" capture --format=records -P /nonexistent -- $cat" 2>"$tmp/err" >/dev/null
  if ! grep -q ' openat < ' "$tmp/err" || grep -v '^#' "$tmp/err" | grep -qv 'name=/nonexistent'; then
    echo "FAIL: capture -P printed other than the calls that name the path:"; cut -c1-160 "$tmp/err" | head -5; fail=1
  fi
  eval "\"$zerka\" capture --format=records -e trace=%network,%signal -- $cat" 2>"$tmp/err" >/dev/null
  if grep -qE ' (openat|read|mmap) ' "$tmp/err" || ! grep -q ' syscall < .*nativeID=13$' "$tmp/err"; then
    echo "FAIL: capture -e trace=%network,%signal captured other calls:"; cut -c1-160 "$tmp/err" | head -5; fail=1
  fi
  "$zerka" capture --format=records --event statfs -- stat -f / 2>"$tmp/err" >/dev/null
  if ! grep -q ' syscall < .*nativeID=137' "$tmp/err" || grep -v '^#' "$tmp/err" | grep -qv 'nativeID=137'; then
    echo "FAIL: capture --event statfs printed other than statfs:"; cut -c1-160 "$tmp/err" | head -5; fail=1
  fi
  local line
  line=$(grep -E '^    zerka capture --json .*\| jq' docs/usage.md | head -n 1 | sed 's/^    //')
  [ -n "$line" ] || { echo "FAIL: docs/usage.md has no line piping capture's JSON into jq"; fail=1; return; }
  out=$(zerka() { "$zerka" "$@"; }; eval "$line")
  printf '%s\n' "$out" | grep -qx /tmp || { echo "FAIL: the guide's jq line printed no /tmp: $line"; printf '%s\n' "$out" | tail -3; fail=1; }
}
if "$zerka" capture -o "$tmp/probe.zk" -- true 2>"$tmp/err"; then
  live_checks
else
  echo "skipped: the checks of where the trace goes ($(head -n 1 "$tmp/err"))"
fi
exit $fail
