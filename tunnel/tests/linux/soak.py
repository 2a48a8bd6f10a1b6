#!/usr/bin/env python3
"""Soak: server events under traffic, and the tunnel's resources across them.

    soak.py BUILD_DIR SOURCE_DIR [--events 10] [--spacing 60] [--blackholes 5,10]
            [--blackhole-seconds 30] [--rate 20M] [--table FILE]

The app's model connects the real tunnel to the access-server stand-in
(lab.py: client, router and server namespaces). Under ping every 0.2 s and
iperf3 in both directions, one server event every --spacing seconds: the
stand-in killed with kill -9 and a fresh one started on the same port, or
(the events named in --blackholes) a blackhole route for the server on the
router for --blackhole-seconds. After each event ping must be answered again
within 45 s of the event's end. The tunnel's RSS, descriptors and threads are
read every 2 s and after each recovery; RSS must stay within 5 MB of its value
after the first event, descriptors and threads within 3 of theirs, and the
tunnel process must be the same one throughout (it logs in again, it is not
restarted). Prints the table (and writes it to --table) and exits 1 when a
check fails.

Run the full form by hand on a Release build (about 11 minutes):

    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEX_E2E=ON -DTOLVEX_TESTS=OFF
    cmake --build build/rel --target tvx_headless tolvex-tunnel tvx_access_server
    sudo python3 tunnel/tests/linux/soak.py build/rel .

ctest runs a short form (two events).
"""

import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab as labmod  # noqa: E402
from lab import fail, poll  # noqa: E402

RECOVERY_LIMIT = 45


