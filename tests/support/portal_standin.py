#!/usr/bin/python3
"""Scripted portals on the session bus, for the portal clients' tests.

  portal_standin.py front SCENARIO CALL_LOG [--node ID] [--eis SOCKET]
      Stands in for xdg-desktop-portal itself (org.freedesktop.portal.Desktop:
      ScreenCast, and RemoteDesktop with ConnectToEIS), for what the real
      portal cannot be made to do here.
  portal_standin.py back SCENARIO CALL_LOG --eis SOCKET
      A back end behind the real xdg-desktop-portal: the
      org.freedesktop.impl.portal.RemoteDesktop interface of
      org.freedesktop.impl.portal.desktop.strevalix. Load it with a .portal
      file naming that bus name (the front end reads the back end's
      properties when it starts, so start the back end first).

Every call is appended to CALL_LOG as one JSON line {"call": ..., "options": ...};
option values are written as "<D-Bus type>:<value>" so tests see types. "ready"
is logged once the bus name is owned.

Front-end scenarios:
  ok            every request succeeds: Start answers one stream (ID) and
                devices 7; OpenPipeWireRemote hands out a connection to
                $XDG_RUNTIME_DIR/pipewire-0, ConnectToEIS one to SOCKET
  two-streams   Start answers two streams, ID first
  no-streams    Start answers an empty stream list
  refuse-start  Start answers code 1 (cancelled)
  refuse-select SelectDevices answers code 2
  late          Start answers only after 3 s; the remote is one end of a socket
                pair, and "remote closed" is logged once the other end reads EOF
  no-eis        RemoteDesktop is version 1: ConnectToEIS is an unknown method
Back-end scenarios:
  ok            every request succeeds (devices 7); ConnectToEIS hands out a
                connection to SOCKET
  refuse-start  Start answers code 1 (cancelled)
"""
import argparse
import json
import os
import socket

from gi.repository import Gio, GLib

PATH = "/org/freedesktop/portal/desktop"
FRONT_NAME = "org.freedesktop.portal.Desktop"
BACK_NAME = "org.freedesktop.impl.portal.desktop.strevalix"

OPTS = '<arg type="a{sv}" direction="in"/>'
OUT_PATH = '<arg type="o" direction="out"/>'
FRONT_XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">%(a)s%(o)s</method>
    <method name="SelectSources"><arg type="o" direction="in"/>%(a)s%(o)s</method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>%(a)s%(o)s</method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/>%(a)s<arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession">%(a)s%(o)s</method>
    <method name="SelectDevices"><arg type="o" direction="in"/>%(a)s%(o)s</method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/>%(a)s%(o)s</method>
    <method name="ConnectToEIS"><arg type="o" direction="in"/>%(a)s<arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
""" % {"a": OPTS, "o": OUT_PATH}
FRONT_SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>
"""
ANSWER = '<arg type="u" direction="out"/><arg type="a{sv}" direction="out"/>'
IN_OOS = ('<arg type="o" direction="in"/><arg type="o" direction="in"/>'
          '<arg type="s" direction="in"/>')
BACK_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">%(h)s%(a)s%(r)s</method>
    <method name="SelectDevices">%(h)s%(a)s%(r)s</method>
    <method name="Start">%(h)s<arg type="s" direction="in"/>%(a)s%(r)s</method>
    <method name="ConnectToEIS"><arg type="o" direction="in"/><arg type="s" direction="in"/>%(a)s<arg type="h" direction="out"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
""" % {"h": IN_OOS, "a": OPTS, "r": ANSWER}
BACK_SESSION_XML = """
<node><interface name="org.freedesktop.impl.portal.Session">
  <method name="Close"/><signal name="Closed"/><property name="version" type="u" access="read"/>
