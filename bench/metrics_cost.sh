#!/usr/bin/env bash
# The cost of counting: two trelvo binaries, say one with metrics and the build before it,
# loaded in turn on the wrong-role route (GET /api/trelvo/v1/files with X-ROLE: VIEWER, a
# 403 that no handler or peer call weighs down), wrk -t2 -c32, interleaved rounds.
# Besides req/s it reports the CPU time each trelvo process spent per request (user +
# system, from /proc/PID/stat over the run): on a shared machine other processes take
# cores away and move req/s a lot, while the work done per request moves far less.
#
#   bench/metrics_cost.sh NEW OLD [--rounds N] [--seconds N]
#
# Both listen on 127.0.0.1 only, every run is bounded by wrk -d and timeout(1), and both
# processes are stopped here by their PID (SIGINT).
set -euo pipefail
export LC_ALL=C

ROUNDS=5
RUN_SECS=5
NEW=${1:?usage: metrics_cost.sh NEW OLD [--rounds N] [--seconds N]}
OLD=${2:?usage: metrics_cost.sh NEW OLD [--rounds N] [--seconds N]}
shift 2
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) ROUNDS=${2:?}; shift 2 ;;
    --seconds) RUN_SECS=${2:?}; shift 2 ;;
    *) echo "metrics_cost.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
NEW=$(realpath "$NEW")
OLD=$(realpath "$OLD")
for tool in wrk curl python3 timeout awk; do
  command -v "$tool" >/dev/null || { echo "metrics_cost.sh: '$tool' is not installed" >&2; exit 1; }
done

T=$(mktemp -d "${TMPDIR:-/tmp}/trelvo-metrics-cost.XXXXXX")
declare -A PID PORT
cleanup() {
  for name in "${!PID[@]}"; do
    kill -INT "${PID[$name]}" 2>/dev/null || true
    wait "${PID[$name]}" 2>/dev/null || true
  done
  rm -rf "$T"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

start() { # name binary
  local name=$1 binary=$2
  mkdir -p "$T/$name/home" "$T/$name/cwd" "$T/$name/store"
  PORT[$name]=$(free_port)
  (cd "$T/$name/cwd" && exec env -i HOME="$T/$name/home" NO_COLOR=1 "$binary" --host 127.0.0.1 \
    --port "${PORT[$name]}" --vyn-path "$T/$name/store/" --tolq-url http://127.0.0.1:9 --log-level 1 \
    >"$T/$name/log" 2>&1) &
  PID[$name]=$!
  for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:${PORT[$name]}/api/trelvo/v1/files" -H 'X-ROLE: ADMIN' && return 0
    sleep 0.1
  done
  echo "metrics_cost.sh: $name did not start; its log:" >&2
  cat "$T/$name/log" >&2
  exit 1
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

declare -A RPS CPU
run() { # name
  local name=$1 before after out requests rps
  before=$(cpu_ticks "${PID[$name]}")
  out=$(timeout $((RUN_SECS + 10)) wrk -t2 -c32 -d"${RUN_SECS}s" -H 'X-ROLE: VIEWER' \
    "http://127.0.0.1:${PORT[$name]}/api/trelvo/v1/files")
  after=$(cpu_ticks "${PID[$name]}")
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
  grep -q 'Non-2xx or 3xx responses' <<<"$out" || { echo "metrics_cost.sh: $name answered no 403" >&2; exit 1; }
  local us
  us=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$requests" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
  RPS[$name]+="$rps "
  CPU[$name]+="$us "
  printf '  round %d %-4s %7d req/s  %6.2f us CPU/request\n' "$round" "$name" "$rps" "$us" >&2
}

median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start new "$NEW"
start old "$OLD"
echo "metrics_cost: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, wrk -t2 -c32, ${RUN_SECS}s x $ROUNDS rounds (interleaved)"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$ROUNDS"); do
  # Alternate which goes first, so that neither always meets the same neighbour.
  if [ $((round % 2)) -eq 1 ]; then run new; run old; else run old; run new; fi
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

for name in new old; do
  printf '%-4s req/s: %s (median %s)   us CPU/request: %s(median %s)\n' "$name" "${RPS[$name]}" \
    "$(median <<<"${RPS[$name]}")" "${CPU[$name]}" "$(median <<<"${CPU[$name]}")"
done
# Each round's two runs met much the same neighbours: their ratio is the steadier figure.
read -r -a new_rps <<<"${RPS[new]}"
read -r -a old_rps <<<"${RPS[old]}"
pairs=""
for i in "${!new_rps[@]}"; do pairs+="$(awk -v n="${new_rps[$i]}" -v o="${old_rps[$i]}" 'BEGIN { printf "%.3f", n / o }') "; done
echo "new/old req/s by round: ${pairs}(median $(median <<<"$pairs"))"
awk -v rn="$(median <<<"${RPS[new]}")" -v ro="$(median <<<"${RPS[old]}")" \
    -v cn="$(median <<<"${CPU[new]}")" -v co="$(median <<<"${CPU[old]}")" \
    'BEGIN { printf "new/old: req/s %.3fx, CPU per request %.3fx (old/new CPU per request, the throughput the work allows: %.3fx)\n", rn / ro, cn / co, co / cn }'
