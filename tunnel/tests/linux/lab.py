"""The app's model and the real tunnel in network namespaces of their own.

client -- router -- server: the client namespace runs the service stand-in on
127.0.0.1:443 (the end-to-end build's API host), the app's model without a
window (tvx_headless) on a home of its own and the tunnel it launches; the
router forwards; the server namespace runs the access-server stand-in in
forward mode on a fixed port, so a restarted stand-in is found where the old
one was, with its TUN device at 10.8.0.1 and whatever answers behind it
(ping, iperf3). Names carry the process id, so runs beside other tests do not
meet. Needs root and an end-to-end build (-DTOLVEX_E2E=ON).
"""

import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PYTHON = "/usr/bin/python3"
SERVER_IP = "198.51.100.10"
SERVER_PORT = 4433
# The access server's end of the tunnel; the tunnel's own address is 10.8.0.2.
FAR_END = "10.8.0.1"
IPERF_PORTS = (5201, 5202)
LINES = {"citys": [
    {"name": "hk-01", "region": "hk", "city": "香港"},
    {"name": "us-03", "region": "us", "city": "洛杉矶", "free": True},
]}
# Tunnel status codes as the control socket reports them.
STATUS_TEXT = {0: "invalid", 1: "disconnected", 2: "connecting", 3: "connected", 4: "reasserting",
               5: "disconnecting"}


def fail(message):
    raise AssertionError(message)


def cannot_run(reason):
    """77 reports the test as skipped; under CI, or with TOLVEX_NO_SKIP, a test that cannot run fails."""
    print("cannot run: " + reason, file=sys.stderr)
    ci = os.environ.get("CI", "")
    strict = (ci not in ("", "0", "false")) or os.environ.get("TOLVEX_NO_SKIP", "0") != "0"
    return 1 if strict else 77


