#!/usr/bin/env python3
"""A user who is not root starts acceleration for the first time.

The built tolvex-corvane runs as an ordinary user (uid 65534) under Xvfb,
against the service stand-in in a private network namespace. The account is
signed in and both consents are given beforehand through the core's own
command line (tvx_cli on the same data directory), so the window opens on
the home page. Pressing the primary action (Ctrl+Return) opens the
network-privilege help; its copy button (Return) puts on the clipboard
exactly the command that grants the tunnel the installer just put in place.
Closed, it stays closed while the user presses start twice more without the
grant, and the home card's link under the waiting message opens it again.

    approval_help.py --build BUILD --source SOURCE [--shots DIR]

Needs root (for the namespace and the user switch); fails otherwise.
"""

import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

NOBODY = 65534
HELP_TITLE = "授予网络权限"
PYTHON = "/usr/bin/python3"


# Where a failing run leaves a picture of the screen, when asked for.
SNAPSHOT = {}


def fail(why):
    print("approval_help: " + why, file=sys.stderr)
    if SNAPSHOT.get("display"):
        names = [name for _, name in shown_windows(SNAPSHOT["display"])]
        print("approval_help: windows shown: %r" % names, file=sys.stderr)
    if SNAPSHOT.get("dir") and SNAPSHOT.get("display"):
        os.makedirs(SNAPSHOT["dir"], exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(SNAPSHOT["dir"], "approval-failed.png")],
                       env={"DISPLAY": SNAPSHOT["display"]}, timeout=30)
    sys.exit(1)


def wait_for(what, cond, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def as_nobody(argv):
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"] + argv


def shown_windows(display):
    """(id, title) of every mapped window with a title."""
    env = {"DISPLAY": display}
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env=env, capture_output=True,
                         text=True, timeout=20).stdout.split()
    out = []
    for w in ids:
        r = subprocess.run(["xdotool", "getwindowname", w], env=env, capture_output=True, text=True, timeout=20)
        if r.returncode == 0:
            out.append((w, r.stdout.strip()))
    return out


def windows(display, title):
    # The toolkit adds " — <app name>" to a window's own title.
    return [w for w, name in shown_windows(display) if name in (title, title + " — Tolvex")]


def find_widget(report, name):
    """The place of the named widget in the last complete frame of the app's
    layout report, {} when it is not shown there."""
    end = report.rfind("\nend ")
    start = report.rfind("frame ", 0, end)
    if end < 0 or start < 0:
        return {}
    for line in report[start:end].splitlines():
        parts = line.split(" ")
        if parts[0] == "widget" and len(parts) >= 9 and parts[2] == name:
            return {"x": int(parts[4]), "y": int(parts[5]), "w": int(parts[6]), "h": int(parts[7])}
    return {}


