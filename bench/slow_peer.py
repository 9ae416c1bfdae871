#!/usr/bin/env python3
"""A loopback HTTP/1.1 proxy that holds every request DELAY seconds before passing it on to
the server at UPSTREAM_PORT: a slow peer made of a fast one, without changing it.

Usage: slow_peer.py LISTEN_PORT UPSTREAM_PORT DELAY LOG

Appends to LOG one line "<monotonic seconds> <METHOD> <path>" per request as it arrives, so
that a caller can count the requests of a kind, and when they came.
Prints "listening" once it accepts connections.
"""
import asyncio
import sys
import time


async def read_message(reader):
    """One request or answer, whole, as bytes; None at the end of the stream. A message with
    neither a length nor chunks (an answer that runs to the close) is read to the end."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError:
        return None, None
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    body = b""
    if "content-length" in fields:
        body = await reader.readexactly(int(fields["content-length"]))
    elif fields.get("transfer-encoding", "").lower() == "chunked":
        parts = []
        while True:
            line = await reader.readuntil(b"\r\n")
            size = int(line.split(b";")[0], 16)
            parts.append(line + await reader.readexactly(size + 2))
            if size == 0:
                break
        body = b"".join(parts)
    elif lines[0].startswith("HTTP/") and lines[0].split()[1] not in ("204", "304"):
        body = await reader.read()
    return lines[0], head + body


async def main():
    listen_port, upstream_port, delay, log_path = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    log = open(log_path, "a", buffering=1)

    async def serve(client_reader, client_writer):
        upstream = None
        try:
            while True:
                first, request = await read_message(client_reader)
                if request is None:
                    break
                method, path = first.split()[:2]
                log.write(f"{time.monotonic():.3f} {method} {path}\n")
                await asyncio.sleep(delay)
                if upstream is None:
                    upstream = await asyncio.open_connection("127.0.0.1", upstream_port)
                upstream[1].write(request)
                await upstream[1].drain()
                _, answer = await read_message(upstream[0])
                if answer is None:
                    break
                client_writer.write(answer)
                await client_writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            client_writer.close()
            if upstream is not None:
                upstream[1].close()

    server = await asyncio.start_server(serve, "127.0.0.1", listen_port, limit=1 << 24)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
