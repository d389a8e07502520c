"""The release server for the update test: HTTPS on 127.0.0.1:443 inside the test's own
network namespace, where releases.tarno.app names 127.0.0.1.

Usage: https_server.py ROOT CERT KEY LOG. Serves ROOT's files, reading each one afresh so
the test can change the manifest between starts of the program. Packages (paths under
/tarno/0.7.0*) go out in small slices over about two seconds, long enough for the page to
show its progress. Each requested path is appended to LOG as the request comes in. Prints
"ready" when listening.
"""
import http.server
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(self.path + "\n")
        name = os.path.normpath(os.path.join(ROOT, self.path.lstrip("/")))
        if not name.startswith(ROOT + os.sep) or not os.path.isfile(name):
            self.send_error(404)
            return
        with open(name, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.path.startswith("/tarno/0.7.0"):
            step = max(1, len(data) // 40)
            for i in range(0, len(data), step):
                self.wfile.write(data[i : i + step])
                self.wfile.flush()
                time.sleep(0.05)
        else:
            self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True


ROOT = os.path.realpath(sys.argv[1])
LOG = sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
