#!/usr/bin/python3
"""A broker that ignores the Maximum Packet Size its client announced: for the
tests of the client's bound on what it takes from a broker.

It listens on 127.0.0.1 at a port of the system's choosing and prints
"port <n>" once ready. For every MQTT 5 CONNECT it prints
"max-packet-size <n>" (0 when the property is absent) and accepts the login;
it answers each SUBSCRIBE, then sends a QoS 0 PUBLISH of <size> payload bytes
(the first argument) on the topic "big/t" and after it one of two bytes on
"small/t". PINGREQ is answered. Each line is flushed. It ends when its
standard input closes or on SIGTERM. Python's standard library only.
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


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def max_packet_size(body):
    # Protocol name, version, flags, keep-alive, then the properties.
    pos = 2 + int.from_bytes(body[0:2], "big") + 1 + 1 + 2
    length, pos = read_varint(body, pos)
    end = pos + length
    fixed = {0x11: 4, 0x27: 4, 0x21: 2, 0x22: 2, 0x19: 1, 0x17: 1}
    while pos < end:
        ident = body[pos]
        pos += 1
        if ident == 0x27:
            return int.from_bytes(body[pos:pos + 4], "big")
        if ident in fixed:
            pos += fixed[ident]
        elif ident == 0x26:  # user property: two strings
            for _ in range(2):
                pos += 2 + int.from_bytes(body[pos:pos + 2], "big")
        else:  # authentication method or data: one string or binary
            pos += 2 + int.from_bytes(body[pos:pos + 2], "big")
    return 0


def suback(body):
    packet_id = body[0:2]
    props, pos = read_varint(body, 2)
    pos += props
    count = 0
    while pos < len(body):
        pos += 2 + int.from_bytes(body[pos:pos + 2], "big") + 1
        count += 1
    rest = packet_id + b"\x00" + b"\x00" * count
    return bytes([0x90]) + varint(len(rest)) + rest


def publish(topic, payload):
    name = topic.encode()
    rest = len(name).to_bytes(2, "big") + name + b"\x00" + payload
    return bytes([0x30]) + varint(len(rest)) + rest


def main():
    size = int(sys.argv[1])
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
                conn.setblocking(True)
                buffers[conn] = b""
                sel.register(conn, selectors.EVENT_READ, "conn")
                continue
            conn = key.fileobj
            try:
                chunk = conn.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(conn)
                conn.close()
                del buffers[conn]
                continue
            data = buffers[conn] + chunk
            try:
                while data:
                    length, pos = read_varint(data, 1)
                    if length is None or len(data) < pos + length:
                        break
                    kind, body = data[0] >> 4, data[pos:pos + length]
                    data = data[pos + length:]
                    if kind == 1:
                        print("max-packet-size", max_packet_size(body), flush=True)
                        conn.sendall(bytes([0x20, 3, 0, 0, 0]))
                    elif kind == 8:
                        conn.sendall(suback(body))
                        conn.sendall(publish("big/t", b"x" * size))
                        conn.sendall(publish("small/t", b"{}"))
                    elif kind == 12:
                        conn.sendall(bytes([0xD0, 0]))
            except OSError:
                data = b""
            buffers[conn] = data


if __name__ == "__main__":
    main()
