# Shell helpers for the scripts that start trelvo and tolq-sim on loopback; source it.

# A loopback port that is free at the time of the call.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (up to about `tries` × 50 ms, default 200) until something accepts connections on
# $host:port; fails early when the process `pid` has ended.
wait_for_listener() {
  local pid=$1 port=$2 tries=${3:-200} i
  for i in $(seq 1 "$tries"); do
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
