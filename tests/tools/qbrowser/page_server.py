#!/usr/bin/env python3
"""The browser tests' portal: HTTPS over one folder, with content types.

Usage: page_server.py DIR CERT KEY. Prints "port N" once it listens on a
free loopback port. Anything missing is 404.
"""
import http.server
import mimetypes
import os
import ssl
import sys

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("pages: " + (fmt % args) + "\n")

    def do_GET(self):
        rel = os.path.normpath(self.path.split("?", 1)[0].split("#", 1)[0]).lstrip("/")
        path = os.path.join(ROOT, rel)
        if rel.startswith("..") or not os.path.isfile(path):
            body = b"<html><body>not found</body></html>"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
        else:
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
