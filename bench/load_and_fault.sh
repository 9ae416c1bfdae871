#!/usr/bin/env bash
# Load and faults against a release trelvo and tolq-sim on loopback, with a scratch store
# and home: mixed load on every route, memory over 200,000 requests, 2,000 idle keep-alive
# connections, the peer stopped and restarted under load, an interrupt under load, and three
# kinds of attacking clients (half a request head, 1 MB of header, a large file never read),
# the last ended by an interrupt while they are still connected.
# Takes about a minute and a half on two cores; prints one PASS/FAIL line per check, exits 1 on
# any FAIL (2 when a tool is missing).
#
# Settings (environment): BUILD_DIR (default build/release), TRELVO_BIN, TOLQ_SIM_BIN,
# LOAD_SECONDS (default 30), MEMORY_REQUESTS (default 200000), IDLE_CONNECTIONS (default 2000),
# ATTACK_CONNECTIONS (default 1000; 500 for the 1 MB heads).
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$root/bench
build=${BUILD_DIR:-$root/build/release}
trelvo_exe=${TRELVO_BIN:-$build/trelvo}
sim_exe=${TOLQ_SIM_BIN:-$build/tools/tolq-sim/tolq-sim}
load_seconds=${LOAD_SECONDS:-30}
memory_requests=${MEMORY_REQUESTS:-200000}
idle_connections=${IDLE_CONNECTIONS:-2000}
attack_connections=${ATTACK_CONNECTIONS:-1000}
host=127.0.0.1
api=/api/trelvo/v1
threads=2
connections=16

