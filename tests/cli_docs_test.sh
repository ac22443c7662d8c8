#!/usr/bin/env bash
# The line the README and the user guide explain field by field is one the
# main job prints (tests/golden/main_example.out), and every command the
# guide's table names is one zerka has.
set -uo pipefail
zerka=${1:?usage: cli_docs_test.sh ZERKA}
cd "$(dirname "$0")/.."
fail=0
# The README's explained line is the only line of its ``` block.
line=$(awk '/^```$/ { inside = !inside; next } inside' README.md)
[ -n "$line" ] || { echo "FAIL: README.md has no explained line"; fail=1; }
grep -qxF -- "$line" tests/golden/main_example.out ||
  { echo "FAIL: README.md explains a line the main job does not print (update it and its table): $line"; fail=1; }
guide=$(sed -n '/^## Reading a line/,/^## /p' docs/usage.md | grep '^    ' | head -n 1 | sed 's/^    //')
grep -qxF -- "$guide" tests/golden/main_example.out ||
  { echo "FAIL: docs/usage.md explains a line the main job does not print: $guide"; fail=1; }
for cmd in $(grep -oE '^\| `zerka [a-z]+' docs/usage.md | awk '{print $3}'); do
  "$zerka" "$cmd" --help >/dev/null 2>&1 || { echo "FAIL: docs/usage.md names 'zerka $cmd', which has no --help"; fail=1; }
done
[ "$fail" = 0 ] && echo ok
exit "$fail"
