#!/usr/bin/env bash
# zerka decode: records laid back to back are printed one per line as text or
# JSON; a bad record stops the run with its offset on stderr and exit 1, after
# the records before it.
set -euo pipefail
zerka=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# le WIDTH VALUE: VALUE as WIDTH little-endian bytes.
le() {
  local i
  for ((i = 0; i < $1; i++)); do printf "\\$(printf '%03o' $((($2 >> (8 * i)) & 255)))"; done
}
# header TYPE NPARAMS TOTAL: ts 1 s, tid 7.
header() { le 8 1000000000; le 8 7; le 4 "$3"; le 2 "$1"; le 4 "$2"; }

getsockname() { header 39 0 26; }
listen() { header 25 3 52; le 2 8; le 2 8; le 2 4; le 8 0; le 8 3; le 4 5; }
close_x() { header 5 2 46; le 2 8; le 2 8; le 8 -9; le 8 3; }
# listen with a 3-byte backlog: lengths still add up, the width does not.
bad_listen() { header 25 3 51; le 2 8; le 2 8; le 2 3; le 8 0; le 8 3; le 3 5; }

{ getsockname; listen; close_x; } >"$dir/good"
{ getsockname; listen; bad_listen; close_x; } >"$dir/bad"
{ getsockname; le 10 0; } >"$dir/short"

expected='1.000000000 7 getsockname <
1.000000000 7 listen < res=0 fd=3 backlog=5
1.000000000 7 close < res=-9(EBADF) fd=3'

[ "$("$zerka" decode "$dir/good")" = "$expected" ] || fail "text of the good file"
[ "$("$zerka" decode - <"$dir/good")" = "$expected" ] || fail "text from stdin"
[ "$("$zerka" decode <"$dir/good")" = "$expected" ] || fail "text from stdin without an argument"

"$zerka" decode --json "$dir/good" >"$dir/json" || fail "json of the good file"
[ "$(wc -l <"$dir/json")" -eq 3 ] || fail "not one JSON line per record"
grep -qxF '{"ts":1000000000,"tid":7,"type":25,"name":"listen","dir":"<","params":{"res":0,"fd":3,"backlog":5}}' \
  "$dir/json" || fail "JSON line of listen"
if command -v python3 >/dev/null 2>&1; then
  python3 -c 'import json,sys; [json.loads(l) for l in open(sys.argv[1])]' "$dir/json" ||
    fail "JSON lines do not parse"
fi

set +e
"$zerka" decode "$dir/bad" >"$dir/out" 2>"$dir/err"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "bad record: exit $rc, expected 1"
[ "$(cat "$dir/out")" = "$(printf '%s\n' "$expected" | head -n 2)" ] || fail "records before the bad one"
grep -q 'offset 78' "$dir/err" || fail "offset of the bad record not on stderr"
grep -q 'listen.*backlog' "$dir/err" || fail "fault does not name the event and parameter"

set +e
"$zerka" decode "$dir/short" >"$dir/out" 2>"$dir/err"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "trailing partial header: exit $rc"
[ "$(cat "$dir/out")" = "1.000000000 7 getsockname <" ] || fail "record before the partial header"
grep -q 'offset 26' "$dir/err" || fail "offset of the partial header"

if "$zerka" decode "$dir/missing" 2>/dev/null; then fail "missing file accepted"; fi
: >"$dir/empty"
[ -z "$("$zerka" decode "$dir/empty")" ] || fail "empty input printed something"
echo "cli_decode_test: ok"
