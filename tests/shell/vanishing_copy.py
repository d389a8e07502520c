#!/usr/bin/python3
"""A running copy of an application for the start-up tests: it owns the application's name
on the session bus and answers a second start the way GApplication does, or leaves the bus
without answering, as a copy does that is ending or restarting:

  vanishing_copy.py APP_ID MODE
    answer                answers the registration and takes the command line over (0)
    leave-at-register     leaves when a start asks for its actions (the registration)
    leave-at-hand-over    answers the registration, leaves when the command line comes
"""
import os
import sys

from gi.repository import Gio, GLib

app_id, mode = sys.argv[1], sys.argv[2]
path = "/" + app_id.replace(".", "/")

XML = """<node>
<interface name="org.gtk.Actions">
  <method name="List"><arg type="as" direction="out"/></method>
  <method name="Describe"><arg type="s" direction="in"/><arg type="(bgav)" direction="out"/></method>
  <method name="DescribeAll"><arg type="a{s(bgav)}" direction="out"/></method>
  <method name="Activate"><arg type="s" direction="in"/><arg type="av" direction="in"/>
    <arg type="a{sv}" direction="in"/></method>
  <method name="SetState"><arg type="s" direction="in"/><arg type="v" direction="in"/>
    <arg type="a{sv}" direction="in"/></method>
</interface>
<interface name="org.gtk.Application">
  <method name="Activate"><arg type="a{sv}" direction="in"/></method>
  <method name="Open"><arg type="as" direction="in"/><arg type="s" direction="in"/>
    <arg type="a{sv}" direction="in"/></method>
  <method name="CommandLine"><arg type="o" direction="in"/><arg type="aay" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="out"/></method>
</interface></node>"""


def on_call(conn, sender, obj, iface, method, params, invocation):
    if method == "DescribeAll":
        if mode == "leave-at-register":
            os._exit(0)
        invocation.return_value(GLib.Variant("(a{s(bgav)})", ({},)))
    elif method == "CommandLine":
        if mode == "leave-at-hand-over":
            os._exit(0)
        invocation.return_value(GLib.Variant("(i)", (0,)))
    elif method == "List":
        invocation.return_value(GLib.Variant("(as)", ([],)))
    else:
        invocation.return_value(None)


def on_bus(conn, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for interface in node.interfaces:
        conn.register_object(path, interface, on_call, None, None)


Gio.bus_own_name(Gio.BusType.SESSION, app_id, Gio.BusNameOwnerFlags.NONE, on_bus, None, None)
GLib.MainLoop().run()
