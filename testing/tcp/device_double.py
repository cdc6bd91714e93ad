#!/usr/bin/python3
"""A device that connects to the agent's TCP server, for the tests of the
"tcp" kind. Python's standard library only.

    device_double.py HOST:PORT [--svc]

Once connected it prints "connected <ip:port>" (its own address, which the
agent reports as the client's remote address). Then, line by line:

  from standard input (the test):
    send <hex>    sends the bytes
    close         closes the connection
  to standard output, each line flushed:
    recv <hex>    bytes the agent wrote
    eof           the agent closed the connection

With --svc it also reads what the agent writes as JSON request envelopes
({"txid", "payload" in base64 or null, "cancel"}) and prints
"request <txid> <payload text>" or "cancel <txid>" for each. A request is
answered as its payload text says:
  progress       three intermediate results (status 1), then status 0
  fail           status 2 with "msg" "device refused"
  fail-quietly   status 2 without "msg"
  silent         no answer
  late           status 0 after 2.5 s
  anything else  status 0 with {"echo": <payload text>}
It ends when its standard input closes or the agent closes the connection.
"""
import base64
import json
import selectors
import socket
import sys
import threading

write_lock = threading.Lock()


def say(line):
    with write_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def send(conn, value):
    data = json.dumps(value, separators=(",", ":")).encode()
    with write_lock:
        try:
            conn.sendall(data)
        except OSError:
            pass


def answer(conn, txid, text):
    def reply(status, payload, **extra):
        value = {"txid": txid, "status": status, "payload": payload}
        value.update(extra)
        send(conn, value)

    if text == "progress":
        for step in range(3):
            reply(1, {"step": step})
        reply(0, {"done": True})
    elif text == "fail":
        reply(2, None, msg="device refused")
    elif text == "fail-quietly":
        reply(2, None)
    elif text == "silent":
        pass
    elif text == "late":
        threading.Timer(2.5, reply, args=(0, {"late": True})).start()
    else:
        reply(0, {"echo": text})


def requests(conn, pending, decoder):
    """Takes every whole envelope off the front of pending; gives the rest."""
    while True:
        pending = pending.lstrip()
        if not pending:
            return pending
        try:
            value, end = decoder.raw_decode(pending)
        except ValueError:
            return pending
        pending = pending[end:]
        if not isinstance(value, dict) or "txid" not in value:
            continue
        txid = value["txid"]
        if value.get("cancel"):
            say("cancel " + txid)
            continue
        payload = value.get("payload")
        text = "" if payload is None else base64.b64decode(payload).decode("utf-8", "replace")
        say("request " + txid + " " + text)
        answer(conn, txid, text)


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    svc = "--svc" in sys.argv[2:]
    conn = socket.create_connection((host, int(port)))
    local = conn.getsockname()
    say("connected %s:%d" % (local[0], local[1]))
    sel = selectors.DefaultSelector()
    sel.register(conn, selectors.EVENT_READ, "conn")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    decoder = json.JSONDecoder()
    pending = ""
    while True:
        for key, _ in sel.select():
            if key.data == "stdin":
                line = sys.stdin.readline()
                if not line:
                    conn.close()
                    return
                command, _, argument = line.strip().partition(" ")
                if command == "send":
                    with write_lock:
                        conn.sendall(bytes.fromhex(argument))
                elif command == "close":
                    sel.unregister(conn)
                    conn.close()
                    say("closed")
                continue
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                say("eof")
                return
            say("recv " + data.hex())
            if svc:
                pending = requests(conn, pending + data.decode("utf-8", "replace"), decoder)


if __name__ == "__main__":
    main()
