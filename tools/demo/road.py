#!/usr/bin/env python3
"""The end-to-end road against the local stand-ins.

Runs inside a private network namespace (tools/demo.sh sets it up): starts the
service stand-in on 127.0.0.1:443, then
1. drives one core handle through tvx_cli (the C ABI): bootstrap, consent,
   notice, anonymous sign-in, lines, line choice, connect, tunnel login, the
   system's status reports and disconnect;
2. runs the app's model without a window (tvx_headless) against the service and
   the access-server stand-in: sign-in, connect, the extension's installation,
   the VPN profile, the tunnel process with its TUN device and routes, a ping
   answered through the tunnel, and the stop.
Prints the state of every step and checks what the road must show. Tokens are
never printed.
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

PYTHON = "/usr/bin/python3"
LINES = {"citys": [
    {"name": "hk-01", "region": "hk", "city": "香港"},
    {"name": "jp-02", "region": "jp", "city": "东京"},
    {"name": "us-03", "region": "us", "city": "洛杉矶", "free": True},
]}
# A documentation address: never reached, the core only writes it into the profile.
REMOTE_SERVER = "203.0.113.10:4433"
PROVIDER_KEYS = sorted([
    "serverHost", "serverPort", "tunnelAddress", "tunnelMask", "dns", "routes", "mtu", "dataMode",
    "environment", "lineKey", "lineCity", "uid", "serverSource", "keychainService", "keychainAccessGroup",
    "secretAccounts", "secretsIncluded", "udp"])
PROFILE_KEYS = ["data_mode", "dns", "environment", "keychain_access_group", "keychain_service", "line_city",
                "line_key", "mtu", "routes", "secrets_included", "server_host", "server_port", "server_source",
                "tls_required", "tunnel_address", "tunnel_mask", "udp", "uid"]

failures = []


def check(cond, what):
    print("    %s %s" % ("ok  " if cond else "FAIL", what))
    if not cond:
        failures.append(what)


def redact(value):
    if isinstance(value, dict):
        return {k: ("<redacted>" if "token" in k.lower() else redact(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [redact(v) for v in value]
    return value


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)
    os.replace(tmp, path)


class Core:
    """One core handle behind tvx_cli: a line in, a line out."""

    def __init__(self, cli, data_dir):
        self.proc = subprocess.Popen([cli, "--data-dir", data_dir, "--app-version", "1.0.0",
                                      "--os-version", "Debian", "--language", "zh-Hans"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")

    def line(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        if not out:
            sys.exit("demo: tvx_cli ended")
        return out.strip()

    def send(self, request):
        text = json.dumps(request, ensure_ascii=False)
        print("> " + text)
        reply = json.loads(self.line(text))
        data = reply.get("data")
        head = "ok" if reply["ok"] else "error %s: %s" % (reply["error"]["code"], reply["error"]["message"])
        if isinstance(data, dict) and "vpn" in data:
            vpn = data["vpn"]
            print("  %s | vpn %s (%s) connected=%s since=%s blocker=%s provider=%s" % (
                head, vpn["status"], vpn["primary_action"], vpn["connected"], vpn["connected_since_ms"],
                json.dumps(vpn["blocker"], ensure_ascii=False), "set" if vpn["provider"] else "null"))
        else:
            print("  " + head)
        return reply

    def tunnel_login(self, uid):
        print("> :tunnel_login %d" % uid)
        out = self.line(":tunnel_login %d" % uid)
        print("  " + out)
        return json.loads(out)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def field_bytes(message, number):
    """The bytes of a length-delimited field: a second, small reading of the wire format."""
    i = 0
    while i < len(message):
        key, i = varint(message, i)
        field, kind = key >> 3, key & 7
        if kind == 0:
            _, i = varint(message, i)
        elif kind == 2:
            n, i = varint(message, i)
            if field == number:
                return message[i:i + n]
            i += n
        elif kind in (1, 5):
            i += 8 if kind == 1 else 4
        else:
            raise ValueError("wire type %d" % kind)
    raise ValueError("no field %d" % number)


def varint(b, i):
    n = shift = 0
    while True:
        c = b[i]
        i += 1
        n |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return n, i


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    a = p.parse_args()
    cli = os.path.join(a.build, "tools", "cli", "tvx_cli")
    ca = os.path.join(a.build, "testca")

    work = tempfile.mkdtemp(prefix="tolvex-demo.")
    data = os.path.join(work, "data")
    docs = os.path.join(work, "docs")
    os.makedirs(docs)
    for name in ("appconfig_zh.json", "appconfig_default.json"):
        write_json(os.path.join(docs, name), LINES)
    scenario = os.path.join(work, "scenario.json")
    log = os.path.join(work, "requests.jsonl")
    ready = os.path.join(work, "ready")
    # The stand-in's own default: an access server on this machine.
    write_json(scenario, {"access_servers": ["127.0.0.1:4433"]})

    service = subprocess.Popen([PYTHON, os.path.join(a.source, "testing", "service", "service.py"),
                                "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key"),
                                "--host", "127.0.0.1", "--port", "443", "--scenario", scenario, "--log", log,
                                "--docs", docs, "--ready-file", ready])
    try:
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if service.poll() is not None or time.monotonic() > deadline:
                sys.exit("demo: the service stand-in did not start")
            time.sleep(0.05)
        print("demo: service stand-in on 127.0.0.1:443 in a private network namespace")
        road(Core(cli, data), data, scenario, log)
        tunnel_road(a.build, work, scenario)
    finally:
        service.terminate()
        service.wait(timeout=10)
        # The request log holds the session's token.
        shutil.rmtree(work, ignore_errors=True)

    if failures:
        print("\ndemo: %d check(s) failed" % len(failures))
        for f in failures:
            print("  - " + f)
        sys.exit(1)
    print("\ndemo: the road is complete: the core prepared the tunnel, the app's model started it, "
          "a ping went through the tunnel and came back, and the stop ended it")


def road(core, data, scenario, log):
    print("\n--- start, consents, sign-in, lines")
    core.send({"op": "bootstrap"})
    core.send({"op": "agree_privacy", "agreed": True})
    core.send({"op": "agree_notice", "agreed": True})
    r = core.send({"op": "anonymous_sign_in"})
    check(r["ok"] and r["data"]["session"] is not None, "anonymous sign-in gives a session")
    uid = int(r["data"]["session"]["uid"])
    r = core.send({"op": "refresh_lines"})
    check(r["ok"] and len(r["data"]["lines"]) == 3, "three lines from the service's document")
    r = core.send({"op": "select_line", "key": "hk-01"})
    check(r["ok"] and r["data"]["selected_line"]["key"] == "hk-01", "line hk-01 selected")

    print("\n--- connect while the service offers an access server on this machine")
    r = core.send({"op": "connect"})
    check(not r["ok"] and r["error"] == {"code": "NEEDS_CONFIG", "message": "生产模式不能指向本机"},
          "a local access server is refused in production mode")
    check(r["data"]["vpn"]["status"] == "needs_config", "vpn status needs_config")

    print("\n--- the service's refusals")
    for ret, want in ((305, {"code": "RESTRICTED", "message": "当前地区暂不可用。"}),
                      (210, {"code": "EXPIRED", "message": "会员已到期。"})):
        write_json(scenario, {"methods": {"account.GetAccessServer": {"reply": {"ret": ret}}}})
        with open(os.path.join(data, "session.json"), "rb") as f:
            session_before = f.read()
        r = core.send({"op": "connect"})
        check(not r["ok"] and r["error"] == want, "ret %d gives %s" % (ret, want["code"]))
    check(r["data"]["session"]["is_expire"] is True, "210 marks the session expired in the state document")
    with open(os.path.join(data, "session.json"), "rb") as f:
        check(f.read() == session_before, "210 leaves session.json byte-identical")
    write_json(scenario, {"methods": {"account.GetAccessServer": {"reply": {"ret": 7}}}})
    r = core.send({"op": "connect"})
    check(not r["ok"] and r["error"]["code"] == "RPC" and r["error"]["rpc_code"] == 7, "ret 7 gives rpc_code 7")
    check(r["data"]["vpn"]["status"] == "disconnected", "vpn status disconnected")

    print("\n--- connect with a remote access server")
    write_json(scenario, {"access_servers": [REMOTE_SERVER]})
    r = core.send({"op": "connect"})
    vpn = r["data"]["vpn"]
    check(r["ok"] and vpn["status"] == "not_activated", "connect succeeds: not_activated")
    check(vpn["blocker"] == {"code": "TUNNEL_NOT_ACTIVATED"}, "blocker TUNNEL_NOT_ACTIVATED")
    provider = vpn["provider"] or {}
    check(sorted(provider) == PROVIDER_KEYS, "provider has exactly its eighteen keys")
    check(provider.get("serverHost") == "203.0.113.10" and provider.get("serverPort") == "4433"
          and provider.get("uid") == str(uid) and provider.get("lineKey") == "hk-01"
          and provider.get("secretsIncluded") is False, "provider names the server, the account and the line")
    with open(os.path.join(data, "tunnel-profile.json"), encoding="utf-8") as f:
        text = f.read()
    keys = list(json.loads(text, object_pairs_hook=lambda pairs: pairs))
    check([k for k, _ in keys] == PROFILE_KEYS, "tunnel-profile.json lists its keys in order")

    print("\n--- the tunnel login")
    login = core.tunnel_login(uid)
    check(login is not None and login["loginUid"] == str(uid), "login for the session's uid")
    for other in (0, uid + 1):
        check(core.tunnel_login(other) is None, "no login for uid %d" % other)
    calls = [json.loads(line) for line in open(log, encoding="utf-8")]
    access = [c for c in calls if c.get("method") == "account.GetAccessServer"][-1]
    sent_dev = field_bytes(bytes.fromhex(access["envelope"]["hex"]), 6)
    login_dev = base64.b64decode(login["loginDevInfo"], validate=True)
    check(login_dev == sent_dev, "loginDevInfo is the DevInfo the service call carried")
    decoded = subprocess.run(["protoc", "--decode_raw"], input=login_dev, capture_output=True, check=True)
    print("    protoc --decode_raw of loginDevInfo:")
    for line in decoded.stdout.decode().splitlines():
        print("      " + line)

    print("\n--- the system tunnel's reports")
    r = core.send({"op": "apply_system_status", "code": 2, "seq": 1})
    check(r["data"]["vpn"]["blocker"] is None, "connecting clears the not-activated blocker")
    since = int(time.time() * 1000)
    before = core.send({"op": "apply_system_status", "code": 3, "seq": 5, "connected_since_ms": since})
    check(before["data"]["vpn"]["connected_since_ms"] == since, "connected with its start time")
    r = core.send({"op": "apply_system_status", "code": 1, "seq": 3})
    check(r == before, "seq 3 after seq 5 leaves the answer unchanged")
    r = core.send({"op": "report_tunnel_failure", "seq": 6})
    check(r["data"]["vpn"]["blocker"] == {"code": "TUNNEL_FAILED", "message": "系统隧道没有建立"},
          "a failure without a message: 系统隧道没有建立")
    r = core.send({"op": "disconnect", "seq": 7})
    check(r["data"]["vpn"]["status"] == "disconnected" and r["data"]["vpn"]["provider"] is not None,
          "disconnect keeps the last provider configuration")
    check(core.tunnel_login(uid) is None, "no login after disconnect")
    core.close()

    print("\n--- provider configuration (tokens redacted)")
    print(json.dumps(redact(provider), ensure_ascii=False, indent=2))


# An address of this namespace that is not loopback (the core refuses a local
# access server in production mode), and one the tunnel's default route sends
# into the tunnel, where the access-server stand-in answers pings.
UPLINK = "198.51.100.7"
PING_TARGET = "192.0.2.1"


class Headless:
    """The app's model without a window: a command in, the model's state out."""

    def __init__(self, exe, env):
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     encoding="utf-8", env=env)

    def step(self, command):
        print("> " + command)
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        out = self.proc.stdout.readline()
        if not out:
            sys.exit("demo: tvx_headless ended")
        reply = json.loads(out)
        st = reply["state"]
        print("  %s | vpn %s (%s) connected=%s signed_in=%s line=%s banner=%s" % (
            "ok" if reply["ok"] else "NOT REACHED", st["status"], st["primary_action"], st["connected"],
            st["signed_in"], st.get("selected_line"), json.dumps(st["banner"], ensure_ascii=False)))
        return reply

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def tunnel_road(build, work, scenario):
    print("\n--- the app's model and the tunnel, end to end")
    subprocess.run(["ip", "addr", "add", UPLINK + "/32", "dev", "lo"], check=True)

    headless = os.path.join(build, "tools", "headless", "tvx_headless")
    shipped = os.path.join(build, "tools", "headless", "extensions", "com.tolvex.corvane.tunnel")
    with open(os.path.join(shipped, "Info.json"), encoding="utf-8") as f:
        shuf_key = json.load(f)["TolvexShuffleKeyHex"]
    key_file = os.path.join(work, "shuf.key")
    fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(shuf_key)
    server = subprocess.Popen([os.path.join(build, "testing", "access_server", "tvx_access_server"),
                               "--shuf-key-file", key_file,
                               "--key-file", os.path.join(build, "testca", "access_server.key"),
                               "--host", UPLINK, "--data", "ping", "--lifetime", "300", "--quiet"],
                              stdout=subprocess.PIPE, text=True)
    ready = server.stdout.readline().split()
    if not ready or ready[0] != "ready":
        sys.exit("demo: the access-server stand-in did not start")
    port = int(ready[1].split("=")[1])
    print("demo: access-server stand-in on %s:%d (answers pings)" % (UPLINK, port))
    write_json(scenario, {"access_servers": ["%s:%d" % (UPLINK, port)]})

    home = os.path.join(work, "home")
    env = dict(os.environ)
    for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run"),
                     ("XDG_STATE_HOME", "state"), ("HOME", "")):
        path = os.path.join(home, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[var] = path
    app = Headless(headless, env)
    stats = {}
    try:
        for command in ("bootstrap", "idle 20", "agree_privacy", "idle 20", "sign_in_anonymously", "idle 20",
                        "refresh_lines", "idle 20", "select_line hk-01", "idle 20", "connect", "idle 20"):
            app.step(command)
        st = app.step("state")["state"]
        check(st["signed_in"] and st["selected_line"] == "hk-01", "signed in with line hk-01")
        check(st["show_notice"], "the first connect asks for the VPN notice")
        app.step("agree_notice")
        app.step("idle 20")
        app.step("connect")
        r = app.step("wait connected 60")
        check(r["ok"] and r["state"]["connected"], "the system tunnel is connected")

        print("> ping -c 3 %s" % PING_TARGET)
        ping = subprocess.run(["ping", "-c", "3", "-W", "5", PING_TARGET], capture_output=True, text=True)
        for line in ping.stdout.splitlines():
            print("    " + line)
        check(ping.returncode == 0, "ping answered through the tunnel")
        routes = subprocess.run(["ip", "route", "show", "table", "main"], capture_output=True, text=True).stdout
        print("    ip route: " + "; ".join(routes.splitlines()))

        app.step("disconnect")
        r = app.step("wait disconnected 30")
        check(r["ok"] and not r["state"]["connected"], "the stop ends the tunnel")
        links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True).stdout
        check("tvx" not in links, "the TUN device is gone")
    finally:
        app.close()
        server.terminate()
        for line in server.stdout.read().splitlines():
            if line.startswith("stats "):
                stats = dict(kv.split("=", 1) for kv in line.split()[1:])
        server.wait(timeout=10)
    print("    access server: logins_accepted=%s pings_answered=%s" % (
        stats.get("logins_accepted"), stats.get("pings_answered")))
    check(int(stats.get("pings_answered", 0)) >= 3, "the access server answered the pings")


if __name__ == "__main__":
    main()
