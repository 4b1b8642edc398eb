"""Browses for one DNS-SD service type with python-zeroconf and reports.

usage: browse.py TYPE SEEN_FILE TIMEOUT [INTERFACE_ADDRESS]
Prints one JSON line per added service (name, port, addresses, properties),
creates SEEN_FILE after the first one and then waits for its removal,
printing "removed NAME". Exits when removed or after TIMEOUT seconds.
"""
import json
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf, IPVersion

stype, seen_file, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3])
interface = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
removed = threading.Event()


def on_change(zeroconf, service_type, name, state_change):
    if state_change is ServiceStateChange.Added:
        info = zeroconf.get_service_info(service_type, name, timeout=3000)
        if info is None:
            print(json.dumps({"name": name, "resolved": False}), flush=True)
            return
        props = {k.decode(): (v.decode() if v is not None else None)
                 for k, v in info.properties.items()}
        print(json.dumps({"name": name, "server": info.server, "port": info.port,
                          "addresses": info.parsed_addresses(), "properties": props}),
              flush=True)
        open(seen_file, "w").close()
    elif state_change is ServiceStateChange.Removed:
        print("removed " + name, flush=True)
        removed.set()


zc = Zeroconf(interfaces=[interface], ip_version=IPVersion.V4Only)
ServiceBrowser(zc, stype, handlers=[on_change])
removed.wait(timeout)
zc.close()
