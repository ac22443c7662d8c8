#!/usr/bin/env bash
# The manual page holds what --help holds: every command of zerka --help and
# every option of each command's --help is in docs/zerka.1, and the page
# reads as a manual page (man renders it without a warning).
set -uo pipefail
zerka=${1:?usage: cli_man_test.sh ZERKA}
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
# The page's words, without roff's escapes and fonts.
sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' docs/zerka.1 >"$tmp/page"
commands=$("$zerka" --help | awk '$1 == "zerka" && $2 ~ /^[a-z]+$/ && $2 != "help" {print $2}')
[ -n "$commands" ] || { echo "FAIL: zerka --help names no command"; fail=1; }
for cmd in $commands; do
  grep -qE "^\.B zerka $cmd( |$)" docs/zerka.1 || { echo "FAIL: zerka.1 has no synopsis of zerka $cmd"; fail=1; }
  "$zerka" "$cmd" --help >"$tmp/help" || { echo "FAIL: zerka $cmd --help"; fail=1; continue; }
  # Option lines: "  -x, --name VALUE  what" or "      --name  what".
  for opt in $(grep -oE '^ +(-[A-Za-z], )?--[a-z][a-z-]*' "$tmp/help" | tr -d ','); do
    if [[ $opt == --* ]]; then
      grep -qF -- "$opt" "$tmp/page" || { echo "FAIL: zerka.1 lacks $opt of zerka $cmd --help"; fail=1; }
    else
      grep -qE -- "(^|[^A-Za-z0-9-])$opt([^A-Za-z0-9-]|$)" "$tmp/page" ||
        { echo "FAIL: zerka.1 lacks $opt of zerka $cmd --help"; fail=1; }
    fi
  done
done
grep -qF -- "--version" "$tmp/page" || { echo "FAIL: zerka.1 lacks --version"; fail=1; }
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings -l docs/zerka.1 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: man warns about zerka.1: $warnings"; fail=1; }
fi
[ "$fail" = 0 ] && echo ok
exit "$fail"
