#!/usr/bin/python3
"""An independent mDNS peer (python-zeroconf) for the namespace tests.

Usage: zeroconf_peer.py ADDR [announce]
Browses "_parcelry._udp.local." on ADDR and prints one JSON line per change:
  {"event": "found", "name": ..., "server": ..., "port": ..., "addresses": [...], "txt": [...]}
  {"event": "removed", "name": ...}
("txt" holds the raw TXT strings in wire order). With "announce" it also announces
"zc-peer" (host zc-peer.local., port 4321, TXT peer_id=zc-peer, name=Zed). It prints
"ready" once it has started and runs until killed.

Commands on standard input, one JSON object a line, for announcements a test shapes:
  {"register": INSTANCE, "txt": {KEY: HEX OF THE VALUE'S BYTES, ...}, "port": N}
      announces INSTANCE on ADDR (host INSTANCE.local.), then prints
      {"event": "registered", "instance": INSTANCE}
  {"unregister": INSTANCE}
      withdraws it with a goodbye, then prints {"event": "unregistered", "instance": INSTANCE}
  {"resolve": FULL NAME}
      resolves it again and prints what it knows now, as "found" does but with
      "event": "resolved" (nothing when it cannot)
"""
import json
import socket
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

TYPE = "_parcelry._udp.local."


def raw_txt(text):
    out, i = [], 0
    while text and i < len(text):
        n = text[i]
        out.append(text[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def main():
    addr = sys.argv[1]
    announce = len(sys.argv) > 2 and sys.argv[2] == "announce"
    zc = Zeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
    lock = threading.Lock()

    def say(obj):
        with lock:
            print(json.dumps(obj), flush=True)

    def resolve(name, event):
        info = zc.get_service_info(TYPE, name, timeout=3000)
        if info is None:
            return
        say({
            "event": event,
            "name": name,
            "server": info.server,
            "port": info.port,
            "addresses": info.parsed_addresses(),
            "txt": raw_txt(info.text),
        })

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Removed:
            say({"event": "removed", "name": name})
            return
        threading.Thread(target=resolve, args=(name, "found"), daemon=True).start()

    ServiceBrowser(zc, TYPE, handlers=[on_change])
    if announce:
        info = ServiceInfo(TYPE, "zc-peer." + TYPE, addresses=[socket.inet_aton(addr)], port=4321,
                           properties={"peer_id": "zc-peer", "name": "Zed"}, server="zc-peer.local.")
        zc.register_service(info)
    say("ready")

    shaped = {}
    for line in sys.stdin:
        cmd = json.loads(line)
        if "register" in cmd:
            instance = cmd["register"]
            props = {k.encode(): bytes.fromhex(v) for k, v in cmd["txt"].items()}
            info = ServiceInfo(TYPE, instance + "." + TYPE, addresses=[socket.inet_aton(addr)], port=cmd["port"],
                               properties=props, server=instance + ".local.")
            zc.register_service(info)
            shaped[instance] = info
            say({"event": "registered", "instance": instance})
        elif "resolve" in cmd:
            resolve(cmd["resolve"], "resolved")
        elif "unregister" in cmd:
            instance = cmd["unregister"]
            zc.unregister_service(shaped.pop(instance))
            say({"event": "unregistered", "instance": instance})
    threading.Event().wait()


if __name__ == "__main__":
    main()
