#!/usr/bin/python3
"""A broker that refuses every MQTT 5 login with CONNACK reason 134 (bad user
name or password), for the tests of the client's answer to that refusal.

It listens on 127.0.0.1 at a port of the system's choosing, prints
"port <n>" once ready, then "connect <client id>" for every CONNECT it
answers, each line flushed. It ends when its standard input closes or on
SIGTERM. Python's standard library only.
"""
import selectors
import socket
import sys


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(data):
            return None, pos
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7
        if shift > 21:
            raise ValueError("malformed remaining length")


def client_id(body):
    # Protocol name, version, flags, keep-alive, properties, then the id.
    pos = 2 + int.from_bytes(body[0:2], "big")
    pos += 1 + 1 + 2
    props, pos = read_varint(body, pos)
    pos += props
    n = int.from_bytes(body[pos:pos + 2], "big")
    return body[pos + 2:pos + 2 + n].decode("utf-8", "replace")


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("port", server.getsockname()[1], flush=True)
    sel = selectors.DefaultSelector()
    sel.register(server, selectors.EVENT_READ, None)
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    buffers = {}
    while True:
        for key, _ in sel.select():
            if key.data == "stdin":
                if not sys.stdin.buffer.read1(4096):
                    return
                continue
            if key.fileobj is server:
                conn, _ = server.accept()
                buffers[conn] = b""
                sel.register(conn, selectors.EVENT_READ, "conn")
                continue
            conn = key.fileobj
            chunk = conn.recv(65536)
            if not chunk:
                sel.unregister(conn)
                conn.close()
                del buffers[conn]
                continue
            data = buffers[conn] + chunk
            length, pos = read_varint(data, 1)
            if length is None or len(data) < pos + length:
                buffers[conn] = data
                continue
            if data[0] >> 4 == 1:
                print("connect", client_id(data[pos:pos + length]), flush=True)
                conn.sendall(bytes([0x20, 3, 0, 134, 0]))
            sel.unregister(conn)
            conn.close()
            del buffers[conn]


if __name__ == "__main__":
    main()