def key(display, window, keys):
    env = {"DISPLAY": display}
    subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, check=True, timeout=20)
    subprocess.run(["xdotool", "key", "--clearmodifiers"] + keys, env=env, check=True, timeout=20)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--shots")
    a = p.parse_args()

    if os.environ.get("TVX_APPROVAL_IN_NETNS") != "1":
        if os.geteuid() != 0:
            fail("needs root: the stand-in runs in a private network namespace and the app as another user")
        env = dict(os.environ, TVX_APPROVAL_IN_NETNS="1")
        os.execvpe("unshare", ["unshare", "--net", "--", PYTHON] + sys.argv, env)

    app = os.path.join(a.build, "app", "ui", "tolvex-corvane")
    cli = os.path.join(a.build, "tools", "cli", "tvx_cli")
    ca = os.path.join(a.build, "testca")
    for f in (app, cli, os.path.join(ca, "server.pem")):
        if not os.path.exists(f):
            fail("missing " + f + " (build with -DTOLVEX_E2E=ON first)")
    with open(os.path.join(a.build, "app", "ui", "Info.json"), encoding="utf-8") as f:
        tunnel_id = json.load(f)["TolvexTunnelProviderBundleIdentifier"]

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="tolvex-approval.")
    os.chmod(work, 0o755)
    procs = []
    try:
        docs = os.path.join(work, "docs")
        shutil.copytree(os.path.join(a.source, "testing", "service", "documents"), docs)
        scenario = os.path.join(work, "scenario.json")
        with open(scenario, "w") as f:
            # An access server that is not this machine: the profile passes its checks.
            json.dump({"access_servers": ["203.0.113.10:4433"]}, f)
        ready = os.path.join(work, "ready")
        procs.append(subprocess.Popen([PYTHON, os.path.join(a.source, "testing", "service", "service.py"),
                                       "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key"),
                                       "--host", "127.0.0.1", "--port", "443", "--scenario", scenario,
                                       "--log", os.path.join(work, "requests.jsonl"), "--docs", docs,
                                       "--ready-file", ready]))
        wait_for("the service stand-in", lambda: os.path.exists(ready), 30)

        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1440x960x24", "-nolisten",
                                 "tcp", "-ac"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                fail("Xvfb did not start")
            number += chunk
        os.close(read_fd)
        display = ":" + number.decode().strip()
        SNAPSHOT.update(dir=a.shots, display=display)

        home = os.path.join(work, "home")
        xdg = {v: os.path.join(home, v.lower()) for v in
               ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR")}
        for d in xdg.values():
            os.makedirs(d, mode=0o700)
        subprocess.run(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), home], check=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "DISPLAY": display, "QTWEBENGINE_DISABLE_SANDBOX": "1",
               "QTWEBENGINE_CHROMIUM_FLAGS": "--no-sandbox --disable-gpu",
               "ASAN_OPTIONS": "detect_leaks=0:new_delete_type_mismatch=0", **xdg}

        # Signed in, both consents given: what an earlier run of the app leaves.
        data = os.path.join(xdg["XDG_DATA_HOME"], "TolvexMacKelm")
        commands = [{"op": "bootstrap"}, {"op": "agree_privacy", "agreed": True},
                    {"op": "agree_notice", "agreed": True}, {"op": "anonymous_sign_in"}]
        r = subprocess.run(as_nobody([cli, "--data-dir", data]), env=env, capture_output=True, text=True, timeout=60,
                           input="".join(json.dumps(c) + "\n" for c in commands))
        replies = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        if len(replies) != len(commands) or not all(x["ok"] for x in replies):
            fail("preparing the account failed: " + r.stdout + r.stderr)

        log_path = os.path.join(work, "app.log")
        log = open(log_path, "w")
        out_path = os.path.join(work, "app.out")
        out = open(out_path, "w")
        app_proc = subprocess.Popen(as_nobody([app, "--trace-layout"]), env=env, stdout=out, stderr=log)
        procs.append(app_proc)

        def text(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()

        def alive():
            if app_proc.poll() is not None:
                fail("the app ended (status %s):\n%s" % (app_proc.returncode, text(log_path)[-3000:]))
            return True

        wait_for("the main layout", lambda: alive() and "layout main\n" in text(out_path), 120)
        mains = windows(display, "Tolvex")
        if not mains:
            fail("no main window")

        def asked():
            return text(log_path).count("system_extension_needs_approval")

        key(display, mains[0], ["ctrl+Return"])
        wait_for("the first approval request", lambda: alive() and asked() >= 1, 60)
        wait_for("the help", lambda: windows(display, HELP_TITLE), 30)
        if a.shots:
            os.makedirs(a.shots, exist_ok=True)
            subprocess.run(["import", "-window", "root", os.path.join(a.shots, "approval-help.png")],
                           env={"DISPLAY": display}, timeout=30)
        helps = windows(display, HELP_TITLE)
        if len(helps) != 1:
            fail("%d help windows, want 1" % len(helps))

        installed = os.path.join(xdg["XDG_DATA_HOME"], "tolvex", "extensions", tunnel_id, "tolvex-tunnel")
        if not os.access(installed, os.X_OK):
            fail("the installer put no tunnel at " + installed)
        # The path always in single quotes, a quote inside it closed, escaped and reopened.
        want = "sudo setcap cap_net_admin+ep '" + installed.replace("'", "'\\''") + "'"
        key(display, helps[0], ["Return"])  # the copy button is the default

        def clipboard():
            r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env={"DISPLAY": display},
                               capture_output=True, text=True, timeout=20)
            return r.stdout if r.returncode == 0 else None

        wait_for("the copied command", lambda: alive() and clipboard() is not None, 20)
        got = clipboard()
        if got != want:
            fail("the copied command is %r, want %r" % (got, want))
        # What the user pastes runs as a shell would read it: one word for the path.
        if shlex.split(got)[-1] != installed:
            fail("the command does not name the installed tunnel as one word")

        # The user closes the help and presses start twice more while still not granted.
        key(display, helps[0], ["Escape"])
        wait_for("the help to close", lambda: not windows(display, HELP_TITLE), 20)
        for press in (2, 3):
            key(display, mains[0], ["ctrl+Return"])
            wait_for("approval request %d" % press, lambda: alive() and asked() >= press, 60)
        # The settings window the app maps after those requests: a help opened by
        # them would have been mapped before it.
        key(display, mains[0], ["ctrl+comma"])
        wait_for("the settings window", lambda: alive() and windows(display, "设置"), 30)
        if windows(display, HELP_TITLE):
            fail("a further start while waiting for the grant opened the help again")
        # The settings window may lie over the card: it goes first.
        for w, _ in [(w, n) for w, n in shown_windows(display) if n in ("设置", "设置 — Tolvex")]:
            subprocess.run(["xdotool", "windowunmap", "--sync", w], env={"DISPLAY": display}, timeout=20)
        # Closed, the help is found again: the home card's link opens it.
        if a.shots:
            subprocess.run(["import", "-window", "root", os.path.join(a.shots, "approval-help-closed.png")],
                           env={"DISPLAY": display}, timeout=30)
        link = {}
        wait_for("the home card's link to the help", lambda: alive() and link.update(find_widget(
            text(out_path), "privilege-help-link")) is None and bool(link), 30)
        env_x = {"DISPLAY": display}
        subprocess.run(["xdotool", "mousemove", "--sync", str(link["x"] + link["w"] // 2),
                        str(link["y"] + link["h"] // 2)], env=env_x, check=True, timeout=20)
        subprocess.run(["xdotool", "click", "1"], env=env_x, check=True, timeout=20)
        wait_for("the help opened again from the link", lambda: alive() and windows(display, HELP_TITLE), 30)
        if a.shots:
            subprocess.run(["import", "-window", "root", os.path.join(a.shots, "approval-help-again.png")],
                           env={"DISPLAY": display}, timeout=30)
        alive()
        print("approval_help: the help opened once by itself, again from the link, and copies %s" % got)
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=5)
        # The core's files hold the session's token.
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
