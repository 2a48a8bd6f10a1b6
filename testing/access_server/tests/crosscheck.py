#!/usr/bin/env python3
"""Second opinion on the stand-in's envelopes and data packets.

Built from python3-cryptography, python3-lz4 and zlib only, so a fault shared
by the C++ side and this script would have to be made twice.

  crosscheck.py make OUT CRC_KIND PLAIN_KIND   seal cases for the C++ side to open
  crosscheck.py check IN CRC_KIND PLAIN_KIND   open what the C++ side sealed
"""
import os
import struct
import sys
import zlib

import lz4.block
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SHUF_IV = b"pW7#tYq2Lm9&Zc4V"
DATA_IV = b"9135792468024613"


def cbc(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def zero_pad(b):
    return b + b"\0" * (-len(b) % 16)


def lz4_frame(data):
    if len(data) <= 255:
        return b"\0" + data
    return b"\1" + lz4.block.compress(data, store_size=False)


def lz4_unframe(frame):
    if not frame:
        return b""
    if frame[0] == 0:
        return frame[1:]
    if frame[0] == 1:
        return lz4.block.decompress(frame[1:], uncompressed_size=8 << 20)
    return frame


def seal(payload, key, kind, with_crc=True):
    plain = os.urandom(4) + struct.pack(">II", kind, len(payload)) + payload
    if with_crc:
        plain += struct.pack(">I", zlib.crc32(payload))
    plain += os.urandom(16 - len(plain) % 16)
    return cbc(key, SHUF_IV, plain, True) + os.urandom(os.urandom(1)[0] & 15)


def open_envelope(d, key, kinds):
    plain = cbc(key, SHUF_IV, d[: len(d) // 16 * 16], False)
    kind, n = struct.unpack(">II", plain[4:12])
    assert kind in kinds, "kind %08x" % kind
    payload = plain[12 : 12 + n]
    assert len(payload) == n
    if kind == kinds[0]:
        (crc,) = struct.unpack(">I", plain[12 + n : 16 + n])
        assert crc == zlib.crc32(payload), "crc"
    return payload


def make(path, crc_kind, plain_kind):
    with open(path, "w") as out:
        for size in (0, 1, 15, 16, 17, 255, 256, 1400):
            key = os.urandom((16, 24, 32)[size % 3])
            payload = os.urandom(size)
            out.write("env %s %s %s\n" % (key.hex(), seal(payload, key, crc_kind).hex(), payload.hex() or "-"))
        key = os.urandom(16)
        payload = b"no checksum here"
        out.write("env %s %s %s\n" % (key.hex(), seal(payload, key, plain_kind, False).hex(), payload.hex()))
        for size in (20, 200, 1300):
            shuf, aes = os.urandom(16), os.urandom(32)
            sid = int.from_bytes(os.urandom(8), "big") | 1
            body = bytes([7]) * size  # compresses, so the 1300-byte body is an LZ4 block
            inner = b"\0" + struct.pack(">Q", sid) + lz4_frame(body)
            sealed = cbc(aes, DATA_IV, zero_pad(struct.pack(">I", len(inner)) + inner), True)
            packet = b"A" + struct.pack(">Q", sid) + sealed
            out.write("cdata %s %s %d %s %s\n" % (shuf.hex(), aes.hex(), sid, seal(packet, shuf, crc_kind).hex(), body.hex()))


def unhex(x):
    return b"" if x == "-" else bytes.fromhex(x)


def check(path, crc_kind, plain_kind):
    n = 0
    for line in open(path):
        f = line.split()
        if not f:
            continue
        if f[0] == "env":
            key, d, want = (unhex(x) for x in f[1:4])
            assert open_envelope(d, key, (crc_kind, plain_kind)) == want, line
        elif f[0] == "sdata":
            shuf, aes, d, want = (unhex(x) for x in f[1:5])
            p = open_envelope(d, shuf, (crc_kind, plain_kind))
            plain = cbc(aes, DATA_IV, p[1:], False)
            (ln,) = struct.unpack(">I", plain[:4])
            assert lz4_unframe(plain[4 : 4 + ln]) == want, line
        else:
            raise SystemExit("unknown line " + f[0])
        n += 1
    print("checked", n)


if __name__ == "__main__":
    cmd, path, crc_kind, plain_kind = sys.argv[1], sys.argv[2], int(sys.argv[3], 0), int(sys.argv[4], 0)
    {"make": make, "check": check}[cmd](path, crc_kind, plain_kind)
