#!/usr/bin/env bash
# The CPU time the check route costs the trelvo process per entry, for one slot of 1,000,
# 10,000 and 100,000 flags (one range of booleans, each with a title of its own): what the
# whole request costs, from reading the body to the last byte of the ~515-byte-per-entry
# answer. A release trelvo on loopback (the check calls no peer); its CPU time is the sum of
# its threads' time on a CPU (/proc/PID/task/*/schedstat, in nanoseconds) around each request.
# With BASELINE_BIN, a second trelvo (the commit before a change) runs in the same rounds,
# alternating, each round on fresh processes. Prints the median per entry of each size and
# binary, the spread between sizes, and the 100,000-entry check's CPU seconds.
#
# Settings (environment): BUILD_DIR (default build/release), TRELVO_BIN, BASELINE_BIN,
# SIZES (default 1000,10000,100000), CHECKS (per size and round, default 5), ROUNDS (default 3).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build/release}
trelvo_exe=${TRELVO_BIN:-$build/trelvo}
baseline_exe=${BASELINE_BIN:-}
sizes=${SIZES:-1000,10000,100000}
checks=${CHECKS:-5}
rounds=${ROUNDS:-3}
host=127.0.0.1
for exe in "$trelvo_exe" ${baseline_exe:+"$baseline_exe"}; do
  [ -x "$exe" ] || { echo "check_route_cpu: missing $exe" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trelvo-check-cpu.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# shellcheck source=scripts/loopback.sh
source "$root/scripts/loopback.sh"

# One round of one binary: a fresh trelvo, CHECKS checks of each size; appends
# "NAME SIZE NANOSECONDS-PER-ENTRY" lines to $scratch/figures.
round() {
  local name=$1 exe=$2 dir port
  dir=$scratch/$name-$RANDOM
  mkdir -p "$dir/store" "$dir/home"
  port=$(free_port)
  HOME=$dir/home NO_COLOR=1 "$exe" --host "$host" --port "$port" --vyn-path "$dir/store/" \
    --tolq-url "http://$host:9" >"$dir/log" 2>&1 &
  pid=$!
  wait_for_listener "$pid" "$port" || { echo "check_route_cpu: trelvo did not start" >&2; exit 1; }
  python3 - "$port" "$pid" "$sizes" "$checks" "$name" >>"$scratch/figures" <<'PY'
import glob, http.client, json, sys
port, pid, sizes, checks, name = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]

def cpu_ns():
    total = 0
    for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            total += int(open(stat).read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total

def layout(n):
    entries = [{"byteNumber": k % 4, "bitNumber": str(k % 8), "dataType": "boolean", "titleKey": f"flag {k}",
                "functionTypeKey": f"flag {k} function", "functionName": "fn", "unit": "mm/s"} for k in range(n)]
    return json.dumps([{"byteNumber": "12-15", "entries": entries}], separators=(",", ":")).encode()

for n in map(int, sizes.split(",")):
    body = layout(n)
    for _ in range(checks):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        conn.connect()
        before = cpu_ns()
        conn.request("POST", "/api/trelvo/v1/pump7/v2/check", body=body, headers={"X-ROLE": "ADMIN"})
        answer = conn.getresponse()
        answer.read()
        conn.close()
        spent = cpu_ns() - before
        if answer.status != 200:
            sys.exit(f"the check answered {answer.status}")
        print(name, n, spent / n)
PY
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
}

for ((r = 0; r < rounds; r++)); do
  [ -n "$baseline_exe" ] && round baseline "$baseline_exe"
  round trelvo "$trelvo_exe"
done

awk -v sizes="$sizes" '
  { values[$1 " " $2] = values[$1 " " $2] " " $3; names[$1] = 1 }
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    count = split(sizes, size, ",")
    for (name in names) {
      least = 0; most = 0; line = ""
      for (i = 1; i <= count; i++) {
        m = median(values[name " " size[i]])
        line = line sprintf("  %d: %.2f us", size[i], m / 1000)
        if (least == 0 || m < least) least = m
        if (m > most) most = m
        last = m * size[i] / 1e9
      }
      printf "%-8s CPU per entry (median of %d):%s; most / least %.2fx; %d entries: %.3f s\n",
        name, split(values[name " " size[1]], skip, " "), line, most / least, size[count], last
    }
  }' "$scratch/figures"
