#!/usr/bin/env python3
"""Forwards TCP connections from 127.0.0.1:PORT to 127.0.0.1:TARGET until it is killed, which
makes the target unreachable through it. Prints the port it listens on (PORT 0: a free one).

With a third argument HOLD (a file name): once the file HOLD is made holding a number N, what the
target sends stops being passed on after N bytes of it (on all connections together, counted
from the file's making) until the file is gone; "held" is appended to HOLD.log each time a
connection stops so."""
import asyncio
import os
import sys


class Hold:
    def __init__(self, path):
        self.path = path
        self.made = None  # (inode, time) of the file the count is for
        self.passed = 0

    def limit(self):
        """The number in the file, or None while there is no file."""
        try:
            st = os.stat(self.path)
            with open(self.path) as f:
                limit = int(f.read().strip())
        except (OSError, ValueError):
            return None
        if self.made != (st.st_ino, st.st_mtime_ns):
            self.made = (st.st_ino, st.st_mtime_ns)
            self.passed = 0
        return limit


async def pipe(reader, writer, hold=None):
    try:
        while data := await reader.read(65536):
            limit = hold.limit() if hold else None
            if limit is not None and hold.passed + len(data) > limit:
                now = max(0, limit - hold.passed)
                writer.write(data[:now])
                await writer.drain()
                hold.passed += now
                data = data[now:]
                with open(hold.path + ".log", "a") as log:
                    log.write("held\n")
                while hold.limit() is not None:
                    await asyncio.sleep(0.02)
                limit = None
            writer.write(data)
            await writer.drain()
            if limit is not None:
                hold.passed += len(data)
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def main():
    port, target = int(sys.argv[1]), int(sys.argv[2])
    hold = Hold(sys.argv[3]) if len(sys.argv) > 3 else None

    async def handle(client_reader, client_writer):
        try:
            target_reader, target_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, target_writer), pipe(target_reader, client_writer, hold))

    server = await asyncio.start_server(handle, "127.0.0.1", port, reuse_address=True)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
