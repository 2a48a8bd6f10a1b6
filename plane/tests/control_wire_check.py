#!/usr/bin/python3
"""A second reading of the tunnel's control frames, for cross-checking the C++ side.

Written from the protocol description alone on python3-cryptography, python3-lz4
and zlib. Usage: control_wire_check.py IN OUT. IN is a JSON document of keys and
of datagrams that the client built, each with what it should hold; every one is
opened and checked here. OUT receives datagrams in the access server's role for
the client to classify. Exits non-zero with a message on the first mismatch.
"""

import json
import os
import struct
import sys
import zlib

import lz4.block
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

KIND_CRC = 0x7E1C0A5D
KIND_PLAIN = 0x7E1C0A5C
SHUFFLE_IV = b"pW7#tYq2Lm9&Zc4V"


def fail(msg):
    print("control_wire_check: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def seq_iv(n):
    s = str(n)
    while len(s) <= 15:
        s += s
    return s[:16].encode()


def pad16(b):
    return b + bytes(-len(b) % 16)


def open_envelope(key, dg):
    check(len(dg) >= 16, "envelope too short")
    plain = cbc(key, SHUFFLE_IV, dg[: len(dg) // 16 * 16], False)
    kind, n = struct.unpack(">II", plain[4:12])
    check(kind in (KIND_CRC, KIND_PLAIN), "envelope kind %08x" % kind)
    payload = plain[12 : 12 + n]
    check(len(payload) == n, "envelope truncated")
    if kind == KIND_CRC:
        (crc,) = struct.unpack(">I", plain[12 + n : 16 + n])
        check(crc == zlib.crc32(payload), "envelope crc")
    return payload


def seal_envelope(key, payload):
    body = os.urandom(4) + struct.pack(">II", KIND_CRC, len(payload)) + payload
    body += struct.pack(">I", zlib.crc32(payload))
    body += os.urandom(16 - len(body) % 16)
    return cbc(key, SHUFFLE_IV, body, True) + os.urandom(os.urandom(1)[0] & 15)


class Reader:
    def __init__(self, b, pos=0):
        self.b, self.pos = b, pos

    def take(self, n):
        check(self.pos + n <= len(self.b), "field past the end")
        v = self.b[self.pos : self.pos + n]
        self.pos += n
        return v

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]

    def blob(self):
        return self.take(self.u32())


def blob(b):
    return struct.pack(">I", len(b)) + b


def lz4_open(frame):
    if not frame:
        return b""
    if frame[0] == 0:
        return frame[1:]
    if frame[0] == 1:
        return lz4.block.decompress(frame[1:], uncompressed_size=1 << 20)
    return frame


def lz4_frame(data):
    if len(data) <= 255:
        return b"\x00" + data
    return b"\x01" + lz4.block.compress(data, store_size=False)


def control_frame(shuf_key, dg):
    payload = open_envelope(shuf_key, dg)
    check(payload[:1] == b"\x00", "control marker")
    frame = payload[1:]
    check(len(frame) >= 16, "frame shorter than its header")
    seq, flags, r1, cmd, r2, sid = struct.unpack(">IBBBBQ", frame[:16])
    check(r1 == 0 and r2 == 0, "reserved header bytes")
    return frame, seq, flags, cmd, sid


def encrypted_body(aes_key, frame, seq):
    ct = frame[16:]
    check(len(ct) % 16 == 0, "body not whole blocks")
    plain = cbc(aes_key, seq_iv(seq), ct, False)
    check(struct.unpack(">I", plain[:4])[0] == seq, "inner sequence number")
    return plain


def check_handshake(doc, e):
    frame, seq, flags, cmd, sid = control_frame(doc["shuf"], bytes.fromhex(e["datagram"]))
    check((seq, flags, cmd, sid) == (e["seq"], 3, 0, 0), "handshake header")
    r = Reader(frame, 16)
    server_pub, client_pub, secret = r.blob(), r.blob(), r.blob()
    check(r.pos == len(frame), "bytes after the handshake fields")
    check(client_pub == doc["client_pub"], "handshake client key")
    server = X25519PrivateKey.from_private_bytes(doc["server_priv"])
    check(server_pub == server.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw), "handshake server key")
    shared = server.exchange(X25519PublicKey.from_public_bytes(client_pub))
    plain = cbc(shared, seq_iv(seq), secret, False)
    pr = Reader(plain)
    n = pr.u32()
    inner = Reader(pr.take(n))
    check(inner.u64() == 0, "handshake leading zero")
    check(inner.blob() == server_pub, "secret server key")
    check(inner.blob() == doc["aes"], "secret AES key")
    check(inner.blob() == bytes.fromhex(e["devuuid"]), "secret devuuid")
    check(inner.blob() == bytes.fromhex(e["app_name"]), "secret app name")
    check(inner.blob() == b"" and inner.blob() == b"", "secret reserved fields")
    check(inner.pos == n, "bytes after the secret fields")
    check(plain[4 + n :] == bytes(len(plain) - 4 - n), "secret zero padding")


def check_ack(doc, e):
    frame, seq, flags, cmd, sid = control_frame(doc["shuf"], bytes.fromhex(e["datagram"]))
    check(len(frame) == 32, "ack frame size %d" % len(frame))
    check((seq, flags, cmd, sid) == (e["seq"], 6, 13, e["session"]), "ack header")
    plain = encrypted_body(doc["aes"], frame, seq)
    check(plain[4:13] == b"\x01" + struct.pack(">II", e["acked"], e["acked"]), "ack range")
    check(plain[13:] == bytes(3), "ack padding")


def check_message(doc, e):
    single = {4: 4, 5: 5}[e["command"]]
    mid, last = {4: (7, 8), 5: (9, 10)}[e["command"]]
    dgs = [bytes.fromhex(d) for d in e["datagrams"]]
    joined = b""
    first_seq = None
    for i, dg in enumerate(dgs):
        frame, seq, flags, cmd, sid = control_frame(doc["shuf"], dg)
        check(flags == 3 and sid == e["session"], "message header")
        is_last = i == len(dgs) - 1
        if len(dgs) == 1:
            check(cmd == single and seq == e["message_id"], "single fragment numbering")
        else:
            check(cmd == (last if is_last else mid), "fragment command %d" % cmd)
        r = Reader(encrypted_body(doc["aes"], frame, seq), 4)
        check(r.u32() == e["message_id"], "fragment message id")
        if i == 0:
            first_seq = seq
        if len(dgs) > 1 and is_last:
            check(r.u32() == first_seq, "last fragment's first number")
        chunk = r.blob()
        check(len(chunk) <= 1100, "chunk over 1100 bytes")
        check(is_last or len(chunk) == 1100, "short middle chunk")
        joined += chunk
    r = Reader(joined)
    check(r.blob() == e["name"].encode(), "message name")
    check(lz4_open(r.blob()) == bytes.fromhex(e["data"]), "message data")
    check(r.pos == len(joined), "bytes after the message")


def server_frame(doc, seq, cmd, sid, fields):
    ct = cbc(doc["aes"], seq_iv(seq), pad16(struct.pack(">I", seq) + fields), True)
    return seal_envelope(doc["shuf"], b"\x00" + struct.pack(">IBBBBQ", seq, 3, 0, cmd, 0, sid) + ct)


def make(doc, m):
    sid = m["session"]
    out = {}
    out["accept"] = server_frame(doc, 9000, 1, sid,
                                 blob(doc["client_pub"]) + struct.pack(">Q", sid) + blob(b"x")
                                 + struct.pack(">IQ", m["handshake_seq"], 1)).hex()
    note = lz4_frame(blob(m["notice_name"].encode()) + blob(bytes.fromhex(m["notice_body"])))
    out["notice"] = server_frame(doc, 0xFFFFFFFC, 5, sid, struct.pack(">I", 1) + blob(note)).hex()
    # The server numbers this session's frames across the top of the range.
    answer = lz4_frame(bytes.fromhex(m["response_body"]))
    third = (len(answer) + 2) // 3
    parts = [answer[:third], answer[third : 2 * third], answer[2 * third :]]
    seqs = [0xFFFFFFFF, 0, 1]
    rid = m["request_id"]
    frags = [server_frame(doc, seqs[0], 11, sid, struct.pack(">I", rid) + blob(parts[0])),
             server_frame(doc, seqs[1], 11, sid, struct.pack(">I", rid) + blob(parts[1])),
             server_frame(doc, seqs[2], 12, sid, struct.pack(">II", rid, seqs[0]) + blob(parts[2]))]
    out["response_fragments"] = [f.hex() for f in frags]
    lo, hi = m["ack_range"]
    out["ack"] = server_frame(doc, 0xFFFFFFFD, 13, sid, b"\x01" + struct.pack(">II", lo, hi)).hex()
    return out


def main():
    with open(sys.argv[1]) as f:
        raw = json.load(f)
    doc = {k: bytes.fromhex(raw[k]) for k in ("aes", "shuf", "server_priv", "client_pub")}
    checks = {"handshake": check_handshake, "ack": check_ack, "message": check_message}
    for e in raw["client"]:
        checks[e["kind"]](doc, e)
    with open(sys.argv[2], "w") as f:
        json.dump(make(doc, raw["make"]), f)


if __name__ == "__main__":
    main()
