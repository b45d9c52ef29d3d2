"""A release host for tests: serves canned replies over TLS on 127.0.0.1.

Usage: release_host.py CERT KEY ROUTES_JSON
ROUTES_JSON, read anew for every request, maps a path to {"status": int, "headers": [[name, value]...],
"body_b64": str, "chunked": bool, "length": int (optional Content-Length
override)}. Prints "port N" once listening, then for every request a line
"request {method, path, headers, body}" (JSON) and "served PATH"; serves until killed.
"""
import base64
import json
import socket
import ssl
import sys
import threading


def reply(conn, route):
    body = base64.b64decode(route.get("body_b64", ""))
    status = route.get("status", 200)
    head = ["HTTP/1.1 %d Status" % status, "Connection: close"]
    head += ["%s: %s" % (n, v) for n, v in route.get("headers", [])]
    if route.get("chunked"):
        head.append("Transfer-Encoding: chunked")
        payload = b""
        for i in range(0, len(body), 1000):
            part = body[i:i + 1000]
            payload += b"%x\r\n%s\r\n" % (len(part), part)
        payload += b"0\r\n\r\n"
    else:
        head.append("Content-Length: %d" % route.get("length", len(body)))
        payload = body
    conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + payload)


def serve(conn, routes_file):
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        with open(routes_file) as f:
            routes = json.load(f)
        reply(conn, routes.get(path, {"status": 404}))
        request = {"method": method, "path": path, "headers": headers, "body": body.decode("utf-8", "replace")}
        print("request %s" % json.dumps(request, sort_keys=True), flush=True)
        print("served %s" % path, flush=True)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    cert, key, routes_file = sys.argv[1:4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, routes_file), daemon=True).start()


main()
