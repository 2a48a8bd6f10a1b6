#!/usr/bin/env python3
"""The app restarted beside its running tunnel, and a server that falls silent.

    restart_truth.py BUILD_DIR SOURCE_DIR [--evidence DIR] [--only NAME]

With the app's model (tvx_headless), the tunnel it launches and the stand-ins
in namespaces of their own (lab.py):

- kill -9 of the model while connected, then a new model on the same home:
  "connected" within 2 s of its bootstrap, and its disconnect ends the one
  tunnel process; the same with the disconnect sent together with the
  bootstrap, before any reply;
- kill -9 of the model 0.05, 0.3, 1 and 2.5 s into a connect, then a new
  model: its state matches the tunnel that is (or is not) running within 2 s
  of its bootstrap; a model that sends connect together with its bootstrap
  ends with one connected tunnel, and connect at once followed by disconnect
  ends with none; never two tunnel processes for the profile;
- the access-server stand-in killed and restarted fresh on the same port,
  three times, with the router dropping the ICMP errors of the dead port (so
  nothing but the server's silence tells): ping through the tunnel is answered
  again within 45 s each time, the model says "reasserting" on the way and
  "connected" again after.

Needs root; prints one line per check and a summary; exits 1 on a failure.
"""

import argparse
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab as labmod  # noqa: E402
from lab import STATUS_TEXT, fail, poll  # noqa: E402

LIVE = ("connected", "connecting", "reasserting", "disconnecting")
results = []


def note(text):
    print(text, flush=True)
    results.append(text)


def truth(lab, env, profile):
    """The profile's tunnel as it is: its own status, "idle" when a process
    waits for a start, "none" when no process runs."""
    if not lab.tunnel_pids(profile):
        return "none"
    code = lab.tunnel_status(env, profile)
    if code is None:
        return "starting"  # a process not listening yet
    text = STATUS_TEXT.get(code, "?")
    return "idle" if text == "disconnected" else text


def agrees(model_status, tunnel):
    if tunnel in ("none", "idle"):
        return model_status not in LIVE
    if tunnel == "starting":
        return False
    return model_status == tunnel


def wait_agreement(lab, m, env, profile, limit):
    """Polls model and tunnel until they say the same; the seconds it took."""
    t0 = time.monotonic()
    while True:
        st = m.state()["status"]
        tun = truth(lab, env, profile)
        if agrees(st, tun):
            return time.monotonic() - t0, st, tun
        if time.monotonic() - t0 > limit:
            fail("after %.1f s the model says %r, the tunnel %r" % (time.monotonic() - t0, st, tun))
        time.sleep(0.05)


def wait_no_tunnel(lab, profile, limit):
    t0 = time.monotonic()
    poll("the tunnel process to end", limit, lambda: not lab.tunnel_pids(profile))
    poll("the TUN device to go", 5, lambda: not lab.tun_devices())
    return time.monotonic() - t0


def new_model_bootstrap(lab, env, name, *then):
    """A new model sends its bootstrap and `then` at once; returns it and the start time."""
    m = lab.model(env, name)
    t0 = time.monotonic()
    m.send("bootstrap", *then)
    for _ in range(1 + len(then)):
        m.reply()
    return m, t0


def ensure_down(lab, env, profile):
    """No tunnel left from the step before (an idle one ends by itself within 60 s)."""
    for pid in lab.tunnel_pids(profile):
        if truth(lab, env, profile) == "idle":
            os.kill(pid, 9)
    poll("no tunnel before the next case", 70, lambda: not lab.tunnel_pids(profile), interval=0.2)


def connected_model(lab, env, name):
    """A model on the home that has connected its tunnel."""
    m = lab.model(env, name)
    m.step("bootstrap")
    m.step("idle 20")
    m.step("connect")
    if not m.step("wait connected 60")["ok"]:
        fail("%s: no connection" % name)
    return m


