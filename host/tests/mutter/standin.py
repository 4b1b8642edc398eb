#!/usr/bin/python3
"""A scripted stand-in for Mutter's RemoteDesktop, ScreenCast and
DisplayConfig services, for the branches a real Mutter cannot be made to
take. Usage: standin.py SCENARIO CALL_LOG

Every call is appended to CALL_LOG as one JSON line {"call": ..., "args": ...};
basic values are written as "<D-Bus type code>:<value>" so tests see types.

Scenarios:
  ok                the whole conversation succeeds; the virtual monitor
                    "Meta-0" shows up in the third GetCurrentState after Start
  start-fails       RemoteDesktop.Session.Start answers an error
  no-signal         Start succeeds but PipeWireStreamAdded never comes
  bad-signal        PipeWireStreamAdded carries a string
  no-remote-desktop the RemoteDesktop and ScreenCast names are not owned
  never-appears     the virtual monitor never shows in GetCurrentState
  no-modes          the virtual monitor shows with an empty mode list
  apply-refused     ApplyMonitorsConfig answers an error
  bad-state         GetCurrentState answers another type
  state-fails-later the first GetCurrentState works, every later one fails
  slow-start        Start answers (and announces the stream) only after 21 s
"""
import json
import sys
import time

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SCENARIO = sys.argv[1]
CALL_LOG = sys.argv[2]

RD = "org.gnome.Mutter.RemoteDesktop"
SC = "org.gnome.Mutter.ScreenCast"
DC = "org.gnome.Mutter.DisplayConfig"
RD_SESSION_PATH = "/org/gnome/Mutter/RemoteDesktop/Session/u1"
SC_SESSION_PATH = "/org/gnome/Mutter/ScreenCast/Session/u1"
STREAM_PATH = "/org/gnome/Mutter/ScreenCast/Stream/u1"
SESSION_ID = "rd-session-7"
NODE_ID = 77


def plain(v):
    if isinstance(v, dbus.Boolean):
        return "b:" + ("true" if v else "false")
    for t, code in ((dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"), (dbus.Int32, "i"),
                    (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.UInt64, "t")):
        if isinstance(v, t):
            return "%s:%d" % (code, int(v))
    if isinstance(v, dbus.Double):
        return "d:%r" % float(v)
    if isinstance(v, dbus.ObjectPath):
        return "o:" + str(v)
    if isinstance(v, (dbus.String, str)):
        return "s:" + str(v)
    if isinstance(v, (dbus.Dictionary, dict)):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Struct, dbus.Array, list, tuple)):
        return [plain(x) for x in v]
    return repr(v)


def record(call, *args):
    with open(CALL_LOG, "a") as f:
        f.write(json.dumps({"call": call, "args": [plain(a) for a in args]}) + "\n")


class Failed(dbus.exceptions.DBusException):
    _dbus_error_name = "org.gnome.Mutter.Error.Failed"


state = {"started": False, "reads_after_start": 0, "reads": 0, "serial": 10}


def emit_stream_added(bus):
    msg = dbus.lowlevel.SignalMessage(STREAM_PATH, SC + ".Stream", "PipeWireStreamAdded")
    if SCENARIO == "bad-signal":
        msg.append("seventy-seven", signature="s")
    else:
        msg.append(dbus.UInt32(NODE_ID), signature="u")
    bus.send_message(msg)


class RemoteDesktop(dbus.service.Object):
    @dbus.service.method(RD, in_signature="", out_signature="o")
    def CreateSession(self):
        record("RemoteDesktop.CreateSession")
        return dbus.ObjectPath(RD_SESSION_PATH)


