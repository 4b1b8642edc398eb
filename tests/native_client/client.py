#!/usr/bin/env python3
"""An independent strevalix/1 client for the native host's tests.

Written against the protocol description only (Debian's aioquic, cryptography
and spake2; no code of the host). It pairs with the host's PIN, connects again
as a trusted client, negotiates (Hello, Welcome, Start), punches the data
plane, receives the synthetic stream, opens every datagram (AES-128-GCM),
reassembles and erasure-decodes the frames (media.py) and checks every byte;
like a receiver configured from the Welcome it refuses packets beyond the
shards per block and blocks per frame the Welcome implies, and the stream
must hold none, also after the loss report has raised the recovery. While the
stream runs it drives the control messages (mode switch, clock probe, loss
report, link probe) and checks the replies byte for byte. With
--refused-port it first runs a session whose media the link refuses and
checks that the host ends it with close code 1 "error".

Exit status 0 when every check passed; otherwise the reason is printed.
"""

import argparse
import asyncio
import datetime
import hashlib
import hmac
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time

from aioquic.asyncio import connect
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import ConnectionTerminated, StreamDataReceived
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from spake2 import SPAKE2_A

from media import SESSION_MAGIC, Failure, check, open_all, reassemble, welcome_fields

CONTROL_MAGIC = b"QVZc"
HOST_LABEL = b"strevalix-pair host"
CLIENT_LABEL = b"strevalix-pair client"
PUNCH = b"SXpunch1"
PUNCH_LABEL = b"strevalix punch proof"
FRAME_BYTES = 65536


