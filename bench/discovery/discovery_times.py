#!/usr/bin/python3
"""How fast discovery reacts, against its goals: real copies (discovery_node, avahi-core)
on LANs of network namespaces, one scenario after the other, ROUNDS times each. Prints
every figure, its worst over the rounds and whether the goal holds; exits 1 when one does
not. The namespace tests check the same behaviour with generous waits; the speed is
judged here, on a machine that is otherwise quiet. Needs root.

Usage: discovery_times.py NODE_BINARY NETNS_SCRIPT [ROUNDS]
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "discovery"))
import netns_lan  # noqa: E402
from netns_lan import Lan, Node  # noqa: E402

netns_lan.configure(sys.argv[1], sys.argv[2])
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3

FOUND_WITHIN = 1.5   # a new copy is listed by the others, and lists them
RENAME_WITHIN = 3.0  # a new name shows on the others
LOST_WITHIN = 30.0   # a copy that vanished without a goodbye leaves the lists
SETTLE = 3.0         # a copy this old is past its start-up announcements

GOALS = {
    "running copy lists a newcomer": FOUND_WITHIN,
    "newcomer lists a running copy": FOUND_WITHIN,
    "slowest listing of three copies started together": FOUND_WITHIN,
    "rename seen": RENAME_WITHIN,
    "killed copy lost": LOST_WITHIN,
    "quit copy lost": LOST_WITHIN,
    "unplugged copy lost": LOST_WITHIN,
}


def seen(observer, kind, since, timeout, **want):
    hit = observer.event(kind, timeout, since, **want)
    return hit[0] - since if hit else float("inf")


def newcomer_and_rename():
    with Lan(2) as lan:
        a = Node(lan, 1, "A", 1111)
        time.sleep(SETTLE)
        b = Node(lan, 2, "B", 2222)
        fig = {"running copy lists a newcomer": seen(a, "peer-found", b.started, 30, peer_id=b.id),
               "newcomer lists a running copy": seen(b, "peer-found", b.started, 30, peer_id=a.id)}
        time.sleep(SETTLE)
        t0 = time.monotonic()
        b.send("rename B2")
        fig["rename seen"] = seen(a, "peer-found", t0, 30, peer_id=b.id, display_name="B2")
        return fig


def three_together():
    with Lan(3) as lan:
        nodes = [Node(lan, i + 1, f"N{i + 1}", 3000 + i) for i in range(3)]
        worst = max(seen(o, "peer-found", max(o.started, p.started), 30, peer_id=p.id)
                    for o in nodes for p in nodes if o is not p)
        return {"slowest listing of three copies started together": worst}


def vanish():
    with Lan(4) as lan:
        obs = Node(lan, 1, "Observer", 1000)
        gone = [Node(lan, i, f"G{i}", 1000 * i) for i in (2, 3, 4)]
        for p in gone:
            assert obs.event("peer-found", 30, 0.0, peer_id=p.id), "copies did not find each other"
        time.sleep(SETTLE)
        t0 = time.monotonic()
        gone[0].proc.send_signal(signal.SIGKILL)
        gone[1].send("quit")
        subprocess.check_call(["ip", "-n", f"{lan.prefix}-sw", "link", "set", "p4", "down"])
        return {f"{label} copy lost": seen(obs, "peer-lost", t0, 90, peer_id=p.id)
                for label, p in zip(("killed", "quit", "unplugged"), gone)}


def main():
    figures = {k: [] for k in GOALS}
    for _ in range(ROUNDS):
        for scenario in (newcomer_and_rename, three_together, vanish):
            for k, v in scenario().items():
                figures[k].append(v)
    missed = 0
    print(f"discovery times over {ROUNDS} round(s), seconds")
    for k, goal in GOALS.items():
        worst = max(figures[k])
        ok = worst < goal
        missed += not ok
        runs = " ".join(f"{v:.2f}" for v in figures[k])
        print(f"  {k}: {runs}; worst {worst:.2f}, goal < {goal:.1f}: {'met' if ok else 'MISSED'}")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
