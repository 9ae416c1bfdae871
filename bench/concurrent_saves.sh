#!/usr/bin/env bash
# 100 concurrent "v1" saves against a release trelvo and tolq-sim on loopback. Each "v1"
# save pauses one second before its data selector call; the pauses must overlap, so the
# whole batch has to finish in under 3 seconds. Checks that every save answered 204 and
# that tolq-sim holds one script per device, prints the wall time, exits 1 on a failure
# (2 when a tool is missing).
#
# Settings (environment): BUILD_DIR (default build/release), TRELVO_BIN, TOLQ_SIM_BIN,
# SAVES (default 100), LIMIT_SECONDS (default 3).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
trelvo_exe=${TRELVO_BIN:-$build/trelvo}
sim_exe=${TOLQ_SIM_BIN:-$build/tools/tolq-sim/tolq-sim}
saves=${SAVES:-100}
limit=${LIMIT_SECONDS:-3}
host=127.0.0.1

missing=()
for tool in curl python3; do command -v "$tool" >/dev/null || missing+=("$tool"); done
for exe in "$trelvo_exe" "$sim_exe"; do [ -x "$exe" ] || missing+=("$exe"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "concurrent_saves: missing: ${missing[*]}" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelvo-saves.XXXXXX")
mkdir -p "$scratch/store" "$scratch/home"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# shellcheck source=scripts/loopback.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/loopback.sh"

sim_port=$(free_port)
trelvo_port=$(free_port)
"$sim_exe" --host "$host" --port "$sim_port" >"$scratch/sim.log" 2>&1 &
pids+=($!)
wait_for_listener "${pids[0]}" "$sim_port" || { echo "concurrent_saves: tolq-sim did not start" >&2; exit 1; }
HOME=$scratch/home NO_COLOR=1 "$trelvo_exe" --host "$host" --port "$trelvo_port" \
  --vyn-path "$scratch/store/" --tolq-url "http://$host:$sim_port" >"$scratch/trelvo.log" 2>&1 &
pids+=($!)
wait_for_listener "${pids[1]}" "$trelvo_port" || { echo "concurrent_saves: trelvo did not start" >&2; exit 1; }

# A status flag and a float: the save switches the flag on in the data selector.
printf '%s' '[{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"1","dataType":"Boolean","titleKey":"Pre-Alarm a-RMS Magnitude","functionTypeKey":"status","functionName":"alarm","unit":""}]},{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 32","titleKey":"v-RMS","functionTypeKey":"velocity","functionName":"rms","unit":"mm/s"}]}]' \
  >"$scratch/layout.json"

# One curl, all transfers at once, each on its own connection to its own device.
urls=()
for i in $(seq 1 "$saves"); do urls+=("http://$host:$trelvo_port/api/trelvo/v1/device-$i/v1"); done
started=$(date +%s.%N)
curl -s --no-progress-meter -Z --parallel-immediate --parallel-max "$saves" -m 30 -X POST -H 'X-ROLE: ADMIN' \
  --data-binary @"$scratch/layout.json" -o /dev/null -w '%{http_code}\n' "${urls[@]}" >"$scratch/statuses"
finished=$(date +%s.%N)
wall=$(awk -v a="$started" -v b="$finished" 'BEGIN { printf "%.3f", b - a }')

answered=$(grep -c '^204$' "$scratch/statuses")
installed=$(curl -s -m 10 -H "X-ROLE: ADMIN" "http://$host:$sim_port/internal/tolq/v2/scripting" | grep -o '"deviceAlias"' | wc -l)
selector=$(curl -s -m 10 -H "X-ROLE: ADMIN" "http://$host:$sim_port/tolq/v1/dataselector/device-$saves")

failed=0
echo "concurrent_saves: $saves \"v1\" saves in ${wall}s (limit ${limit}s); $answered answered 204;" \
  "tolq-sim holds $installed scripts"
if [ "$answered" != "$saves" ]; then
  echo "FAIL  statuses other than 204: $(sort "$scratch/statuses" | uniq -c | grep -v ' 204$' | tr '\n' ' ')"
  failed=1
fi
if [ "$installed" != "$saves" ]; then echo "FAIL  tolq-sim holds $installed scripts, not $saves"; failed=1; fi
if ! grep -q '"id":"Status Bits Pre-Alarm a-RMS Magnitude Status","enabled":true' <<<"$selector"; then
  echo "FAIL  the selected flag of device-$saves is not switched on: $selector"
  failed=1
fi
if ! awk -v w="$wall" -v l="$limit" 'BEGIN { exit !(w < l) }'; then
  echo "FAIL  the saves took ${wall}s, not under ${limit}s: the pauses do not overlap"
  failed=1
fi
[ "$failed" = 0 ] && echo "PASS  concurrent v1 saves: ${wall}s for $saves"
exit "$failed"