class RemoteDesktopSession(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.bus = bus

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        record("RemoteDesktop.Session.Get", interface, name)
        if interface == RD + ".Session" and name == "SessionId":
            return dbus.String(SESSION_ID, variant_level=1)
        raise Failed("no such property")

    @dbus.service.method(RD + ".Session", in_signature="", out_signature="")
    def Start(self):
        record("RemoteDesktop.Session.Start")
        if SCENARIO == "start-fails":
            raise Failed("could not start the session")
        state["started"] = True
        if SCENARIO == "slow-start":
            time.sleep(21)
        if SCENARIO != "no-signal":
            # Sent before the reply: only a subscription made before Start
            # sees it.
            emit_stream_added(self.bus)

    @dbus.service.method(RD + ".Session", in_signature="", out_signature="")
    def Stop(self):
        record("RemoteDesktop.Session.Stop")
        state["started"] = False


class ScreenCast(dbus.service.Object):
    @dbus.service.method(SC, in_signature="a{sv}", out_signature="o")
    def CreateSession(self, props):
        record("ScreenCast.CreateSession", props)
        return dbus.ObjectPath(SC_SESSION_PATH)


class ScreenCastSession(dbus.service.Object):
    @dbus.service.method(SC + ".Session", in_signature="a{sv}", out_signature="o")
    def RecordVirtual(self, props):
        record("ScreenCast.Session.RecordVirtual", props)
        return dbus.ObjectPath(STREAM_PATH)


def mode(mid, w, h, rate, current=False, preferred=False):
    props = {}
    if current:
        props["is-current"] = dbus.Boolean(True, variant_level=1)
    if preferred:
        props["is-preferred"] = dbus.Boolean(True, variant_level=1)
    return (mid, dbus.Int32(w), dbus.Int32(h), rate, 1.0, [1.0, 2.0],
            dbus.Dictionary(props, signature="sv"))


def monitor(connector, modes):
    return ((connector, "Vendor", "Product", "0x01"), modes,
            dbus.Dictionary({"is-builtin": dbus.Boolean(False, variant_level=1)}, signature="sv"))


def current_state():
    state["reads"] += 1
    state["serial"] += 1
    monitors = [monitor("DP-1", [mode("2560x1440@60", 2560, 1440, 60.0, True, True)])]
    if state["started"]:
        state["reads_after_start"] += 1
        appear = SCENARIO != "never-appears" and state["reads_after_start"] >= 3
        if appear:
            modes = [] if SCENARIO == "no-modes" else [
                mode("1920x1080@60", 1920, 1080, 60.0, True, False),
                mode("1600x900@120", 1600, 900, 120.0),
                mode("1600x900@60", 1600, 900, 60.0, False, True),
            ]
            monitors.append(monitor("Meta-0", modes))
    logical = [(0, 0, 1.0, dbus.UInt32(0), True, [("DP-1", "Vendor", "Product", "0x01")],
                dbus.Dictionary({}, signature="sv"))]
    props = dbus.Dictionary({"layout-mode": dbus.UInt32(1, variant_level=1)}, signature="sv")
    return dbus.UInt32(state["serial"]), monitors, logical, props


STATE_SIG = "ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}"
BAD_STATE_SIG = "ua((ssss)a(suuddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv}"


class DisplayConfig(dbus.service.Object):
    @dbus.service.method(DC, in_signature="", out_signature=STATE_SIG)
    def GetCurrentState(self):
        record("DisplayConfig.GetCurrentState")
        if SCENARIO == "state-fails-later" and state["reads"] >= 1:
            state["reads"] += 1
            raise Failed("display state unavailable")
        return current_state()

    @dbus.service.method(DC, in_signature="uua(iiduba(ssa{sv}))a{sv}", out_signature="")
    def ApplyMonitorsConfig(self, serial, method, logical, props):
        record("DisplayConfig.ApplyMonitorsConfig", serial, method, logical, props)
        if SCENARIO == "apply-refused":
            raise Failed("Logical monitors not adjacent")


class BadDisplayConfig(dbus.service.Object):
    @dbus.service.method(DC, in_signature="", out_signature=BAD_STATE_SIG)
    def GetCurrentState(self):
        record("DisplayConfig.GetCurrentState")
        serial, monitors, logical, props = current_state()
        monitors = [((c), [(m[0], dbus.UInt32(m[1]), dbus.UInt32(m[2]), m[3], m[4], m[5], m[6])
                           for m in modes], p) for (c, modes, p) in monitors]
        return serial, monitors, logical, props


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    if SCENARIO != "no-remote-desktop":
        keep.append(dbus.service.BusName(RD, bus))
        keep.append(dbus.service.BusName(SC, bus))
    keep.append(RemoteDesktop(bus, "/org/gnome/Mutter/RemoteDesktop"))
    keep.append(RemoteDesktopSession(bus, RD_SESSION_PATH))
    keep.append(ScreenCast(bus, "/org/gnome/Mutter/ScreenCast"))
    keep.append(ScreenCastSession(bus, SC_SESSION_PATH))
    config = BadDisplayConfig if SCENARIO == "bad-state" else DisplayConfig
    keep.append(config(bus, "/org/gnome/Mutter/DisplayConfig"))
    # The DisplayConfig name last: tests wait for it as the ready sign.
    keep.append(dbus.service.BusName(DC, bus))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