</interface></node>
"""

args = None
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
    with open(args.call_log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def connect_unix(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s.detach()


def return_fd(invocation, fd):
    fds = Gio.UnixFDList.new_from_array([fd])
    invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)


def export_session(conn, path, xml):
    def closed(conn, sender, path, iface, method, params, invocation):
        log("Session.Close", path=path)
        invocation.return_value(None)

    def get(conn, sender, path, iface, prop):
        return GLib.Variant("u", 1)

    info = Gio.DBusNodeInfo.new_for_xml(xml)
    keep.append(conn.register_object(path, info.interfaces[0], closed, get, None))


# ---- the front end ----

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


def watch_pair(sock):
    def check(_fd, _cond):
        if sock.recv(1) == b"":
            log("remote closed")
            return False
        return True
    GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP, check)


def front_start_results(iface):
    results = {}
    if iface.endswith("RemoteDesktop"):
        results["devices"] = GLib.Variant("u", 7)
    if args.node is not None:
        streams = [(args.node, {})]
        if args.scenario == "two-streams":
            streams.append((args.node + 1000, {}))
        if args.scenario == "no-streams":
            streams = []
        results["streams"] = GLib.Variant("a(ua{sv})", streams)
    return results


def front_call(conn, sender, path, iface, method, params, invocation):
    short = iface.rsplit(".", 1)[1] + "." + method
    scenario = args.scenario
    if method == "CreateSession":
        options = params.get_child_value(0)
        log(short, options)
        token = options.lookup_value("session_handle_token", GLib.VariantType("s")).get_string()
        session = "%s/session/%s/%s" % (PATH, sender_part(sender), token)
        export_session(conn, session, FRONT_SESSION_XML)
        invocation.return_value(respond(conn, sender, options, 0,
                                        {"session_handle": GLib.Variant("s", session)}))
    elif method in ("SelectSources", "SelectDevices"):
        options = params.get_child_value(1)
        log(short, options, session=params.get_child_value(0).get_string())
        code = 2 if scenario == "refuse-select" and method == "SelectDevices" else 0
        invocation.return_value(respond(conn, sender, options, code, {}))
    elif method == "Start":
        options = params.get_child_value(2)
        log(short, options, parent=params.get_child_value(1).get_string())
        code = 1 if scenario == "refuse-start" else 0
        results = front_start_results(iface) if code == 0 else {}
        invocation.return_value(respond(conn, sender, options, code, results,
                                        3000 if scenario == "late" else 20))
    elif method == "OpenPipeWireRemote":
        log(short, params.get_child_value(1))
        if scenario == "late":
            a, b = socket.socketpair()
            keep.append(a)
            watch_pair(a)
            fd = b.detach()
        else:
            fd = connect_unix(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
        return_fd(invocation, fd)
    elif method == "ConnectToEIS" and scenario != "no-eis":
        log(short, params.get_child_value(1))
        return_fd(invocation, connect_unix(args.eis))
    else:
        if method == "ConnectToEIS":
            log(short, params.get_child_value(1))
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod",
                                     "No such method “%s”" % method)


def front_get(conn, sender, path, iface, prop):
    log("Get", property=iface + "." + prop)
    if iface.endswith("ScreenCast"):
        return GLib.Variant("u", 4)
    return GLib.Variant("u", 1 if args.scenario == "no-eis" else 2)


# ---- the back end ----

def back_call(conn, sender, path, iface, method, params, invocation):
    if method == "ConnectToEIS":
        log(method, params.get_child_value(2), session=params.get_child_value(0).get_string(),
            app_id=params.get_child_value(1).get_string())
        return_fd(invocation, connect_unix(args.eis))
        return
    session = params.get_child_value(1).get_string()
    app_id = params.get_child_value(2).get_string()
    options = params.get_child_value(params.n_children() - 1)
    extra = {"session": session, "app_id": app_id}
    if method == "Start":
        extra["parent"] = params.get_child_value(3).get_string()
    log(method, options, **extra)
    code, results = 0, {}
    if method == "CreateSession":
        export_session(conn, session, BACK_SESSION_XML)
        results = {"session_id": GLib.Variant("s", session.rsplit("/", 1)[1])}
    elif method == "Start":
        if args.scenario == "refuse-start":
            code = 1
        else:
            results = {"devices": GLib.Variant("u", 7)}
    invocation.return_value(GLib.Variant("(ua{sv})", (code, results)))


def back_get(conn, sender, path, iface, prop):
    log("Get", property=iface + "." + prop)
    return GLib.Variant("u", 7 if prop == "AvailableDeviceTypes" else 2)


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["front", "back"])
    p.add_argument("scenario")
    p.add_argument("call_log")
    p.add_argument("--node", type=int)
    p.add_argument("--eis", default="/nonexistent")
    args = p.parse_args()

    front = args.role == "front"
    xml, call, get = (FRONT_XML, front_call, front_get) if front else (BACK_XML, back_call,
                                                                       back_get)

    def on_bus(conn, name):
        for i in Gio.DBusNodeInfo.new_for_xml(xml).interfaces:
            keep.append(conn.register_object(PATH, i, call, get, None))

    Gio.bus_own_name(Gio.BusType.SESSION, FRONT_NAME if front else BACK_NAME,
                     Gio.BusNameOwnerFlags.NONE, on_bus, lambda conn, name: log("ready"), None)
    GLib.MainLoop().run()


main()
