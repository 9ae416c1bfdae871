#!/usr/bin/env python3
"""Opens COUNT connections to a loopback HTTP server that each behave as MODE says, then
holds them open without a word until terminated or HOLD seconds have passed.

Modes:
  idle        requests TARGET and reads the answer (200 expected): an idle keep-alive
              connection rather than a fresh one
  half-head   sends the first half of a request head and stops
  big-head    sends SIZE bytes (default 1 MB) of header fields without the head's end
  unread      requests TARGET (a large file) and never reads the answer

Usage: hold_connections.py MODE PORT COUNT TARGET [HOLD] [SIZE]
Prints "held N" once all are connected and have sent what they send (N below COUNT when
some failed), and at the end "still open N".
"""
import http.client
import resource
import signal
import socket
import sys
import time


def read_answer(sock):
    """The status of one answer, read whole with the standard library's parser."""
    answer = http.client.HTTPResponse(sock)
    answer.begin()
    answer.read()
    return answer.status


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def send_some(sock, data):
    """Sends as much of `data` as the server takes within a short while."""
    sock.settimeout(2)
    sent = 0
    try:
        while sent < len(data):
            sent += sock.send(data[sent:sent + 65536])
    except OSError:
        pass
    return sent


def main():
    mode, port, count, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    hold = float(sys.argv[5]) if len(sys.argv) > 5 else 60.0
    size = int(sys.argv[6]) if len(sys.argv) > 6 else 1_000_000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

    head = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n"
    socks = []
    failures = 0
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            if mode == "idle":
                sock.sendall((head + "Connection: keep-alive\r\n\r\n").encode())
                status = read_answer(sock)
                if status != 200:
                    raise ConnectionError(f"answered {status}")
            elif mode == "unread":
                # A small receive buffer, so that the answer waits in the server.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.sendall((head + "\r\n").encode())
            elif mode == "half-head":
                sock.sendall(head[: len(head) // 2].encode())
            elif mode == "big-head":
                filler = ("X-Filler: " + "f" * 990 + "\r\n").encode()
                send_some(sock, head.encode() + filler * (size // len(filler)))
            else:
                raise SystemExit(f"unknown mode {mode}")
            socks.append(sock)
        except OSError as err:
            failures += 1
            if failures <= 3:
                print(f"connection failed: {err}", file=sys.stderr)
    print(f"held {len(socks)}", flush=True)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    until = time.monotonic() + hold
    while not stop and time.monotonic() < until:
        time.sleep(0.05)
    print(f"still open {sum(still_open(s) for s in socks)}", flush=True)
    for sock in socks:
        sock.close()


if __name__ == "__main__":
    main()
