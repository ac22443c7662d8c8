#!/usr/bin/env bash
# Golden scenarios of zerka sim: every tests/golden/NAME.scn runs with the
# options in NAME.args (if any); its stdout must equal NAME.out, its stderr
# NAME.err (empty when there is none) and its exit status NAME.status (0 when
# there is none). A difference is shown as a diff. With UPDATE=1 the expected
# files are rewritten from the run instead.
set -uo pipefail
zerka=${1:?usage: sim_golden_test.sh ZERKA}
cd "$(dirname "$0")/.."
dir=tests/golden
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
count=0
for scn in "$dir"/*.scn; do
  name=${scn%.scn}
  args=()
  [ -f "$name.args" ] && read -r -a args < "$name.args"
  "$zerka" sim "${args[@]}" "$scn" > "$tmp/out" 2> "$tmp/err"
  status=$?
  count=$((count + 1))
  if [ "${UPDATE:-0}" = 1 ]; then
    cp "$tmp/out" "$name.out"
    if [ -s "$tmp/err" ]; then cp "$tmp/err" "$name.err"; else rm -f "$name.err"; fi
    if [ "$status" != 0 ]; then echo "$status" > "$name.status"; else rm -f "$name.status"; fi
    continue
  fi
  want_status=0
  [ -f "$name.status" ] && want_status=$(cat "$name.status")
  if [ "$status" != "$want_status" ]; then
    echo "FAIL $scn: exit status $status, expected $want_status"
    fail=1
  fi
  if ! diff -u "$name.out" "$tmp/out" > "$tmp/diff"; then
    echo "FAIL $scn: stdout differs"
    cat "$tmp/diff"
    fail=1
  fi
  want_err=/dev/null
  [ -f "$name.err" ] && want_err=$name.err
  if ! diff -u "$want_err" "$tmp/err" > "$tmp/diff"; then
    echo "FAIL $scn: stderr differs"
    cat "$tmp/diff"
    fail=1
  fi
done
[ "$count" -gt 0 ] || { echo "FAIL: no golden scenarios in $dir"; exit 1; }

# Command-line errors: usage and exit 2, nothing run.
for bad in "--snaplen 70000 $dir/merge.scn" "--sampling 3 $dir/merge.scn" "--bogus $dir/merge.scn" "" \
           "--syscalls nosuch $dir/merge.scn" "$dir/no-such-file.scn"; do
  # shellcheck disable=SC2086
  "$zerka" sim $bad > "$tmp/out" 2> "$tmp/err"
  status=$?
  if [ "$status" != 2 ] || [ -s "$tmp/out" ] || [ ! -s "$tmp/err" ]; then
    echo "FAIL 'zerka sim $bad': exit $status, expected 2 with a message on stderr only"
    fail=1
  fi
done
if ! grep -qx "$dir/no-such-file.scn: No such file or directory" "$tmp/err"; then
  echo "FAIL missing file: got '$(cat "$tmp/err")'"
  fail=1
fi

# The README's main job prints exactly this.
"$zerka" sim --stats examples/main.scn > "$tmp/out" 2> "$tmp/err"
if [ "${UPDATE:-0}" = 1 ]; then
  cp "$tmp/out" "$dir/main_example.out"
elif ! diff -u "$dir/main_example.out" "$tmp/out" > "$tmp/diff"; then
  echo "FAIL examples/main.scn: output differs from $dir/main_example.out"
  cat "$tmp/diff"
  fail=1
fi

# The example of every routed system call prints exactly this: each record
# decoded against its row (a record that does not decode fails the run).
"$zerka" sim --stats examples/all_syscalls.scn > "$tmp/out" 2> "$tmp/err"
status=$?
if [ "${UPDATE:-0}" = 1 ]; then
  cp "$tmp/out" "$dir/all_syscalls_example.out"
elif [ "$status" != 0 ] || [ -s "$tmp/err" ] || ! diff -u "$dir/all_syscalls_example.out" "$tmp/out" > "$tmp/diff"; then
  echo "FAIL examples/all_syscalls.scn: exit $status, output differs from $dir/all_syscalls_example.out"
  cat "$tmp/err" "$tmp/diff"
  fail=1
fi

# The README shows the same lines (process lines cut short at " …").
mapfile -t shown < <(grep -E '^    (17[0-9]{8}\.|versions:|tracepoint hits|capture cpu)' README.md)
mapfile -t printed < "$dir/main_example.out"
if [ "${#shown[@]}" != "${#printed[@]}" ]; then
  echo "FAIL README.md shows ${#shown[@]} lines of the main job, it prints ${#printed[@]}"
  fail=1
else
  for i in "${!shown[@]}"; do
    line=${shown[$i]#    }
    line=${line% …}
    case "${printed[$i]}" in
      "$line"*) ;;
      *) echo "FAIL README.md line of the main job differs: $line"; fail=1 ;;
    esac
  done
fi

# Every documented example runs cleanly, in text and in JSON.
for scn in examples/*.scn; do
  for mode in "" "--json"; do
    # shellcheck disable=SC2086
    "$zerka" sim --stats $mode "$scn" > "$tmp/out" 2> "$tmp/err"
    status=$?
    if [ "$status" != 0 ] || [ ! -s "$tmp/out" ] || [ -s "$tmp/err" ]; then
      echo "FAIL example $scn $mode: exit $status"
      cat "$tmp/err"
      fail=1
    fi
  done
done

[ "$fail" = 0 ] && echo "ok: $count golden scenarios"
exit "$fail"
