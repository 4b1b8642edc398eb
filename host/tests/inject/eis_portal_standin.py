#!/usr/bin/python3
"""A scripted stand-in for xdg-desktop-portal's RemoteDesktop interface with
ConnectToEIS, for the EI injector's portal source.
Usage: eis_portal_standin.py SCENARIO CALL_LOG EIS_SOCKET

Every call is appended to CALL_LOG as one JSON line {"call": ..., "options": ...};
option values are written as "<D-Bus type>:<value>".

Scenarios:
  ok           every request succeeds, Start grants devices 7 and ConnectToEIS
               hands out a connection to EIS_SOCKET
  deny         Start answers code 1 (cancelled)
  deny-select  SelectDevices answers code 2
  no-eis       ConnectToEIS fails as a version 1 portal would
"""
import json
import socket
import sys

from gi.repository import Gio, GLib

SCENARIO = sys.argv[1]
CALL_LOG = sys.argv[2]
EIS_SOCKET = sys.argv[3]

PATH = "/org/freedesktop/portal/desktop"
XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="ConnectToEIS"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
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


def respond(conn, sender, options, code, results):
    token = options.lookup_value("handle_token", GLib.VariantType("s")).get_string()
    path = "%s/request/%s/%s" % (PATH, sender_part(sender), token)

    def fire():
        conn.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                         GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.timeout_add(20, fire)
    return GLib.Variant("(o)", (path,))


def session_closed(conn, sender, path, iface, method, params, invocation):
    log("Session.Close", path=path)
    invocation.return_value(None)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "CreateSession":
        options = params.get_child_value(0)
        log(method, options)
        token = options.lookup_value("session_handle_token", GLib.VariantType("s")).get_string()
        session = "%s/session/%s/%s" % (PATH, sender_part(sender), token)
        info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)
        keep.append(conn.register_object(session, info.interfaces[0], session_closed, None, None))
        invocation.return_value(respond(conn, sender, options, 0,
                                        {"session_handle": GLib.Variant("s", session)}))
    elif method == "SelectDevices":
        options = params.get_child_value(1)
        log(method, options)
        invocation.return_value(respond(conn, sender, options,
                                        2 if SCENARIO == "deny-select" else 0, {}))
    elif method == "Start":
        options = params.get_child_value(2)
        log(method, options, parent=params.get_child_value(1).get_string())
        code = 1 if SCENARIO == "deny" else 0
        results = {"devices": GLib.Variant("u", 7)} if code == 0 else {}
        invocation.return_value(respond(conn, sender, options, code, results))
    elif method == "ConnectToEIS":
        log(method, params.get_child_value(1))
        if SCENARIO == "no-eis":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod",
                                         "No such method “ConnectToEIS”")
            return
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(EIS_SOCKET)
        fds = Gio.UnixFDList.new_from_array([s.detach()])
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, iface, prop):
    return GLib.Variant("u", 1 if SCENARIO == "no-eis" else 2)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    keep.append(conn.register_object(PATH, info.interfaces[0], on_call, on_get, None))


def on_name(conn, name):
    log("ready")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop",
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, None)
GLib.MainLoop().run()