def poll(what, timeout, pred, interval=0.02):
    """Polls `pred` until it answers something true or `timeout` passes."""
    deadline = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() >= deadline:
            fail("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def run(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def write_json(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Lab:
    def __init__(self, build, source):
        self.build = os.path.abspath(build)
        self.source = os.path.abspath(source)
        n = os.getpid() % 100000
        self.tag = "t23%d" % n
        self.cli, self.rtr, self.srv = self.tag + "c", self.tag + "r", self.tag + "s"
        self.fwd = self.tag + "f"
        self.work = tempfile.mkdtemp(prefix="tolvex-lab.")
        os.chmod(self.work, 0o755)
        self.procs = []
        self.server = None
        self.headless = os.path.join(self.build, "tools", "headless", "tvx_headless")
        shipped = os.path.join(self.build, "tools", "headless", "extensions", "com.tolvex.corvane.tunnel")
        for path in (self.headless, os.path.join(shipped, "tolvex-tunnel")):
            if not os.access(path, os.X_OK):
                fail("%s is missing; build tvx_headless (it brings the tunnel)" % path)
        with open(os.path.join(shipped, "Info.json"), encoding="utf-8") as f:
            shuf_key = json.load(f)["TolvexShuffleKeyHex"]
        self.shuf_file = os.path.join(self.work, "shuf.key")
        fd = os.open(self.shuf_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(shuf_key)

    # --- topology ------------------------------------------------------------
    def up(self):
        cli, rtr, srv, t = self.cli, self.rtr, self.srv, self.tag
        for ns in (cli, rtr, srv):
            run("ip", "netns", "add", ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", cli, "link", "add", t + "a", "type", "veth", "peer", "name", t + "b", "netns", rtr)
        run("ip", "-n", rtr, "link", "add", t + "d", "type", "veth", "peer", "name", t + "e", "netns", srv)
        run("ip", "-n", cli, "addr", "add", "192.0.2.2/24", "dev", t + "a")
        run("ip", "-n", rtr, "addr", "add", "192.0.2.1/24", "dev", t + "b")
        run("ip", "-n", rtr, "addr", "add", "198.51.100.1/24", "dev", t + "d")
        run("ip", "-n", srv, "addr", "add", SERVER_IP + "/24", "dev", t + "e")
        for ns, dev in ((cli, t + "a"), (rtr, t + "b"), (rtr, t + "d"), (srv, t + "e")):
            run("ip", "-n", ns, "link", "set", dev, "up")
        run("ip", "-n", cli, "route", "add", "default", "via", "192.0.2.1")
        run("ip", "-n", srv, "route", "add", "default", "via", "198.51.100.1")
        run("ip", "netns", "exec", rtr, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        poll("the router path", 20, lambda: self.ns(cli, "ping", "-c", "1", "-W", "1", SERVER_IP,
                                                    check=False).returncode == 0)
        self.start_service()
        self.start_access_server()
        # Behind the stand-in's device: an iperf3 server for each direction.
        for port in IPERF_PORTS:
            self.spawn(["ip", "netns", "exec", srv, "iperf3", "-s", "-p", str(port)], "iperf3-server-%d" % port)

    def ns(self, ns, *args, check=True):
        return run("ip", "netns", "exec", ns, *args, check=check)

    def spawn(self, args, name, **kw):
        log = open(os.path.join(self.work, name + ".log"), "a")
        p = subprocess.Popen(args, stdout=kw.pop("stdout", log), stderr=log, **kw)
        self.procs.append(p)
        return p

    def start_service(self):
        docs = os.path.join(self.work, "docs")
        os.makedirs(docs)
        for name in ("appconfig_zh.json", "appconfig_default.json"):
            write_json(os.path.join(docs, name), LINES)
        scenario = os.path.join(self.work, "scenario.json")
        write_json(scenario, {"access_servers": ["%s:%d" % (SERVER_IP, SERVER_PORT)]})
        ready = os.path.join(self.work, "service.ready")
        ca = os.path.join(self.build, "testca")
        self.spawn(["ip", "netns", "exec", self.cli, PYTHON, os.path.join(self.source, "testing", "service", "service.py"),
                    "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key"),
                    "--host", "127.0.0.1", "--port", "443", "--scenario", scenario,
                    "--log", os.path.join(self.work, "requests.jsonl"), "--docs", docs, "--ready-file", ready],
                   "service")
        poll("the service stand-in", 20, lambda: os.path.exists(ready))

    def start_access_server(self):
        """A fresh stand-in on the same port: it knows no session of the old one."""
        exe = os.path.join(self.build, "testing", "access_server", "tvx_access_server")
        out = os.path.join(self.work, "access.out")
        with open(out, "w"):
            pass
        self.server = self.spawn(
            ["ip", "netns", "exec", self.srv, exe, "--shuf-key-file", self.shuf_file,
             "--key-file", os.path.join(self.build, "testca", "access_server.key"),
             "--host", SERVER_IP, "--port", str(SERVER_PORT), "--data", "forward", "--tun", self.fwd,
             # A re-login after a lost line keeps the tunnel's address.
             "--address-per-uid",
             "--lifetime", "3600", "--quiet"], "access", stdout=open(out, "a"))
        poll("the access server", 20, lambda: "ready port=" in open(out).read())
        # Each new stand-in makes its device anew.
        self.ns(self.srv, "ip", "addr", "add", FAR_END + "/24", "dev", self.fwd)

    def kill_access_server(self):
        self.server.send_signal(signal.SIGKILL)
        self.server.wait(timeout=10)

    def blackhole(self, on):
        run("ip", "-n", self.rtr, "route", "add" if on else "del", "blackhole", SERVER_IP + "/32")

    def down(self):
        for pid in self.all_tunnel_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
        for ns in (self.cli, self.rtr, self.srv):
            run("ip", "netns", "del", ns, check=False)

    def cleanup(self, keep_logs_to=None):
        self.down()
        if keep_logs_to:
            os.makedirs(keep_logs_to, exist_ok=True)
            for name in os.listdir(self.work):
                if name.endswith(".log") and not name.startswith("requests"):
                    shutil.copy(os.path.join(self.work, name), keep_logs_to)
        # The request log holds session tokens.
        shutil.rmtree(self.work, ignore_errors=True)

    # --- homes and the model -------------------------------------------------
    def home(self, name):
        root = os.path.join(self.work, name)
        env = dict(os.environ)
        for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run"),
                         ("XDG_STATE_HOME", "state"), ("HOME", "")):
            path = os.path.join(root, sub)
            os.makedirs(path, mode=0o700, exist_ok=True)
            env[var] = path
        return env

    def model(self, env, name="model"):
        return Model(self, env, name)

    def profile_id(self, env):
        path = os.path.join(env["XDG_CONFIG_HOME"], "tolvex", "vpn-profiles.json")
        try:
            with open(path, encoding="utf-8") as f:
                profiles = json.load(f)["profiles"]
        except (OSError, ValueError, KeyError):
            return None
        return profiles[0]["id"] if profiles else None

    def tunnel_log(self, env):
        pid = self.profile_id(env)
        path = os.path.join(env["XDG_DATA_HOME"], "tolvex", "vpn-state", "tunnel-%s.log" % pid)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    @staticmethod
    def _tunnels(match):
        out = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue  # gone; a zombie has no command line either
            if argv and argv[0].endswith(b"/tolvex-tunnel") and match(argv):
                out.append(int(entry))
        return out

    @staticmethod
    def _parent(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return None

    def tunnel_pids(self, profile):
        """Live tunnel processes serving `profile`. A short-lived child a
        tunnel forks itself (the sanitizer build's runtime does) is not one."""
        p = profile.encode()
        pids = self._tunnels(lambda argv: p in argv)
        parents = {q: self._parent(q) for q in pids}
        # Gone by now (no parent to read), or a tunnel's own child: not a tunnel.
        return [q for q in pids if parents[q] is not None and parents[q] not in pids]

    def all_tunnel_pids(self):
        runtime = self.work.encode()
        return self._tunnels(lambda argv: any(a.startswith(runtime) for a in argv))

    def tunnel_status(self, env, profile):
        """What the profile's tunnel says over its socket, or None when none answers."""
        path = os.path.join(env["XDG_RUNTIME_DIR"], "tolvex", "tunnel-%s.sock" % profile)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        try:
            s.connect(path)
            s.sendall(b'{"op":"status"}\n')
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    return None
                data += chunk
            return json.loads(data)["status"]
        except (OSError, ValueError, KeyError):
            return None
        finally:
            s.close()

    def tun_devices(self):
        out = self.ns(self.cli, "ip", "-o", "link", "show", check=False).stdout
        return [l.split(": ")[1].split("@")[0] for l in out.splitlines() if ": tvx" in l]

    def ping_once(self, timeout=1):
        return self.ns(self.cli, "ping", "-c", "1", "-W", str(timeout), FAR_END, check=False).returncode == 0


class Model:
    """tvx_headless in the client namespace: commands in, one state line out per command."""

    def __init__(self, lab, env, name):
        self.lab = lab
        self.name = name
        self.proc = subprocess.Popen(["ip", "netns", "exec", lab.cli, lab.headless], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(lab.work, name + ".log"), "a"),
                                     text=True, encoding="utf-8", env=env)
        lab.procs.append(self.proc)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(json.loads(line))
        self.lines.put(None)

    def send(self, *commands):
        """Writes the commands at once, without waiting for any reply."""
        self.proc.stdin.write("".join(c + "\n" for c in commands))
        self.proc.stdin.flush()

    def reply(self, timeout=90):
        try:
            r = self.lines.get(timeout=timeout)
        except queue.Empty:
            fail("%s: no reply within %d s" % (self.name, timeout))
        if r is None:
            fail("%s: tvx_headless ended" % self.name)
        return r

    def step(self, command, timeout=90):
        self.send(command)
        return self.reply(timeout)

    def state(self):
        return self.step("state")["state"]

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill()


def sign_up_and_connect(lab, env):
    """A new home: consent, sign-in, a line, the VPN notice, and a first connect."""
    m = lab.model(env, "setup")
    for command in ("bootstrap", "idle 20", "agree_privacy", "idle 20", "sign_in_anonymously", "idle 20",
                    "refresh_lines", "idle 20", "select_line hk-01", "idle 20", "connect", "idle 20"):
        m.step(command)
    if not m.state()["show_notice"]:
        fail("the first connect did not ask for the VPN notice")
    m.step("agree_notice")
    m.step("idle 20")
    m.step("connect")
    if not m.step("wait connected 60")["ok"]:
        fail("the first connect did not connect: %s" % m.state())
    return m


class Sampler:
    """Counts the profile's tunnel processes every 20 ms; remembers the most seen at once."""

    def __init__(self, lab, profile):
        self.lab, self.profile = lab, profile
        self.most = 0
        self.pids = set()
        self.t0 = time.monotonic()
        self.first_seen = {}  # pid -> seconds after the sampler started
        self.parents = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            pids = self.lab.tunnel_pids(self.profile)
            for p in pids:
                if p not in self.first_seen:
                    self.first_seen[p] = round(time.monotonic() - self.t0, 2)
                    self.parents[p] = self.lab._parent(p)
            self.pids.update(pids)
            self.most = max(self.most, len(pids))
            time.sleep(0.02)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.most


class Pinger:
    """ping -i 0.2 through the tunnel, each answer with its time."""

    def __init__(self, lab):
        self.proc = subprocess.Popen(["ip", "netns", "exec", lab.cli, "ping", "-D", "-n", "-i", "0.2", "-W", "1",
                                      FAR_END], stdout=subprocess.PIPE, text=True)
        lab.procs.append(self.proc)
        self.sent = 0
        self.answers = []
        self.lock = threading.Lock()
        self.started = time.time()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("[") and "bytes from" in line:
                with self.lock:
                    self.answers.append(float(line[1:line.index("]")]))

    def first_after(self, t):
        with self.lock:
            later = [a for a in self.answers if a > t]
        return later[0] if later else None

    def count(self):
        with self.lock:
            return len(self.answers)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=5)


def process_resources(pid):
    """(RSS in kB, open descriptors, threads) of a live process, or None."""
    try:
        with open("/proc/%d/status" % pid) as f:
            st = dict(l.split(":", 1) for l in f.read().splitlines() if ":" in l)
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return int(st["VmRSS"].split()[0]), fds, int(st["Threads"])
    except (OSError, KeyError, ValueError):
        return None
