#!/usr/bin/python3
"""The app's side of a tunnel's control socket, for the namespace tests.

  control.py start SOCKET SERVER PORT [ADDRESS [MASK]]
                                        start with a login of uid 4242 (the tunnel's
                                        interface address ADDRESS, 10.8.0.2/24 unless
                                        given), wait for the outcome
  control.py stop SOCKET                stop, wait for disconnected
Prints the last report (one JSON object) and exits 0 when the tunnel reached
the wanted status (connected for start, disconnected for stop), 1 otherwise.
Every wait is bounded.
"""
import base64
import json
import socket
import sys
import time

CONNECTED, DISCONNECTED, CONNECTING, DISCONNECTING = 3, 1, 2, 5


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def dev_info():
    # Fields 1 to 5 of the device record: three texts, two int32 varints.
    rec = b""
    for field, text in ((1, "3f6c2a10-tunnel-as-user"), (2, "1.0.0"), (3, "6.1.0")):
        data = text.encode()
        rec += varint(field << 3 | 2) + varint(len(data)) + data
    for field, value in ((4, 3), (5, 1)):
        rec += varint(field << 3) + varint(value)
    return base64.b64encode(rec).decode()


def configuration(server, port, address="10.8.0.2", mask="255.255.255.0"):
    return {"secretsIncluded": False, "secretAccounts": [], "serverHost": server, "serverPort": str(port),
            "tunnelAddress": address, "tunnelMask": mask, "dns": "10.8.0.53,9.9.9.9",
            "routes": "10.8.0.0 255.255.255.0,203.0.113.0 255.255.255.0", "uid": "4242", "mtu": "1400",
            "dataMode": "fec"}


def connect(path):
    deadline = time.monotonic() + 20
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def wait_for(s, done, limit=40):
    deadline = time.monotonic() + limit
    buf, last = b"", None
    while time.monotonic() < deadline:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            last = json.loads(line)
            if done(last):
                return last
    return last


def main():
    op, path = sys.argv[1], sys.argv[2]
    s = connect(path)
    if op == "start":
        server, port = sys.argv[3], int(sys.argv[4])
        interface = sys.argv[5:7]
        options = {"loginUid": "4242", "loginToken": "token-0123456789", "loginDevInfo": dev_info(),
                   "allowProtocolKeychain": True}
        protocol = {"provider_bundle_identifier": "com.tolvex.corvane.tunnel", "server_address": server,
                    "provider_configuration": configuration(server, port, *interface)}
        s.sendall(json.dumps({"op": "start", "options": options, "protocol": protocol}).encode() + b"\n")
        report = wait_for(s, lambda r: r["status"] not in (CONNECTING, DISCONNECTING) and
                          (r["status"] == CONNECTED or r["last_error"] is not None or r["status"] == DISCONNECTED))
        want = CONNECTED
    elif op == "stop":
        s.sendall(b'{"op":"stop"}\n')
        report = wait_for(s, lambda r: r["status"] == DISCONNECTED)
        want = DISCONNECTED
    else:
        sys.exit("unknown op " + op)
    print(json.dumps(report, ensure_ascii=False))
    sys.exit(0 if report and report["status"] == want else 1)


if __name__ == "__main__":
    main()
