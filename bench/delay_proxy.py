"""A TCP proxy on loopback that holds every chunk of bytes for a while in
each direction, as a network with that much one-way delay would: TLS pays
its handshakes' round trips too. Chunks follow one another without waiting
for each other, so the delay costs latency, not bandwidth.

    python3 bench/delay_proxy.py DELAY_SECONDS UPSTREAM_PORT PORT ADDRESS...

listens on PORT at every ADDRESS (127.0.0.x) and forwards to
127.0.0.1:UPSTREAM_PORT; prints "ready" once listening."""

import asyncio
import sys

DELAY = float(sys.argv[1])
UPSTREAM = int(sys.argv[2])
PORT = int(sys.argv[3])
ADDRESSES = sys.argv[4:]


async def pump(reader, writer):
    """Reads chunks as they come and writes each DELAY seconds after it
    arrived, in order."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                break
            writer.write(data)
            await writer.drain()
        writer.close()

    sender = asyncio.ensure_future(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + DELAY, data or None))
            if not data:
                break
        await sender
    except (ConnectionError, OSError):
        sender.cancel()
        writer.close()


async def connection(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", UPSTREAM)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, server_writer), pump(server_reader, client_writer),
                         return_exceptions=True)


async def main():
    servers = [await asyncio.start_server(connection, a, PORT, backlog=1024) for a in ADDRESSES]
    print("ready", flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


asyncio.run(main())