def case_killed_while_connected(lab, env, profile):
    sampler = labmod.Sampler(lab, profile)
    a = connected_model(lab, env, "connected-a")
    pids = lab.tunnel_pids(profile)
    a.kill()
    if lab.tunnel_pids(profile) != pids or len(pids) != 1:
        fail("the tunnel did not outlive the model: %s -> %s" % (pids, lab.tunnel_pids(profile)))
    b, t0 = new_model_bootstrap(lab, env, "connected-b")
    poll("the new model to say connected", 2, lambda: b.state()["status"] == "connected")
    note("killed while connected: new model says \"connected\" %.2f s after its bootstrap (limit 2 s)" % (
        time.monotonic() - t0))
    b.step("disconnect")
    t1 = time.monotonic()
    wait_no_tunnel(lab, profile, 15)
    poll("the model to say disconnected", 10, lambda: b.state()["status"] == "disconnected")
    note("  its disconnect ended tunnel pid %d in %.2f s; model: disconnected" % (pids[0], time.monotonic() - t1))
    b.close()

    # Again, the disconnect sent with the bootstrap, before anything is known.
    a = connected_model(lab, env, "connected-c")
    pids = lab.tunnel_pids(profile)
    a.kill()
    b, t0 = new_model_bootstrap(lab, env, "connected-d", "disconnect")
    wait_no_tunnel(lab, profile, 15)
    poll("the model to say disconnected", 10, lambda: b.state()["status"] == "disconnected")
    note("killed while connected, then bootstrap+disconnect at once: tunnel pid %d gone %.2f s after the "
         "bootstrap; model: disconnected" % (pids[0], time.monotonic() - t0))
    b.close()
    most = sampler.stop()
    if most > 1:
        fail("%d tunnel processes for the profile at once" % most)


def case_killed_during_connect(lab, env, profile, delay):
    ensure_down(lab, env, profile)
    sampler = labmod.Sampler(lab, profile)
    a = lab.model(env, "kill-%g-a" % delay)
    a.step("bootstrap")
    a.step("idle 20")
    a.send("connect")
    time.sleep(delay)
    a.kill()
    at_kill = truth(lab, env, profile)

    # A new model, nothing sent but the bootstrap.
    b, t0 = new_model_bootstrap(lab, env, "kill-%g-b" % delay)
    took, st, tun = wait_agreement(lab, b, env, profile, 2)
    note("kill -9 %.2f s into a connect (tunnel then: %s): new model agrees within %.2f s (model %r, tunnel %r)"
         % (delay, at_kill, took, st, tun))
    b.kill()

    # Bootstrap and connect at once: one tunnel, connected, and the model says so.
    c, t0 = new_model_bootstrap(lab, env, "kill-%g-c" % delay, "connect")
    if not c.step("wait connected 45")["ok"]:
        fail("bootstrap+connect did not connect: model %s, tunnel %s" % (c.state(), truth(lab, env, profile)))
    took, st, tun = wait_agreement(lab, c, env, profile, 2)
    pids = lab.tunnel_pids(profile)
    if len(pids) != 1 or tun != "connected":
        fail("bootstrap+connect: tunnel processes %s, tunnel says %s" % (pids, tun))
    note("  bootstrap+connect at once: connected after %.2f s, one tunnel (pid %d)" % (time.monotonic() - t0,
                                                                                     pids[0]))
    # Connect and at once disconnect: the later word wins, no tunnel is left.
    t1 = time.monotonic()
    c.send("connect", "disconnect")
    c.reply()
    c.reply()
    wait_no_tunnel(lab, profile, 20)
    poll("the model to say disconnected", 10, lambda: c.state()["status"] == "disconnected")
    time.sleep(1)  # nothing comes up behind it
    if lab.tunnel_pids(profile) or c.state()["status"] != "disconnected":
        fail("connect+disconnect: a tunnel came back (%s) or the model says %s" % (
            lab.tunnel_pids(profile), c.state()["status"]))
    note("  connect+disconnect at once: no tunnel %.2f s later, model: disconnected" % (time.monotonic() - t1))
    c.close()
    most = sampler.stop()
    note("  most tunnel processes for the profile at once: %d (first seen, s after the case began: %s; parents %s)" % (
        most, sampler.first_seen, sampler.parents))
    if most > 1:
        fail("%d tunnel processes for the profile at once" % most)


def silence_router(lab, on):
    """The router drops the ICMP errors for the server's dead port."""
    if on:
        rules = ("table inet t23 {\n chain relay {\n  type filter hook forward priority 0;\n"
                 "  icmp type destination-unreachable drop\n }\n}\n")
        subprocess.run(["ip", "netns", "exec", lab.rtr, "nft", "-f", "-"], input=rules, text=True, check=True)
    else:
        lab.ns(lab.rtr, "nft", "delete", "table", "inet", "t23", check=False)


