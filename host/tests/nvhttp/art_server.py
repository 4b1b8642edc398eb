#!/usr/bin/env python3
# Images for the app-art tests, over HTTPS on one port and plain HTTP on
# another, on every address of the network namespace (IPv4 and IPv6).
# Usage: art_server.py HTTPS_PORT HTTP_PORT CERT KEY LOG
# Every accepted connection is logged as "accept <local address>", every
# request as "GET <local address> <path>". Paths:
#   /img/<name>          200, image/png, body "image:<name>"
#   /missing             404
#   /untyped             200 without Content-Type, body "untyped"
#   /big                 200, image/png, 10 MiB
#   /empty               200, image/png, no body
#   /stall               never answers
#   /redirect?to=<url>   302 to <url>
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

https_port, http_port, cert, key, log_file = sys.argv[1:6]
log_lock = threading.Lock()
BIG = (bytes(range(251)) * ((10 << 20) // 251 + 1))[: 10 << 20]


def log(line):
    with log_lock, open(log_file, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        local = self.connection.getsockname()[0]
        log(f"GET {local} {self.path}")
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/img/"):
            self.answer(200, b"image:" + url.path[5:].encode(), "image/png")
        elif url.path == "/untyped":
            self.answer(200, b"untyped", None)
        elif url.path == "/big":
            self.answer(200, BIG, "image/png")
        elif url.path == "/empty":
            self.answer(200, b"", "image/png")
        elif url.path == "/stall":
            time.sleep(3600)
        elif url.path == "/redirect":
            to = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_response(302)
            self.send_header("Location", to)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.answer(404, b"not found", "text/plain")

    def answer(self, status, body, content_type):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass

    def log_message(self, *args):
        pass


class Server(ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

    def get_request(self):
        conn, peer = self.socket.accept()
        log(f"accept {conn.getsockname()[0]}")
        return conn, peer


def serve(port, tls):
    server = Server(("::", int(port)), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.serve_forever()


threading.Thread(target=serve, args=(http_port, False), daemon=True).start()
serve(https_port, True)
