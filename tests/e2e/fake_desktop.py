#!/usr/bin/python3
"""Stand-ins for the desktop's services in the end-to-end tests: the notification service
(org.freedesktop.Notifications) and the file manager (org.freedesktop.FileManager1) on the
session bus. Each call is written as one JSON line to the file given; "ready" is printed
once both names are owned."""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface>
<interface name="org.freedesktop.FileManager1">
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""

log_path = sys.argv[1]
counter = [0]
owned = set()


def log(entry):
    with open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, _replaces, _icon, summary, body = params.unpack()[:5]
        log({"notify": {"app": app, "summary": summary, "body": body}})
        counter[0] += 1
        invocation.return_value(GLib.Variant("(u)", (counter[0],)))
    elif method == "ShowFolders":
        log({"show_folders": params.unpack()[0]})
        invocation.return_value(None)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "tarno-tests", "1", "1.2")))
    else:
        invocation.return_value(None)


NODE = Gio.DBusNodeInfo.new_for_xml(XML)
PATHS = {"org.freedesktop.Notifications": "/org/freedesktop/Notifications",
         "org.freedesktop.FileManager1": "/org/freedesktop/FileManager1"}


def on_bus(conn, name):
    conn.register_object(PATHS[name], NODE.lookup_interface(name), on_call, None, None)


def on_name(conn, name):
    owned.add(name)
    if len(owned) == len(PATHS):
        print("ready", flush=True)


for bus_name in PATHS:
    Gio.bus_own_name(Gio.BusType.SESSION, bus_name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                     lambda *a: sys.exit(1))
GLib.MainLoop().run()
