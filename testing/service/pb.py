"""A small protobuf wire codec of the stand-in's own.

Decoding yields a list of (field, wire_type, value) in arrival order: an int
for varints and fixed values, bytes for length-delimited ones. Nothing here
knows the client's code; it is read off the protocol description alone.
"""


class DecodeError(ValueError):
    pass


def varint(n):
    if n < 0:
        n += 1 << 64  # int32/int64 negatives go out sign-extended to 64 bits
    if n >> 64:
        raise ValueError("varint out of range")
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def key(field, wire_type):
    return varint(field << 3 | wire_type)


def uint(field, n):
    return key(field, 0) + varint(n)


def length(field, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    return key(field, 2) + varint(len(data)) + bytes(data)


def read_varint(data, pos):
    result = 0
    shift = 0
    while True:
        if pos >= len(data):
            raise DecodeError("truncated varint")
        b = data[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            break
        shift += 7
        if shift >= 70:
            raise DecodeError("varint too long")
    if result >> 64:
        raise DecodeError("varint exceeds 64 bits")
    return result, pos


def decode(data):
    data = bytes(data)
    fields = []
    pos = 0
    while pos < len(data):
        k, pos = read_varint(data, pos)
        field, wt = k >> 3, k & 7
        if field == 0:
            raise DecodeError("field 0")
        if wt == 0:
            value, pos = read_varint(data, pos)
        elif wt == 1:
            if pos + 8 > len(data):
                raise DecodeError("truncated fixed64")
            value = int.from_bytes(data[pos:pos + 8], "little")
            pos += 8
        elif wt == 2:
            n, pos = read_varint(data, pos)
            if pos + n > len(data):
                raise DecodeError("truncated bytes")
            value = data[pos:pos + n]
            pos += n
        elif wt == 5:
            if pos + 4 > len(data):
                raise DecodeError("truncated fixed32")
            value = int.from_bytes(data[pos:pos + 4], "little")
            pos += 4
        else:
            raise DecodeError("wire type %d" % wt)
        fields.append((field, wt, value))
    return fields


def as_int32(n):
    n &= 0xFFFFFFFF
    return n - (1 << 32) if n >> 31 else n


def as_int64(n):
    return n - (1 << 64) if n >> 63 else n
