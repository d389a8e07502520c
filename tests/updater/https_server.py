"""The HTTPS release server of the updater's tests, on 127.0.0.1 only.

Usage: https_server.py ROOT CERT KEY [--port N] [--log FILE]

Serves ROOT's files, each read afresh at every request, so a test may change them
between requests. Prints the port it listens on (N, or one the system chose when N is 0,
the default) on its first line, once it accepts connections. With --log, each requested
path is appended to FILE as the request comes in.

A first path segment may name a mode for the rest of the path:
  /truncated/NAME      announces NAME's full length but sends only half of it, then closes;
  /nolength/NAME       sends NAME without a Content-Length (its end is the TLS close);
  /paced/NAME          sends NAME in 40 slices over about two seconds, so progress shows;
  /redirect/NAME       redirects to /NAME on this server;
  /redirect-http/NAME  redirects to /NAME over plain http.
"""
import argparse
import http.server
import os
import ssl
import time

MODES = ("truncated", "nolength", "paced", "redirect", "redirect-http")


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if ARGS.log:
            with open(ARGS.log, "a") as log:
                log.write(self.path + "\n")
        mode, _, rest = self.path.lstrip("/").partition("/")
        if mode not in MODES:
            mode, rest = "plain", self.path.lstrip("/")
        if mode.startswith("redirect"):
            scheme = "http" if mode == "redirect-http" else "https"
            self.send_response(302)
            self.send_header("Location", f"{scheme}://127.0.0.1:{PORT}/{rest}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = os.path.normpath(os.path.join(ROOT, rest))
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
        if mode == "truncated":
            self.wfile.write(data[: len(data) // 2])
        elif mode == "paced":
            step = max(1, len(data) // 40)
            for i in range(0, len(data), step):
                self.wfile.write(data[i : i + step])
                self.wfile.flush()
                time.sleep(0.05)
        else:
            self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def finish(self):
        super().finish()
        # End the TLS session properly: a body without a length ends with close_notify.
        try:
            self.request.unwrap()
        except (OSError, ValueError):
            pass


parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("cert")
parser.add_argument("key")
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--log")
ARGS = parser.parse_args()
ROOT = os.path.realpath(ARGS.root)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(ARGS.cert, ARGS.key)
server = http.server.ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
PORT = server.server_address[1]
print(PORT, flush=True)
server.serve_forever()
