#!/usr/bin/env python3
# A canned HTTPS catalogue for the art tests.
# Usage: art_server.py PORT CERT KEY ROUTES LOG
# ROUTES is a JSON object from raw request path (query included) to
# [status, body]; status 0 means never answer. Every request path is
# appended to LOG, one per line, before the answer.
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port, cert, key, routes_file, log_file = sys.argv[1:6]
with open(routes_file, encoding="utf-8") as f:
    routes = json.load(f)


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log_file, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        status, body = routes.get(self.path, [404, "not found"])
        if status == 0:
            time.sleep(3600)
            return
        data = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
