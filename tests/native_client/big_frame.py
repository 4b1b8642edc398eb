#!/usr/bin/env python3
"""One big keyframe as our host's send path sealed it, taken in as a client
configured from the Welcome takes it (the datagrams come from
big_frame_datagrams; see sealed-big-frame).

The Welcome says 10 % recovery; the frame was sealed after a loss report
raised it to 50 %. Checks: every datagram opens; the frame spans more than
one block and every block carries the raised recovery; no packet exceeds the
limits the Welcome implies; with data and recovery datagrams of every block
discarded, the frame comes back byte for byte.

    big_frame.py DIR BYTES
"""

import struct
import sys

from media import (HEADER, Failure, ceil_div, check, open_all, reassemble, receive_limits, refused,
                   welcome_fields)

RAISED_PCT = 50
DISCARD_DATA = 3  # data shards of every block that never arrive (and one recovery shard)


def read_datagrams(path):
    """Each datagram is stored as a 16-bit little-endian length and its bytes."""
    with open(path, "rb") as f:
        raw = f.read()
    out = []
    at = 0
    while at < len(raw):
        check(at + 2 <= len(raw), "a truncated length")
        n = struct.unpack_from("<H", raw, at)[0]
        check(at + 2 + n <= len(raw), "a truncated datagram")
        out.append(raw[at + 2:at + 2 + n])
        at += 2 + n
    return out


def frame_bytes(length):
    return bytes(((i * 2654435761) >> 13) & 0xFF for i in range(length))


def discarded(h):
    """Whether the link loses this packet."""
    block, n, r, k = h[5], h[7], h[8], h[9]
    return k in {(block * 7 + j * 13 + 1) % n for j in range(DISCARD_DATA)} | {n + block % r}


def main(directory, length):
    with open(f"{directory}/welcome.bin", "rb") as f:
        welcome = welcome_fields(f.read())
    check(welcome["fec_pct"] == 10 and welcome["max_data"] == 4096 and welcome["gf16"] == 1
          and welcome["encrypt"] == 1, "a Welcome with the default shard layout and recovery")
    limits = receive_limits(welcome)
    packets = open_all(welcome, read_datagrams(f"{directory}/datagrams.bin"))
    headers = [HEADER.unpack_from(p) for p in packets]
    check(headers, "no datagrams")
    shapes = {}
    for h in headers:
        shapes.setdefault(h[5], (h[7], h[8]))
    check(len(shapes) == headers[0][6] >= 2, f"{len(shapes)} blocks of {headers[0][6]}")
    for b, (n, r) in sorted(shapes.items()):
        check(r == ceil_div(n * RAISED_PCT, 100), f"block {b}: {n} data and {r} recovery shards")
    check(len(packets) == sum(n + r for n, r in shapes.values()), f"{len(packets)} datagrams")
    # A full block at the raised percentage is what this client must refuse.
    full = headers[0][:7] + (limits[0], ceil_div(limits[0] * RAISED_PCT, 100)) + headers[0][9:]
    check(refused(full, limits), "a block beyond the Welcome's limit is accepted")

    kept = [p for p, h in zip(packets, headers) if not discarded(h)]
    frames, repaired, _, refusals = reassemble(kept, welcome)
    check(refusals == 0, f"{refusals} packets beyond the limits {limits} the Welcome implies")
    check(len(frames) == 1, f"{len(frames)} frames rebuilt")
    data, ts, flags = next(iter(frames.values()))
    check(ts == 77 and flags == 5, f"timestamp {ts}, flags {flags}")
    check(repaired == len(shapes), f"{repaired} of {len(shapes)} blocks repaired")
    check(data == frame_bytes(length), f"the frame's {len(data)} bytes differ from the {length} sent")
    print(f"blocks={sorted(shapes.values())} limit={limits[1]} datagrams={len(packets)} "
          f"discarded={len(packets) - len(kept)} repaired={repaired}: {length} bytes rebuilt",
          flush=True)


if __name__ == "__main__":
    try:
        main(sys.argv[1], int(sys.argv[2]))
    except Failure as e:
        print(f"independent client: FAILED: {e}", file=sys.stderr, flush=True)
        sys.exit(1)
