#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Load generator for the capture benchmark: a small HTTP/1.1 server on 127.0.0.1 and clients
that send REQUESTS requests over CONNECTIONS kept-alive connections, one at a time per
connection (no pipelining), with varied targets, user agents and a few attack strings.

Usage: load_traffic.py PORT REQUESTS [CONNECTIONS]
"""
import asyncio
import random
import sys

BODY = (b'<!DOCTYPE html><html lang="en"><head><title>Item</title></head>'
        b'<body><a href="/shop">shop</a></body></html>\n')
RESPONSE = (b"HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/html; charset=utf-8\r\n"
            b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)
AGENTS = [
    "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0",
    "curl/7.88.1",
    "sqlmap/1.7",
]
ATTACKS = ["/login?user=admin' union select 1--", "/static/../../etc/passwd",
           "/search?q=<script>alert(1)</script>"]


async def handle(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            writer.write(RESPONSE)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    writer.close()


async def client(port, count, seed):
    rng = random.Random(seed)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    for i in range(count):
        if rng.random() < 0.01:
            target = rng.choice(ATTACKS).replace(" ", "%20")
        else:
            target = "/shop/item/%d?ref=home&page=%d" % (rng.randrange(2000), rng.randrange(10))
        method, body = ("POST", b"q=%d&note=a|b" % i) if i % 10 == 0 else ("GET", b"")
        request = ("%s %s HTTP/1.1\r\nHost: shop.example.com\r\nUser-Agent: %s\r\n"
                   "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en-US,en;q=0.5\r\n"
                   "Cookie: sid=%08x\r\n" % (method, target, rng.choice(AGENTS), seed))
        if body:
            request += "Content-Type: application/x-www-form-urlencoded\r\n"
            request += "Content-Length: %d\r\n" % len(body)
        writer.write(request.encode() + b"\r\n" + body)
        await writer.drain()
        await reader.readuntil(b"</html>\n")
    writer.close()


async def main():
    port, total = int(sys.argv[1]), int(sys.argv[2])
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    server = await asyncio.start_server(handle, "127.0.0.1", port)
    per = total // connections
    await asyncio.gather(*(client(port, per, n) for n in range(connections)))
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
