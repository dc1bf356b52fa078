#!/usr/bin/env python3
"""A test portal over HTTPS serving one folder on a port of its own choosing.

Usage: https_portal.py DIR CERT KEY. Prints "port N" once it listens.
Paths: /<file> serves the file; /truncated/<file> announces the whole
length and sends half, then closes; /slow/<file> sends the file in small
pieces with pauses (a throttled connection); anything missing is 404 with
an HTML body. Files go out with the content type of their name (pages,
scripts and images for the browser tests).
"""
import http.server
import mimetypes
import os
import ssl
import sys
import time

ROOT, CERT, KEY = sys.argv[1], sys.argv[2], sys.argv[3]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("portal: " + (fmt % args) + "\n")

    def do_GET(self):
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        mode = "plain"
        for prefix in ("/truncated/", "/slow/"):
            if path.startswith(prefix):
                mode = prefix.strip("/")
                path = "/" + path[len(prefix):]
        rel = os.path.normpath(path.lstrip("/"))
        full = os.path.join(ROOT, rel)
        if rel.startswith("..") or not os.path.isfile(full):
            body = b"<html><body>404 Not Found</body></html>"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        data = open(full, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", mimetypes.guess_type(full)[0] or "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "truncated":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "slow":
            for at in range(0, len(data), 4096):
                self.wfile.write(data[at : at + 4096])
                self.wfile.flush()
                time.sleep(0.003)
            return
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(CERT, KEY)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
