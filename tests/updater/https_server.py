"""A small HTTPS file server for the updater's tests, on 127.0.0.1 only.

Usage: https_server.py ROOT CERT KEY. Prints the chosen port on its first line, then
serves ROOT until killed. Two path prefixes misbehave on purpose:
  /truncated/NAME  announces NAME's full length but sends only half of it, then closes;
  /nolength/NAME   sends NAME without a Content-Length.
"""
import http.server
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path
        mode = "plain"
        for prefix in ("/truncated/", "/nolength/"):
            if path.startswith(prefix):
                mode = prefix.strip("/")
                path = "/" + path[len(prefix):]
        name = os.path.normpath(os.path.join(ROOT, path.lstrip("/")))
        if not name.startswith(ROOT + os.sep) or not os.path.isfile(name):
            self.send_error(404)
            return
        with open(name, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode != "nolength":
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2] if mode == "truncated" else data)
        self.close_connection = True

    def finish(self):
        super().finish()
        # End the TLS session properly: a body without a length ends with close_notify.
        try:
            self.request.unwrap()
        except (OSError, ValueError):
            pass


ROOT = os.path.realpath(sys.argv[1])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
