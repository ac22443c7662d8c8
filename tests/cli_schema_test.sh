#!/usr/bin/env bash
# zerka schema --json: one JSON object with every event, table, routing entry
# and ioctl command, events and system calls in code order.
set -euo pipefail
zerka=$1
out=$(mktemp)
trap 'rm -f "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$zerka" schema --json >"$out" || fail "schema --json exited $?"

[ "$(head -n 1 "$out")" = "{" ] || fail "output does not open an object"
[ "$(tail -n 1 "$out")" = "}" ] || fail "output does not close the object"
for key in events tables dynamic syscalls ioctls fillers; do
  grep -q "^ \"$key\": " "$out" || fail "no \"$key\" member"
done

[ "$(grep -c '^  {"code": ' "$out")" -eq 454 ] || fail "not 454 events"
[ "$(grep -c '^  {"nr": ' "$out")" -eq 512 ] || fail "not 512 system calls"
[ "$(grep -c '^  {"value": ' "$out")" -eq 22 ] || fail "not 22 ioctl commands"

# Entries in code order: the n-th event line carries code n, likewise for syscalls.
grep '^  {"code": ' "$out" | awk -F'[:,]' '{ if ($2 + 0 != NR - 1) { exit 1 } }' ||
  fail "events out of code order"
grep '^  {"nr": ' "$out" | awk -F'[:,]' '{ if ($2 + 0 != NR - 1) { exit 1 } }' ||
  fail "system calls out of number order"

grep -qF '  {"code": 0, "name": "syscall", "category": 513, "flags": 4608, "params": [{"name": "ID", "type": "PARAM_SYSCALL_ID", "fmt": "PRINT_DEC", "info": null}, ' "$out" ||
  fail "event 0 not as expected"
grep -qF '{"name": "flags", "type": "PARAM_FLAGS32", "fmt": "PRINT_HEX", "info": "file_flags"}' "$out" ||
  fail "flag parameter without its table name"
grep -qF '{"name": "val", "type": "PARAM_DYNAMIC", "fmt": "PRINT_DEC", "info": "sockopt_dynamic_param"}' "$out" ||
  fail "dynamic parameter without its table name"
grep -qF '  "file_flags": [["O_LARGEFILE", 2048], ' "$out" || fail "file_flags table not as expected"
grep -qF '"FD_LOWER_LAYER", 65536]],' "$out" || fail "file_flags does not end with its last entry"
grep -qF '  "sockopt_dynamic_param": [{"type": "PARAM_BYTES", "fmt": "PRINT_HEX"}, ' "$out" ||
  fail "dynamic table not as expected"
grep -qF '  {"value": 29442, "name": "PPM_IOCTL_DISABLE_DROPPING_MODE"},' "$out" ||
  fail "first ioctl command not as expected"
grep -qF '  {"value": 29474, "name": "PPM_IOCTL_DISABLE_DROPFAILED"}' "$out" ||
  fail "last ioctl command not as expected"
! grep -q 'null\]' "$out" || fail "a name table lists its null entry"

if command -v python3 >/dev/null 2>&1; then
  python3 - "$out" <<'PY' || fail "not valid JSON, or counts wrong"
import json, sys
d = json.load(open(sys.argv[1]))
assert len(d["events"]) == 454 and len(d["syscalls"]) == 512
assert [e["code"] for e in d["events"]] == list(range(454))
assert all(isinstance(v, str) for v in d["fillers"].values())
# Exactly these members, at every level.
assert list(d) == ["events", "tables", "dynamic", "syscalls", "ioctls", "fillers"]
assert all(list(e) == ["code", "name", "category", "flags", "params"] for e in d["events"])
assert all(list(p) == ["name", "type", "fmt", "info"] for e in d["events"] for p in e["params"])
assert all(list(t) == ["type", "fmt"] for v in d["dynamic"].values() for t in v)
assert all(list(s) == ["nr", "flags", "enter_event", "exit_event", "sc_code"] for s in d["syscalls"])
assert all(list(i) == ["value", "name"] for i in d["ioctls"])
assert len(d["tables"]) == 55 and all(len(e) == 2 for t in d["tables"].values() for e in t)
assert [i["value"] for i in d["ioctls"]] == sorted(i["value"] for i in d["ioctls"])
assert all(k.isdigit() and int(k) < 454 for k in d["fillers"])
PY
fi

if "$zerka" schema >/dev/null 2>&1; then fail "schema without --json succeeded"; fi
echo "cli_schema_test: ok"
