#!/usr/bin/env bash
# The floors of the source tree, lowest first. A file includes only its own
# folder and the folders below it:
#
#   schema      the record format and its tables; a stream reader needs nothing else
#   kernel      the platform interface, the per-architecture ABI (its routing
#               table is made of the schema's entries) and the plan's items,
#               a plain C header the BPF programs share with the engine
#   module      devices, consumers and their rings, the ioctl, the tracepoints
#               and the probes they attach (declared here, defined by the engine)
#   capture     probes, recorder, serializer, the filler table and the plan,
#               and the hottest rows' fillers, which the recorder runs inline
#   fillers     one file per family of calls, written through capture's serializer
#   kernel/sim  the simulated kernel: above the engine, so the engine sees only
#               the platform interface, whoever implements it
#   reader      the consumer library
#   scenario    the scenario language and runner, and the sim's device port
#   live        the BPF programs, their loader, the feed of their records into
#               the sim, and the capture session and its settings
#   tools       the command line
#
# Why module below capture: the recorder writes into the consumers' rings and
# the fillers read their settings, while the module needs of the engine only
# the seven probes it attaches, so their declarations sit with the module.
# Why kernel above schema: the ABI routes native numbers to the schema's
# event codes, and the schema stays usable with nothing below it.
# Why capture below fillers: every filler writes through capture's row
# writer and serializer and is declared in capture's filler table, while the
# engine reaches the fillers only through that table. The recorder's fast
# entry runs the hottest rows' fillers inline, so their bodies are capture's
# too (capture/hot_fillers.h), and the filler table's entries for those rows
# call the same bodies.
# Why tools above live: the capture command parses its options into the
# settings a session runs with (live/session.h); the session reports its
# outcome as an exit status of its own, the same numbers as tools/args.h.
#
# Stricter still: reader/ includes only reader/ and schema/, and schema/ only
# itself, so a capturing program needs none of the module, the platform or
# the sim. tests/ and bench/ may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

floors=(schema kernel module capture fillers kernel/sim reader scenario live tools)

includes() {  # includes FILE: what it includes, quoted or in angle brackets
  sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*)[">].*/\1/p' "$1"
}
floor_of() {  # floor_of PATH: the floor a path is in, or nothing
  local p=$1 f best=""
  for f in "${floors[@]}"; do
    [[ $p == "$f"/* ]] && [ ${#f} -gt ${#best} ] && best=$f
  done
  echo "$best"
}
rank_of() {  # rank_of FLOOR
  local i
  for i in "${!floors[@]}"; do [ "${floors[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
upward() {  # upward FILES...: prints "file include" for each upward include
  local f inc from to
  for f in "$@"; do
    from=$(floor_of "$f")
    [ -n "$from" ] || continue
    while IFS= read -r inc; do
      [[ $inc == */* ]] || continue  # a sibling in the same folder
      to=$(floor_of "$inc")
      [ -n "$to" ] || continue
      [ "$(rank_of "$to")" -le "$(rank_of "$from")" ] || echo "$f $inc"
    done < <(includes "$f")
  done
}
only() {  # only ALLOWED_PREFIX_REGEX FILES...: prints includes outside the prefixes
  local allowed=$1; shift
  local f inc
  for f in "$@"; do
    while IFS= read -r inc; do
      [ -n "$(floor_of "$inc")" ] || continue  # a sibling or a system header
      [[ $inc =~ ^($allowed) ]] || echo "$f $inc"
    done < <(includes "$f")
  done
}
sources() {  # every source file of the floors
  local f
  for f in "${floors[@]}"; do
    find "$f" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.inc' \)
  done | sort -u
}

fail=0
mapfile -t files < <(sources)
[ "${#files[@]}" -gt 100 ] || { echo "FAIL: only ${#files[@]} source files found" >&2; exit 1; }
# No exceptions: every upward include fails.
while IFS= read -r line; do
  [ -n "$line" ] && { echo "FAIL: upward include: $line" >&2; fail=1; }
done < <(upward "${files[@]}")
while IFS= read -r line; do
  [ -n "$line" ] && { echo "FAIL: reader includes outside reader/ and schema/: $line" >&2; fail=1; }
done < <(only 'reader/|schema/' reader/*.h reader/*.cpp)
while IFS= read -r line; do
  [ -n "$line" ] && { echo "FAIL: schema includes outside schema/: $line" >&2; fail=1; }
done < <(only 'schema/' schema/*.h schema/*.cpp schema/*.inc)
[ "$fail" -eq 0 ] || exit 1

# The checks themselves see what they are for.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/capture" "$tmp/kernel/sim" "$tmp/reader"
printf '#include "module/consumer.h"\n' >"$tmp/capture/down.cpp"
printf '#include <vector>\n#include "live/loader.h"\n' >"$tmp/capture/up.cpp"
printf '#include <tools/args.h>\n' >"$tmp/capture/angle.cpp"
printf '#include "scenario/scenario.h"\n' >"$tmp/kernel/sim/up.h"
printf '#include "kernel/platform.h"\n' >"$tmp/reader/x.h"
(cd "$tmp" && [ -z "$(upward capture/down.cpp)" ]) || { echo "FAIL: the check refuses a downward include" >&2; exit 1; }
(cd "$tmp" && [ "$(upward capture/up.cpp)" = "capture/up.cpp live/loader.h" ]) || { echo "FAIL: the check misses an upward include" >&2; exit 1; }
(cd "$tmp" && [ -n "$(upward capture/angle.cpp)" ]) || { echo "FAIL: the check misses an include in angle brackets" >&2; exit 1; }
(cd "$tmp" && [ -n "$(upward kernel/sim/up.h)" ]) || { echo "FAIL: the check misses kernel/sim's own floor" >&2; exit 1; }
(cd "$tmp" && [ -n "$(only 'reader/|schema/' reader/x.h)" ]) || { echo "FAIL: the check misses a kernel include in reader/" >&2; exit 1; }
echo ok
