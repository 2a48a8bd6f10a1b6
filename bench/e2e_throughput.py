#!/usr/bin/env python3
"""Bulk traffic through the tunnel beside wireguard-go, in one run.

Builds three network namespaces (client, router, server), runs the real
tolvex-tunnel in the client namespace against the forwarding access-server
stand-in in the server namespace, with an iperf3 server behind the stand-in's
TUN device, and Debian's wireguard-go on both ends beside it, MTU matched; each
phase runs a few rounds with the two tunnels alternating. Prints medians of
iperf3 TCP up and down, UDP packets/s at 1350-byte packets, ping round trips
under load, an idle series of 200 pings at 0.2 s through both tunnels at once
(p50/p90/p99/max), and the tunnel process's CPU per data packet (utime + stime
from /proc over the goodput divided by one packet's payload) beside its CPU
per packet the device counted, each of our figures beside wireguard-go's with
the ratio; the busiest thread of each process; and the plane's own
per-packet cost from bench_plane in the same run. The router's links cut
segmented UDP into datagrams (gso_max_segs 1), as a real link carries them,
and steer their receive work to other CPUs (rps_cpus), so no sender pays
for the router's forwarding inside its own send call. The machine is split in
two as if it were two: every process of the client namespace (both tunnels'
client processes, iperf3's client, ping) runs on the first 40 % of the CPUs,
and the router's and the far end's work (the links' receive steering, the
stand-in, wireguard-go's far end, iperf3's server) on the rest, so a client
process never pays for the router or the far host either when the steering's
hash happens to pick the CPU it runs on. The stand-in writes
TCP runs to its device merged, as a NIC's receive offload hands them to a host
behind a real link, so the iperf3 server acknowledges per run, as a server on
the Internet would, not every second segment (Debian's wireguard-go writes
each packet on its own at its far end); --plain-tun-writes turns that off.

Run by hand as root, on a Release build configured with -DTOLVEX_E2E=ON
-DTOLVEX_BENCH=ON:

    sudo python3 bench/e2e_throughput.py BUILD_DIR [--seconds 10]
"""

import argparse
import atexit
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