def make_identity(directory):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "independent client")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "client.crt")
    key_path = os.path.join(directory, "client.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    fp = hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).digest()
    return cert_path, key_path, fp


class Control(QuicConnectionProtocol):
    """Collects the bytes of the control stream and the connection's end."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.buffer = bytearray()
        self.changed = asyncio.Event()
        self.terminated = None
        self.stream_id = None

    def quic_event_received(self, event):
        if isinstance(event, StreamDataReceived) and event.stream_id == self.stream_id:
            self.buffer.extend(event.data)
            self.changed.set()
        elif isinstance(event, ConnectionTerminated):
            self.terminated = event
            self.changed.set()

    def host_fingerprint(self):
        cert = self._quic.tls._peer_certificate
        return hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).digest()

    def send_msg(self, body):
        if self.stream_id is None:
            self.stream_id = self._quic.get_next_available_stream_id()
        self._quic.send_stream_data(self.stream_id, struct.pack("<H", len(body)) + body)
        self.transmit()

    async def read_msg(self, timeout=10):
        async def one():
            while True:
                if len(self.buffer) >= 2:
                    n = struct.unpack_from("<H", self.buffer)[0]
                    if len(self.buffer) >= 2 + n:
                        body = bytes(self.buffer[2:2 + n])
                        del self.buffer[:2 + n]
                        return body
                if self.terminated is not None:
                    raise Failure(f"connection ended: {self.terminated.reason_phrase!r}")
                self.changed.clear()
                await self.changed.wait()
        return await asyncio.wait_for(one(), timeout)

    async def read_type(self, wanted, stash, timeout=10):
        """The next control message of type `wanted`; others go to `stash`."""
        for i, body in enumerate(stash):
            if len(body) > 4 and body[4] == wanted:
                return stash.pop(i)
        while True:
            body = await self.read_msg(timeout)
            if len(body) > 4 and body[4] == wanted:
                return body
            stash.append(body)

    async def wait_terminated(self, timeout):
        async def one():
            while self.terminated is None:
                self.changed.clear()
                await self.changed.wait()
            return self.terminated
        return await asyncio.wait_for(one(), timeout)


def quic_config(cert_path, key_path):
    config = QuicConfiguration(is_client=True, alpn_protocols=["qvz1"],
                               verify_mode=ssl.CERT_NONE, max_datagram_frame_size=65535)
    config.load_cert_chain(cert_path, key_path)
    return config


async def pair(args, config, client_fp, host_fp):
    async with connect(args.host, args.port, configuration=config,
                       create_protocol=Control) as c:
        check(c.host_fingerprint() == host_fp, "host certificate does not match the pinned fingerprint")
        spake = SPAKE2_A(args.pin.encode(), idA=client_fp, idB=host_fp)
        outbound = spake.start()
        check(len(outbound) == 33 and outbound[0:1] == b"A", "unexpected SPAKE2 message")
        name = b"independent client"
        c.send_msg(CONTROL_MAGIC + b"\x10" + bytes([len(name)]) + name
                   + struct.pack("<H", len(outbound)) + outbound)
        challenge = await c.read_msg()
        check(challenge[:5] == CONTROL_MAGIC + b"\x11", f"not a PairChallenge: {challenge[:5]!r}")
        m = struct.unpack_from("<H", challenge, 5)[0]
        check(m == 33 and len(challenge) == 39 + m, f"PairChallenge of {len(challenge)} bytes")
        key = spake.finish(challenge[7:7 + m])
        binding = client_fp + host_fp
        host_conf = hmac.new(key, HOST_LABEL + binding, hashlib.sha256).digest()
        check(hmac.compare_digest(host_conf, challenge[7 + m:]), "host key confirmation does not match")
        c.send_msg(CONTROL_MAGIC + b"\x12" + hmac.new(key, CLIENT_LABEL + binding, hashlib.sha256).digest())
        result = await c.read_msg()
        check(result == CONTROL_MAGIC + b"\x13\x01", f"PairResult {result!r}")
        c.close()
    print("paired", flush=True)


class Receiver:
    """A UDP socket drained by a thread into memory, so that decoding never
    makes the kernel drop datagrams."""

    def __init__(self, host, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.bind((host, port))
        self.sock.settimeout(0.1)
        self.datagrams = []
        self.sources = set()
        self.last = None
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def _run(self):
        while not self.stopped:
            try:
                d, src = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            self.datagrams.append(d)
            self.sources.add(src)
            self.last = time.monotonic()

    def stop(self):
        self.stopped = True
        self.thread.join()


def punch_datagram(welcome):
    """The hole punch: the magic, then the proof that we hold the session key
    (HMAC-SHA256 over a label and the host's media port, first 16 bytes)."""
    proof = hmac.new(bytes(welcome["key"]), PUNCH_LABEL + struct.pack(">H", welcome["udp_port"]),
                     hashlib.sha256).digest()[:16]
    return PUNCH + proof


def parse_welcome(w, args):
    f = welcome_fields(w)
    check(f["abi"] == 2, f"Welcome ABI {f['abi']}")
    check((f["width"], f["height"], f["refresh"]) == (args.width, args.height, args.refresh), "mode not echoed")
    check(f["gf16"] == 1 and f["encrypt"] == 1, "expected GF(2^16) FEC and sealing")
    check(f["shard"] == 1452 and f["max_data"] == 4096, "unexpected shard layout")
    check(f["frames"] == args.frames, f"Welcome announces {f['frames']} synthetic frames")
    check(f["compositor"] == 0, "a synthetic session has no compositor")
    check(f["bitrate"] == 20000 and f["bit_depth"] == 8 and f["chroma"] == 1 and f["audio"] == 2,
          "defaults for an unspecified Hello")
    check(f["colour"] == (1, 1, 1, 0), "8-bit sessions are BT.709")
    check(any(f["key"]), "all-zero session key")
    return f


FILLER_BYTES = 1200  # the link probe's access unit at 1000 kbit/s


async def drive_control(c, args):
    """Control messages during the stream; returns the link probe's result."""
    stash = []
    mode = lambda w, h, hz: struct.pack("<III", w, h, hz)
    # First the probe, so that it runs while frames are still being sent.
    c.send_msg(CONTROL_MAGIC + bytes([0x20]) + struct.pack("<II", 1000, 50))
    # An odd width is refused; the reply carries the mode in force.
    c.send_msg(CONTROL_MAGIC + bytes([0x01]) + mode(1921, 1080, 60))
    r = await c.read_type(0x02, stash)
    check(r == CONTROL_MAGIC + bytes([0x02, 0]) + mode(args.width, args.height, args.refresh),
          f"ReconfigureReply to 1921x1080: {r.hex()}")
    c.send_msg(CONTROL_MAGIC + bytes([0x01]) + mode(1920, 1080, 60))
    r = await c.read_type(0x02, stash)
    check(r == CONTROL_MAGIC + bytes([0x02, 1]) + mode(1920, 1080, 60),
          f"ReconfigureReply to 1920x1080: {r.hex()}")
    # A body one byte too long matches nothing; the clock probe after it is answered.
    c.send_msg(CONTROL_MAGIC + bytes([0x01]) + mode(1280, 720, 60) + b"\0")
    echo = bytes(range(0xA0, 0xA8))
    before = time.time_ns()
    c.send_msg(CONTROL_MAGIC + bytes([0x30]) + echo)
    r = await c.read_type(0x31, stash)
    after = time.time_ns()
    check(len(r) == 29 and r[:5] == CONTROL_MAGIC + bytes([0x31]) and r[5:13] == echo,
          f"ClockReply {r.hex()}")
    recv_ns, send_ns = struct.unpack_from("<QQ", r, 13)
    check(before <= recv_ns <= send_ns <= after, "ClockReply readings are not wall-clock time")
    # 35 % loss: the host raises its recovery to 50 % without a reply.
    c.send_msg(CONTROL_MAGIC + bytes([0x04]) + struct.pack("<I", 350000))
    r = await c.read_type(0x21, stash)
    check(len(r) == 29 and r[:5] == CONTROL_MAGIC + bytes([0x21]), f"ProbeResult {r.hex()}")
    sent, aus, duration, wire, dropped = struct.unpack_from("<QIIII", r, 5)
    check(aus > 0 and sent == aus * FILLER_BYTES, f"probe: {aus} fillers, {sent} bytes")
    check(duration >= 50, f"probe ran {duration} ms")
    # One data shard and one recovery shard per filler (at 10 % and at 50 %).
    check(wire + dropped == 2 * aus, f"probe: {wire} + {dropped} datagrams for {aus} fillers")
    check(not stash, f"unexpected control messages: {[b.hex() for b in stash]}")
    return aus, wire


def expected_frame(i):
    body = bytes((i + k) % 256 for k in range(256)) * (FRAME_BYTES // 256)
    return struct.pack("<I", i) + body[4:]


def hello_body(args):
    name = b"independent client"
    return (SESSION_MAGIC + struct.pack("<IIII", 2, args.width, args.height, args.refresh)
            + bytes([0, 0]) + struct.pack("<I", 0) + bytes([len(name)]) + name)


async def refused_stream(args, config, host_fp):
    """A session whose media port the link refuses (the test's firewall makes
    every send of the host to it fail): the host ends the session and closes
    the connection with code 1 "error"."""
    async with connect(args.host, args.port, configuration=config,
                       create_protocol=Control) as c:
        check(c.host_fingerprint() == host_fp, "host certificate does not match the pinned fingerprint")
        c.send_msg(hello_body(args))
        welcome = parse_welcome(await c.read_msg(), args)
        rx = Receiver(args.host, args.refused_port)
        c.send_msg(SESSION_MAGIC + struct.pack("<H", rx.port))
        for _ in range(5):
            rx.sock.sendto(punch_datagram(welcome), (args.host, welcome["udp_port"]))
            await asyncio.sleep(0.05)
        end = await c.wait_terminated(60)
        rx.stop()
        check(end.error_code == 1 and end.reason_phrase == "error",
              f"a failed stream closed with {end.error_code} {end.reason_phrase!r}")
        check(not rx.datagrams, f"{len(rx.datagrams)} datagrams passed the refusing link")
    print("refused stream: closed with 1 'error'", flush=True)


async def stream(args, config, host_fp):
    async with connect(args.host, args.port, configuration=config,
                       create_protocol=Control) as c:
        check(c.host_fingerprint() == host_fp, "host certificate does not match the pinned fingerprint")
        c.send_msg(hello_body(args))
        welcome = parse_welcome(await c.read_msg(), args)
        rx = Receiver(args.host)
        c.send_msg(SESSION_MAGIC + struct.pack("<H", rx.port))
        # Punch until the first media datagram arrives (the host's first
        # frame may take seconds on a loaded machine).
        deadline = time.monotonic() + 20
        while not rx.datagrams and time.monotonic() < deadline:
            rx.sock.sendto(punch_datagram(welcome), (args.host, welcome["udp_port"]))
            await asyncio.sleep(0.05)
        check(rx.datagrams, "no media datagram after punching")
        probe_aus, probe_wire = await drive_control(c, args)
        # The host closes the connection after the last frame (a lost close
        # on a lossy link ends it by the idle time-out instead).
        end = await c.wait_terminated(120)
        if not args.lossy:
            check(end.error_code == 0 and end.reason_phrase == "done",
                  f"host closed with {end.error_code} {end.reason_phrase!r}")
        while time.monotonic() - rx.last < 0.5:
            await asyncio.sleep(0.1)
        rx.stop()
    check(rx.sources == {(args.host, welcome["udp_port"])}, f"media from {rx.sources}")

    packets = open_all(welcome, rx.datagrams)
    frames, repaired, verified, refused = reassemble(packets, welcome, args.erase, True)
    # The Welcome's limits hold at every percentage the loss report gives.
    check(refused == 0, f"{refused} packets beyond the limits the Welcome implies")
    # The link probe's fillers share the frame numbering with the stream.
    fillers = {i: f for i, f in frames.items() if f[2] == 8}
    for data, _ts, _flags in fillers.values():
        check(data == bytes(FILLER_BYTES), "a filler frame is not 1200 zero bytes")
    if not args.lossy:
        check(len(fillers) == probe_aus, f"{len(fillers)} filler frames, the probe sent {probe_aus}")
    synthetic = {}
    for index, (data, ts, flags) in frames.items():
        if flags == 8:
            continue
        check(flags == 5, f"frame {index} flags {flags}")
        synthetic[struct.unpack_from("<I", data)[0]] = (data, ts, flags)
    check(sorted(synthetic) == list(range(args.frames)),
          f"frames received: {sorted(synthetic)} of {args.frames}")
    now = time.time_ns()
    for i in range(args.frames):
        data, ts, flags = synthetic[i]
        check(abs(now - ts) < 600 * 10**9, f"frame {i} timestamp {ts} is not wall-clock time")
        check(data == expected_frame(i), f"frame {i} differs")
    check(verified > 0 or args.erase == 0, "no frame arrived whole to check its recovery shards")
    print(f"frames={len(synthetic)} fillers={len(fillers)} probe_wire={probe_wire} "
          f"datagrams={len(packets)} repaired={repaired} verified={verified}",
          flush=True)
    if args.lossy:
        check(repaired > 0, "no frame needed repair")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--fingerprint", required=True)
    ap.add_argument("--pin", required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=720)
    ap.add_argument("--refresh", type=int, default=60)
    ap.add_argument("--erase", type=int, default=0,
                    help="data shards of every block to discard before decoding")
    ap.add_argument("--lossy", action="store_true",
                    help="the link loses datagrams: expect repairs, tolerate a lost close")
    ap.add_argument("--refused-port", type=int, default=0,
                    help="first run a session whose media port (this one) the link refuses")
    args = ap.parse_args()
    host_fp = bytes.fromhex(args.fingerprint)
    with tempfile.TemporaryDirectory() as d:
        cert_path, key_path, client_fp = make_identity(d)
        config = quic_config(cert_path, key_path)
        await pair(args, config, client_fp, host_fp)
        if args.refused_port:
            await refused_stream(args, config, host_fp)
        await stream(args, config, host_fp)
    print("independent client: all checks passed", flush=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except Failure as e:
        print(f"independent client: FAILED: {e}", file=sys.stderr, flush=True)
        sys.exit(1)
