"""The media data plane as a strevalix/1 client receives it: the Welcome's
fields, the limits a receiver derives from them, opening sealed datagrams,
and reassembling and erasure-decoding frames."""

import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import gf16

SESSION_MAGIC = b"QVZ1"
HEADER = struct.Struct("<QIIIIHHHHHHBBBB")  # 40-byte media packet header
MAX_FRAME_BYTES = 64 * 1024 * 1024  # of a session configured from a Welcome


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def welcome_fields(w):
    check(len(w) == 66 and w[:4] == SESSION_MAGIC, f"Welcome of {len(w)} bytes")
    f = {}
    (f["abi"], f["udp_port"], f["width"], f["height"], f["refresh"], f["gf16"], f["fec_pct"],
     f["max_data"], f["shard"], f["encrypt"]) = struct.unpack_from("<IHIIIBBHHB", w, 4)
    f["key"] = w[29:45]
    f["salt"] = w[45:49]
    (f["frames"], f["compositor"], f["gamepad"], f["bitrate"], f["bit_depth"]) = struct.unpack_from("<IBBIB", w, 49)
    f["colour"] = tuple(w[60:64])
    f["chroma"], f["audio"] = w[64], w[65]
    return f


def ceil_div(a, b):
    return -(-a // b)


def receive_limits(welcome):
    """(data shards per block, data + recovery shards per block, blocks per
    frame) a receiver accepts: fixed by the Welcome, whatever percentage the
    host uses later."""
    d, pct = welcome["max_data"], welcome["fec_pct"]
    recovery = ceil_div(d * pct, 100) if pct else 0
    total = min(d + recovery, 65535 if welcome["gf16"] else 255)
    return d, total, ceil_div(ceil_div(MAX_FRAME_BYTES, welcome["shard"]), d)


def open_datagram(aead, prefix, d):
    """A sealed datagram's packet, or None when it does not authenticate."""
    if len(d) < 8 + 16:
        return None
    try:
        return aead.decrypt(prefix + d[:8], d[8:], d[:8])
    except Exception:
        return None


def open_all(welcome, datagrams):
    """The packets of the host's sealed datagrams; every one must open."""
    s = bytearray(welcome["salt"])
    prefix = bytes([s[0] & 0x7F]) + bytes(s[1:4])  # the host seals with bit 7 clear
    aead = AESGCM(welcome["key"])
    packets = []
    for d in datagrams:
        p = open_datagram(aead, prefix, d)
        check(p is not None, f"a datagram of {len(d)} bytes does not open")
        check(len(d) == len(p) + 24, "sealed length")
        packets.append(p)
    return packets


def refused(header, limits):
    """Whether a receiver at these limits refuses the packet."""
    (_ts, _index, _seq, frame_len, _flags, block, block_count, n, r, shard_index, _size,
     _magic, _tag, _scheme, _pflags) = header
    max_data, max_total, max_blocks = limits
    return not (1 <= n <= max_data and 1 <= n + r <= max_total and shard_index < n + r
                and 1 <= block_count <= max_blocks and block < block_count
                and frame_len <= MAX_FRAME_BYTES)


def reassemble(packets, welcome, erase=0, verify_recovery=False):
    """(frame index -> (bytes, timestamp, flags), blocks repaired, blocks
    whose recovery shards were checked, packets refused). `erase` data shards
    of every block are discarded before decoding to make the decoder work."""
    limits = receive_limits(welcome)
    blocks = {}
    meta = {}
    refusals = 0
    for p in packets:
        check(len(p) >= 40, "short packet")
        h = HEADER.unpack_from(p)
        (ts, index, _seq, frame_len, flags, block, block_count, n, r, shard_index, shard_size,
         magic, tag, scheme, pflags) = h
        check(magic == 0xC9 and scheme == 1 and tag == 1 and pflags & 1, "packet header fields")
        check(shard_size == welcome["shard"] and len(p) == 40 + shard_size, "shard size")
        if refused(h, limits):
            refusals += 1
            continue
        meta.setdefault(index, (frame_len, block_count, ts, flags))
        check(meta[index] == (frame_len, block_count, ts, flags), "inconsistent frame header")
        blocks.setdefault((index, block), (n, r, {}))[2].setdefault(shard_index, p[40:])
    frames = {}
    repaired = 0
    verified = 0
    for index, (frame_len, block_count, ts, flags) in sorted(meta.items()):
        out = bytearray()
        ok = True
        for b in range(block_count):
            if (index, b) not in blocks:
                ok = False
                break
            n, r, shards = blocks[(index, b)]
            if len(shards) < n:
                ok = False
                break
            data = [gf16.bytes_to_symbols(shards[i]) if i in shards else None for i in range(n)]
            recovery = [gf16.bytes_to_symbols(shards[n + j]) if n + j in shards else None
                        for j in range(r)]
            if verify_recovery and verified < 2 and all(d is not None for d in data) \
                    and all(s is not None for s in recovery):
                # The recovery shards on the wire are exactly the code's.
                check(gf16.encode(data, r) == recovery, f"recovery shards of frame {index} differ")
                verified += 1
            for k in range(min(erase, n)):
                data[(index * 7 + k * 13) % n] = None
            if any(d is None for d in data):
                data = gf16.recover(data, recovery)
                repaired += 1
            out.extend(b"".join(gf16.symbols_to_bytes(d) for d in data))
        if ok:
            frames[index] = (bytes(out[:frame_len]), ts, flags)
    return frames, repaired, verified, refusals
