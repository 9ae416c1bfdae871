#!/usr/bin/env python3
"""Clients for bench/load_and_fault.sh's request faults, against trelvo on 127.0.0.1.

  request_faults.py layout KIND COUNT OUT       writes a layout: "empty" (COUNT empty entries
                                               in one range), "flags" (COUNT flags in ranges
                                               of 200), "deep" (a preview nested COUNT deep),
                                               "preview-empty" (a preview of COUNT empty entries)
  request_faults.py leave PORT PATH FILE COUNT  sends COUNT requests and closes each at once
  request_faults.py many PORT PATH FILE COUNT   sends COUNT requests at once; prints
                                               "status N count" lines and "slowest S"
  request_faults.py probe PORT SECONDS          GET /healthz every 20 ms for SECONDS; prints
                                               "probes N slowest S" (seconds)
"""
import socket
import sys
import threading
import time


def request(path, body):
    head = (
        f"POST {path} HTTP/1.1\r\nHost: localhost\r\nX-ROLE: ADMIN\r\n"
        f"Content-Type: application/json\r\nConnection: close\r\nContent-Length: {len(body)}\r\n\r\n"
    )
    return head.encode() + body


def status_of(sock):
    data = b""
    while b"\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return 0
        data += piece
    status = int(data.split(b" ", 2)[1])
    # Drain the answer so that trelvo's write completes.
    sock.settimeout(600)
    try:
        while sock.recv(1 << 20):
            pass
    except OSError:
        pass
    return status


def write_layout(kind, count, out):
    if kind == "empty":
        text = '[{"byteNumber":"0-3","entries":[' + ",".join(["{}"] * count) + "]}]"
    elif kind == "preview-empty":
        text = '{"layout":[{"byteNumber":"0-3","entries":[' + ",".join(["{}"] * count) + ']}],"processData":"00"}'
    elif kind == "flags":
        ranges = []
        for r in range(count // 200):
            entries = ",".join(
                f'{{"byteNumber":{r * 4},"bitNumber":"{b % 32}","dataType":"Boolean","titleKey":"t{b}"}}'
                for b in range(200)
            )
            ranges.append(f'{{"byteNumber":"{r * 4}-{r * 4 + 3}","entries":[{entries}]}}')
        text = "[" + ",".join(ranges) + "]"
    elif kind == "deep":
        text = '{"layout":' + "[" * count + "]" * count + ',"processData":"00"}'
    else:
        raise SystemExit(f"unknown layout kind {kind}")
    with open(out, "w") as f:
        f.write(text)


def leave(port, path, body, count):
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request(path, body))


def many(port, path, body, count):
    statuses = {}
    slowest = 0.0
    lock = threading.Lock()

    def one():
        nonlocal slowest
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request(path, body))
            status = status_of(s)
        took = time.monotonic() - start
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
            slowest = max(slowest, took)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for status, n in sorted(statuses.items()):
        print(f"status {status} {n}")
    print(f"slowest {slowest:.3f}")


def probe(port, seconds):
    end = time.monotonic() + seconds
    slowest = 0.0
    n = 0
    while time.monotonic() < end:
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            status_of(s)
        slowest = max(slowest, time.monotonic() - start)
        n += 1
        time.sleep(0.02)
    print(f"probes {n} slowest {slowest:.3f}")


def main(argv):
    command = argv[1]
    if command == "layout":
        write_layout(argv[2], int(argv[3]), argv[4])
    elif command in ("leave", "many"):
        port, path, body, count = int(argv[2]), argv[3], open(argv[4], "rb").read(), int(argv[5])
        (leave if command == "leave" else many)(port, path, body, count)
    elif command == "probe":
        probe(int(argv[2]), float(argv[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
