#!/usr/bin/env bash
# The CPU time a save costs the trelvo process with the device records on against off, side
# by side in one run: a release trelvo in front of tolq-sim on loopback, SAVES sequential "v2"
# saves of examples/v2-vibration.json (ten devices in turn) over one keep-alive connection,
# trelvo's user+system time read from /proc before and after, and the client's wall-clock time
# per save (what a caller waits). ROUNDS rounds alternate the two, each on a fresh process;
# the medians and their ratios are printed. Target: at most 5 % CPU.
#
# Settings (environment): BUILD_DIR (default build/release), SAVES (default 2000),
# ROUNDS (default 5), DB_DIR (where the records' database goes; default under TMPDIR).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
saves=${SAVES:-2000}
rounds=${ROUNDS:-5}
host=127.0.0.1
for exe in "$build/trelvo" "$build/tools/tolq-sim/tolq-sim"; do
  [ -x "$exe" ] || { echo "device_records_cpu: missing $exe" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelvo-records-cpu.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=scripts/loopback.sh
source "$root/scripts/loopback.sh"

sim_port=$(free_port)
"$build/tools/tolq-sim/tolq-sim" --host "$host" --port "$sim_port" >/dev/null 2>&1 &
pids+=("$!")
wait_for_listener "${pids[0]}" "$sim_port" || { echo "device_records_cpu: tolq-sim did not start" >&2; exit 1; }

# One round: a fresh trelvo, records on or off, SAVES saves; prints the CPU and the wall-clock
# microseconds per save.
round() {
  local mode=$1 dir=$scratch/$1-$RANDOM port pid
  mkdir -p "$dir/store" "$dir/home" "${DB_DIR:-$dir/db}"
  local db=${DB_DIR:-$dir/db}/
  [ "$mode" = off ] && db=$dir/store/  # the records are off when the database would be in the store
  port=$(free_port)
  HOME=$dir/home "$build/trelvo" --host "$host" --port "$port" --vyn-path "$dir/store/" --db-path "$db" \
    --tolq-url "http://$host:$sim_port" >/dev/null 2>&1 &
  pid=$!
  wait_for_listener "$pid" "$port" || { echo "device_records_cpu: trelvo did not start" >&2; exit 1; }
  python3 - "$port" "$pid" "$saves" "$root/examples/v2-vibration.json" <<'PY'
import http.client, os, sys, time
port, pid, saves, layout = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), open(sys.argv[4], "rb").read()
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime + stime
conn = http.client.HTTPConnection("127.0.0.1", port)
def save(i):
    conn.request("POST", f"/api/trelvo/v1/pump{i % 10}/v2", body=layout, headers={"X-ROLE": "ADMIN"})
    r = conn.getresponse(); r.read()
    if r.status != 204: sys.exit(f"save answered {r.status}")
for i in range(50): save(i)  # warm: connections to the peer, the database's first pages
before, started = cpu(), time.monotonic()
for i in range(saves): save(i)
print(f"{(cpu() - before) / saves * 1e6:.1f} {(time.monotonic() - started) / saves * 1e6:.1f}")
PY
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
}

on=(); off=(); on_wall=(); off_wall=()
for ((r = 0; r < rounds; r++)); do
  result=$(round off); read -r cpu wall <<<"$result"; off+=("$cpu"); off_wall+=("$wall")
  result=$(round on); read -r cpu wall <<<"$result"; on+=("$cpu"); on_wall+=("$wall")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
m_off=$(median "${off[@]}"); m_on=$(median "${on[@]}")
echo "records off: ${off[*]} us CPU per save (median $m_off)"
echo "records on:  ${on[*]} us CPU per save (median $m_on)"
awk -v a="$m_on" -v b="$m_off" 'BEGIN { printf "ratio on/off: %.3f (%+.1f %%)\n", a / b, (a / b - 1) * 100 }'
w_off=$(median "${off_wall[@]}"); w_on=$(median "${on_wall[@]}")
echo "wall-clock per save, records off: ${off_wall[*]} us (median $w_off)"
echo "wall-clock per save, records on:  ${on_wall[*]} us (median $w_on)"
awk -v a="$w_on" -v b="$w_off" 'BEGIN { printf "wall-clock ratio on/off: %.3f (%+.1f %%)\n", a / b, (a / b - 1) * 100 }'
