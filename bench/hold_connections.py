#!/usr/bin/env python3
"""Opens COUNT connections to a loopback HTTP server that each behave as MODE says, then
holds them open without a word until terminated or HOLD seconds have passed.

Modes:
  idle        requests TARGET and reads the answer (200 expected): an idle keep-alive
              connection rather than a fresh one
  half-head   sends the first half of a request head and stops
  big-head    sends SIZE bytes (default 1 MB) of header fields without the head's end
  unread      requests TARGET (a large file) and never reads the answer
  slow-body   POSTs to TARGET with "Content-Length: 16000000", sends SIZE bytes of the body
              and stops; a connection answered meanwhile stops sending at once

Usage: hold_connections.py MODE PORT COUNT TARGET [HOLD] [SIZE]
Prints "held N" once all are connected and have sent what they send (N below COUNT when
some failed), and at the end "still open N". In slow-body mode, before "held": "answered
STATUS N retry-after=R" for each status the server answered with (R of them with
"Retry-After: 1"), and "body bytes sent N".
"""
import collections
import http.client
import resource
import select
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


SLOW_BODY_LENGTH = 16_000_000


def send_body_until_answered(sock, size):
    """Sends `size` bytes of body; stops when the server answers first. The answer's status
    and Retry-After (None, None without one) and the bytes sent."""
    piece = b"x" * 65536
    sock.settimeout(10)
    sent = 0
    try:
        # An answer to the head alone comes within a moment on loopback.
        readable, _, _ = select.select([sock], [], [], 0.05)
        while not readable and sent < size:
            sent += sock.send(piece[: min(len(piece), size - sent)])
            readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            readable, _, _ = select.select([sock], [], [], 0.05)
    except OSError:
        readable = [sock]  # refused mid-body: its answer may still be there to read
    if not readable:
        return None, None, sent
    try:
        answer = http.client.HTTPResponse(sock)
        answer.begin()
        retry_after = answer.getheader("Retry-After")
        answer.read()
        return answer.status, retry_after, sent
    except (OSError, http.client.HTTPException):
        return "closed", None, sent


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
    answered = collections.Counter()
    retry_after_one = collections.Counter()
    body_sent = 0
    for _ in range(count):
        try:
            if mode == "unread":
                # A small receive buffer, set before connecting so that the window offered
                # stays small from the start: the answer waits in the server.
                sock = socket.socket()
                sock.settimeout(10)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.connect(("127.0.0.1", port))
            else:
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            if mode == "idle":
                sock.sendall((head + "Connection: keep-alive\r\n\r\n").encode())
                status = read_answer(sock)
                if status != 200:
                    raise ConnectionError(f"answered {status}")
            elif mode == "unread":
                sock.sendall((head + "\r\n").encode())
            elif mode == "half-head":
                sock.sendall(head[: len(head) // 2].encode())
            elif mode == "big-head":
                filler = ("X-Filler: " + "f" * 990 + "\r\n").encode()
                send_some(sock, head.encode() + filler * (size // len(filler)))
            elif mode == "slow-body":
                sock.sendall((f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n"
                              f"Content-Type: application/octet-stream\r\n"
                              f"Content-Length: {SLOW_BODY_LENGTH}\r\n\r\n").encode())
                status, retry_after, sent = send_body_until_answered(sock, min(size, SLOW_BODY_LENGTH))
                body_sent += sent
                if status is not None:
                    answered[status] += 1
                    retry_after_one[status] += retry_after == "1"
                    sock.close()
                    continue
            else:
                raise SystemExit(f"unknown mode {mode}")
            socks.append(sock)
        except OSError as err:
            failures += 1
            if failures <= 3:
                print(f"connection failed: {err}", file=sys.stderr)
    for status, n in sorted(answered.items(), key=str):
        print(f"answered {status} {n} retry-after={retry_after_one[status]}")
    if mode == "slow-body":
        print(f"body bytes sent {body_sent}")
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
