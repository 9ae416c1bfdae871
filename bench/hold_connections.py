#!/usr/bin/env python3
"""Opens COUNT keep-alive connections to a loopback HTTP server, makes one request on
each so that it is an idle keep-alive connection rather than a fresh one, then holds them
all open without a word until it is terminated or HOLD seconds have passed.

Usage: hold_connections.py PORT COUNT TARGET [HOLD]
Prints "held N" once all are open and idle (N below COUNT when some failed), and at the
end "still open N": how many the server had not closed meanwhile.
"""
import resource
import signal
import socket
import sys
import time


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return head.split(b"\r\n", 1)[0]


def still_open(sock):
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""  # data would be a protocol fault; count it as open
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    port, count, target = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 60.0
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 64), hard))

    request = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    socks = []
    failures = 0
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(request)
            status = read_answer(sock)
            if b" 200 " not in status + b" ":
                raise ConnectionError(status.decode(errors="replace"))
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