BUNDLE = "com.tolvex.corvane.tunnel"
UID = "4242"
# Addresses live only inside the namespaces made here.
CLI_UPLINK, RTR_CLI = "198.51.100.2", "198.51.100.1"
RTR_SRV, SRV_UPLINK = "203.0.113.1", "203.0.113.2"
OUR_NET, OUR_SERVER, OUR_CLIENT = "10.8.0.0", "10.8.0.1", "10.8.0.2"
WG_SERVER, WG_CLIENT = "10.9.0.1", "10.9.0.2"
AS_PORT, WG_PORT, IPERF_PORT = 4433, 51820, 5201
CONNECTED, DISCONNECTED = 3, 1
# Runs cut off because a tunnel logged in again on the way (see iperf).
INTERRUPTED = []


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(*cmd, check=True, capture=True, timeout=120):
    r = subprocess.run(list(cmd), capture_output=capture, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s: exit %d: %s" % (" ".join(cmd), r.returncode, (r.stderr or "").strip()))
    return r.stdout if capture else ""


def wait_for(what, pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


class World:
    """The namespaces, the processes started in them, and their cleanup."""

    def __init__(self, prefix, mtu):
        self.p = prefix
        self.mtu = mtu
        self.cli, self.rtr, self.srv = prefix + "-cli", prefix + "-rtr", prefix + "-srv"
        self.procs = []
        self.made = []
        self.work = tempfile.mkdtemp(prefix="tvx-e2e-")
        self.client_cpus, self.far_cpus = split_cpus()

    def ns(self, name, *cmd):
        """A command in a namespace, on the CPUs of its side of the split."""
        cpus = self.client_cpus if name == self.cli else self.far_cpus
        pin = ["taskset", "-c", ",".join(map(str, sorted(cpus)))] if cpus else []
        return ["ip", "netns", "exec", name] + pin + list(cmd)

    def build(self):
        for name in (self.cli, self.rtr, self.srv):
            if os.path.exists("/run/netns/" + name):
                raise RuntimeError("namespace %s exists; another run is going or did not clean up" % name)
        for name in (self.cli, self.rtr, self.srv):
            run("ip", "netns", "add", name)
            self.made.append(name)
            run("ip", "-n", name, "link", "set", "lo", "up")
        p = self.p
        run("ip", "link", "add", p + "c0", "netns", self.cli, "type", "veth", "peer", p + "r0", "netns", self.rtr)
        run("ip", "link", "add", p + "s0", "netns", self.srv, "type", "veth", "peer", p + "r1", "netns", self.rtr)
        for name, dev, addr in ((self.cli, p + "c0", CLI_UPLINK), (self.rtr, p + "r0", RTR_CLI),
                                (self.rtr, p + "r1", RTR_SRV), (self.srv, p + "s0", SRV_UPLINK)):
            run("ip", "-n", name, "addr", "add", addr + "/24", "dev", dev)
            run("ip", "-n", name, "link", "set", dev, "up")
        # A segmented UDP send would cross the router as one super-packet
        # (a veth takes it whole); one segment per packet makes the kernel
        # cut it into its datagrams before the link, as a real link needs.
        for name, dev in ((self.cli, p + "c0"), (self.rtr, p + "r0"), (self.rtr, p + "r1"), (self.srv, p + "s0")):
            run("ip", "-n", name, "link", "set", "dev", dev, "gso_max_segs", "1")
            info = json.loads(run("ip", "-n", name, "-d", "-j", "link", "show", "dev", dev))[0]
            if info.get("gso_max_segs") != 1:
                raise RuntimeError("%s: gso_max_segs stayed %s" % (dev, info.get("gso_max_segs")))
        # On one machine a veth hands each datagram to the receiving side's
        # stack inside the sender's send call, so every sender would pay for
        # the router's forwarding and the far end's delivery. Receive packet
        # steering puts each link's receive work on the other CPUs, as the
        # router and the far host would do it on their own.
        mask = "%x" % sum(1 << c for c in (self.far_cpus or range(os.cpu_count())))
        for name, dev in ((self.cli, p + "c0"), (self.rtr, p + "r0"), (self.rtr, p + "r1"), (self.srv, p + "s0")):
            run(*self.ns(name, "sh", "-c", "echo %s > /sys/class/net/%s/queues/rx-0/rps_cpus" % (mask, dev)))
        run(*self.ns(self.rtr, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"))
        run("ip", "-n", self.cli, "route", "add", "default", "via", RTR_CLI)
        run("ip", "-n", self.srv, "route", "add", "default", "via", RTR_SRV)
        run(*self.ns(self.cli, "ping", "-c", "1", "-W", "2", SRV_UPLINK))

    def start(self, cmd, **kw):
        proc = subprocess.Popen(cmd, **kw)
        self.procs.append(proc)
        return proc

    def end(self, proc, timeout=15):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
        if proc in self.procs:
            self.procs.remove(proc)

    def cleanup(self):
        for proc in list(self.procs):
            try:
                self.end(proc, timeout=5)
            except Exception as e:  # keep cleaning up
                log("cleanup: %s" % e)
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.made = []
        shutil.rmtree(self.work, ignore_errors=True)

    def link_stats(self, ns, dev):
        return json.loads(run("ip", "-n", ns, "-s", "-j", "link", "show", "dev", dev))[0]["stats64"]

    def link_packets(self, ns, dev):
        st = self.link_stats(ns, dev)
        return st["rx"]["packets"], st["tx"]["packets"], st["rx"]["bytes"], st["tx"]["bytes"]

    def drops(self, dev):
        """Where packets were lost: UDP receive buffers of both ends, and the
        queue from the kernel to the client's tunnel process."""
        def udp(ns):
            lines = [l.split() for l in run(*self.ns(ns, "cat", "/proc/net/snmp")).splitlines() if l.startswith("Udp:")]
            return int(dict(zip(lines[0][1:], lines[1][1:]))["RcvbufErrors"])
        def queues(ns):
            return sum(l["stats64"]["tx"]["dropped"] for l in json.loads(run("ip", "-n", ns, "-s", "-j", "link", "show")))
        return {"client_udp_rcvbuf": udp(self.cli), "server_udp_rcvbuf": udp(self.srv),
                "client_dev_queue": self.link_stats(self.cli, dev)["tx"]["dropped"],
                "server_dev_queues": queues(self.srv), "router_queues": queues(self.rtr)}


def split_cpus():
    """The CPUs this run may use, split: the client's (the first 40 %, at
    least two) and the far side's (the rest). Both empty on a machine too
    small to split: nothing is pinned then."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 5:
        return set(), set()
    n = max(2, len(cpus) * 2 // 5)
    return set(cpus[:n]), set(cpus[n:])


def peak_resident_kb(pid):
    """VmHWM: the most memory the process has held resident since it started."""
    try:
        with open("/proc/%d/status" % pid) as f:
            m = re.search(r"^VmHWM:\s*(\d+) kB", f.read(), re.M)
        return int(m.group(1)) if m else None
    except (FileNotFoundError, ProcessLookupError):
        return None


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


TICK = os.sysconf("SC_CLK_TCK")


def thread_ticks(pid):
    """utime + stime of each thread of a process, by thread id and name."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                head, rest = f.read().rsplit(")", 1)
            fields = rest.split()
            out[int(tid)] = (head.split("(", 1)[1], int(fields[11]) + int(fields[12]))
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended on the way
    return out


def busiest(before, after, wall, most=4):
    """The threads that used the most CPU between two thread_ticks, as
    "name 93%" texts: the one near 100 % is the one that caps the rate."""
    used = []
    for tid, (name, ticks) in after.items():
        used.append((ticks - before.get(tid, (name, 0))[1], name))
    used.sort(reverse=True)
    return ["%s %.0f%%" % (name, t / TICK / wall * 100) for t, name in used[:most] if t > 0]


class Probe:
    """CPU of processes and packets of a device across one measurement."""

    def __init__(self, world, ns, dev, pid, server_pid=None):
        self.w, self.ns, self.dev, self.pid, self.server_pid = world, ns, dev, pid, server_pid

    def __enter__(self):
        self.t0 = time.monotonic()
        self.c0 = cpu_ticks(self.pid)
        self.s0 = cpu_ticks(self.server_pid) if self.server_pid else 0
        self.th0 = thread_ticks(self.pid)
        self.sth0 = thread_ticks(self.server_pid) if self.server_pid else {}
        self.link0 = self.w.link_packets(self.ns, self.dev)
        self.router0 = self.w.link_packets(self.w.rtr, self.w.p + "r0")
        self.d0 = self.w.drops(self.dev)
        self.goodput_bytes = 0  # set by the caller: what iperf3 received
        return self

    def __exit__(self, *exc):
        self.wall = time.monotonic() - self.t0
        self.cpu = (cpu_ticks(self.pid) - self.c0) / TICK
        self.server_cpu = (cpu_ticks(self.server_pid) - self.s0) / TICK if self.server_pid else None
        self.threads = busiest(self.th0, thread_ticks(self.pid), self.wall)
        self.server_threads = busiest(self.sth0, thread_ticks(self.server_pid), self.wall) if self.server_pid else []
        rx, tx, rx_bytes, tx_bytes = (b - a for a, b in zip(self.link0, self.w.link_packets(self.ns, self.dev)))
        # A device written merged TCP segments (GSO) counts each merged write
        # once: at least its bytes over the MTU were packets on the wire.
        self.packets = max(rx, rx_bytes // self.w.mtu) + max(tx, tx_bytes // self.w.mtu)
        self.device_packets = rx + tx
        # Mean bytes per packet on the router's link to the client, each way:
        # above the uplink's MTU only if merged packets crossed.
        r_rx, r_tx, r_rx_bytes, r_tx_bytes = (b - a for a, b in zip(
            self.router0, self.w.link_packets(self.w.rtr, self.w.p + "r0")))
        self.router_mean = max(r_rx_bytes / r_rx if r_rx else 0, r_tx_bytes / r_tx if r_tx else 0)
        self.dropped = {k: v - self.d0[k] for k, v in self.w.drops(self.dev).items()}
        self.peak_kb = peak_resident_kb(self.pid)
        return False

    def us_per_packet(self):
        return self.cpu * 1e6 / self.packets if self.packets else None

    def data_packets(self, udp):
        """Packets of user data that crossed: the goodput over one packet's
        payload (1322 bytes for the UDP phases, the MTU less IPv4, TCP and
        its timestamp option for TCP), so ACKs are not counted."""
        return self.goodput_bytes / (1322 if udp else self.w.mtu - 52)

    def us_per_data_packet(self, udp):
        n = self.data_packets(udp)
        return self.cpu * 1e6 / n if n else None


def iperf(world, target, seconds, reverse=False, udp=False):
    cmd = ["iperf3", "-c", target, "-p", str(IPERF_PORT), "-t", str(seconds), "-J"]
    if reverse:
        cmd.append("-R")
    if udp:
        # 1322 bytes of payload make 1350-byte IP packets; -b 0: as fast as it goes.
        cmd += ["-u", "-b", "0", "-l", "1322"]
    # A UDP flood can starve iperf3's own control connection: the run is cut
    # off, or the server still winds down the last one. Such a run is tried
    # again, a few times, not counted. So is one during which our tunnel
    # logged in again (its keep-alive went unanswered while the flood filled
    # the far end's socket): the route is gone for a moment; the run waits
    # for the tunnel to answer again, and the report counts these.
    for attempt in range(4):
        try:
            r = subprocess.run(world.ns(world.cli, *cmd), capture_output=True, text=True, timeout=seconds + 60)
            doc = json.loads(r.stdout) if r.stdout.strip() else {}
            ok = r.returncode == 0 and "error" not in doc
            why = "" if ok else doc.get("error", r.stderr.strip())
        except subprocess.TimeoutExpired:
            ok, why = False, "no answer within %d s" % (seconds + 60)
        if ok:
            break
        interrupted = "unreachable" in why or "no answer" in why
        if attempt == 3 or not ("busy" in why or "control message" in why or interrupted):
            raise RuntimeError("iperf3 %s: %s" % (" ".join(cmd[1:]), why))
        log("  iperf3 %s (tried again)" % why)
        if interrupted:
            INTERRUPTED.append("%s%s" % ("down" if reverse else "up", " udp" if udp else ""))
            wait_for("the tunnel to carry pings again", lambda: ping(world, target, 1, 0.2) is not None, 60)
        time.sleep(2)
    s = doc["end"]["sum_received"]
    if udp:
        return s["bytes"] / 1322 / s["seconds"], s["bytes"]
    return s["bits_per_second"] / 1e6, s["bytes"]


def ping(world, target, count, interval=0.2):
    out = run(*world.ns(world.cli, "ping", "-q", "-c", str(count), "-i", str(interval), "-W", "2", target),
              check=False, timeout=count * interval + 30)
    m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms", out)
    return float(m.group(2)) if m else None


def ping_series(world, targets, count, interval=0.2):
    """One ping series per target, all at once (so the machine's load falls on
    each alike): every echo's round trip in ms, by target; lost ones missing."""
    procs = [subprocess.Popen(world.ns(world.cli, "ping", "-n", "-c", str(count), "-i", str(interval), "-W", "2", t),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for t in targets]
    out = {}
    for t, proc in zip(targets, procs):
        text, _ = proc.communicate(timeout=count * interval + 60)
        out[t] = [float(m.group(1)) for m in re.finditer(r"time=([\d.]+) ms", text)]
    return out


def percentile(values, q):
    """Nearest rank: the smallest value with at least q of them at or below."""
    v = sorted(values)
    if not v:
        return None
    k = max(1, -(-len(v) * q // 100))
    return v[int(k) - 1]


class Profile:
    """perf's CPU-clock samples of one process across one run, as the share
    of each library and function."""

    def __init__(self, world, subject, phase):
        self.path = os.path.join(world.work, "perf-%s-%s.data" % (subject.name, phase))
        self.title = "%s in %s" % (subject.name, phase)
        self.proc = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-p",
                                      str(subject.pid), "-o", self.path], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def finish(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        rows = []
        for sort, most in (("dso", 10), ("dso,symbol", 20)):
            out = run("perf", "report", "-i", self.path, "--stdio", "--no-children", "--sort", sort,
                      check=False, timeout=120)
            rows += [" ".join(l.split()) for l in out.splitlines() if l.strip() and not l.startswith("#")][:most]
            rows.append("")
        PROFILES.append((self.title, rows))


PROFILES = []
IDLE_PINGS = 200

PHASES = (("tcp_up", {}), ("tcp_down", {"reverse": True}), ("udp_up", {"udp": True}),
          ("udp_down", {"udp": True, "reverse": True}))


class Subject:
    """One tunnel under measurement: its client process, its device and the
    address behind its far end; the figures of every round."""

    def __init__(self, name, target, dev, pid, server_pid=None):
        self.name, self.target, self.dev, self.pid, self.server_pid = name, target, dev, pid, server_pid
        self.values = {k: [] for k in [p for p, _ in PHASES] + ["ping_load_ms"]}
        self.probes = {p: [] for p, _ in PHASES}
        self.idle = []  # round trips of the idle series, ms
        self.idle_sent = 0

    def median(self, key):
        v = sorted(x for x in self.values[key] if x is not None)
        return None if not v else (v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2)

    def us_per_packet(self, phases=None):
        probes = [pr for p in (phases or self.probes) for pr in self.probes.get(p, [])]
        packets = sum(pr.packets for pr in probes)
        return sum(pr.cpu for pr in probes) * 1e6 / packets if packets else None

    def us_per_data_packet(self, phases=None):
        probes = [(pr, "udp" in p) for p in (phases or self.probes) for pr in self.probes.get(p, [])]
        packets = sum(pr.data_packets(udp) for pr, udp in probes)
        return sum(pr.cpu for pr, _ in probes) * 1e6 / packets if packets else None

    def busiest_thread(self, phase, server=False):
        """The busiest thread of the process in a phase's rounds, by its
        largest share of a core: "name 93%"."""
        best = None
        for pr in self.probes[phase]:
            top = (pr.server_threads if server else pr.threads)[:1]
            if top:
                share = float(top[0].rsplit(" ", 1)[1].rstrip("%"))
                if best is None or share > best[0]:
                    best = (share, top[0])
        return best[1] if best else "n/a"

    def idle_stats(self):
        v = self.idle
        return {"p50": percentile(v, 50), "p90": percentile(v, 90), "p99": percentile(v, 99),
                "max": max(v) if v else None, "lost": self.idle_sent - len(v)}

    def busy(self, phase):
        probes = self.probes[phase]
        return sum(pr.cpu for pr in probes) / sum(pr.wall for pr in probes) * 100

    def server_busy(self, phases=None):
        probes = [pr for p in (phases or self.probes) for pr in self.probes[p] if pr.server_cpu is not None]
        return max((pr.server_cpu / pr.wall * 100 for pr in probes), default=None)

    def peak_mb(self, phase):
        """The process's peak resident memory by the end of a phase, MB."""
        kb = [pr.peak_kb for pr in self.probes[phase] if pr.peak_kb is not None]
        return max(kb) / 1024 if kb else None

    def dropped(self, phase):
        total = {}
        for pr in self.probes[phase]:
            for k, v in pr.dropped.items():
                total[k] = total.get(k, 0) + v
        return total


def idle_series(world, subjects):
    """A lone echo every 0.2 s through each tunnel, both at once, before any
    bulk phase: nothing else crosses either tunnel meanwhile."""
    log("  idle series: %d pings at 0.2 s through each tunnel at once" % IDLE_PINGS)
    got = ping_series(world, [s.target for s in subjects], IDLE_PINGS)
    for s in subjects:
        s.idle, s.idle_sent = got[s.target], IDLE_PINGS
        log("  %-8s idle %s" % (s.name, " ".join("%s %s" % (k, v if k == "lost" else fmt(v, 3))
                                                 for k, v in s.idle_stats().items())))


def compare(world, subjects, seconds, rounds, profile=False):
    """Each phase in turn, the tunnels alternating within it, so that a change
    in the machine's load falls on both."""
    idle_series(world, subjects)
    for phase, kw in PHASES:
        for r in range(rounds):
            for s in (subjects if r % 2 == 0 else subjects[::-1]):
                perf = None
                if profile and r == 0 and phase.startswith("tcp"):
                    perf = Profile(world, s, phase)
                with Probe(world, world.cli, s.dev, s.pid, s.server_pid) as pr:
                    v, pr.goodput_bytes = iperf(world, s.target, seconds, **kw)
                if perf:
                    perf.finish()
                s.values[phase].append(v)
                s.probes[phase].append(pr)
                log("  %-8s %-8s %10.1f %-6s cpu %.2f s (%.0f %% of a core) over %d packets (%d as the device "
                    "counted them): %s us/packet, %s us per data packet; router link %.0f B/packet; dropped %s" % (
                        s.name, phase, v, "pkt/s" if "udp" in phase else "Mbit/s", pr.cpu, pr.cpu / pr.wall * 100,
                        pr.packets, pr.device_packets, fmt(pr.us_per_packet(), 2),
                        fmt(pr.us_per_data_packet("udp" in phase), 2), pr.router_mean,
                        ", ".join("%s %d" % kv for kv in pr.dropped.items())))
                log("  %-8s %-8s threads: %s%s" % (s.name, phase, ", ".join(pr.threads),
                                                  "; far end: " + ", ".join(pr.server_threads)
                                                  if pr.server_threads else ""))
    for r in range(rounds):
        for s in subjects:
            # Under load: a TCP upload runs while ping measures.
            load = world.start(world.ns(world.cli, "iperf3", "-c", s.target, "-p", str(IPERF_PORT), "-t",
                                        str(seconds)), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)  # the transfer is under way before the first echo
            s.values["ping_load_ms"].append(ping(world, s.target, max(5, (seconds - 2) * 5)))
            load.wait(timeout=seconds + 30)
            world.procs.remove(load)
            log("  %-8s ping under load %s ms" % (s.name, fmt(s.values["ping_load_ms"][-1], 3)))


def fmt(v, digits=1):
    return "n/a" if v is None else ("%.*f" % (digits, v))


# --- our tunnel --------------------------------------------------------------

def dev_info_b64():
    def field(n, text):
        b = text.encode()
        return bytes([n << 3 | 2, len(b)]) + b

    raw = field(1, "bench-e2e-device") + field(2, "1.0.0") + field(3, "6.1.0") + bytes([4 << 3, 3, 5 << 3, 1])
    return base64.b64encode(raw).decode()


class AccessServer:
    def __init__(self, world, build, shuf_hex, plain_tun_writes=False):
        self.w = world
        key_file = os.path.join(world.work, "shuf.key")
        if not os.path.exists(key_file):
            fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(shuf_hex)
        self.cmd = world.ns(world.srv, os.path.join(build, "testing", "access_server", "tvx_access_server"),
                            "--shuf-key-file", key_file,
                            "--key-file", os.path.join(build, "testca", "access_server.key"),
                            "--host", SRV_UPLINK, "--port", str(AS_PORT), "--data", "forward",
                            "--tun", world.p + "as0", "--lifetime", "3600", "--quiet")
        if plain_tun_writes:
            self.cmd.append("--plain-tun-writes")
        self.proc = None

    def start(self):
        self.proc = self.w.start(self.cmd, stdout=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise RuntimeError("the access-server stand-in did not start")
        tun = dict(kv.split("=", 1) for kv in ready[1:])["tun"]
        run("ip", "-n", self.w.srv, "addr", "add", OUR_SERVER + "/24", "dev", tun)
        run("ip", "-n", self.w.srv, "link", "set", tun, "mtu", str(self.w.mtu))

    def stop(self):
        self.w.end(self.proc)
        stats = {}
        for line in self.proc.stdout.read().splitlines():
            if line.startswith("stats "):
                stats = dict(kv.split("=", 1) for kv in line.split()[1:])
        self.proc = None
        return stats


class Tunnel:
    """tolvex-tunnel as the app starts it: its command line, then the start
    request with the profile and the login options over its socket."""

    def __init__(self, world, build, data_mode):
        self.w = world
        self.exe = os.path.join(build, "tunnel", "tolvex-tunnel")
        self.profile = str(uuid.uuid4())
        self.run_dir = os.path.join(world.work, "run-" + data_mode)
        self.state_dir = os.path.join(world.work, "state-" + data_mode)
        self.sock_path = os.path.join(self.run_dir, "tunnel-%s.sock" % self.profile)
        self.data_mode = data_mode
        self.proc = None
        self.sock = None
        self.buf = b""

    def status(self, want, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                report = json.loads(line)
                if report["status"] == want:
                    return report
                if want == CONNECTED and report["status"] == DISCONNECTED and report.get("last_error"):
                    raise RuntimeError("the tunnel did not start: %s" % report["last_error"])
            self.sock.settimeout(max(0.05, end - time.monotonic()))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                break
            self.buf += chunk
        raise RuntimeError("the tunnel did not reach status %d" % want)

    def start(self, mtu):
        self.proc = self.w.start(self.w.ns(self.w.cli, self.exe, "--profile", self.profile, "--socket",
                                           self.sock_path, "--state-dir", self.state_dir),
                                 stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.w.work, "tunnel.log"), "a"))
        wait_for("the tunnel's socket", lambda: os.path.exists(self.sock_path), 10)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.sock_path)
        conf = {"secretsIncluded": False, "secretAccounts": [], "serverHost": SRV_UPLINK, "serverPort": str(AS_PORT),
                "tunnelAddress": OUR_CLIENT, "tunnelMask": "255.255.255.0", "dns": "192.0.2.53",
                "routes": OUR_NET + " 255.255.255.0", "uid": UID, "mtu": str(mtu), "dataMode": self.data_mode}
        options = {"loginUid": UID, "loginToken": "bench-token-0123456789", "loginDevInfo": dev_info_b64(),
                   "allowProtocolKeychain": True}
        msg = {"op": "start", "options": options,
               "protocol": {"provider_bundle_identifier": BUNDLE, "server_address": SRV_UPLINK,
                            "provider_configuration": conf}}
        self.sock.sendall((json.dumps(msg) + "\n").encode())
        self.status(CONNECTED, 30)
        links = json.loads(run("ip", "-n", self.w.cli, "-j", "link", "show"))
        devs = [l["ifname"] for l in links if l["ifname"].startswith("tvx") and not l["ifname"].startswith(self.w.p)]
        if len(devs) != 1:
            raise RuntimeError("expected one tunnel device, found %s" % devs)
        self.dev = devs[0]

    def stop(self):
        self.sock.sendall(b'{"op":"stop"}\n')
        try:
            self.status(DISCONNECTED, 15)
        finally:
            self.sock.close()
            self.w.end(self.proc)
            self.proc = None


def run_ours(world, build, shuf_hex, data_mode, wg, seconds, rounds, warmup, profile, plain_tun_writes=False):
    server = AccessServer(world, build, shuf_hex, plain_tun_writes)
    server.start()
    tunnel = Tunnel(world, build, data_mode)
    try:
        tunnel.start(world.mtu)
        log("our tunnel (%s): device %s, pid %d" % (data_mode, tunnel.dev, tunnel.proc.pid))
        ping(world, OUR_SERVER, 3, 0.1)
        if warmup:
            # Loss reports every 3 s bring the parity of a clean path down to none.
            log("  warming up %d s" % warmup)
            ping(world, OUR_SERVER, warmup * 10, 0.1)
        ours = Subject("tvx-" + data_mode, OUR_SERVER, tunnel.dev, tunnel.proc.pid, server.proc.pid)
        wg_now = Subject(wg.name, wg.target, wg.dev, wg.pid)
        compare(world, [ours, wg_now], seconds, rounds, profile)
    finally:
        if tunnel.proc:
            tunnel.stop()
        stats = server.stop()
    ours.server = stats
    return ours, wg_now


def probe_mode(world, build, shuf_hex, data_mode):
    """Whether the tunnel really carries its packets in `data_mode`."""
    server = AccessServer(world, build, shuf_hex)
    server.start()
    tunnel = Tunnel(world, build, data_mode)
    try:
        tunnel.start(world.mtu)
        ping(world, OUR_SERVER, 3, 0.1)
    finally:
        if tunnel.proc:
            tunnel.stop()
        stats = server.stop()
    segments = int(stats.get("kcp_segments_in", "0"))
    return segments > 0 if data_mode == "kcp" else segments == 0


# --- wireguard-go --------------------------------------------------------------

def wg_up(world):
    """wireguard-go on both ends; its client side as a Subject."""
    keys = {}
    for side in ("cli", "srv"):
        priv = run("wg", "genkey").strip()
        pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True, check=True).stdout.strip()
        path = os.path.join(world.work, "wg-%s.key" % side)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(priv + "\n")
        keys[side] = (path, pub)
    env = dict(os.environ, LOG_LEVEL="error")
    procs = {}
    sides = {"cli": (world.cli, world.p + "wg0", WG_CLIENT, "srv"), "srv": (world.srv, world.p + "wg1", WG_SERVER, "cli")}
    for side, (ns, dev, addr, peer) in sides.items():
        procs[side] = world.start(world.ns(ns, "wireguard-go", "-f", dev), env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        wait_for("wireguard-go's device " + dev,
                 lambda: subprocess.run(["ip", "-n", ns, "link", "show", dev], capture_output=True).returncode == 0,
                 10)
        wait_for("wireguard-go's socket", lambda: os.path.exists("/var/run/wireguard/%s.sock" % dev), 10)
        cmd = ["wg", "set", dev, "private-key", keys[side][0]]
        if side == "srv":
            cmd += ["listen-port", str(WG_PORT)]
        cmd += ["peer", keys[peer][1], "allowed-ips", "10.9.0.0/24"]
        if side == "cli":
            cmd += ["endpoint", "%s:%d" % (SRV_UPLINK, WG_PORT)]
        run(*world.ns(ns, *cmd))
        run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
        run("ip", "-n", ns, "link", "set", dev, "mtu", str(world.mtu), "up")
    ping(world, WG_SERVER, 3, 0.1)
    log("wireguard-go: device %s, pid %d" % (sides["cli"][1], procs["cli"].pid))
    return Subject("wg-go", WG_SERVER, sides["cli"][1], procs["cli"].pid), list(procs.values())


# --- the plane's own cost --------------------------------------------------------

def plane_costs(build):
    exe = os.path.join(build, "bench", "bench_plane")
    path = os.path.join(tempfile.gettempdir(), "tvx-bench-plane-%d.json" % os.getpid())
    try:
        run(exe, "--benchmark_filter=BM_Plane(Send|Receive)", "--benchmark_out=" + path,
            "--benchmark_out_format=json", "--benchmark_repetitions=3", timeout=600)
        with open(path) as f:
            doc = json.load(f)
    finally:
        if os.path.exists(path):
            os.unlink(path)
    rows = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"] if "run_name" in b else b["name"]
        us = b["cpu_time"] / {"ns": 1e3, "us": 1.0, "ms": 1e-3}[b["time_unit"]]
        rows[name] = min(us, rows.get(name, us))
    return rows


def plane_pairs(plane, data_mode):
    """(label, send, receive) pairs of bench_plane rows for a data mode."""
    if data_mode == "kcp":
        return [("KCP", plane.get("BM_PlaneSend/mode:2"), plane.get("BM_PlaneReceive"))]
    pairs = [("FEC with parity", plane.get("BM_PlaneSend/mode:0"), plane.get("BM_PlaneReceiveFec")),
             ("FEC without parity", plane.get("BM_PlaneSend/mode:1"), plane.get("BM_PlaneReceive"))]
    if pairs[0][2] is None:  # an older bench_plane: only bare packets received
        pairs[0] = ("FEC with parity", plane.get("BM_PlaneSend/mode:0"), plane.get("BM_PlaneReceive"))
    return pairs


# --- report -----------------------------------------------------------------------

def ratio(ours, theirs):
    return "n/a" if ours is None or theirs is None or theirs == 0 else "%.2fx" % (ours / theirs)


ROWS = [("iperf3 TCP up, Mbit/s", "tcp_up", 1), ("iperf3 TCP down, Mbit/s", "tcp_down", 1),
        ("UDP 1350 B up, packets/s", "udp_up", 0), ("UDP 1350 B down, packets/s", "udp_down", 0),
        ("ping under load, ms", "ping_load_ms", 3)]


def report(pairs, skipped, plane, load_before, load_after, args):
    print("\nEnd-to-end through client -> router -> server namespaces, MTU %d, %d s per iperf3 run, %d rounds "
          "(the tunnels alternating), medians" % (args.mtu, args.seconds, args.rounds))
    print("machine load average before %s, after %s (%d cores)" % (
        "/".join("%.1f" % x for x in load_before), "/".join("%.1f" % x for x in load_after), os.cpu_count()))
    client_cpus, far_cpus = split_cpus()
    print("CPUs: client namespace %s; links' receive steering, router and far end %s" % (
        ",".join(map(str, sorted(client_cpus))) or "any", ",".join(map(str, sorted(far_cpus))) or "any"))
    print("ratio: ours / wireguard-go's (above 1 is better for throughput, worse for time and CPU)")
    if INTERRUPTED:
        print("runs tried again because a tunnel logged in again during them (its route was gone): %d (%s)" % (
            len(INTERRUPTED), ", ".join(INTERRUPTED)))
    print("the stand-in writes to its TUN device %s" % (
        "every packet on its own" if args.plain_tun_writes else
        "TCP runs merged, as a NIC's receive offload hands them to a host behind a real link"))
    for ours, wg in pairs:
        print("\n%-34s %12s %12s %8s" % ("", ours.name, wg.name, "ratio"))
        for label, key, digits in ROWS:
            if key not in ours.values:
                continue
            a, b = ours.median(key), wg.median(key)
            print("%-34s %12s %12s %8s" % (label, fmt(a, digits), fmt(b, digits), ratio(a, b)))
        ia, ib = ours.idle_stats(), wg.idle_stats()
        for k in ("p50", "p90", "p99", "max"):
            print("%-34s %12s %12s %8s" % ("ping idle %s, ms (%d at 0.2 s)" % (k, IDLE_PINGS), fmt(ia[k], 3),
                                           fmt(ib[k], 3), ratio(ia[k], ib[k])))
        print("%-34s %12s %12s" % ("ping idle lost", ia["lost"], ib["lost"]))
        if ia["p99"] is not None and ib["p99"] is not None:
            print("  idle p99: ours %s wireguard-go's + 0.3 ms (%.3f against %.3f)" % (
                "within" if ia["p99"] <= ib["p99"] + 0.3 else "ABOVE", ia["p99"], ib["p99"] + 0.3))
        a, b = ours.us_per_data_packet(), wg.us_per_data_packet()
        print("%-34s %12s %12s %8s" % ("CPU per data packet, us (all)", fmt(a, 2), fmt(b, 2), ratio(a, b)))
        a, b = ours.us_per_packet(), wg.us_per_packet()
        print("%-34s %12s %12s %8s" % ("CPU per device packet, us (all)", fmt(a, 2), fmt(b, 2), ratio(a, b)))
        for phase, _ in PHASES:
            a, b = ours.us_per_data_packet([phase]), wg.us_per_data_packet([phase])
            print("  CPU per data packet in %-10s %12s %12s %8s" % (phase, fmt(a, 2), fmt(b, 2), ratio(a, b)))
        print("  busiest thread per phase (largest share of a core in a round): ours; stand-in; wireguard-go's")
        for phase, _ in PHASES:
            print("    %-9s %s; %s; %s" % (phase, ours.busiest_thread(phase), ours.busiest_thread(phase, server=True),
                                        wg.busiest_thread(phase)))
        print("  largest mean packet on the router's link to the client in a round: %.0f B (MTU 1500)" % max(
            (pr.router_mean for x in (ours, wg) for ps in x.probes.values() for pr in ps), default=0))
        for phase, _ in PHASES:
            a, b = ours.us_per_packet([phase]), wg.us_per_packet([phase])
            print("  CPU per packet in %-15s %12s %12s %8s   (busy %3.0f %% / %3.0f %% of a core; stand-in %s %%)" % (
                phase, fmt(a, 2), fmt(b, 2), ratio(a, b), ours.busy(phase), wg.busy(phase),
                fmt(ours.server_busy([phase]), 0)))
        print("  each round, ours / wireguard-go's:")
        for key in [p for p, _ in PHASES] + ["ping_load_ms"]:
            print("    %-13s %s / %s" % (key, " ".join(fmt(v, 1) for v in ours.values[key]),
                                         " ".join(fmt(v, 1) for v in wg.values[key])))
        print("  packets dropped, ours / wireguard-go's: UDP receive buffers in the client namespace (the tunnel's"
              " socket; in UDP phases iperf3's too), in the server namespace, the queue to the client's tunnel process:")
        for phase, _ in PHASES:
            a, b = ours.dropped(phase), wg.dropped(phase)
            print("    %-9s %s" % (phase, ", ".join("%s %d/%d" % (k, a[k], b[k]) for k in a)))
        print("  peak resident memory by the end of each phase, MB, ours / wireguard-go's: %s" % ", ".join(
            "%s %s/%s" % (phase, fmt(ours.peak_mb(phase), 0), fmt(wg.peak_mb(phase), 0)) for phase, _ in PHASES))
        s = ours.server
        print("  stand-in: at most %s %% of a core busy in a phase; ceiling %s packets/s by its CPU; "
              "socket overflow %s, send drops %s, TUN write errors %s" % (
                  fmt(ours.server_busy(), 0), s.get("ceiling_packets_per_s", "?"), s.get("udp_rx_overflow", "?"),
                  s.get("udp_tx_dropped", "?"), s.get("tun_write_errors", "?")))
        print("  FEC at the stand-in at the end: data %s parity %s (smoothed loss %s %%); KCP segments in %s" % (
            s.get("fec_data_shards", "?"), s.get("fec_parity_shards", "?"), s.get("fec_smoothed", "?"),
            s.get("kcp_segments_in", "?")))
    for name, why in skipped:
        print("\n%s: not measured: %s" % (name, why))
    print("\nThe plane's own per-packet cost (bench_plane, CPU time, best of 3, same run), us:")
    for name, us in sorted(plane.items()):
        print("  %-40s %8.2f" % (name, us))
    for ours, _ in pairs:
        for label, send, recv in plane_pairs(plane, ours.name.split("-")[-1]):
            if send is None or recv is None:
                continue
            both = send + recv
            print("  %s: tunnel CPU per packet %s us against the plane's %s send %.2f + receive %.2f = %.2f us: %s" % (
                ours.name, fmt(ours.us_per_packet(), 2), label, send, recv, both, ratio(ours.us_per_packet(), both)))
            a = ours.us_per_data_packet()
            print("    per data packet: %s us: %s" % (fmt(a, 2), ratio(a, both)))
            for phase in ("tcp_up", "tcp_down"):
                a, d = ours.us_per_packet([phase]), ours.us_per_data_packet([phase])
                print("    in %-8s %s us per device packet: %s; %s us per data packet: %s" % (
                    phase, fmt(a, 2), ratio(a, both), fmt(d, 2), ratio(d, both)))
    for title, rows in PROFILES:
        print("\nWhere the time goes, %s (perf cpu-clock samples, share by library and function):" % title)
        for row in rows:
            print("  " + row if row else "")


def summary(pairs, plane, load_before, load_after):
    """The report's figures as one JSON-able record."""
    doc = {"load_before": load_before, "load_after": load_after, "plane_us": plane, "subjects": {}}
    for ours, wg in pairs:
        for x in (ours, wg):
            d = {k: x.median(k) for k in x.values}
            d["idle"] = x.idle_stats()
            d["idle_rtts_ms"] = x.idle
            d["us_per_data_packet"] = x.us_per_data_packet()
            d["us_per_device_packet"] = x.us_per_packet()
            d["busiest"] = {p: x.busiest_thread(p) for p, _ in PHASES}
            d["peak_mb"] = {p: x.peak_mb(p) for p, _ in PHASES}
            if x is ours:
                d["stand_in_busiest"] = {p: x.busiest_thread(p, server=True) for p, _ in PHASES}
                clean = [(send, recv) for label, send, recv in plane_pairs(plane, ours.name.split("-")[-1])
                         if label == "FEC without parity" and send is not None and recv is not None]
                if clean:
                    d["plane_clean_us"] = clean[0][0] + clean[0][1]
                    d["ratio_to_plane_clean"] = d["us_per_data_packet"] / d["plane_clean_us"]
            doc["subjects"][x.name] = d
    return doc


def main():
    global PHASES, IDLE_PINGS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="a Release build directory (-DTOLVEX_E2E=ON -DTOLVEX_BENCH=ON)")
    ap.add_argument("--seconds", type=int, default=10, help="length of each iperf3 run (default 10)")
    ap.add_argument("--rounds", type=int, default=3,
                    help="runs of each phase per tunnel, alternating between the tunnels (default 3)")
    ap.add_argument("--mtu", type=int, default=1350, help="MTU of both tunnels (default 1350)")
    ap.add_argument("--prefix", default="tvxb", help="prefix of namespace and interface names (default tvxb)")
    ap.add_argument("--warmup", type=int, default=21,
                    help="seconds of light FEC traffic before measuring, for the parity to settle (default 21)")
    ap.add_argument("--modes", default="fec,kcp", help="our data modes to measure (default fec,kcp)")
    ap.add_argument("--phases", default=",".join(p for p, _ in PHASES),
                    help="the iperf3 phases to run (default all: %(default)s)")
    ap.add_argument("--idle-pings", type=int, default=IDLE_PINGS, help="pings of the idle series (default 200)")
    ap.add_argument("--plain-tun-writes", action="store_true",
                    help="the stand-in writes every packet to its TUN device on its own instead of merging TCP runs"
                         " (the server's stack then acknowledges every second segment)")
    ap.add_argument("--json", help="also write the figures to this file as JSON")
    ap.add_argument("--profile", action="store_true",
                    help="sample both tunnel processes with perf in the first TCP rounds and print where the time goes")
    args = ap.parse_args()
    PHASES = tuple(p for p in PHASES if p[0] in args.phases.split(","))
    IDLE_PINGS = args.idle_pings
    if os.geteuid() != 0:
        sys.exit("e2e_throughput: needs root (network namespaces, TUN devices)")
    if len(args.prefix) > 8:
        sys.exit("e2e_throughput: the prefix must leave room in 15-character interface names")
    build = os.path.abspath(args.build)
    for rel in ("tunnel/tolvex-tunnel", "testing/access_server/tvx_access_server", "bench/bench_plane",
                "testca/access_server.key"):
        if not os.path.exists(os.path.join(build, rel)):
            sys.exit("e2e_throughput: %s is missing from %s (Release, -DTOLVEX_E2E=ON -DTOLVEX_BENCH=ON)" % (rel, build))
    for tool in ("iperf3", "wireguard-go", "wg", "ping", "taskset"):
        if not shutil.which(tool):
            sys.exit("e2e_throughput: %s is not installed" % tool)
    if args.profile and not shutil.which("perf"):
        sys.exit("e2e_throughput: --profile needs perf (Debian's linux-perf)")
    with open(os.path.join(build, "tunnel", "Info.json")) as f:
        shuf_hex = json.load(f)["TolvexShuffleKeyHex"]

    world = World(args.prefix, args.mtu)
    atexit.register(world.cleanup)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    load_before = os.getloadavg()
    world.build()
    world.start(world.ns(world.srv, "iperf3", "-s", "-p", str(IPERF_PORT)), stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
    wait_for("the iperf3 server", lambda: ":%04X 00000000:0000 0A" % IPERF_PORT in run(
        *world.ns(world.srv, "cat", "/proc/net/tcp")) or ":%04X 00000000000000000000000000000000:0000 0A" % IPERF_PORT
        in run(*world.ns(world.srv, "cat", "/proc/net/tcp6")), 10)

    wg, wg_procs = wg_up(world)
    pairs, skipped = [], []
    for mode in [m for m in args.modes.split(",") if m]:
        if mode not in ("fec", "kcp"):
            sys.exit("e2e_throughput: unknown data mode " + mode)
        if mode != "fec" and not probe_mode(world, build, shuf_hex, mode):
            log("our tunnel with dataMode %s: its datagrams did not travel in that mode" % mode)
            skipped.append(("tvx-" + mode, "the tunnel does not carry its packets in %s mode (its plane "
                            "configuration names no data mode), so there is nothing to set beside wireguard-go"
                            % mode.upper()))
            continue
        pairs.append(run_ours(world, build, shuf_hex, mode, wg, args.seconds, args.rounds,
                              args.warmup if mode == "fec" else 0, args.profile, args.plain_tun_writes))
    for p in wg_procs:
        world.end(p)
    log("the plane's micro-benchmark")
    plane = plane_costs(build)
    load_after = os.getloadavg()
    report(pairs, skipped, plane, load_before, load_after, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary(pairs, plane, load_before, load_after), f, indent=1)


if __name__ == "__main__":
    main()
