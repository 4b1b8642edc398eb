"""Watches the mDNS group on one interface and reports one service type's
PTR records as they pass.

usage: mdns_watch.py TYPE TIMEOUT [INTERFACE_ADDRESS]
Prints "watching TYPE" on standard error once it listens, then for every
PTR answer of TYPE "announced NAME" (TTL above 0) or "goodbye NAME" (TTL 0).
Exits after the first goodbye or after TIMEOUT seconds.
"""
import socket
import struct
import sys
import time

from zeroconf import DNSIncoming
from zeroconf.const import _TYPE_PTR

stype, timeout = sys.argv[1], float(sys.argv[2])
interface = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
sock.bind(("", 5353))
sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton(interface)))
print("watching " + stype, file=sys.stderr, flush=True)

deadline = time.monotonic() + timeout
while time.monotonic() < deadline:
    sock.settimeout(max(0.05, deadline - time.monotonic()))
    try:
        data, _ = sock.recvfrom(9000)
    except socket.timeout:
        break
    message = DNSIncoming(data)
    if not message.is_response():
        continue
    goodbye = False
    for record in message.answers:
        if record.type == _TYPE_PTR and record.name.lower() == stype.lower():
            kind = "goodbye" if record.ttl == 0 else "announced"
            print(kind + " " + record.alias, flush=True)
            goodbye = goodbye or record.ttl == 0
    if goodbye:
        break
