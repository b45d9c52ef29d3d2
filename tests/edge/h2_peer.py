#!/usr/bin/python3
"""An HTTP/2 client that is not nghttp2 (python3-h2), for the server's tests
of request bodies: it sends bodies the way hostile or unusual clients do and
prints one line per outcome for the test to compare.

Usage: h2_peer.py PORT CASE [tls]

The handlers it talks to are the test server's: "/digest" answers the
SHA-256 of the body it read (limit 8 MiB), "/body" refuses more than 10
bytes and waits 2 s for a body, "/size" reads up to 8 MiB and answers its
size, "/hang" never reads, "/late" reads only after a while.
"""

import hashlib
import socket
import ssl
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events

MIB = 1 << 20


class Peer:
    def __init__(self, port, tls):
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["h2"])
            raw = context.wrap_socket(raw, server_hostname="localhost")
            assert raw.selected_alpn_protocol() == "h2"
        raw.settimeout(15)
        self.sock = raw
        self.conn = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.flush()
        self.responses = {}
        self.resets = {}
        self.terminated = None
        self.settings_acked = False
        self.window_grown = False
        # Wait for the server's SETTINGS (acknowledged by h2 on receipt)
        # and its connection window, so the windows are known.
        while not (self.settings_acked and self.window_grown):
            self.pump()

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        for event in self.conn.receive_data(data):
            if isinstance(event, h2.events.RemoteSettingsChanged):
                self.settings_acked = True
            elif isinstance(event, h2.events.WindowUpdated) and event.stream_id == 0:
                self.window_grown = True
            elif isinstance(event, h2.events.ResponseReceived):
                self.responses.setdefault(event.stream_id, {})["status"] = dict(event.headers)[":status"]
            elif isinstance(event, h2.events.DataReceived):
                entry = self.responses.setdefault(event.stream_id, {})
                entry["body"] = entry.get("body", b"") + event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.responses.setdefault(event.stream_id, {})["ended"] = True
            elif isinstance(event, h2.events.StreamReset):
                self.resets[event.stream_id] = event.error_code
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.terminated = event.error_code
        self.flush()

    def request(self, path, method="PUT", length=None, end=False):
        stream = self.conn.get_next_available_stream_id()
        headers = [(":method", method), (":scheme", "http"), (":authority", "x"), (":path", path)]
        if length is not None:
            headers.append(("content-length", str(length)))
        self.conn.send_headers(stream, headers, end_stream=end)
        self.flush()
        return stream

    def send(self, stream, data, frame=None, end=True, each_write=False):
        """Sends `data` in DATA frames of at most `frame` bytes, within the
        flow-control windows the server grants; with `each_write`, every
        frame goes out in a socket write of its own."""
        at = 0
        queued = 0
        while at < len(data):
            window = min(self.conn.local_flow_control_window(stream), self.conn.max_outbound_frame_size)
            if window == 0:
                self.flush()
                self.pump()
                continue
            size = min(window, frame or window, len(data) - at)
            at += size
            self.conn.send_data(stream, data[at - size:at], end_stream=end and at == len(data))
            queued += size
            if each_write or queued >= MIB:
                self.flush()
                queued = 0
        if end and not data:
            self.conn.end_stream(stream)
        self.flush()

    def reset(self, stream):
        self.conn.reset_stream(stream, error_code=8)  # CANCEL
        self.flush()

    def response(self, stream, limit=30):
        deadline = time.monotonic() + limit
        while not self.responses.get(stream, {}).get("ended"):
            if stream in self.resets:
                return "reset %d" % self.resets[stream]
            if self.terminated is not None:
                return "goaway %d" % self.terminated
            if time.monotonic() > deadline:
                return "no answer"
            self.pump()
        entry = self.responses[stream]
        return "%s %s" % (entry["status"], entry.get("body", b"").decode())

    def raw_data(self, stream, payload, end=False):
        """A DATA frame written past h2's own flow-control bookkeeping."""
        header = struct.pack(">I", len(payload))[1:] + bytes([0, 1 if end else 0]) + struct.pack(">I", stream)
        self.sock.sendall(header + payload)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def body_of(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048
    return (block * (size // len(block) + 1))[:size]


def main():
    port = int(sys.argv[1])
    case = sys.argv[2]
    tls = len(sys.argv) > 3 and sys.argv[3] == "tls"
    peer = Peer(port, tls)

    if case == "bytewise":
        # One byte per DATA frame and per socket write.
        body = body_of(3000, "bytewise")
        stream = peer.request("/digest", length=len(body))
        peer.send(stream, body, frame=1, each_write=True)
        print(peer.response(stream) == "200 " + digest(body))
    elif case == "flood":
        # A great many tiny DATA frames in large socket writes.
        body = body_of(100_000, "flood")
        stream = peer.request("/digest")
        peer.send(stream, body, frame=1)
        print(peer.response(stream) == "200 " + digest(body))
    elif case == "interleaved":
        # Two bodies at once, their frames alternating on the connection.
        bodies = [body_of(MIB + 7, "first"), body_of(MIB - 5, "second")]
        streams = [peer.request("/digest", length=len(b)) for b in bodies]
        for at in range(0, MIB + 7, 16384):
            for stream, body in zip(streams, bodies):
                if at < len(body):
                    peer.send(stream, body[at:at + 16384], end=at + 16384 >= len(body))
        print(all(peer.response(s) == "200 " + digest(b) for s, b in zip(streams, bodies)))
    elif case == "large":
        body = body_of(5 * MIB, "large")
        stream = peer.request("/digest", length=len(body))
        peer.send(stream, body)
        print(peer.response(stream) == "200 " + digest(body))
    elif case == "over-limit":
        # No declared length: refused once the eleventh byte arrives.
        stream = peer.request("/body")
        peer.send(stream, b"0123456789a", frame=1, each_write=True)
        print(peer.response(stream))
        fitting = peer.request("/body")
        peer.send(fitting, b"0123456789", frame=1, each_write=True)
        print(peer.response(fitting))
    elif case == "stalled":
        stream = peer.request("/body", length=5)
        peer.send(stream, b"ab", end=False)
        print(peer.response(stream))
    elif case == "reset-midway":
        # Bodies cut off by RST_STREAM, to a handler that reads and to one
        # that never does: more in all than the connection's window, so a
        # later body flows only if every reset stream's bytes were handed
        # back to flow control.
        for round_ in range(4):
            for path, size in (("/size", 3 * MIB), ("/hang", 5 * MIB)):
                stream = peer.request(path, length=6 * MIB)
                peer.send(stream, body_of(size, path), end=False)
                peer.reset(stream)
        body = body_of(5 * MIB, "after")
        stream = peer.request("/digest", length=len(body))
        peer.send(stream, body)
        print(peer.response(stream) == "200 " + digest(body))
    elif case == "reset-after-end":
        # The whole body and then a reset in one write, before the handler
        # reads: the handler must not take the request as complete.
        stream = peer.request("/late", length=3)
        peer.conn.send_data(stream, b"abc", end_stream=True)
        peer.conn.reset_stream(stream, error_code=8)
        peer.flush()
        after = peer.request("/digest", length=2)
        peer.send(after, b"ok")
        print(peer.response(after) == "200 " + digest(b"ok"))
    elif case == "overrun":
        # DATA past the stream's window to a handler that never reads.
        stream = peer.request("/hang")
        sent = 0
        chunk = b"x" * 16384
        while sent <= 8 * MIB:
            peer.raw_data(stream, chunk)
            sent += len(chunk)
        print(peer.response(stream))
        # The connection itself is still good.
        after = peer.request("/digest", length=2)
        peer.send(after, b"ok")
        print(peer.response(after) == "200 " + digest(b"ok"))
    else:
        raise SystemExit("unknown case " + case)


if __name__ == "__main__":
    main()
