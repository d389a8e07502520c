"""Copies of discovery (discovery_node) on a LAN of network namespaces that
scripts/netns.sh makes; shared by the namespace tests and the traffic benchmark.
Call configure(node_binary, netns_script) first."""
import json
import queue
import subprocess
import threading
import time
import uuid

NODE = NETNS = None


def configure(node, netns):
    global NODE, NETNS
    NODE, NETNS = node, netns


class Lan:
    def __init__(self, hosts):
        self.prefix = subprocess.check_output([NETNS, "prefix"], text=True).strip()
        subprocess.check_call([NETNS, "up", self.prefix, str(hosts)])
        self.procs = []

    def spawn(self, host, argv, **kw):
        # Bytes that are not UTF-8 arrive as lone surrogates, which a test can look for.
        p = subprocess.Popen([NETNS, "exec", self.prefix, str(host)] + argv, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             errors="surrogateescape", bufsize=1, **kw)
        self.procs.append(p)
        return p

    def ip(self, host, *args):
        subprocess.check_call(["ip", "-n", f"{self.prefix}-h{host}"] + list(args))

    def run(self, host, *argv):
        subprocess.check_call(["ip", "netns", "exec", f"{self.prefix}-h{host}"] + list(argv))

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            p.wait()
        subprocess.call([NETNS, "down", self.prefix])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Lines:
    """The output lines of a process, each stamped with its arrival time."""

    def __init__(self, proc):
        self.q = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            self.q.put((time.monotonic(), line.rstrip("\n")))

    def wait_for(self, pred, timeout, since=0.0):
        """The first (time, line) at or after `since` for which pred holds; None on timeout."""
        for t, line in self.seen:
            if t >= since and pred(line):
                return t, line
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                t, line = self.q.get(timeout=left)
            except queue.Empty:
                return None
            self.seen.append((t, line))
            if t >= since and pred(line):
                return t, line


class Node:
    def __init__(self, lan, host, name, port, cert=None):
        self.id = str(uuid.uuid4())
        self.name, self.port, self.host = name, port, host
        self.cert = cert or uuid.uuid4().hex + uuid.uuid4().hex
        self.started = time.monotonic()
        self.proc = lan.spawn(host, [NODE, "--id", self.id, "--name", name, "--port", str(port), "--cert", self.cert])
        self.out = Lines(self.proc)
        assert self.out.wait_for(lambda l: l == "ready " + self.id, 30), f"{name} did not start"

    def event(self, kind, timeout, since=0.0, **want):
        def match(line):
            parts = line.split(" ", 2)
            if len(parts) != 3 or parts[1] != kind:
                return False
            payload = json.loads(parts[2])
            if kind == "peer-lost":
                return payload == want["peer_id"]
            return all(payload.get(k) == v for k, v in want.items())
        return self.out.wait_for(match, timeout, since)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def list_peers(self):
        """The reply of the list_peers command, as the exact text the page would get."""
        since = time.monotonic()
        self.send("list_peers")
        hit = self.out.wait_for(lambda l: l.startswith("reply"), 30, since)
        assert hit, f"{self.name} never answered list_peers"
        assert hit[1].startswith("reply "), hit[1]
        return hit[1][len("reply "):]

    def peers(self):
        since = time.monotonic()
        self.send("peers")
        assert self.out.wait_for(lambda l: l == "end", 30, since)
        table = {}
        for t, l in self.out.seen:
            if t >= since and l.startswith("peers "):
                _, pid, rest = l.split(" ", 2)
                name, addr, cert = rest.rsplit(" ", 2)
                table[pid] = (name, addr, cert)
        return table
