#!/usr/bin/python3
"""Discovery between real copies (discovery_node, avahi-core) on small LANs of network
namespaces made by scripts/netns.sh. Each scenario gets a LAN of its own and they run in
parallel; they check behaviour and print the figures they saw (the goals for those figures
are bench/discovery's). Needs root.

Usage: netns_discovery_test.py NODE_BINARY NETNS_SCRIPT [SCENARIO...]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import netns_lan  # noqa: E402
from netns_lan import Lan, Lines, Node  # noqa: E402

netns_lan.configure(sys.argv[1], sys.argv[2])
ZEROCONF_PEER = os.path.join(HERE, "zeroconf_peer.py")

# Waits are generous: a check fails only when the behaviour is missing, never because a
# loaded machine was slow. How fast it all happens is measured in bench/discovery.
WAIT = 30.0       # a copy is listed, renamed, or an address change shows
LOST_WAIT = 90.0  # a copy that vanished without a goodbye leaves the lists (records live 20 s)


def log(*args):
    print(*args, flush=True)


def until(pred, timeout=WAIT):
    """Whether pred() came true within timeout, asked every 0.1 s."""
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def found_after(observer, peer, since, timeout=WAIT):
    hit = observer.event("peer-found", timeout, since, peer_id=peer.id)
    assert hit, f"{observer.name} never listed {peer.name}"
    return hit[0] - since, json.loads(hit[1].split(" ", 2)[2])


# Scenarios. Each returns a dict of the figures it saw; a failed check raises.

def two_hosts():
    with Lan(2) as lan:
        a = Node(lan, 1, "Alice", 1111)
        b = Node(lan, 2, "Bob", 2222)
        a_sees_b, payload = found_after(a, b, b.started)
        b_sees_a, payload_a = found_after(b, a, b.started)
        assert payload == {"peer_id": b.id, "display_name": "Bob", "addr": "10.77.0.2:2222"}, payload
        assert payload_a == {"peer_id": a.id, "display_name": "Alice", "addr": "10.77.0.1:1111"}, payload_a
        assert a.peers() == {b.id: ("Bob", "10.77.0.2:2222", b.cert)}  # never itself

        t0 = time.monotonic()
        b.send("rename Bobby \"B\"")
        hit = a.event("peer-found", WAIT, t0, peer_id=b.id, display_name="Bobby \"B\"")
        assert hit, "rename never arrived"
        rename = hit[0] - t0
        # The rename keeps the announced fingerprint.
        assert a.peers()[b.id] == ("Bobby \"B\"", "10.77.0.2:2222", b.cert)
        return {"A lists B s": a_sees_b, "B lists A s": b_sees_a, "rename seen s": rename}


def three_hosts():
    with Lan(3) as lan:
        nodes = [Node(lan, i + 1, f"N{i + 1}", 3000 + i) for i in range(3)]
        worst = 0.0
        for o in nodes:
            for p in nodes:
                if o is not p:
                    # From the start of whichever of the two came later.
                    later = max(o.started, p.started)
                    dt, payload = found_after(o, p, later)
                    assert payload["addr"] == f"10.77.0.{p.host}:{p.port}", payload
                    worst = max(worst, dt)
        return {"slowest listing after a start s": worst}


def vanish():
    """One copy killed with -9, one that quits (the program withdraws nothing), one
    whose cable is pulled."""
    with Lan(4) as lan:
        obs = Node(lan, 1, "Observer", 1000)
        killed = Node(lan, 2, "Killed", 2000)
        quits = Node(lan, 3, "Quits", 3000)
        unplugged = Node(lan, 4, "Unplugged", 4000)
        for p in (killed, quits, unplugged):
            found_after(obs, p, 0.0)
        t0 = time.monotonic()
        killed.proc.send_signal(signal.SIGKILL)
        quits.send("quit")
        subprocess.check_call(["ip", "-n", f"{lan.prefix}-sw", "link", "set", "p4", "down"])
        fig = {}
        for label, p in (("killed", killed), ("quit", quits), ("unplugged", unplugged)):
            lost = obs.event("peer-lost", LOST_WAIT, t0, peer_id=p.id)
            assert lost, f"{label} copy never lost"
            fig[f"{label} copy lost after s"] = lost[0] - t0
        assert obs.peers() == {}
        return fig


def one_namespace():
    """Two copies on one computer, and a third next to it."""
    with Lan(2) as lan:
        a = Node(lan, 1, "A", 1001)
        b = Node(lan, 1, "B", 1002)
        c = Node(lan, 2, "C", 2001)
        _, ab = found_after(a, b, 0.0)
        _, ba = found_after(b, a, 0.0)
        assert ab["addr"] in ("10.77.0.1:1002", "127.0.0.1:1002"), ab
        assert ba["addr"] in ("10.77.0.1:1001", "127.0.0.1:1001"), ba
        for p in (a, b):
            _, cp = found_after(c, p, 0.0)
            assert cp["addr"] == f"10.77.0.1:{p.port}", cp
            found_after(p, c, 0.0)
        return {}


class ZcPeer:
    """zeroconf_peer.py on one host: announcements shaped by the test."""

    def __init__(self, lan, host, announce=False):
        self.proc = lan.spawn(host, [ZEROCONF_PEER, f"10.77.0.{host}"] + (["announce"] if announce else []))
        self.out = Lines(self.proc)
        assert self.out.wait_for(lambda l: l == '"ready"', WAIT), "zeroconf peer did not start"

    def _do(self, cmd, event, instance):
        since = time.monotonic()
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        done = self.out.wait_for(lambda l: json.loads(l) == {"event": event, "instance": instance}, WAIT, since)
        assert done, f"zeroconf peer: {event} {instance} never happened"

    def register(self, instance, txt, port):
        self._do({"register": instance, "txt": {k: v.hex() for k, v in txt.items()}, "port": port},
                 "registered", instance)

    def unregister(self, instance):
        self._do({"unregister": instance}, "unregistered", instance)

    def resolve(self, name):
        """What zeroconf knows of the full service name now; None when it cannot resolve it."""
        since = time.monotonic()
        self.proc.stdin.write(json.dumps({"resolve": name}) + "\n")
        self.proc.stdin.flush()
        hit = self.out.wait_for(lambda l: '"resolved"' in l and json.loads(l)["name"] == name, 5, since)
        return json.loads(hit[1]) if hit else None


def strict_json(text):
    """The value of `text`, which must be valid UTF-8 (no bytes passed through as
    surrogates) and valid JSON."""
    text.encode("utf-8")  # raises on a byte that was not UTF-8
    return json.loads(text)


def foreign_stacks():
    """python-zeroconf sees our announcement exactly (every address of the host, IPv6
    included), and we list its announcement; a system avahi-daemon runs beside our copy
    all the while."""
    with Lan(2) as lan:
        daemon = None
        if shutil.which("avahi-daemon"):
            # ip netns exec gives the command a mount namespace of its own: a tmpfs on /run
            # there holds the daemon's pid file and config without touching the machine's.
            daemon = lan.spawn(1, ["sh", "-c",
                                   "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && "
                                   "printf '[server]\\nuse-ipv6=no\\nenable-dbus=no\\n' > /run/avahi-daemon/t.conf && "
                                   "exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f /run/avahi-daemon/t.conf 2>&1"])
            started = Lines(daemon).wait_for(lambda l: "Server startup complete" in l, WAIT)
            assert started and daemon.poll() is None, "avahi-daemon did not start"
        else:
            log("foreign_stacks: no avahi-daemon installed, running without it")
        # A routable IPv6 address besides the link-local one the link got by itself.
        lan.ip(1, "-6", "addr", "add", "fd77::1/64", "dev", "eth0", "nodad")
        v6 = {a["local"] for a in json.loads(subprocess.check_output(
            ["ip", "-n", f"{lan.prefix}-h1", "-j", "-6", "addr", "show", "dev", "eth0"]))[0]["addr_info"]}
        assert "fd77::1" in v6 and any(x.startswith("fe80:") for x in v6), v6
        a = Node(lan, 1, "Ann \u00e9", 5555)
        zc = ZcPeer(lan, 2, announce=True)
        b = Node(lan, 2, "Bob", 6666)

        full = a.id + "._parcelry._udp.local."
        hit = zc.out.wait_for(lambda l: json.loads(l) != "ready" and json.loads(l)["name"] == full, WAIT)
        assert hit, "zeroconf never resolved our service"
        seen = json.loads(hit[1])
        assert seen["server"] == a.id + ".local.", seen
        assert seen["port"] == 5555, seen
        assert seen["txt"] == ["peer_id=" + a.id, "name=Ann \u00e9", "cert_sha256=" + a.cert], seen
        # Every address of the host is announced, IPv4 and IPv6 alike (the address records
        # may come one by one: ask again until they are all there).
        want = {"10.77.0.1"} | v6
        assert until(lambda: set((zc.resolve(full) or {}).get("addresses", [])) == want), (zc.resolve(full), want)

        hit = a.event("peer-found", WAIT, 0.0, peer_id="zc-peer")
        assert hit, "we never listed the zeroconf peer"
        # Peers are listed under IPv4 only.
        assert json.loads(hit[1].split(" ", 2)[2]) == {"peer_id": "zc-peer", "display_name": "Zed",
                                                      "addr": "10.77.0.2:4321"}
        _, ab = found_after(a, b, 0.0)
        _, ba = found_after(b, a, 0.0)
        assert ab["addr"] == "10.77.0.2:6666" and ba["addr"] == "10.77.0.1:5555", (ab, ba)
        assert a.peers()["zc-peer"] == ("Zed", "10.77.0.2:4321", "")  # no fingerprint: stored empty
        assert daemon is None or daemon.poll() is None, "avahi-daemon fell over"
        return {}


def unreadable_name():
    """A peer whose name is not UTF-8 is listed with U+FFFD in its place, and the list
    the page asks for stays readable."""
    with Lan(2) as lan:
        a = Node(lan, 1, "A", 1001)
        zc = ZcPeer(lan, 2)
        zc.register("bad-name", {"peer_id": b"bad-name", "name": b"Bad\xff\xfe name \xe2\x82"}, 4400)
        want = {"peer_id": "bad-name", "display_name": "Bad\ufffd\ufffd name \ufffd", "addr": "10.77.0.2:4400"}
        hit = a.event("peer-found", WAIT, 0.0, peer_id="bad-name")
        assert hit, "the peer with the unreadable name was never listed"
        assert strict_json(hit[1].split(" ", 2)[2]) == want, hit[1]
        assert strict_json(a.list_peers()) == [want]
        return {}


def odd_entries():
    """Announcements whose TXT peer_id is not their instance name are listed, and leave
    the list when they are withdrawn."""
    with Lan(2) as lan:
        a = Node(lan, 1, "A", 1001)
        zc = ZcPeer(lan, 2)
        odd = [(f"odd-{i}", f"ghost-{i}") for i in range(6)]
        for i, (instance, peer_id) in enumerate(odd):
            zc.register(instance, {"peer_id": peer_id.encode(), "name": instance.encode()}, 4500 + i)
        for instance, peer_id in odd:
            assert a.event("peer-found", WAIT, 0.0, peer_id=peer_id), f"{peer_id} never listed"
        t0 = time.monotonic()
        for instance, _ in odd:
            zc.unregister(instance)
        worst = 0.0
        for instance, peer_id in odd:
            hit = a.event("peer-lost", WAIT, t0, peer_id=peer_id)
            assert hit, f"{peer_id} stayed listed after {instance} was withdrawn"
            worst = max(worst, hit[0] - t0)
        assert until(lambda: a.peers() == {}), a.peers()
        assert strict_json(a.list_peers()) == []
        return {"last odd entry lost after s": worst}


def address_change():
    """A copy whose address is replaced is listed under the new one, and the copy whose
    address changed does not drop its peers meanwhile."""
    with Lan(2) as lan:
        a = Node(lan, 1, "A", 1001)
        b = Node(lan, 2, "B", 2002)
        found_after(a, b, 0.0)
        found_after(b, a, 0.0)
        fig = {}
        start = time.monotonic()
        lan.run(2, "sysctl", "-qw", "net.ipv4.conf.eth0.promote_secondaries=1")
        steps = [("new address added first s", "10.77.0.2", "10.77.0.12"),
                 ("old address removed first s", "10.77.0.12", "10.77.0.22")]
        for label, old, new in steps:
            t0 = time.monotonic()
            change = [("add", new), ("del", old)] if "added" in label else [("del", old), ("add", new)]
            for op, addr in change:
                lan.ip(2, "addr", op, addr + "/24", "dev", "eth0")
            hit = a.event("peer-found", WAIT, t0, peer_id=b.id, addr=new + ":2002")
            assert hit, f"{label}: the new address never arrived"
            fig[label] = hit[0] - t0
        assert until(lambda: a.peers().get(b.id) == ("B", "10.77.0.22:2002", b.cert)), a.peers()
        # B still lists A, and said nothing of losing it at any time before this answer.
        assert a.id in b.peers(), "B lost A"
        about_a = [(round(t - start, 2), l) for t, l in b.out.seen if a.id in l]
        assert not b.event("peer-lost", 0, 0.0, peer_id=a.id), f"B dropped A while its address changed: {about_a}"
        return fig


SCENARIOS = {f.__name__: f for f in (two_hosts, three_hosts, vanish, one_namespace, foreign_stacks,
                                     unreadable_name, odd_entries, address_change)}


def main():
    names = sys.argv[3:] or list(SCENARIOS)
    results = {}

    def run(name):
        t0 = time.monotonic()
        try:
            fig = SCENARIOS[name]()
            results[name] = (True, fig, time.monotonic() - t0)
        except Exception:
            results[name] = (False, traceback.format_exc(), time.monotonic() - t0)

    threads = [threading.Thread(target=run, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = 0
    for name in names:
        ok, info, took = results[name]
        if ok:
            figs = ", ".join(f"{k} {v:.2f}" for k, v in info.items())
            log(f"PASS {name} ({took:.1f} s){': ' + figs if figs else ''}")
        else:
            failed += 1
            log(f"FAIL {name} ({took:.1f} s)\n{info}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
