#!/usr/bin/env bash
# Starts tolq-sim and trelvo on loopback, trelvo pointed at the simulator, with trelvo's
# store, device records and configuration home under var/. Ctrl-C (or SIGTERM) stops both; if either
# stops on its own, the other is stopped too.
#
# Settings (environment): BUILD_DIR (default build/release), VAR_DIR (default var),
# TOLQ_SIM_PORT (default 8013), TRELVO_PORT (default 8016).
set -euo pipefail
# Job control puts each server in its own process group, so an interrupt from the terminal
# reaches them only through this script, once, and they do not start with SIGINT ignored.
set -m

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
var=${VAR_DIR:-$root/var}
host=127.0.0.1
sim_port=${TOLQ_SIM_PORT:-8013}
trelvo_port=${TRELVO_PORT:-8016}

sim_exe=$build/tools/tolq-sim/tolq-sim
trelvo_exe=$build/trelvo
for exe in "$sim_exe" "$trelvo_exe"; do
  if [ ! -x "$exe" ]; then
    echo "run-dev: $exe is missing; build it first (make run does)" >&2
    exit 1
  fi
done
mkdir -p "$var/store" "$var/home" "$var/db"

pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
}
trap stop_all INT TERM

# shellcheck source=scripts/loopback.sh
source "$(dirname "${BASH_SOURCE[0]}")/loopback.sh"

# Something else answering on a port would pass for the simulator below, or keep trelvo
# from starting: refuse at once.
for port in "$sim_port" "$trelvo_port"; do
  if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
    echo "run-dev: $host:$port is already in use; stop what listens there first" >&2
    exit 1
  fi
done

"$sim_exe" --host "$host" --port "$sim_port" &
pids+=("$!")
if ! wait_for_listener "${pids[0]}" "$sim_port"; then
  echo "run-dev: tolq-sim did not start listening on $host:$sim_port" >&2
  stop_all
  wait || true
  exit 1
fi

HOME="$var/home" "$trelvo_exe" --host "$host" --port "$trelvo_port" --vyn-path "$var/store/" \
  --db-path "$var/db/" --tolq-url "http://$host:$sim_port" &
pids+=("$!")
echo "run-dev: tolq-sim on http://$host:$sim_port, trelvo on http://$host:$trelvo_port" \
  "(layout workbench: http://$host:$trelvo_port/workbench/); Ctrl-C stops both" >&2

# Until one of them ends or an interrupt arrives; then stop the other and wait for both.
# The exit status is that of the first server that failed, else 0.
code=0
wait -n -p ended || code=$?
ended=${ended:-}  # left unset when the interrupt cut the wait short
stop_all
status=0
[ -n "$ended" ] && status=$code
for pid in "${pids[@]}"; do
  [ "$pid" = "$ended" ] && continue
  code=0
  wait "$pid" || code=$?
  [ "$status" -eq 0 ] && status=$code
done
exit "$status"
