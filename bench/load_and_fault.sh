#!/usr/bin/env bash
# Load and faults against a release trelvo and tolq-sim on loopback, with a scratch store
# and home: mixed load on every route, memory over 200,000 requests, 2,000 idle keep-alive
# connections, the peer stopped and restarted under load, an interrupt under load, and three
# kinds of attacking clients (half a request head, 1 MB of header, a large file never read),
# the last ended by an interrupt while they are still connected; then 40 slow bodies against
# the shared body budget, 2,000 concurrent peer probes, and 2,000 "v1" saves of one device
# through a peer slowed by bench/slow_peer.py, whose clients leave after 5 s (the last two
# with fewer clients when the hard open-file limit is under 4,256); then layouts against
# their budget, deep previews beside the health probe, checks and saves whose clients leave,
# a save and a delete of one device racing, dot-segment aliases and the spellings of strict;
# then answers nobody reads, and, under an open-file limit of 1,024, idle connections at the
# connection cap and 900 clients waiting on a peer that never answers.
# Takes about five minutes on two cores; prints one PASS/FAIL line per check, exits 1 on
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
# Under a hard open-file limit too low for these counts, trelvo's connection cap (what its
# limit leaves after the 128 files it keeps, two files per connection) would be full of the
# attack's clients and, by design, close every other client at once: the idle and attacking
# clients then take what fits beside a few normal ones, and the lines say so.
hard_files=$(ulimit -Hn)
cap_of() { echo $((($1 - 128) / 2)); }
fewer=
if [ "$hard_files" != unlimited ]; then
  room=$(($(cap_of "$hard_files") - 64))
  for count in idle_connections attack_connections; do
    if [ "${!count}" -gt "$room" ]; then
      printf -v "$count" '%s' "$room"
      fewer=" (fewer clients: the hard open-file limit is $hard_files)"
    fi
  done
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelvo-load.XXXXXX")
mkdir -p "$scratch/store" "$scratch/home"
sim_pid= trelvo_pid= proxy_pid= background_pids=()
# What trelvo is started through (prlimit for the classes under an open-file limit).
launcher=()
cleanup() {
  local pid
  for pid in "${background_pids[@]}" $trelvo_pid $proxy_pid $sim_pid; do kill "$pid" 2>/dev/null; done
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

# The peer is tolq-sim unless a URL is given.
start_trelvo() {
  local peer=${1:-http://$host:$sim_port}
  HOME=$scratch/home NO_COLOR=1 "${launcher[@]}" "$trelvo_exe" --host "$host" --port "$trelvo_port" \
    --vyn-path "$scratch/store/" --tolq-url "$peer" >>"$scratch/trelvo.log" 2>&1 &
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
# $holder) and waits until it has opened its COUNT connections ("held N" in OUT). SIZE is
# passed on when given.
hold() {
  local mode=$1 count=$2 target=$3 out=$4 size=(${5:+"$5"})
  python3 "$bench/hold_connections.py" "$mode" "$trelvo_port" "$count" "$target" 120 "${size[@]}" >"$out" 2>&1 &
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
  echo "load_and_fault: ${results[-1]}" >&2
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
figures="held=${held:-0}$fewer still_open=${still:-0} trelvo_threads=$threads_now list: $status in ${seconds}s, save: $save"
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
# returns within 20 % of its idle value once they leave, and once they are all stalled a
# file list is as prompt as before they came: the median of nine, each timed by curl, within
# 50 ms of the median of nine just before (so that the machine's other work, which slows
# both, is not taken for the attack's). Stalled means trelvo's CPU has gone quiet: the
# unread file answers first fill their sockets' buffers, up to 4 MiB each, which takes the
# serving threads a second or two of work. The last attack ends with an interrupt while its
# clients are connected: trelvo exits with 0 within a second.
start_trelvo || { echo "load_and_fault: trelvo did not restart" >&2; exit 1; }
# 4 MiB, more than an upload may be (an operator's file): more than the sockets' buffers take,
# so that each unread answer holds its file.
python3 -c 'import json; print(json.dumps({"blob": "x" * (4 << 20)}))' >"$scratch/store/big.json"
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$trelvo_pid/status"; }
fds_of() { ls "/proc/$trelvo_pid/fd" | wc -l; }
cpu_ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$trelvo_pid/stat"; }
# Waits until trelvo's CPU time stops growing (alike in two samples half a second apart), at
# most 30 s; prints how long that took.
until_quiet() {
  local started last=
  started=$(date +%s.%N)
  for _ in $(seq 1 60); do
    [ "$(cpu_ticks)" = "$last" ] && break
    last=$(cpu_ticks)
    sleep 0.5
  done
  awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'
}
# Nine file lists one after another: "STATUSES MEDIAN-SECONDS", the statuses that were not
# 200 listed (none: "200").
list_median() {
  local i answers
  answers=$(for i in 1 2 3 4 5 6 7 8 9; do
    curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -m 5 -H 'X-ROLE: ADMIN' "$base/files"
  done)
  sort -k2,2n <<<"$answers" | awk '$1 != 200 { bad = bad (bad ? "," : "") $1 } { t[NR] = $2 }
    END { printf "%s %s\n", bad ? bad : "200", t[int((NR + 1) / 2)] }'
}
# Warm up: the first requests map what every later one reuses.
for _ in 1 2 3; do curl -s -o /dev/null -o /dev/null -H 'X-ROLE: ADMIN' "$base/files/big.json" "$base/files"; done

attack() {
  local name=$1 mode=$2 count=$3 interrupt=${4:-no}
  echo "load_and_fault: $count clients: $name" >&2
  local idle_threads idle_rss idle_fds held rss threads_under fds_under before list holder after exit_status
  local shutdown_seconds quiet
  idle_threads=$(threads_of) idle_rss=$(rss_kib) idle_fds=$(fds_of)
  before=$(list_median)
  hold "$mode" "$count" "$api/files/big.json" "$scratch/attack-$name.out"
  sleep 1
  quiet=$(until_quiet)
  held=$(awk '/^held/ { print $2 }' "$scratch/attack-$name.out")
  rss=$(rss_kib) threads_under=$(threads_of) fds_under=$(fds_of)
  list=$(list_median)
  local status=${list%% *} seconds=${list#* } was=${before#* }
  local figures="held=${held:-0}$fewer threads $idle_threads -> $threads_under, fds $idle_fds -> $fds_under,"
  figures="$figures VmRSS ${idle_rss} KiB -> ${rss} KiB, quiet after 1+${quiet}s, list median ${was}s before, $status in ${seconds}s under attack"
  local ok=yes
  [ "$threads_under" = "$idle_threads" ] && [ "$rss" -lt 153600 ] && [ "$status" = 200 ] &&
    [ "${before%% *}" = 200 ] && awk -v s="$seconds" -v b="$was" 'BEGIN { exit !(s - b < 0.05) }' || ok=no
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
# An unread file answer holds two of trelvo's files, its socket and the file, as its
# connection cap allows for.
attack unread-files unread "$attack_connections" yes

# 9-11. A slow body, a flood of peer probes, and a device's lock waiters whose clients leave.
# While each is on, a watcher samples trelvo's open files, threads and VmRSS and times a file
# list every 50 ms. trelvo keeps 128 files for itself and closes connections beyond its cap,
# so under a hard open-file limit too low for 2,000 clients the flood and the waiters use
# fewer, and say so.
many_clients=2000
if [ "$hard_files" != unlimited ] && [ "$(cap_of "$hard_files")" -lt $((many_clients + 64)) ]; then
  many_clients=$(($(cap_of "$hard_files") - 64))
fi
metrics_text() { curl -s -m 5 "http://$host:$trelvo_port/metrics"; }
# The sum of the series of TEXT whose line starts with PREFIX.
metric_sum() { awk -v p="$2" 'index($0, p) == 1 { s += $NF } END { print s + 0 }' <<<"$1"; }
# The least bucket bound of ROUTE's duration histogram that holds SHARE of the requests
# counted between the scrapes BEFORE and AFTER.
bucket_at() {
  awk -v route="$3" -v share="$4" '
    index($0, "trelvo_http_request_duration_seconds_bucket{route=\"" route "\",le=") == 1 {
      match($0, /le="[^"]*"/)
      le = substr($0, RSTART + 4, RLENGTH - 5)
      if (FNR == NR) { was[le] = $NF } else { order[++n] = le; now[le] = $NF }
    }
    END {
      total = now["+Inf"] - was["+Inf"]
      for (i = 1; i <= n; i++) if (now[order[i]] - was[order[i]] >= share * total) { print order[i]; exit }
    }' <(printf '%s\n' "$1") <(printf '%s\n' "$2")
}
# Samples trelvo into OUT until stop_watch: "fds threads VmRSS-KiB list-status list-seconds"
# every 50 ms, and its open files alone every 10 ms into OUT.fds (a flood is soon over).
watch_trelvo() {
  local out=$1
  rm -f "$scratch/stop-watch"
  : >"$out"
  : >"$out.fds"
  (
    while [ ! -e "$scratch/stop-watch" ]; do
      list=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 5 -H 'X-ROLE: ADMIN' "$base/files")
      echo "$(fds_of) $(threads_of) $(rss_kib) $list" >>"$out"
      sleep 0.05
    done
  ) &
  watcher=$!
  (
    while [ ! -e "$scratch/stop-watch" ]; do
      fds_of >>"$out.fds"
      sleep 0.01
    done
  ) &
  fd_watcher=$!
  background_pids+=("$watcher" "$fd_watcher")
}
stop_watch() { touch "$scratch/stop-watch" && wait "$watcher" "$fd_watcher"; }
column_max() { awk -v c="$2" '$c + 0 > m { m = $c + 0 } END { print m + 0 }' "$1"; }
# The watch's figures, and whether every list answered 200 within 0.5 s.
watch_figures() {
  echo "samples=$(wc -l <"$1") max fds=$(column_max "$1.fds" 1) threads=$(column_max "$1" 2)" \
    "VmRSS=$(column_max "$1" 3) KiB, list max $(column_max "$1" 5)s"
}
watch_lists_ok() {
  [ -s "$1" ] && [ "$(awk '$4 != 200' "$1" | wc -l)" = 0 ] &&
    awk -v s="$(column_max "$1" 5)" 'BEGIN { exit !(s < 0.5) }'
}

start_trelvo || { echo "load_and_fault: trelvo did not restart" >&2; exit 1; }
for _ in 1 2 3; do curl -s -o /dev/null -H 'X-ROLE: ADMIN' "$base/files"; done

# 9. Slow bodies: 40 POSTs declare 16,000,000 bytes and send 15,000,000. The first that fit
# in the 256 MiB shared by bodies in progress are held; the rest are answered 503 with
# Retry-After: 1 at once. VmRSS stays under 400 MB and comes back to within 20 % or 16 MiB
# of its idle size once the clients leave.
slow_clients=40 slow_length=16000000 slow_sent=15000000
fit=$((256 * 1024 * 1024 / slow_length))
echo "load_and_fault: $slow_clients clients: slow bodies" >&2
idle_threads=$(threads_of) idle_rss=$(rss_kib) idle_fds=$(fds_of)
watch_trelvo "$scratch/watch-slow"
started=$(date +%s.%N)
hold slow-body "$slow_clients" "$api/files/slow.json" "$scratch/attack-slow.out" "$slow_sent"
filled=$(date +%s.%N)
sleep 1
stop_watch
held=$(awk '/^held/ { print $2 }' "$scratch/attack-slow.out")
refused=$(awk '$1 == "answered" && $2 == 503 { print $3 }' "$scratch/attack-slow.out")
retry=$(awk '$1 == "answered" && $2 == 503 { sub("retry-after=", "", $4); print $4 }' "$scratch/attack-slow.out")
others=$(awk '$1 == "answered" && $2 != 503' "$scratch/attack-slow.out" | wc -l)
sent=$(awk '/^body bytes sent/ { print $4 }' "$scratch/attack-slow.out")
kill -TERM "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
background_pids=()
still=$(awk '/^still open/ { print $3 }' "$scratch/attack-slow.out")
sleep 2
after=$(rss_kib) after_fds=$(fds_of)
peak_rss=$(column_max "$scratch/watch-slow" 3)
fill_seconds=$(awk -v a="$started" -v b="$filled" 'BEGIN { printf "%.1f", b - a }')
figures="held=${held:-0}/$slow_clients (room for $fit) still_open=${still:-0}, 503: ${refused:-0} (Retry-After: 1: ${retry:-0}), other answers: $others, body bytes sent $sent in ${fill_seconds}s;"
figures="$figures idle: threads $idle_threads fds $idle_fds VmRSS $idle_rss KiB; under attack: $(watch_figures "$scratch/watch-slow"); after they left: VmRSS $after KiB fds $after_fds"
if [ "${held:-0}" = "$fit" ] && [ "${still:-0}" = "$fit" ] && [ "${refused:-0}" = $((slow_clients - fit)) ] &&
  [ "${retry:-0}" = "${refused:-0}" ] && [ "$others" = 0 ] && [ "$peak_rss" -lt 409600 ] &&
  [ "$(column_max "$scratch/watch-slow" 2)" = "$idle_threads" ] && watch_lists_ok "$scratch/watch-slow" &&
  { [ "$after" -le $((idle_rss * 12 / 10)) ] || [ "$after" -le $((idle_rss + 16384)) ]; } && alive; then
  record PASS slow-body "$figures"
else
  record FAIL slow-body "$figures"
  cat "$scratch/attack-slow.out" >&2
fi

# 10. A flood of peer probes with tolq-sim up: every one answered 200, from one peer call
# per second at most (one in flight, its outcome shared for a second), so trelvo holds no
# more files than its idle ones, the clients' and a few.
echo "load_and_fault: $many_clients concurrent peer probes$fewer" >&2
idle_threads=$(threads_of) idle_fds=$(fds_of)
before_metrics=$(metrics_text)
watch_trelvo "$scratch/watch-flood"
python3 "$bench/many_requests.py" "$trelvo_port" "$many_clients" GET '/healthz?peer=1' >"$scratch/flood.out" 2>&1
stop_watch
background_pids=()
after_metrics=$(metrics_text)
ok=$(awk '$1 == "answered" && $2 == 200 { print $3 }' "$scratch/flood.out")
unanswered=$(awk '/^unanswered/ { print $2 }' "$scratch/flood.out")
failures=$(awk '/^connect failures/ { print $3 }' "$scratch/flood.out")
median=$(sed -n 's/^seconds median=\([^ ]*\) .*/\1/p' "$scratch/flood.out")
longest=$(sed -n 's/^seconds .* max=\(.*\)/\1/p' "$scratch/flood.out")
probes=$(($(metric_sum "$after_metrics" 'trelvo_peer_calls_total{operation="get_scripts"') -
  $(metric_sum "$before_metrics" 'trelvo_peer_calls_total{operation="get_scripts"')))
allowed_probes=$(awk -v s="${longest:-99}" 'BEGIN { n = int(s); if (n < s) n++; print 1 + n }')
own_median=$(bucket_at "$before_metrics" "$after_metrics" /healthz 0.5)
own_max=$(bucket_at "$before_metrics" "$after_metrics" /healthz 1)
peak_fds=$(column_max "$scratch/watch-flood.fds" 1)
probe_seconds=$(awk -v a="$(metric_sum "$after_metrics" 'trelvo_peer_call_duration_seconds_sum{operation="get_scripts"')" \
  -v b="$(metric_sum "$before_metrics" 'trelvo_peer_call_duration_seconds_sum{operation="get_scripts"')" 'BEGIN { printf "%.3f", a - b }')
figures="clients=$many_clients$fewer answered 200: ${ok:-0}, unanswered ${unanswered:-?}, connect failures ${failures:-?};"
figures="$figures client-side seconds median ${median:--} max ${longest:--}, trelvo's own (histogram) median <= ${own_median:--}s max <= ${own_max:--}s;"
figures="$figures peer calls (get_scripts): $probes (at most $allowed_probes) taking ${probe_seconds}s in all; idle: threads $idle_threads fds $idle_fds;"
figures="$figures under flood: $(watch_figures "$scratch/watch-flood")"
if [ "${ok:-0}" = "$many_clients" ] && [ "$unanswered" = 0 ] && [ "$failures" = 0 ] &&
  awk -v s="${longest:-99}" 'BEGIN { exit !(s < 1.0) }' && [ "$probes" -ge 1 ] && [ "$probes" -le "$allowed_probes" ] &&
  [ "$peak_fds" -le $((idle_fds + many_clients + 8)) ] && [ "$(column_max "$scratch/watch-flood" 2)" = "$idle_threads" ] &&
  watch_lists_ok "$scratch/watch-flood" && alive; then
  record PASS healthz-flood "$figures"
else
  record FAIL healthz-flood "$figures"
  cat "$scratch/flood.out" >&2
fi

# 11. Lock waiters that leave: "v1" saves of one device through a peer that takes 0.5 s per
# request, all clients gone after 5 s. The saves wait in turn for the device's lock; those
# whose clients left must give up their turn, so the data selector GETs stop within two
# seconds of the leave and number no more than the completed saves and a few: the one in
# flight and those handed the lock in the moment before trelvo reads their clients' resets
# (about ten seen), not one per waiter.
echo "load_and_fault: $many_clients v1 saves of one device, clients gone after 5 s$fewer" >&2
kill -INT "$trelvo_pid"
wait "$trelvo_pid"
trelvo_pid=
proxy_port=$(free_port)
python3 "$bench/slow_peer.py" "$proxy_port" "$sim_port" 0.5 "$scratch/peer-requests.log" >"$scratch/slow-peer.out" 2>&1 &
proxy_pid=$!
wait_for_listener "$proxy_pid" "$proxy_port" || { echo "load_and_fault: the slow peer did not start" >&2; exit 1; }
start_trelvo "http://$host:$proxy_port" || { echo "load_and_fault: trelvo did not restart" >&2; exit 1; }
printf '%s' "$layout" >"$scratch/layout.json"
# One save first, so that what the first save sets up counts as idle.
warm=$(call POST /waiters/v1 "$layout")
selector_gets() { grep -c ' GET /tolq/v1/dataselector/' "$scratch/peer-requests.log"; }
idle_threads=$(threads_of) idle_fds=$(fds_of) idle_rss=$(rss_kib)
gets_before=$(selector_gets)
saves_prefix='trelvo_device_saves_total{outcome="ok",version="v1"}'
saves_before=$(metric_sum "$(metrics_text)" "$saves_prefix")
watch_trelvo "$scratch/watch-waiters"
python3 "$bench/many_requests.py" "$trelvo_port" "$many_clients" POST "$api/waiters/v1" "$scratch/layout.json" \
  --leave-after 5 >"$scratch/waiters.out" 2>&1 &
waiters=$!
background_pids+=("$waiters")
for _ in $(seq 1 3000); do
  grep -q '^left' "$scratch/waiters.out" && break
  kill -0 "$waiters" 2>/dev/null || break
  sleep 0.02
done
gets_at_leave=$(($(selector_gets) - gets_before))
sleep 2
gets_2=$(($(selector_gets) - gets_before))
sleep 3
gets_5=$(($(selector_gets) - gets_before))
wait "$waiters"
stop_watch
background_pids=()
completed=$(($(metric_sum "$(metrics_text)" "$saves_prefix") - saves_before))
# The proxy's log and the client share the monotonic clock: the GETs after the leave began.
left_at=$(awk '/^left/ { print $2 }' "$scratch/waiters.out")
read -r gets_after last_after < <(awk -v at="${left_at:-0}" -v skip="$gets_before" '
  / GET \/tolq\/v1\/dataselector\// && ++seen > skip && $1 > at { n++; last = $1 - at }
  END { printf "%d %.2f\n", n, last }' "$scratch/peer-requests.log")
sent=$(awk '/^sent/ { print $2 }' "$scratch/waiters.out")
answered=$(awk '$1 == "answered" && $2 == 204 { print $3 }' "$scratch/waiters.out")
unanswered=$(awk '/^unanswered/ { print $2 }' "$scratch/waiters.out")
after_threads=$(threads_of) after_fds=$(fds_of) after_rss=$(rss_kib)
figures="clients=$many_clients$fewer sent=${sent:-0}, answered 204 before leaving: ${answered:-0}, unanswered ${unanswered:-?}, v1 saves completed: $completed;"
figures="$figures data selector GETs: $gets_at_leave when the leave was seen, 2 s later $gets_2, 5 s later $gets_5"
figures="$figures ($gets_after after the leave began, the last ${last_after}s after it);"
figures="$figures idle: threads $idle_threads fds $idle_fds VmRSS $idle_rss KiB; under attack: $(watch_figures "$scratch/watch-waiters");"
figures="$figures after: threads $after_threads fds $after_fds VmRSS $after_rss KiB"
if [ "$warm" = 204 ] && [ "${sent:-0}" = "$many_clients" ] && [ "${unanswered:-0}" -gt 0 ] &&
  [ "$gets_2" = "$gets_5" ] && [ "$gets_5" -le $((completed + 16)) ] &&
  [ "$(column_max "$scratch/watch-waiters" 2)" = "$idle_threads" ] && [ "$after_threads" = "$idle_threads" ] &&
  [ "$after_fds" -le $((idle_fds + 4)) ] && watch_lists_ok "$scratch/watch-waiters" && alive; then
  record PASS lock-waiters "$figures"
else
  record FAIL lock-waiters "$figures"
  cat "$scratch/waiters.out" >&2
fi

# ---- Requests that outgrow their body, clients that leave, overlapping device requests ----
# A fresh trelvo in front of tolq-sim for each measure of peak memory (VmHWM), reset between
# phases through clear_refs.
restart_trelvo() {
  [ -n "$trelvo_pid" ] && kill -INT "$trelvo_pid" && wait "$trelvo_pid"
  trelvo_pid=
  start_trelvo "$@" || { echo "load_and_fault: trelvo did not restart" >&2; exit 1; }
}
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$trelvo_pid/status"; }
reset_hwm() { echo 5 >"/proc/$trelvo_pid/clear_refs"; }
cpu_seconds() { awk '{ sub(/.*\) /, ""); printf "%.2f\n", ($12 + $13) / '"$(getconf CLK_TCK)"' }' "/proc/$trelvo_pid/stat"; }
faults() { python3 "$bench/request_faults.py" "$@"; }
post_file() { curl -s -o "$scratch/body" -w '%{http_code} %{time_total}' -m 300 -H 'X-ROLE: ADMIN' --data-binary "@$2" "$base$1"; }
gib_kib=1048576

# Layout budget: 16 MiB of empty entries, then four 2 MiB previews of empty entries at once,
# then four 2 MiB previews of flags (within the budget) at once.
echo "load_and_fault: decoded layouts against their budget" >&2
restart_trelvo
faults layout empty $(((16 << 20) / 3 - 20)) "$scratch/empty-16m.json"
faults layout preview-empty $(((2 << 20) / 3 - 20)) "$scratch/preview-empty-2m.json"
faults layout flags 24000 "$scratch/flags.json"
python3 -c 'import json,sys; print(json.dumps({"layout": json.load(open(sys.argv[1])), "processData": " ".join(["00"] * 32)}))' \
  "$scratch/flags.json" >"$scratch/preview-flags.json"
reset_hwm
big=$(post_file /budget/v2/check "$scratch/empty-16m.json")
big_said=$(head -c 200 "$scratch/body")
big_hwm=$(hwm_kib)
reset_hwm
empty_previews=$(faults many "$trelvo_port" "$api/budget/v2/preview" "$scratch/preview-empty-2m.json" 4 | tr '\n' ' ')
empty_hwm=$(hwm_kib)
reset_hwm
flag_previews=$(faults many "$trelvo_port" "$api/budget/v2/preview" "$scratch/preview-flags.json" 4 | tr '\n' ' ')
flag_hwm=$(hwm_kib)
figures="16 MiB of empty entries: ${big% *} in ${big#* }s, VmHWM $big_hwm KiB; 4 x 2 MiB empty previews: $empty_previews VmHWM $empty_hwm KiB;"
figures="$figures 4 x $(stat -c %s "$scratch/preview-flags.json")-byte previews of 24,000 flags: $flag_previews VmHWM $flag_hwm KiB"
if [ "${big% *}" = 413 ] && grep -q 'at most 100,000 entries' <<<"$big_said" && [ "$big_hwm" -lt "$gib_kib" ] &&
  [ "$empty_hwm" -lt "$gib_kib" ] && [ "$flag_hwm" -lt "$gib_kib" ] && grep -q 'status 413 4' <<<"$empty_previews" &&
  grep -q 'status 200 4' <<<"$flag_previews" && alive; then
  record PASS layout-budget "$figures"
else
  record FAIL layout-budget "$figures"
fi

# Deep previews: 40 previews of a 20 KB body nested 9,998 deep, read on the CPU pool, while
# /healthz is probed every 20 ms.
echo "load_and_fault: 40 deep previews and the health probe" >&2
faults layout deep 9998 "$scratch/deep.json"
faults many "$trelvo_port" "$api/deep/v2/preview" "$scratch/deep.json" 40 >"$scratch/deep.out" &
deep_pid=$!
background_pids+=("$deep_pid")
sleep 0.2
probes=$(faults probe "$trelvo_port" 5)
wait "$deep_pid"
background_pids=()
deep=$(tr '\n' ' ' <"$scratch/deep.out")
slowest_probe=$(awk '{ print $4 }' <<<"$probes")
figures="previews: $deep; health: $probes (s)"
if grep -q 'status 400 40' <<<"$deep" && awk -v s="$slowest_probe" 'BEGIN { exit !(s < 0.1) }' && alive; then
  record PASS deep-previews "$figures"
else
  record FAIL deep-previews "$figures"
fi

# Checks whose clients left: two checks of 100,000 flags take the CPU pool's two threads,
# four more are sent and their clients close at once, then a plain save comes. The four
# cost nothing, and the save waits only for the two.
echo "load_and_fault: checks whose clients left" >&2
faults layout flags 100000 "$scratch/flags-100k.json"
cpu0=$(cpu_seconds)
alone=$(post_file /gone/v2/check "$scratch/flags-100k.json")
one_cpu=$(awk -v a="$cpu0" -v b="$(cpu_seconds)" 'BEGIN { printf "%.2f", b - a }')
cpu1=$(cpu_seconds)
faults many "$trelvo_port" "$api/gone/v2/check" "$scratch/flags-100k.json" 2 >"$scratch/kept.out" &
kept_pid=$!
background_pids+=("$kept_pid")
sleep 0.3
faults leave "$trelvo_port" "$api/gone/v2/check" "$scratch/flags-100k.json" 4
save=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 300 -H 'X-ROLE: ADMIN' --data-binary "$layout" "$base/gone/v2")
wait "$kept_pid"
background_pids=()
spent=$(awk -v a="$cpu1" -v b="$(cpu_seconds)" 'BEGIN { printf "%.2f", b - a }')
kept=$(tr '\n' ' ' <"$scratch/kept.out")
figures="one check alone: ${alone% *} in ${alone#* }s, ${one_cpu}s CPU; 2 kept + 4 left + a save: ${spent}s CPU"
figures="$figures (no drop would be 6 checks' worth), kept: $kept save: ${save% *} in ${save#* }s"
if [ "${alone% *}" = 200 ] && grep -q 'status 200 2' <<<"$kept" && [ "${save% *}" = 204 ] &&
  awk -v s="$spent" -v o="$one_cpu" 'BEGIN { exit !(s < 3.5 * o) }' && alive; then
  record PASS abandoned-checks "$figures"
else
  record FAIL abandoned-checks "$figures"
fi

# Saves whose clients leave while their script is being posted, through a peer that takes
# 0.5 s to answer: each is installed, and logged and counted as installed.
echo "load_and_fault: saves whose clients leave during the post" >&2
restart_trelvo "http://$host:$proxy_port"
saves_ok='trelvo_device_saves_total{outcome="ok",version="v2"}'
saves_error='trelvo_device_saves_total{outcome="error",version="v2"}'
# Waited for by their ids: the peer and its proxy run in the background too.
leavers=()
for i in $(seq 1 8); do
  curl -s -o /dev/null -m 0.3 -H 'X-ROLE: ADMIN' --data-binary "$layout" "$base/left$i/v2" &
  leavers+=($!)
done
wait "${leavers[@]}"
sleep 1.5
m=$(metrics_text)
installed=$(metric_sum "$m" "$saves_ok") errors=$(metric_sum "$m" "$saves_error")
logged=$(grep -c 'the script of device left[0-9]* is installed' "$scratch/trelvo.log")
figures="8 saves left at 0.3 s: counted ok $installed, error $errors; logged installed $logged"
if [ "$installed" = 8 ] && [ "$errors" = 0 ] && [ "$logged" -ge 8 ] && alive; then
  record PASS left-during-post "$figures"
else
  record FAIL left-during-post "$figures"
fi

# A "v1" save and a "v1" delete of one device, the delete sent during the save's pause, 30
# times: the delete always comes last, so the script is gone every time.
echo "load_and_fault: v1 save and delete races" >&2
restart_trelvo
gone=0 raced=0
for i in $(seq 1 30); do
  curl -s -o /dev/null -m 10 -H 'X-ROLE: ADMIN' --data-binary "$layout" "$base/race$i/v1" &
  saver=$!
  sleep 0.3
  deleted=$(call DELETE "/race$i/v1")
  wait "$saver"
  [ "$deleted" = 204 ] && raced=$((raced + 1))
  [ "$(call GET "/race$i")" != 200 ] && gone=$((gone + 1))
done
figures="30 races: delete 204 in $raced, script gone after both in $gone"
if [ "$raced" = 30 ] && [ "$gone" = 30 ] && alive; then
  record PASS save-delete-race "$figures"
else
  record FAIL save-delete-race "$figures"
fi

# Dot-segment aliases and the spellings of strict.
refused=0
for path in /./v2 /../v2 /%2e/v2 /%2E%2e/v2 /.%2e/v2/check; do
  code=$(curl -s --path-as-is -o /dev/null -w '%{http_code}' -m 5 -X POST -H 'X-ROLE: ADMIN' --data-binary "$layout" "$base$path")
  [ "$code" = 400 ] && refused=$((refused + 1))
done
bad='[{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 64","titleKey":"v"}]}]'
strict_codes=
for query in STRICT=true Strict=true str%69ct=true 'strict=false&strict=true'; do
  strict_codes="$strict_codes $query:$(call POST "/strict/v2?$query" "$bad")"
done
figures="dot aliases refused: $refused of 5; strict:$strict_codes"
if [ "$refused" = 5 ] && [ "$strict_codes" = " STRICT=true:422 Strict=true:422 str%69ct=true:422 strict=false&strict=true:400" ] && alive; then
  record PASS alias-and-strict "$figures"
else
  record FAIL alias-and-strict "$figures"
fi

# 12. Answers nobody reads: 16 clients post a check of 4,000 ranges (1.5 MB, answered with
# about 5.7 MB of findings) and never read. A body's share of the budget ends with its
# handler, so 16 slow bodies of 16,000,000 bytes (room for 16 in 256 MiB) all fit beside
# them; and their connections are closed once they have taken nothing for 60 s.
echo "load_and_fault: 16 clients never reading their check's answer" >&2
python3 -c '
import json
print(json.dumps([{"byteNumber": "%d-%d" % (4 * r, 4 * r + 3), "entries": [
    {"byteNumber": 4 * r, "bitNumber": str(b), "dataType": "boolean", "titleKey": "t%d_%d" % (r, b)}
    for b in range(4)]} for r in range(4000)]))' >"$scratch/findings.json"
idle_fds=$(fds_of)
python3 - "$trelvo_port" "$api/unread/v2/check" "$scratch/findings.json" >"$scratch/unread.out" 2>&1 <<'PY' &
import socket, sys, time
port, target, body = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], "rb").read()
head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\nContent-Length: %d\r\n\r\n" % (target, len(body))).encode()
held = []
for _ in range(16):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(head + body)
    held.append(s)
print("sent", len(held), flush=True)
time.sleep(120)
PY
unread=$!
background_pids+=("$unread")
posted=$(date +%s.%N)
# The checks are done once their answers are stuck: trelvo's CPU goes quiet.
for _ in $(seq 1 600); do
  [ "$(awk '{ print $14 + $15 }' "/proc/$trelvo_pid/stat")" = "${last_cpu:-}" ] && break
  last_cpu=$(awk '{ print $14 + $15 }' "/proc/$trelvo_pid/stat")
  sleep 0.5
done
checked=$(date +%s.%N)
hold slow-body 16 "$api/files/slow.json" "$scratch/unread-slow.out" 15000000
held=$(awk '/^held/ { print $2 }' "$scratch/unread-slow.out")
refused=$(awk '$1 == "answered" && $2 == 503 { print $3 }' "$scratch/unread-slow.out")
unread_rss=$(rss_kib)
kill -TERM "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
# Their connections close when the send limit has passed: the open files fall by 16.
closed_at=
for _ in $(seq 1 200); do
  if [ "$(fds_of)" -le $((idle_fds + 2)) ]; then closed_at=$(date +%s.%N); break; fi
  sleep 0.5
done
kill "$unread" 2>/dev/null
wait "$unread" 2>/dev/null
background_pids=()
check_seconds=$(awk -v a="$posted" -v b="$checked" 'BEGIN { printf "%.1f", b - a }')
close_seconds=$(awk -v a="$checked" -v b="${closed_at:-0}" 'BEGIN { if (b == 0) print "never"; else printf "%.1f", b - a }')
figures="checks done in ${check_seconds}s; slow bodies beside the unread answers: held ${held:-0}/16, 503: ${refused:-0};"
figures="$figures VmRSS $unread_rss KiB; unread connections closed ${close_seconds}s after the checks were done"
if [ "${held:-0}" = 16 ] && [ -z "${refused:-}" ] && [ -n "$closed_at" ] &&
  awk -v s="$close_seconds" 'BEGIN { exit !(s >= 55 && s < 75) }' && alive; then
  record PASS unread-answers "$figures"
else
  record FAIL unread-answers "$figures"
  cat "$scratch/unread.out" "$scratch/unread-slow.out" >&2
fi

# 13-14. Under an open-file limit of 1,024 (the connection cap is then 448). First 448 idle
# keep-alive connections: 50 new clients one after another are each served, the first
# through the connection idle longest making room (each later one takes the place that the
# one before it left). Then 900 clients wait on a peer that accepts and never answers: the
# peer connections are capped below the 128 files trelvo keeps, so each client gets its 500
# when the peer call's 3 s are up, and no descriptor runs out.
kill -INT "$trelvo_pid"
wait "$trelvo_pid"
trelvo_pid=
launcher=(prlimit --nofile=1024:1024)
start_trelvo || { echo "load_and_fault: trelvo did not start under prlimit" >&2; exit 1; }
cap=$(cap_of 1024)
echo "load_and_fault: $cap idle connections at the cap under prlimit --nofile=1024:1024" >&2
# trelvo's log lines from here on, for the class's own "Too many open files".
log_from=$(($(wc -l <"$scratch/trelvo.log") + 1))
hold idle "$cap" "$api/files" "$scratch/cap-idle.out"
held=$(awk '/^held/ { print $2 }' "$scratch/cap-idle.out")
served=0 slowest=0
for _ in $(seq 1 50); do
  answer=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -m 5 "http://$host:$trelvo_port/healthz")
  [ "${answer%% *}" = 200 ] && served=$((served + 1))
  slowest=$(awk -v a="$slowest" -v b="${answer#* }" 'BEGIN { print (b > a ? b : a) }')
done
fds=$(fds_of)
kill -TERM "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
background_pids=()
still=$(awk '/^still open/ { print $3 }' "$scratch/cap-idle.out")
emfile=$(tail -n +"$log_from" "$scratch/trelvo.log" | grep -c 'Too many open files')
figures="held=${held:-0} new clients served: $served/50 (slowest ${slowest}s), idle still open ${still:-0}, trelvo fds $fds, 'Too many open files': $emfile"
if [ "${held:-0}" = "$cap" ] && [ "$served" = 50 ] && [ "${still:-0}" -ge $((cap - 6)) ] && [ "${still:-0}" -lt "$cap" ] &&
  [ "$emfile" = 0 ] && alive; then
  record PASS idle-at-cap "$figures"
else
  record FAIL idle-at-cap "$figures"
  cat "$scratch/cap-idle.out" >&2
fi

echo "load_and_fault: 900 clients waiting on a hanging peer under prlimit --nofile=1024:1024" >&2
kill -INT "$trelvo_pid"
wait "$trelvo_pid"
trelvo_pid=
hang_port=$(free_port)
log_from=$(($(wc -l <"$scratch/trelvo.log") + 1))
# A peer that accepts and never answers; it prints how many connections it has open at once
# (a connection the caller closed is dropped) and how many it accepted in all.
python3 - "$hang_port" >"$scratch/hanging-peer.out" 2>&1 <<'PY' &
import selectors, socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(4096)
watch = selectors.DefaultSelector()
watch.register(server, selectors.EVENT_READ)
accepted = most = 0
while True:
    for key, _ in watch.select():
        if key.fileobj is server:
            connection = server.accept()[0]
            watch.register(connection, selectors.EVENT_READ)
            accepted += 1
        elif not key.fileobj.recv(65536):
            watch.unregister(key.fileobj)
            key.fileobj.close()
    most = max(most, len(watch.get_map()) - 1)
    print("accepted", accepted, "most-open", most, flush=True)
PY
hang_pid=$!
background_pids+=("$hang_pid")
wait_for_listener "$hang_pid" "$hang_port"
start_trelvo "http://$host:$hang_port" || { echo "load_and_fault: trelvo did not restart" >&2; exit 1; }
watch_trelvo "$scratch/watch-hang"
python3 "$bench/many_requests.py" "$trelvo_port" 900 GET "$api/hanging" >"$scratch/hang.out" 2>&1
stop_watch
kill "$hang_pid" 2>/dev/null
wait "$hang_pid" 2>/dev/null
background_pids=()
answered=$(awk '$1 == "answered" && $2 == 500 { print $3 }' "$scratch/hang.out")
others=$(awk '$1 == "answered" && $2 != 500' "$scratch/hang.out" | wc -l)
unanswered=$(awk '/^unanswered/ { print $2 }' "$scratch/hang.out")
longest=$(sed -n 's/^seconds .* max=\(.*\)/\1/p' "$scratch/hang.out")
peer_connections=$(awk '/^accepted/ { n = $4 } END { print n + 0 }' "$scratch/hanging-peer.out")
peer_accepted=$(awk '/^accepted/ { n = $2 } END { print n + 0 }' "$scratch/hanging-peer.out")
emfile=$(tail -n +"$log_from" "$scratch/trelvo.log" | grep -c 'Too many open files')
figures="answered 500: ${answered:-0}/900, other answers: $others, unanswered ${unanswered:-?} (beyond the cap of $cap: closed at once), max ${longest:--}s;"
figures="$figures peer connections open at once at most: $peer_connections ($peer_accepted in all), trelvo max fds $(column_max "$scratch/watch-hang.fds" 1), 'Too many open files': $emfile"
if [ "${answered:-0}" -ge $((cap - 6)) ] && [ "${answered:-0}" -le "$cap" ] && [ "$others" = 0 ] && [ "$peer_connections" -le 64 ] && [ "$emfile" = 0 ] &&
  awk -v s="${longest:-99}" 'BEGIN { exit !(s < 8) }' && alive; then
  record PASS hanging-peer "$figures"
else
  record FAIL hanging-peer "$figures"
  cat "$scratch/hang.out" >&2
fi

echo
echo "load_and_fault summary (trelvo $trelvo_exe, $threads wrk threads, $connections connections):"
printf '%s\n' "${results[@]}"
exit "$failed"
