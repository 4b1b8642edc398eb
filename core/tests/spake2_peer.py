#!/usr/bin/python3
"""A pairing peer built on Debian's python3-spake2, for interoperability tests.

  spake2_peer.py params                  -> M and N (hex, compressed)
  spake2_peer.py pwscalar PIN            -> password scalar (hex, little-endian)
  spake2_peer.py start A|B PIN CFP HFP   -> outbound message (hex), then the saved state (hex)
  spake2_peer.py finish STATE PEERMSG    -> shared key, host confirmation, client confirmation (hex)

Identity A is the client fingerprint, identity B the host fingerprint. The
confirmations are HMAC-SHA256 over the protocol's labels and client_fp | host_fp.
"""
import hashlib
import hmac
import json
import sys
from binascii import hexlify, unhexlify

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.parameters.ed25519 import ParamsEd25519

HOST_LABEL = b"strevalix-pair host"
CLIENT_LABEL = b"strevalix-pair client"


def hx(b):
    return hexlify(b).decode("ascii")


def main(argv):
    cmd = argv[1]
    if cmd == "params":
        print(hx(ParamsEd25519.M.to_bytes()))
        print(hx(ParamsEd25519.N.to_bytes()))
    elif cmd == "pwscalar":
        g = ParamsEd25519.group
        print(hx(g.scalar_to_bytes(g.password_to_scalar(argv[2].encode()))))
    elif cmd == "start":
        side, pin, cfp, hfp = argv[2], argv[3].encode(), unhexlify(argv[4]), unhexlify(argv[5])
        cls = SPAKE2_A if side == "A" else SPAKE2_B
        s = cls(pin, idA=cfp, idB=hfp)
        msg = s.start()
        state = {"side": side, "binding": hx(cfp + hfp), "spake": s.serialize().decode("ascii")}
        print(hx(msg))
        print(hx(json.dumps(state).encode("ascii")))
    elif cmd == "finish":
        state = json.loads(unhexlify(argv[2]).decode("ascii"))
        cls = SPAKE2_A if state["side"] == "A" else SPAKE2_B
        s = cls.from_serialized(state["spake"].encode("ascii"))
        try:
            key = s.finish(unhexlify(argv[3]))
        except Exception as e:  # refused peer message
            print(type(e).__name__, file=sys.stderr)
            return 2
        binding = unhexlify(state["binding"])
        print(hx(key))
        print(hmac.new(key, HOST_LABEL + binding, hashlib.sha256).hexdigest())
        print(hmac.new(key, CLIENT_LABEL + binding, hashlib.sha256).hexdigest())
    else:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
