#!/usr/bin/python3
"""A scripted stand-in for xdg-desktop-portal's ScreenCast and RemoteDesktop
interfaces, for what a real portal cannot be made to do here.
Usage: portal_standin.py SCENARIO CALL_LOG NODE_ID

Every call is appended to CALL_LOG as one JSON line {"call": ..., "options": ...};
option values are written as "<D-Bus type>:<value>" so tests see types.

Scenarios:
  ok           the conversation succeeds with one stream (NODE_ID); the remote
               is a connection to $XDG_RUNTIME_DIR/pipewire-0
  two-streams  Start answers two streams, NODE_ID first
  no-streams   Start answers an empty stream list
  refuse-start Start answers code 1 (cancelled)
  late         Start answers only after 3 s; the remote is one end of a socket
               pair, and "remote closed" is logged once the other end reads EOF
"""
import json
import os
import socket
import sys

from gi.repository import Gio, GLib

SCENARIO = sys.argv[1]
CALL_LOG = sys.argv[2]
NODE_ID = int(sys.argv[3])

PATH = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>
"""

keep = []


def log(call, options=None, **extra):
    entry = {"call": call}
    if options is not None:
        entry["options"] = {}
        for i in range(options.n_children()):
            e = options.get_child_value(i)
            v = e.get_child_value(1).get_variant()
            entry["options"][e.get_child_value(0).get_string()] = (
                v.get_type_string() + ":" + json.dumps(v.unpack()))
    entry.update(extra)
    with open(CALL_LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def sender_part(sender):
    return sender[1:].replace(".", "_")


def respond(conn, sender, options, code, results, delay_ms=20):
    token = options.lookup_value("handle_token", GLib.VariantType("s")).get_string()
    path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)

    def fire():
        conn.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                         GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.timeout_add(delay_ms, fire)
    return GLib.Variant("(o)", (path,))


def session_closed(conn, sender, path, iface, method, params, invocation):
    log("Session.Close", path=path)
    invocation.return_value(None)


def new_session(conn, sender, options):
    token = options.lookup_value("session_handle_token", GLib.VariantType("s")).get_string()
    path = "%s/session/%s/%s" % (PATH, sender_part(sender), token)
    info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)
    keep.append(conn.register_object(path, info.interfaces[0], session_closed, None, None))
    return path


def watch_pair(sock):
    def check(_fd, _cond):
        if sock.recv(1) == b"":
            log("remote closed")
            return False
        return True
    GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP, check)


def on_call(conn, sender, path, iface, method, params, invocation):
    short = iface.rsplit(".", 1)[1] + "." + method
    if method == "CreateSession":
        options = params.get_child_value(0)
        log(short, options)
        session = new_session(conn, sender, options)
        invocation.return_value(respond(conn, sender, options, 0,
                                        {"session_handle": GLib.Variant("s", session)}))
    elif method in ("SelectSources", "SelectDevices"):
        options = params.get_child_value(1)
        log(short, options, session=params.get_child_value(0).get_string())
        invocation.return_value(respond(conn, sender, options, 0, {}))
    elif method == "Start":
        options = params.get_child_value(2)
        log(short, options, parent=params.get_child_value(1).get_string())
        streams = [(NODE_ID, {})]
        if SCENARIO == "two-streams":
            streams.append((NODE_ID + 1000, {}))
        if SCENARIO == "no-streams":
            streams = []
        code = 1 if SCENARIO == "refuse-start" else 0
        results = {"streams": GLib.Variant("a(ua{sv})", streams)} if code == 0 else {}
        invocation.return_value(respond(conn, sender, options, code, results,
                                        3000 if SCENARIO == "late" else 20))
    elif method == "OpenPipeWireRemote":
        log(short, params.get_child_value(1))
        if SCENARIO == "late":
            a, b = socket.socketpair()
            keep.append(a)
            watch_pair(a)
            fd = b.detach()
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
            fd = s.detach()
        fds = Gio.UnixFDList.new_from_array([fd])
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, iface, prop):
    log("Get", property=iface + "." + prop)
    return GLib.Variant("u", 4 if iface.endswith("ScreenCast") else 2)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    for i in info.interfaces:
        keep.append(conn.register_object(PATH, i, on_call, on_get, None))


def on_name(conn, name):
    log("ready")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
GLib.MainLoop().run()
