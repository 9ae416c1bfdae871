#!/usr/bin/env python3
"""Sends COUNT requests to a loopback HTTP server at once, each on a connection of its own:
all connections are opened first, then every request is sent in the same moment, so that
the server really has COUNT of them in hand together. One thread and epoll, so that the
client's own cost weighs little in the times it measures.

Usage: many_requests.py PORT COUNT METHOD TARGET [BODY_FILE] [--leave-after SECONDS]

Without --leave-after, waits (up to 30 s) for every answer. With it, resets every connection
SECONDS after the requests went out, whether answered or not, and prints "left T", T the
moment it began to, in seconds of the system's monotonic clock.
Prints "sent N" once the requests are out, then "answered STATUS N" per status, "unanswered
N", "connect failures N", and "seconds median=M max=X" over the answers (from the sending
of each request to the end of its answer).
"""
import collections
import resource
import select
import socket
import statistics
import struct
import sys
import time


def complete_answer(data):
    """The status when `data` holds one whole answer (Content-Length or chunked), else None."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    body = data[end + 4:]
    if "content-length" in fields:
        if len(body) < int(fields["content-length"]):
            return None
    elif fields.get("transfer-encoding", "").lower() == "chunked":
        if not body.endswith(b"0\r\n\r\n"):
            return None
    return int(lines[0].split()[1])


def main():
    args = sys.argv[1:]
    leave_after = None
    if "--leave-after" in args:
        at = args.index("--leave-after")
        leave_after = float(args[at + 1])
        del args[at : at + 2]
    port, count, method, target = int(args[0]), int(args[1]), args[2], args[3]
    body = open(args[4], "rb").read() if len(args) > 4 else b""

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

    request = (f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body

    socks = []
    failures = 0
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(sock)
        except OSError as err:
            failures += 1
            if failures <= 3:
                print(f"connection failed: {err}", file=sys.stderr)

    poller = select.epoll()
    pending = {}  # fd -> [socket, bytes received, time sent]
    for sock in socks:
        sock.setblocking(False)
        pending[sock.fileno()] = [sock, b"", time.monotonic()]
        try:
            sock.send(request)  # small enough for the socket's buffer
        except OSError:
            pass
        poller.register(sock.fileno(), select.EPOLLIN)
    sent_at = time.monotonic()
    print(f"sent {len(socks)}", flush=True)

    statuses = collections.Counter()
    seconds = []
    until = sent_at + (leave_after if leave_after is not None else 30.0)
    while pending and time.monotonic() < until:
        for fd, _ in poller.poll(max(0.0, until - time.monotonic())):
            entry = pending.get(fd)
            if entry is None:
                continue
            try:
                chunk = entry[0].recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            now = time.monotonic()
            entry[1] += chunk
            status = complete_answer(entry[1])
            if status is None and chunk:
                continue
            poller.unregister(fd)
            del pending[fd]
            if status is not None:
                statuses[status] += 1
                seconds.append(now - entry[2])
    if leave_after is not None:
        leaving = time.monotonic()
        for sock in socks:
            # A reset, as a client that goes away sends.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        print(f"left {leaving:.3f}", flush=True)
    for sock in socks:
        sock.close()

    for status, n in sorted(statuses.items()):
        print(f"answered {status} {n}")
    print(f"unanswered {count - failures - sum(statuses.values())}")
    print(f"connect failures {failures}")
    if seconds:
        print(f"seconds median={statistics.median(seconds):.4f} max={max(seconds):.4f}")
    else:
        print("seconds median=- max=-")


if __name__ == "__main__":
    main()