missing=()
for tool in wrk curl python3; do command -v "$tool" >/dev/null || missing+=("$tool"); done
for exe in "$trelvo_exe" "$sim_exe"; do [ -x "$exe" ] || missing+=("$exe"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "load_and_fault: missing: ${missing[*]}" >&2
  echo "load_and_fault: build the executables with: cmake -G Ninja -S . -B build/release" \
    "-DCMAKE_BUILD_TYPE=Release -DTRELVO_TESTS=OFF && cmake --build build/release --target trelvo tolq-sim" >&2
  exit 2
fi

# The idle connections need a descriptor each, in trelvo and in the holder.
want_files=$((idle_connections + 1024))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want_files" ]; then
  ulimit -n "$want_files" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelvo-load.XXXXXX")
mkdir -p "$scratch/store" "$scratch/home"
sim_pid= trelvo_pid= background_pids=()
cleanup() {
  local pid
  for pid in "${background_pids[@]}" $trelvo_pid $sim_pid; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  if [ "${KEEP_SCRATCH:-0}" = 1 ]; then echo "load_and_fault: logs kept in $scratch" >&2; else rm -rf "$scratch"; fi
}
trap cleanup EXIT

# shellcheck source=scripts/loopback.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/loopback.sh"
sim_port=$(free_port)
trelvo_port=$(free_port)
base=http://$host:$trelvo_port$api

start_sim() {
  "$sim_exe" --host "$host" --port "$sim_port" >>"$scratch/sim.log" 2>&1 &
  sim_pid=$!
  wait_for_listener "$sim_pid" "$sim_port"
}

start_trelvo() {
  HOME=$scratch/home NO_COLOR=1 "$trelvo_exe" --host "$host" --port "$trelvo_port" \
    --vyn-path "$scratch/store/" --tolq-url "http://$host:$sim_port" >>"$scratch/trelvo.log" 2>&1 &
  trelvo_pid=$!
  wait_for_listener "$trelvo_pid" "$trelvo_port"
}

# One request: prints the status, the body goes to $scratch/body.
call() {
  local method=$1 path=$2 data=${3-}
  local args=(-s -o "$scratch/body" -w '%{http_code}' -m 10 -X "$method" -H 'X-ROLE: ADMIN')
  [ -n "$data" ] && args+=(--data-binary "$data")
  curl "${args[@]}" "$base$path"
}

# Starts bench/hold_connections.py MODE against trelvo in the background (its pid in
# $holder) and waits until it has opened its COUNT connections ("held N" in OUT).
hold() {
  local mode=$1 count=$2 target=$3 out=$4
  python3 "$bench/hold_connections.py" "$mode" "$trelvo_port" "$count" "$target" 120 >"$out" 2>&1 &
  holder=$!
  background_pids+=("$holder")
  for _ in $(seq 1 1200); do
    grep -q '^held' "$out" && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$trelvo_pid/status"; }

layout='[{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"1","dataType":"Boolean","titleKey":"Pre-Alarm a-RMS Magnitude","functionTypeKey":"status","functionName":"alarm","unit":""}]},{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 32","titleKey":"v-RMS","functionTypeKey":"velocity","functionName":"rms","unit":"mm/s"}]}]'

# The file and the device that the mixed load reads.
seed() {
  [ "$(call POST /files/keep.json '{"keep":true}')" = 204 ] && [ "$(call POST /keep/v2 "$layout")" = 204 ]
}

# wrk with the mixed script for a name, a duration and settings of the script (NAME=value).
# Output in $scratch/wrk-<name>.out.
mixed_load() {
  local name=$1 duration=$2
  shift 2
  # wrk's own pid in $scratch/wrk-<name>.pid, for an interrupt that reaches wrk itself.
  env KEEP_FILE=keep.json KEEP_ALIAS=keep CONNECTIONS=$connections "$@" \
    wrk -t$threads -c$connections -d"$duration" --timeout 10s -s "$bench/mixed_load.lua" \
    "http://$host:$trelvo_port" >"$scratch/wrk-$name.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$scratch/wrk-$name.pid"
  wait "$pid"
}
field() { grep -o "$2=[0-9]*" "$scratch/wrk-$1.out" | tail -1 | cut -d= -f2; }

results=()
failed=0
record() {
  local verdict=$1 name=$2 figures=$3
  results+=("$(printf '%-4s  %-22s %s' "$verdict" "$name" "$figures")")
  [ "$verdict" = PASS ] || failed=1
}
alive() { kill -0 "$trelvo_pid" 2>/dev/null; }

start_sim || { echo "load_and_fault: tolq-sim did not start" >&2; exit 1; }
start_trelvo || { echo "load_and_fault: trelvo did not start; its log:" >&2; cat "$scratch/trelvo.log" >&2; exit 1; }
seed || { echo "load_and_fault: could not store the file and the device that the load reads" >&2; exit 1; }

# 1. Mixed load on every route: only the statuses the routes expect.
echo "load_and_fault: mixed load for ${load_seconds}s" >&2
mixed_load mixed "${load_seconds}s"
unexpected=$(field mixed unexpected) mismatched=$(field mixed mismatched) sockerr=$(field mixed socket_errors)
figures="requests=$(field mixed requests) rps=$(field mixed rps) unexpected=$unexpected mismatched=$mismatched socket_errors=$sockerr"
if [ "$unexpected" = 0 ] && [ "$mismatched" = 0 ] && [ "$sockerr" = 0 ] && alive; then
  record PASS mixed-load "$figures"
else
  record FAIL mixed-load "$figures (see below)"
  cat "$scratch/wrk-mixed.out" >&2
fi

# 2. Memory: resident size before and after MEMORY_REQUESTS requests, after a warm-up.
echo "load_and_fault: memory over $memory_requests requests" >&2
per_thread=$((memory_requests / threads))
# Runs the mixed load until each thread has had `answers` answers, then interrupts wrk
# (which then prints its summary).
counted_load() {
  local name=$1 answers=$2 pid i
  rm -rf "$scratch/done" && mkdir -p "$scratch/done"
  mixed_load "$name" 900s MAX_ANSWERS="$answers" DONE_DIR="$scratch/done" &
  pid=$!
  for i in $(seq 1 9000); do
    [ "$(ls "$scratch/done" | wc -l)" -ge $threads ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$(cat "$scratch/wrk-$name.pid")" 2>/dev/null
  wait "$pid"
}
counted_load warmup $((per_thread / 10))
before=$(rss_kib)
counted_load memory "$per_thread"
after=$(rss_kib)
served=$(field memory requests)
before=${before:-0} after=${after:-0} served=${served:-0}
growth=$((after - before))
figures="VmRSS ${before} KiB -> ${after} KiB (growth ${growth} KiB) over $served requests, unexpected=$(field memory unexpected)"
if [ "$served" -ge "$memory_requests" ] && [ "$growth" -lt 2048 ] && [ "$(field memory unexpected)" = 0 ] && alive; then
  record PASS memory "$figures"
else
  record FAIL memory "$figures"
fi

# 3. Idle keep-alive connections held open while other requests are served.
echo "load_and_fault: $idle_connections idle keep-alive connections" >&2
hold idle "$idle_connections" "$api/files" "$scratch/hold.out"
held=$(awk '/^held/ { print $2 }' "$scratch/hold.out")
answer=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 5 -H 'X-ROLE: ADMIN' "$base/files")
save=$(call POST /idle/v2 "$layout")
threads_now=$(awk '/^Threads:/ { print $2 }' "/proc/$trelvo_pid/status")
kill -TERM "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
background_pids=()
still=$(awk '/^still open/ { print $3 }' "$scratch/hold.out")
status=${answer%% *} seconds=${answer#* }
figures="held=${held:-0} still_open=${still:-0} trelvo_threads=$threads_now list: $status in ${seconds}s, save: $save"
if [ "${held:-0}" -ge "$idle_connections" ] && [ "$status" = 200 ] && [ "$save" = 204 ] &&
  awk -v s="$seconds" 'BEGIN { exit !(s < 1.0) }'; then
  record PASS idle-connections "$figures"
else
  record FAIL idle-connections "$figures"
  cat "$scratch/hold.out" >&2
fi

# 4. The peer stopped and restarted under load: 500 with the transport message while it
# is down, 2xx again once it is back, and trelvo keeps running throughout.
echo "load_and_fault: tolq-sim stopped and restarted under load" >&2
mixed_load peer 12s PEER_FAULT=1 &
wrk_pid=$!
background_pids+=("$wrk_pid")
sleep 3
kill -INT "$sim_pid"
wait "$sim_pid" 2>/dev/null
down_status=$(call POST /down/v2 "$layout")
down_body=$(cat "$scratch/body")
sleep 3
start_sim
# The simulator keeps its scripts in memory: the device that the load reads is saved anew.
up_save=$(call POST /keep/v2 "$layout")
up_read=$(call GET /keep)
wait "$wrk_pid"
background_pids=()
five_hundreds=$(grep -o 'MIX status 500: answered [0-9]*' "$scratch/wrk-peer.out" | awk '{ print $5 }')
figures="down: $down_status, up: save $up_save read $up_read; under load: ${five_hundreds:-0} answers 500, unexpected=$(field peer unexpected) socket_errors=$(field peer socket_errors)"
if [ "$down_status" = 500 ] && grep -q "Error: Post \\\\\"http://$host:$sim_port/.*: dial tcp $host:$sim_port: " <<<"$down_body" &&
  [ "$up_save" = 204 ] && [ "$up_read" = 200 ] && [ "$(field peer unexpected)" = 0 ] &&
  [ "$(field peer socket_errors)" = 0 ] && alive; then
  record PASS peer-restart "$figures"
else
  record FAIL peer-restart "$figures"
  echo "body while the peer was down: $down_body" >&2
  cat "$scratch/wrk-peer.out" >&2
fi

# 5. Interrupt under load: the requests in flight are answered and trelvo exits with 0.
# The "v1" saves pause one second, so they are surely in progress when the signal comes.
echo "load_and_fault: interrupt under load" >&2
mixed_load interrupt 10s &
wrk_pid=$!
background_pids+=("$wrk_pid")
sleep 2
inflight=()
for i in 1 2 3 4 5 6 7 8; do
  curl -s -o /dev/null -w '%{http_code}\n' -m 10 -X POST -H 'X-ROLE: ADMIN' --data-binary "$layout" \
    "$base/inflight-$i/v1" >"$scratch/inflight-$i" &
  inflight+=($!)
done
sleep 0.4
kill -INT "$trelvo_pid"
started=$(date +%s.%N)
wait "$trelvo_pid"
exit_status=$?
stopped=$(date +%s.%N)
trelvo_pid=
for pid in "${inflight[@]}"; do wait "$pid"; done
answered=$(cat "$scratch"/inflight-* | grep -c '^204$')
wait "$wrk_pid" 2>/dev/null
background_pids=()
shutdown_seconds=$(awk -v a="$started" -v b="$stopped" 'BEGIN { printf "%.2f", b - a }')
exited_properly=no
grep -q 'server exited properly' "$scratch/trelvo.log" && exited_properly=yes
figures="in-flight v1 saves answered 204: $answered/8, exit status $exit_status after ${shutdown_seconds}s, 'server exited properly': $exited_properly"
if [ "$answered" = 8 ] && [ "$exit_status" = 0 ] && [ "$exited_properly" = yes ]; then
  record PASS interrupt "$figures"
else
  record FAIL interrupt "$figures"
  tail -20 "$scratch/trelvo.log" >&2
fi

# 6-8. Attacking clients: threads stay at their idle count, VmRSS stays under 150 MB and
# returns within 20 % of its idle value once they leave, and a file list answers within
# 50 ms meanwhile. The last attack ends with an interrupt while its clients are connected:
# trelvo exits with 0 within a second.
start_trelvo || { echo "load_and_fault: trelvo did not restart" >&2; exit 1; }
python3 -c 'import json; print(json.dumps({"blob": "x" * 900000}))' >"$scratch/big.json"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'X-ROLE: ADMIN' --data-binary @"$scratch/big.json" \
  "$base/files/big.json")" = 204 ] || { echo "load_and_fault: could not store the large file" >&2; exit 1; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$trelvo_pid/status"; }
# Warm up: the first requests map what every later one reuses.
for _ in 1 2 3; do curl -s -o /dev/null -H 'X-ROLE: ADMIN' "$base/files/big.json" "$base/files"; done

attack() {
  local name=$1 mode=$2 count=$3 interrupt=${4:-no}
  echo "load_and_fault: $count clients: $name" >&2
  local idle_threads idle_rss held rss threads_under list holder after exit_status shutdown_seconds
  idle_threads=$(threads_of) idle_rss=$(rss_kib)
  hold "$mode" "$count" "$api/files/big.json" "$scratch/attack-$name.out"
  sleep 1
  held=$(awk '/^held/ { print $2 }' "$scratch/attack-$name.out")
  rss=$(rss_kib) threads_under=$(threads_of)
  list=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 5 -H 'X-ROLE: ADMIN' "$base/files")
  local status=${list%% *} seconds=${list#* }
  local figures="held=${held:-0} threads $idle_threads -> $threads_under, VmRSS ${idle_rss} KiB -> ${rss} KiB, list: $status in ${seconds}s"
  local ok=yes
  [ "$threads_under" = "$idle_threads" ] && [ "$rss" -lt 153600 ] && [ "$status" = 200 ] &&
    awk -v s="$seconds" 'BEGIN { exit !(s < 0.05) }' || ok=no
  if [ "$interrupt" = yes ]; then
    kill -INT "$trelvo_pid"
    local started stopped
    started=$(date +%s.%N)
    wait "$trelvo_pid"
    exit_status=$?
    stopped=$(date +%s.%N)
    trelvo_pid=
    shutdown_seconds=$(awk -v a="$started" -v b="$stopped" 'BEGIN { printf "%.2f", b - a }')
    figures="$figures; interrupt: exit status $exit_status after ${shutdown_seconds}s"
    [ "$exit_status" = 0 ] && awk -v s="$shutdown_seconds" 'BEGIN { exit !(s < 1.0) }' || ok=no
  fi
  kill -TERM "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  background_pids=()
  if [ "$interrupt" != yes ]; then
    sleep 2
    after=$(rss_kib)
    figures="$figures, after they left ${after} KiB"
    [ "$after" -le $((idle_rss * 12 / 10)) ] || ok=no
  fi
  if [ "$ok" = yes ]; then record PASS "$name" "$figures"; else record FAIL "$name" "$figures"; fi
}
attack half-heads half-head "$attack_connections"
attack 1MB-heads big-head $((attack_connections / 2))
attack unread-files unread "$attack_connections" yes

echo
echo "load_and_fault summary (trelvo $trelvo_exe, $threads wrk threads, $connections connections):"
printf '%s\n' "${results[@]}"
exit "$failed"
