#!/usr/bin/python3
"""An independent XML-RPC peer for the ROS node's tests, on the standard
library alone.

  xmlrpc_peer.py slave URI    calls every slave API method of the node at
                              URI and prints one line per call:
                              "<label> <repr of the reply>" or
                              "<label> fault <code> <text>"
  xmlrpc_peer.py master MODE  serves as an odd or hostile master on
                              127.0.0.1 and a free port, printed first; it
                              serves until it is ended
Master modes: two (two-value replies), double (codes sent as doubles),
fault (an XML-RPC fault), i8 (a value of type i8), huge (an answer of
70 MiB), deep (a value nested a million levels deep), silent (never
answers).
"""
import socket
import sys
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer


def slave(uri):
    proxy = xmlrpc.client.ServerProxy(uri)
    calls = [
        ("getBusStats", ("/peer",)),
        ("getBusInfo", ("/peer",)),
        ("getMasterUri", ("/peer",)),
        ("getPid", ("/peer",)),
        ("getSubscriptions", ("/peer",)),
        ("getPublications", ("/peer",)),
        ("paramUpdate", ("/peer", "/some/key", {"a": [1, 2.5, "x"]})),
        ("publisherUpdate", ("/peer", "/chatter", ["http://127.0.0.1:1/"])),
        ("publisherUpdate:malformed", ("/peer", "/chatter", [7])),
        ("requestTopic", ("/peer", "/chatter", [["TCPROS"]])),
        ("requestTopic:malformed", ("/peer", "/chatter", ["TCPROS"])),
        ("requestTopic:wrong-arguments", ("/peer", "/chatter")),
        ("noSuchMethod", ("/peer",)),
        ("shutdown", ("/peer", "tests are over")),
    ]
    for label, args in calls:
        method = label.split(":")[0]
        try:
            reply = getattr(proxy, method)(*args)
            print(label, repr(reply), flush=True)
        except xmlrpc.client.Fault as fault:
            print(label, "fault", fault.faultCode, fault.faultString, flush=True)


def raw_body(mode):
    head = "<?xml version='1.0'?>\n<methodResponse><params><param><value>"
    tail = "</value></param></params></methodResponse>\n"
    if mode == "i8":
        return (head + "<array><data><value><int>1</int></value><value><string></string></value>"
                "<value><i8>5</i8></value></data></array>" + tail).encode()
    if mode == "huge":
        return (head + "<string>" + "a" * (70 * 1024 * 1024) + "</string>" + tail).encode()
    if mode == "deep":
        n = 1000000
        return (head + "<array><data><value>" * n + "<int>1</int>" + "</value></data></array>" * n + tail).encode()
    raise ValueError(mode)


def master(mode):
    if mode == "silent":
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print(listener.getsockname()[1], flush=True)
        held = []
        while True:
            conn, _ = listener.accept()
            held.append(conn)  # read nothing, answer nothing

    raw = mode in ("i8", "huge", "deep")
    body = raw_body(mode) if raw else None

    class Handler(SimpleXMLRPCRequestHandler):
        rpc_paths = ()  # any path

        def do_POST(self):
            if not raw:
                return super().do_POST()
            self.rfile.read(int(self.headers.get("content-length", "0")))
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler, logRequests=False, allow_none=True)

    def dispatch(method, params):
        if mode == "two":
            return [1, "two values only"]
        if mode == "double":
            return [1.0, "", 5]
        if mode == "fault":
            raise xmlrpc.client.Fault(3, "boom")
        raise ValueError(mode)

    server._dispatch = dispatch
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "slave":
        slave(sys.argv[2])
    else:
        master(sys.argv[2])
