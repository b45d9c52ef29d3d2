#!/usr/bin/env python3
"""Loopback connection loads for bench/rss_bursts.sh.

  rss_bursts.py handshakes PORT SECONDS   full TLS handshakes and half-open ones
  rss_bursts.py hold PORT COUNT SECONDS   COUNT idle HTTP/2-over-TLS connections
  rss_bursts.py halfhello PORT COUNT SECONDS
                                          COUNT connections that send half a
                                          ClientHello and stall, while a
                                          well-behaved client asks for /health
                                          every half second

Prints one summary line; never talks to anything but 127.0.0.1.
"""

import asyncio
import ssl
import sys
import time

HOST = "127.0.0.1"
CONCURRENCY = 200
# The client preface and an empty SETTINGS frame: what an HTTP/2 client sends
# before its first request.
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])


def client_context(alpn):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


def client_hello():
    """The bytes of a real ClientHello, made without any socket."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_context(["h2", "http/1.1"]).wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


async def full_handshake(port, ctx):
    _, writer = await asyncio.open_connection(HOST, port, ssl=ctx, server_hostname="localhost")
    writer.close()
    try:
        await writer.wait_closed()
    except ssl.SSLError:
        # Over h2 the server's SETTINGS may cross our close_notify; the
        # handshake, which is what counts here, is done.
        pass


async def half_open(port, prefix):
    # Connects, sends the first bytes of a ClientHello (or nothing), waits a
    # moment as a stalled client would, and goes away.
    reader, writer = await asyncio.open_connection(HOST, port)
    if prefix:
        writer.write(prefix)
        await writer.drain()
    await asyncio.sleep(0.5)
    writer.close()
    await writer.wait_closed()


async def handshakes(port, seconds):
    contexts = [client_context(["h2"]), client_context(["http/1.1"])]
    hello = client_hello()
    kinds = [
        lambda i: full_handshake(port, contexts[i % 2]),
        lambda i: half_open(port, b""),
        lambda i: half_open(port, hello[: len(hello) // 2]),
    ]
    counts = {"full": 0, "silent": 0, "partial": 0, "failed": 0}
    names = ["full", "silent", "partial"]
    deadline = time.monotonic() + seconds
    sem = asyncio.Semaphore(CONCURRENCY)

    async def one(i):
        try:
            await kinds[i % 3](i)
            counts[names[i % 3]] += 1
        except (OSError, ssl.SSLError, asyncio.IncompleteReadError):
            counts["failed"] += 1
        finally:
            sem.release()

    tasks = set()
    i = 0
    while time.monotonic() < deadline:
        await sem.acquire()
        task = asyncio.create_task(one(i))
        tasks.add(task)
        task.add_done_callback(tasks.discard)
        i += 1
    await asyncio.gather(*tasks)
    print(f"handshakes: {counts['full']} full, {counts['silent']} silent half-open, "
          f"{counts['partial']} partial-ClientHello half-open, {counts['failed']} failed")


async def hold(port, count, seconds):
    ctx = client_context(["h2"])
    sem = asyncio.Semaphore(CONCURRENCY)

    async def open_one():
        async with sem:
            try:
                _, writer = await asyncio.wait_for(
                    asyncio.open_connection(HOST, port, ssl=ctx, server_hostname="localhost"), 20)
                writer.write(H2_PREFACE)
                await writer.drain()
                return writer
            except (OSError, ssl.SSLError, asyncio.TimeoutError):
                return None

    writers = [w for w in await asyncio.gather(*(open_one() for _ in range(count))) if w is not None]
    print(f"hold: {len(writers)} of {count} connections open", flush=True)
    await asyncio.sleep(seconds)
    # Half say goodbye with close_notify, half just vanish.
    for i, w in enumerate(writers):
        if i % 2:
            w.transport.abort()
        else:
            w.close()
    await asyncio.wait_for(asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True), 15)
    print(f"hold: closed {len(writers)}")


async def halfhello(port, count, seconds):
    part = client_hello()
    part = part[: len(part) // 2]
    sem = asyncio.Semaphore(CONCURRENCY)
    stop = asyncio.Event()
    tally = {"served": 0, "failed": 0, "slowest": 0.0}

    async def open_one():
        async with sem:
            try:
                _, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 10)
                writer.write(part)
                await writer.drain()
                return writer
            except (OSError, asyncio.TimeoutError):
                return None

    async def well_behaved():
        ctx = client_context(["http/1.1"])
        while not stop.is_set():
            started = time.monotonic()
            try:
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(HOST, port, ssl=ctx, server_hostname="localhost"), 10)
                writer.write(b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                await writer.drain()
                answer = await asyncio.wait_for(reader.read(), 10)
                writer.close()
                tally["served" if answer.startswith(b"HTTP/1.1 200") else "failed"] += 1
            except (OSError, ssl.SSLError, asyncio.TimeoutError):
                tally["failed"] += 1
            tally["slowest"] = max(tally["slowest"], time.monotonic() - started)
            try:
                await asyncio.wait_for(stop.wait(), 0.5)
            except asyncio.TimeoutError:
                pass

    client = asyncio.create_task(well_behaved())
    writers = [w for w in await asyncio.gather(*(open_one() for _ in range(count))) if w is not None]
    print(f"halfhello: {len(writers)} of {count} connections sent half a ClientHello", flush=True)
    await asyncio.sleep(seconds)
    stop.set()
    await client
    for w in writers:
        w.transport.abort()
    print(f"halfhello: the well-behaved client was served {tally['served']} times, failed {tally['failed']}, "
          f"slowest {tally['slowest']:.2f} s")


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "handshakes":
        asyncio.run(handshakes(port, float(sys.argv[3])))
    elif mode == "hold":
        asyncio.run(hold(port, int(sys.argv[3]), float(sys.argv[4])))
    elif mode == "halfhello":
        asyncio.run(halfhello(port, int(sys.argv[3]), float(sys.argv[4])))
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