class Iperf:
    """iperf3 through the tunnel for the whole soak, started again whenever an event ends a run."""

    def __init__(self, lab, port, reverse, rate, seconds):
        self.lab, self.port, self.reverse, self.rate = lab, port, reverse, rate
        self.until = time.monotonic() + seconds
        self.runs = 0
        self.on = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        log = open(os.path.join(self.lab.work, "iperf3-client-%d.log" % self.port), "a")
        while self.on and time.monotonic() < self.until:
            left = int(self.until - time.monotonic())
            if left < 2:
                break
            args = ["ip", "netns", "exec", self.lab.cli, "iperf3", "-c", labmod.FAR_END, "-p", str(self.port),
                    "-t", str(left), "-b", self.rate, "-i", "10", "--connect-timeout", "3000"]
            if self.reverse:
                args.append("-R")
            self.runs += 1
            p = subprocess.Popen(args, stdout=log, stderr=log)
            self.lab.procs.append(p)
            while p.poll() is None and self.on:
                time.sleep(0.2)
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=5)
            time.sleep(1)

    def stop(self):
        self.on = False
        self.thread.join(timeout=10)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("source")
    p.add_argument("--events", type=int, default=10)
    p.add_argument("--spacing", type=float, default=60)
    p.add_argument("--blackholes", default="5,10", help="numbers of the events that are blackholes")
    p.add_argument("--blackhole-seconds", type=float, default=30)
    p.add_argument("--rate", default="20M", help="iperf3 rate each way")
    p.add_argument("--table")
    p.add_argument("--rss-limit-mb", type=float, default=5,
                   help="how far RSS may move from its value after the first event; 0: not checked "
                        "(a sanitizer build keeps freed memory for a while)")
    a = p.parse_args()
    if os.geteuid() != 0:
        return labmod.cannot_run("needs root (network namespaces)")
    blackholes = {int(x) for x in a.blackholes.split(",") if x}
    lab = labmod.Lab(a.build, a.source)
    lines = []
    ok = False
    env = None

    def out(text):
        print(text, flush=True)
        lines.append(text)

    try:
        lab.up()
        env = lab.home("home")
        m = labmod.sign_up_and_connect(lab, env)
        profile = lab.profile_id(env)
        pids = lab.tunnel_pids(profile)
        if len(pids) != 1:
            fail("tunnel processes after the connect: %s" % pids)
        pid = pids[0]
        pinger = labmod.Pinger(lab)
        poll("ping through the tunnel", 10, lambda: pinger.first_after(time.time() - 1))
        total = 10 + a.events * a.spacing
        flows = [Iperf(lab, labmod.IPERF_PORTS[0], False, a.rate, total),
                 Iperf(lab, labmod.IPERF_PORTS[1], True, a.rate, total)]
        samples = []
        sampling = {"on": True}

        def sample():
            while sampling["on"]:
                r = labmod.process_resources(pid)
                if r:
                    samples.append((time.time(), r))
                time.sleep(2)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        log_mark = len(lab.tunnel_log(env))
        out("soak: %d events %g s apart (blackholes: %s, %g s), ping -i 0.2 and iperf3 %s each way; "
            "tunnel pid %d; load %s" % (a.events, a.spacing, sorted(blackholes), a.blackhole_seconds, a.rate,
                                        pid, labmod.loadavg()))
        soak_start = time.time()
        time.sleep(10)
        rows = []
        for i in range(1, a.events + 1):
            due = soak_start + 10 + (i - 1) * a.spacing
            time.sleep(max(0, due - time.time()))
            kind = "blackhole" if i in blackholes else "kill+restart"
            start = time.time()
            if kind == "blackhole":
                lab.blackhole(True)
                time.sleep(a.blackhole_seconds)
                lab.blackhole(False)
            else:
                lab.kill_access_server()
                lab.start_access_server()
            end = time.time()
            answer = None
            while time.time() < end + RECOVERY_LIMIT:
                answer = pinger.first_after(end)
                if answer:
                    break
                time.sleep(0.1)
            recovered = answer - end if answer else None
            time.sleep(2)
            res = labmod.process_resources(pid)
            log = lab.tunnel_log(env)
            events_log = log[log_mark:]
            log_mark = len(log)
            rows.append({"n": i, "kind": kind, "at": start - soak_start, "recovery": recovered,
                         "outage": (answer - start) if answer else None, "res": res,
                         "silent": events_log.count("server_silent"),
                         "icmp": events_log.count("udp_receive_failed"),
                         "relogins": events_log.count("provider_ready"), "load": labmod.loadavg()})
            r = rows[-1]
            out("event %2d %-12s at %5.0f s: answered %s after its end (%s after its start); RSS %s kB, "
                "fds %s, threads %s; silent checks %d, ICMP errors %d, logins %d; load %s" % (
                    i, kind, r["at"], "%.1f s" % recovered if recovered is not None else "NEVER",
                    "%.1f s" % r["outage"] if r["outage"] is not None else "-",
                    res[0] if res else "?", res[1] if res else "?", res[2] if res else "?",
                    r["silent"], r["icmp"], r["relogins"], r["load"]))
        time.sleep(max(0, soak_start + total - time.time()))
        sampling["on"] = False
        sampler.join()
        for f in flows:
            f.stop()
        pinger.stop()

        # --- the table and the checks ---------------------------------------
        out("")
        out("| event | kind | at (s) | ping answered after its end (s) | after its start (s) | RSS (MB) | fds | threads |")
        out("|---|---|---|---|---|---|---|---|")
        for r in rows:
            res = r["res"] or (0, 0, 0)
            out("| %d | %s | %.0f | %s | %s | %.1f | %d | %d |" % (
                r["n"], r["kind"], r["at"], "%.1f" % r["recovery"] if r["recovery"] is not None else "never",
                "%.1f" % r["outage"] if r["outage"] is not None else "-", res[0] / 1024, res[1], res[2]))
        rss = [s[1][0] for s in samples]
        fds = [s[1][1] for s in samples]
        threads = [s[1][2] for s in samples]
        first = rows[0]["res"]
        after_first = [s[1] for s in samples if s[0] >= soak_start + rows[0]["at"] + (rows[0]["recovery"] or 0)]
        out("")
        out("over %.0f s, %d samples: RSS %.1f-%.1f MB, fds %d-%d, threads %d-%d; after the first event: "
            "RSS %.1f-%.1f MB (first %.1f), fds %d-%d, threads %d-%d" % (
                time.time() - soak_start, len(samples), min(rss) / 1024, max(rss) / 1024, min(fds), max(fds),
                min(threads), max(threads), min(x[0] for x in after_first) / 1024,
                max(x[0] for x in after_first) / 1024, first[0] / 1024, min(x[1] for x in after_first),
                max(x[1] for x in after_first), min(x[2] for x in after_first), max(x[2] for x in after_first)))
        per_minute = []
        for k in range(int((samples[-1][0] - soak_start) // 60) + 1):
            window = [x[1] for x in samples if soak_start + 60 * k <= x[0] < soak_start + 60 * (k + 1)]
            if window:
                per_minute.append("%d: %.1f-%.1f MB %d/%d" % (
                    k + 1, min(w[0] for w in window) / 1024, max(w[0] for w in window) / 1024,
                    max(w[1] for w in window), max(w[2] for w in window)))
        out("by minute (RSS, most fds/threads): " + "; ".join(per_minute))
        for port in labmod.IPERF_PORTS:
            try:
                with open(os.path.join(lab.work, "iperf3-client-%d.log" % port), errors="replace") as f:
                    summary = [l.strip() for l in f if l.rstrip().endswith(("sender", "receiver"))]
            except OSError:
                summary = []
            out("iperf3 %s: %s" % ("up" if port == labmod.IPERF_PORTS[0] else "down",
                                   " | ".join(summary[-2:]) or "no summary"))
        out("ping: %d answers; iperf3 runs: up %d, down %d; tunnel pid %d throughout: %s; load %s" % (
            pinger.count(), flows[0].runs, flows[1].runs, pid, lab.tunnel_pids(profile) == [pid], labmod.loadavg()))
        problems = []
        for r in rows:
            if r["recovery"] is None or r["recovery"] > RECOVERY_LIMIT:
                problems.append("event %d: no answer within %d s" % (r["n"], RECOVERY_LIMIT))
            if not r["res"]:
                problems.append("event %d: the tunnel process is gone" % r["n"])
        for r in rows[1:]:
            if r["res"] and a.rss_limit_mb and abs(r["res"][0] - first[0]) > a.rss_limit_mb * 1024:
                problems.append("event %d: RSS %d kB against %d kB after the first" % (r["n"], r["res"][0], first[0]))
            if r["res"] and (abs(r["res"][1] - first[1]) > 3 or abs(r["res"][2] - first[2]) > 3):
                problems.append("event %d: fds/threads %s against %s" % (r["n"], r["res"][1:], first[1:]))
        if lab.tunnel_pids(profile) != [pid]:
            problems.append("the tunnel process changed: %s" % lab.tunnel_pids(profile))
        for pr in problems:
            out("FAIL: " + pr)
        m.step("disconnect")
        poll("the tunnel to end", 20, lambda: not lab.tunnel_pids(profile))
        m.close()
        ok = not problems
    except (AssertionError, subprocess.CalledProcessError) as e:
        out("FAIL: %s" % e)
    finally:
        if not ok and env:
            print("--- tunnel log (tail)")
            print("".join(lab.tunnel_log(env).splitlines(True)[-60:]))
        lab.cleanup()
    if a.table:
        with open(a.table, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