def case_silent_server(lab, env, profile, rounds=3):
    ensure_down(lab, env, profile)
    m = connected_model(lab, env, "silent")
    silence_router(lab, True)
    pinger = labmod.Pinger(lab)
    poll("ping through the tunnel", 10, lambda: pinger.first_after(time.time() - 1))
    seen = []
    watch = {"on": True}

    def watch_states():
        while watch["on"]:
            try:
                seen.append((time.time(), m.state()["status"]))
            except AssertionError:
                return
            time.sleep(0.2)

    watcher = threading.Thread(target=watch_states, daemon=True)
    watcher.start()
    log_before = lab.tunnel_log(env)
    times = []
    for i in range(rounds):
        # Long enough up for the plane to give a silent peer up (30 s after its login).
        time.sleep(32)
        lab.kill_access_server()
        lab.start_access_server()
        t = time.time()
        answer = poll("ping answered again after restart %d" % (i + 1), 45,
                      lambda: pinger.first_after(t), interval=0.1)
        times.append(answer - t)
        statuses = [s for (ts, s) in seen if ts > t - 1]
        note("silent server, restart %d: ping answered again %.1f s after the restart (limit 45 s); "
             "model statuses on the way: %s; load %s" % (i + 1, answer - t, squeeze(statuses), labmod.loadavg()))
        if "reasserting" not in statuses:
            fail("the model never said reasserting during the re-login")
        poll("the model to say connected again", 10, lambda: m.state()["status"] == "connected")
    watch["on"] = False
    watcher.join()
    pinger.stop()
    silence_router(lab, False)
    log = lab.tunnel_log(env)[len(log_before):]
    silent = log.count("server_silent")
    relogins = log.count("tunnel_login_again")
    note("  tunnel log over the rounds: server_silent %d, tunnel_login_again %d, icmp errors seen: %d" % (
        silent, relogins, log.count("udp_receive_failed")))
    if silent < rounds:
        fail("the silence was not what found the lost session")
    m.step("disconnect")
    wait_no_tunnel(lab, profile, 15)
    m.close()
    return times


def squeeze(statuses):
    out = []
    for s in statuses:
        if not out or out[-1] != s:
            out.append(s)
    return " > ".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("source")
    p.add_argument("--evidence")
    p.add_argument("--only", choices=["connected", "kills", "silent"])
    a = p.parse_args()
    if os.geteuid() != 0:
        return labmod.cannot_run("needs root (network namespaces)")
    for tool in ("ip", "ping", "iperf3", "nft"):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            return labmod.cannot_run("%s is missing" % tool)
    lab = labmod.Lab(a.build, a.source)
    ok = False
    env = None
    try:
        lab.up()
        env = lab.home("home")
        setup = labmod.sign_up_and_connect(lab, env)
        profile = lab.profile_id(env)
        setup.step("disconnect")
        setup.step("wait disconnected 30")
        setup.close()
        wait_no_tunnel(lab, profile, 15)
        note("profile %s; load %s" % (profile, labmod.loadavg()))
        if a.only in (None, "connected"):
            case_killed_while_connected(lab, env, profile)
        if a.only in (None, "kills"):
            for delay in ([float(x) for x in os.environ["TVX_KILL_DELAYS"].split(",")] if os.environ.get("TVX_KILL_DELAYS") else (0.05, 0.3, 1, 2.5)):
                case_killed_during_connect(lab, env, profile, delay)
        if a.only in (None, "silent"):
            case_silent_server(lab, env, profile)
        ok = True
    except (AssertionError, subprocess.CalledProcessError) as e:
        note("FAIL: %s" % e)
    finally:
        if not ok:
            for name in sorted(os.listdir(lab.work)):
                if name.endswith(".log") and name not in ("requests.jsonl",):
                    print("--- %s (tail)" % name)
                    with open(os.path.join(lab.work, name), errors="replace") as f:
                        print("".join(f.readlines()[-25:]))
            print("--- tunnel log (tail)")
            print("".join(lab.tunnel_log(env).splitlines(True)[-60:]) if env else "")
        if a.evidence:
            os.makedirs(a.evidence, exist_ok=True)
            if env:
                with open(os.path.join(a.evidence, "restart_truth-tunnel.log"), "w") as f:
                    f.write(lab.tunnel_log(env))
        lab.cleanup(keep_logs_to=a.evidence)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
