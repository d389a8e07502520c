#!/usr/bin/python3
"""What discovery costs on the wire while nothing changes: N idle copies on a LAN of
network namespaces, the multicast DNS packets and bytes each one sends per second
(counted on its switch port), for N = 2 and 4. Prints its figures; needs root.

Usage: mdns_traffic.py NODE_BINARY NETNS_SCRIPT [SECONDS]
"""
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "discovery"))
import netns_lan  # noqa: E402
from netns_lan import Lan, Node  # noqa: E402

netns_lan.configure(sys.argv[1], sys.argv[2])
WINDOW = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0


def sent_by_hosts(lan, n):
    """Per host: (packets, bytes) it has sent, i.e. what its switch port received."""
    out = json.loads(subprocess.check_output(["ip", "-n", f"{lan.prefix}-sw", "-s", "-j", "link", "show"]))
    by_name = {l["ifname"]: l["stats64"]["rx"] for l in out}
    return [(by_name[f"p{i}"]["packets"], by_name[f"p{i}"]["bytes"]) for i in range(1, n + 1)]


def measure(n):
    with Lan(n) as lan:
        nodes = [Node(lan, i + 1, f"N{i + 1}", 4000 + i) for i in range(n)]
        for o in nodes:
            for p in nodes:
                if o is not p:
                    assert o.event("peer-found", 10, 0.0, peer_id=p.id), "copies did not find each other"
        time.sleep(5.0)  # past the start-up announcements and first queries
        before = sent_by_hosts(lan, n)
        time.sleep(WINDOW)
        after = sent_by_hosts(lan, n)
        pkts = [(a[0] - b[0]) / WINDOW for a, b in zip(after, before)]
        byts = [(a[1] - b[1]) / WINDOW for a, b in zip(after, before)]
        return sum(pkts) / n, sum(byts) / n


def main():
    print(f"idle discovery traffic over {WINDOW:.0f} s (record lifetime 20 s)")
    for n in (2, 4):
        pkts, byts = measure(n)
        print(f"  {n} copies: each sends {pkts:.3f} packets/s, {byts:.1f} bytes/s; "
              f"per peer it knows {pkts / (n - 1):.3f} packets/s, {byts / (n - 1):.1f} bytes/s")


if __name__ == "__main__":
    main()
