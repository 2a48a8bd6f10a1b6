#!/usr/bin/env python3
"""The screen walk: the built app on a real X server (Xvfb), driven with xdotool
against the local stand-ins, with a PNG of every screen.

Runs inside a private network namespace (tools/ui/screen_walk.sh sets it up):
the service stand-in owns 127.0.0.1:443 and also serves the captcha provider's
script and the payment gateway's page (local stand-ins of both); the
access-server stand-in answers on a documentation address of the namespace.
The app is started as a person starts it: the built binary with its bundle
beside it, fresh home folders, `--trace-layout` to see what is on screen.

Every step waits (with an end) for its screen in the app's layout report and
fails when the app has died or the screen does not come. Pictures go to the
output folder as <language>-<nn>-<screen>.png.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
LINES = {"version": 3, "captcha_app_id": "2090001", "citys": [
    {"name": "hk-01", "region": "hk", "city": "香港"},
    {"name": "jp-02", "region": "jp", "city": "东京"},
    {"name": "sg-03", "region": "sg", "city": "新加坡"},
    {"name": "us-04", "region": "us", "city": "洛杉矶", "free": True},
    {"name": "cn-05", "region": "cn", "city": "上海"},
    {"name": "xx-06", "region": "", "city": "备用"},
]}
UPLINK = "198.51.100.7"       # the access-server stand-in's address in the namespace
DEAD_SERVER = "198.51.100.9:4433"  # an address nothing answers: the tunnel fails
PHONE = "13800138000"
SMS_CODE = "246810"


class WalkError(Exception):
    pass


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False)
    os.replace(tmp, path)


def wait_for(pred, timeout, what, app=None, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        if app is not None:
            app.check_alive(what)
        got = pred()
        if got:
            return got
        if time.monotonic() > deadline:
            raise WalkError("timed out waiting for " + what)
        time.sleep(step)


class App:
    """The running app and what its layout report says is on screen."""

    def __init__(self, exe, env, log_path):
        self.log = open(log_path, "w", encoding="utf-8")
        self.proc = subprocess.Popen([exe, "--trace-layout"], stdout=subprocess.PIPE, stderr=self.log, env=env,
                                     text=True, encoding="utf-8", errors="replace")
        self.lock = threading.Lock()
        self.frame = []
        self.frames = 0
        self.layouts = []
        self.resources = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        pending = None
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("frame "):
                pending = []
            elif line.startswith("end "):
                with self.lock:
                    self.frame = pending or []
                    self.frames += 1
                pending = None
            elif pending is not None:
                pending.append(line)
            elif line.startswith("layout "):
                with self.lock:
                    self.layouts.append(line.split(" ", 1)[1])
            elif line.startswith("resource "):
                parts = line.split(" ", 2)
                with self.lock:
                    self.resources[parts[1]] = parts[2] if len(parts) > 2 else ""

    def check_alive(self, what):
        code = self.proc.poll()
        if code is not None:
            raise WalkError("the app ended (exit %s) during: %s" % (code, what))

    def entries(self):
        with self.lock:
            lines = list(self.frame)
        out = []
        for line in lines:
            parts = line.split(" ")
            if parts[0] == "window" and len(parts) >= 7:
                out.append({"kind": "window", "window": parts[1], "id": parts[2], "x": int(parts[3]),
                            "y": int(parts[4]), "w": int(parts[5]), "h": int(parts[6]), "text": " ".join(parts[7:])})
            elif parts[0] == "widget" and len(parts) >= 9:
                out.append({"kind": "widget", "window": parts[1], "name": parts[2], "cls": parts[3],
                            "x": int(parts[4]), "y": int(parts[5]), "w": int(parts[6]), "h": int(parts[7]),
                            "on": parts[8] == "on", "text": " ".join(parts[9:])})
        return out

    def find(self, name=None, window=None, text=None, cls=None, enabled=None):
        for e in self.entries():
            if e["kind"] != "widget":
                continue
            if name is not None and e["name"] != name:
                continue
            if window is not None and e["window"] != window:
                continue
            if text is not None and text not in e["text"]:
                continue
            if cls is not None and e["cls"] != cls:
                continue
            if enabled is not None and e["on"] != enabled:
                continue
            return e
        return None

    def window(self, name):
        for e in self.entries():
            if e["kind"] == "window" and e["window"] == name:
                return e
        return None

    def layout(self):
        with self.lock:
            return self.layouts[-1] if self.layouts else None

    def quit(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()


class Walk:
    def __init__(self, args, work, lang):
        self.a = args
        self.work = work
        self.lang = lang
        self.shots = []
        self.n = 0
        self.display = args.display
        self.xenv = dict(os.environ, DISPLAY=self.display)

    def x(self, *cmd):
        subprocess.run(["xdotool"] + list(cmd), env=self.xenv, check=True, timeout=20)

    def click(self, e, dx=None, dy=None):
        x = e["x"] + (e["w"] // 2 if dx is None else dx)
        y = e["y"] + (e["h"] // 2 if dy is None else dy)
        self.x("mousemove", "--sync", str(x), str(y))
        # Without a window manager nothing moves the keyboard to the window
        # under the pointer: a person's click would.
        where = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=self.xenv, capture_output=True,
                               text=True, timeout=20).stdout
        for line in where.splitlines():
            if line.startswith("WINDOW="):
                subprocess.run(["xdotool", "windowfocus", line.split("=", 1)[1]], env=self.xenv, timeout=20,
                               stderr=subprocess.DEVNULL)
        self.x("click", "1")

    def section(self, app, number):
        """Ctrl+<n> in the main window; a click on its header gives it the keyboard first."""
        self.click(self.need(app, "the main window's header", name="displayName", window="mainWindow"))
        self.key("ctrl+%d" % number)

    def key(self, *keys):
        self.x("key", "--clearmodifiers", *keys)

    def type(self, text):
        self.x("type", "--delay", "40", text)

    def shot(self, name, app):
        app.check_alive("the picture " + name)
        # The picture is taken once the report has been quiet for a moment.
        settle(app)
        self.n += 1
        path = os.path.join(self.a.out, "%s-%02d-%s.png" % (self.lang, self.n, name))
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True, timeout=30)
        self.shots.append(path)
        print("  picture %s" % os.path.basename(path), flush=True)
        app.check_alive("the picture " + name)

    def need(self, app, what, timeout=30, **query):
        return wait_for(lambda: app.find(**query), timeout, what, app)


def settle(app, quiet=0.6, timeout=15):
    """Waits until the layout report has not changed for `quiet` seconds."""
    deadline = time.monotonic() + timeout
    last = app.frames
    since = time.monotonic()
    while time.monotonic() < deadline:
        app.check_alive("a screen to settle")
        time.sleep(0.1)
        if app.frames != last:
            last = app.frames
            since = time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
    # A screen that keeps changing (a spinner) is taken as it is.


def requests_seen(log, path):
    """How many requests for `path` the service stand-in has logged."""
    if not os.path.exists(log):
        return 0
    n = 0
    with open(log, encoding="utf-8") as f:
        for line in f:
            try:
                n += json.loads(line).get("path", "").startswith(path)
            except ValueError:
                continue
    return n


def walk(w, app, scenario, log):
    """One language's walk. Each step names the screen it must reach."""

    wait_for(lambda: app.window("mainWindow"), 60, "the main window", app)
    w.need(app, "the privacy consent", 60, name="accept", window="mainWindow")
    wait_for(lambda: app.layout() == "consent", 30, "the consent layout", app)
    w.shot("consent", app)
    w.click(w.need(app, "the consent's accepting button", name="accept", window="mainWindow"))
    wait_for(lambda: app.layout() == "main", 30, "the main layout after consent", app)
    w.need(app, "the home page", name="vpn-primary-action")
    w.shot("home-signed-out", app)

    # Sign-in: the sheet, the calling-code picker, the captcha and the countdown.
    w.click(w.need(app, "the sign-in button of the account card", name="signInButton", window="mainWindow"))
    w.need(app, "the sign-in sheet", name="phone", window="loginSheet")
    w.shot("sign-in", app)
    w.click(w.need(app, "the calling-code button", name="callingCode", window="loginSheet"))
    w.need(app, "the calling-code picker", window="callingCodes", cls="QLineEdit")
    w.shot("sign-in-picker", app)
    w.key("Escape")
    wait_for(lambda: app.window("callingCodes") is None, 20, "the picker to close", app)
    w.click(w.need(app, "the phone field", name="phone", window="loginSheet"))
    w.type(PHONE)
    shown = requests_seen(log, "/captcha-shown")
    w.click(w.need(app, "the send-code button, enabled", name="sendCode", window="loginSheet", enabled=True))
    w.need(app, "the captcha sheet", 30, window="captchaSheet", name="captchaWebView")
    wait_for(lambda: requests_seen(log, "/captcha-shown") > shown, 45, "the captcha stand-in on screen", app)
    w.shot("captcha", app)
    frame = w.need(app, "the captcha's web view", 20, window="captchaSheet", name="captchaWebView")
    # The stand-in's button: 60 + 70 + 80 across, 90 + 140 + 22 down in the page.
    w.click(frame, dx=210, dy=252)
    wait_for(lambda: app.window("captchaSheet") is None, 30, "the captcha sheet to close", app)
    w.need(app, "the countdown on the send-code button", 30, name="sendCode", window="loginSheet", enabled=False)
    w.shot("sign-in-countdown", app)
    w.click(w.need(app, "the SMS code field", name="smsCode", window="loginSheet"))
    w.type(SMS_CODE)
    w.click(w.need(app, "the sign-in button, enabled", name="signIn", window="loginSheet", enabled=True))
    wait_for(lambda: app.window("loginSheet") is None, 30, "the sign-in sheet to close", app)
    w.need(app, "the signed-in account card", name="showPlansButton", window="mainWindow")
    w.shot("home-signed-in", app)

    # Lines with a search.
    w.section(app, 2)
    w.need(app, "the lines page", name="page.lines", window="mainWindow")
    settle(app)
    w.click(w.need(app, "the lines page's search field", name="line-search", window="mainWindow"))
    w.type("jp")
    wait_for(lambda: app.find(name="clear-search"), 20, "the search to apply", app)
    w.shot("lines-search", app)
    w.click(w.need(app, "the clear button", name="clear-search"))

    # Membership and the payment sheet with the gateway stand-in's page.
    w.section(app, 3)
    w.need(app, "the membership page", name="page.membership", window="mainWindow")
    shown = requests_seen(log, "/gateway-shown")
    w.click(w.need(app, "a plan's purchase button", 40, name="purchaseButton", window="mainWindow", enabled=True))
    w.need(app, "the payment sheet", 40, name="paidButton", window="alipaySheet")
    wait_for(lambda: requests_seen(log, "/gateway-shown") > shown, 45, "the gateway stand-in's page", app)
    w.shot("payment", app)
    w.click(w.need(app, "the payment sheet's cancel button", name="cancelButton", window="alipaySheet"))
    wait_for(lambda: app.window("alipaySheet") is None, 20, "the payment sheet to close", app)
    w.shot("membership", app)

    w.section(app, 4)
    w.need(app, "the profile page", name="page.profile", window="mainWindow")
    w.shot("profile", app)

    # Connect: the notice, the connection being prepared, then connected.
    w.section(app, 1)
    w.need(app, "the home page", name="page.home", window="mainWindow")
    settle(app)
    write_json(scenario["path"], dict(scenario["base"], methods={"account.GetAccessServer": {"delay_ms": 5000}}))
    w.click(w.need(app, "the primary action", name="vpn-primary-action", enabled=True))
    w.need(app, "the VPN notice", 30, name="accept", window="noticeSheet")
    w.shot("notice", app)
    w.click(w.need(app, "the notice's accepting button", name="accept", window="noticeSheet"))
    w.need(app, "the connecting state", 30, name="hero", text="working")
    w.shot("home-connecting", app)
    write_json(scenario["path"], scenario["base"])
    w.need(app, "the connected state", 90, name="hero", text="connected")
    w.shot("home-connected", app)

    # The tray menu.
    icon = wait_for(lambda: w.a.tray_icon(), 20, "the tray icon", app)
    w.x("mousemove", "--sync", str(icon[0] + icon[2] // 2), str(icon[1] + icon[3] // 2))
    w.x("click", "3")
    w.need(app, "the tray menu", 20, cls="action")
    w.shot("tray-menu", app)
    w.key("Escape")

    # Stop, then a start that fails: the access server does not answer.
    w.click(w.need(app, "the stop action", name="vpn-primary-action", enabled=True))
    w.need(app, "the stopped state", 60, name="hero", text="idle")
    write_json(scenario["path"], dict(scenario["base"], access_servers=[DEAD_SERVER]))
    w.click(w.need(app, "the primary action", name="vpn-primary-action", enabled=True))
    w.need(app, "the failed state", 120, name="hero", text="failure")
    w.shot("home-failed", app)
    write_json(scenario["path"], scenario["base"])

    # The window at its minimum size: nothing is cut there either.
    main = app.window("mainWindow")
    w.x("windowsize", "--sync", main["id"], "880", "620")
    wait_for(lambda: (app.window("mainWindow") or {}).get("w") == 880, 20, "the window at 880 x 620", app)
    w.section(app, 1)
    w.need(app, "the home page", name="page.home", window="mainWindow")
    w.shot("home-880x620", app)
    w.section(app, 4)
    w.need(app, "the profile page", name="page.profile", window="mainWindow")
    w.shot("profile-880x620", app)

    # Settings.
    w.click(w.need(app, "the main window's header", name="displayName", window="mainWindow"))
    w.key("ctrl+comma")
    w.need(app, "the settings window", 20, window="settingsView", name="languageSetting")
    w.shot("settings", app)


def starting(w, exe, env, home):
    """The starting screen. With a working data folder the first state
    document arrives at once and the spinner is gone before a picture can be
    taken; with a data folder that cannot be made the window stays on its
    starting layout with the reason and "重试"."""
    blocked = os.path.join(home, "not-a-folder")
    open(blocked, "w").close()
    env = dict(env, XDG_DATA_HOME=blocked, TMPDIR=blocked)
    app = App(exe, env, os.path.join(w.a.out, "%s-starting.log" % w.lang))
    try:
        w.need(app, "the starting layout's retry button", 60, name="retry", window="mainWindow")
        wait_for(lambda: app.layout() == "starting", 10, "the starting layout", app)
        w.shot("starting", app)
    finally:
        app.quit()


def start_xvfb(display, work):
    num = display.lstrip(":")
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1440x960x24", "-nolisten", "tcp"],
                            stdout=open(os.path.join(work, "xvfb.log"), "w"), stderr=subprocess.STDOUT)
    wait_for(lambda: os.path.exists("/tmp/.X11-unix/X" + num) or xvfb.poll() is not None, 20, "Xvfb")
    if xvfb.poll() is not None:
        raise WalkError("Xvfb did not start on " + display)
    return xvfb


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--display", default=":91")
    p.add_argument("--languages", default="zh,en")
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    exe = os.path.join(a.build, "app", "ui", "tolvex-corvane")
    ca = os.path.join(a.build, "testca")
    for need in (exe, os.path.join(ca, "server.pem")):
        if not os.path.exists(need):
            sys.exit("screen walk: %s is missing (build with -DTOLVEX_E2E=ON first)" % need)

    work = tempfile.mkdtemp(prefix="tolvex-walk.")
    procs = []
    failures = []
    try:
        docs = os.path.join(work, "docs")
        os.makedirs(docs)
        for name in ("appconfig_zh.json", "appconfig_en.json", "appconfig_default.json"):
            write_json(os.path.join(docs, name), LINES)
        shutil.copy(os.path.join(HERE, "standins", "TJCaptcha.js"), docs)
        shutil.copy(os.path.join(HERE, "standins", "gateway.do"), docs)
        for gif in ("captcha-shown.gif", "gateway-shown.gif"):
            open(os.path.join(docs, gif), "wb").close()

        subprocess.run(["ip", "addr", "add", UPLINK + "/32", "dev", "lo"], check=True)
        shipped = os.path.join(a.build, "app", "ui", "extensions", "com.tolvex.corvane.tunnel", "Info.json")
        with open(shipped, encoding="utf-8") as f:
            shuf_key = json.load(f)["TolvexShuffleKeyHex"]
        key_file = os.path.join(work, "shuf.key")
        fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(shuf_key)
        server = subprocess.Popen([os.path.join(a.build, "testing", "access_server", "tvx_access_server"),
                                   "--shuf-key-file", key_file, "--key-file", os.path.join(ca, "access_server.key"),
                                   "--host", UPLINK, "--data", "ping", "--lifetime", "900", "--quiet"],
                                  stdout=subprocess.PIPE, text=True)
        procs.append(server)
        ready = server.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise WalkError("the access-server stand-in did not start")
        port = int(ready[1].split("=")[1])

        scenario_path = os.path.join(work, "scenario.json")
        base = {"access_servers": ["%s:%d" % (UPLINK, port)], "sms_code": SMS_CODE, "sms_delay": 60}
        write_json(scenario_path, base)
        log = os.path.join(work, "requests.jsonl")
        ready_file = os.path.join(work, "ready")
        service = subprocess.Popen([PYTHON, os.path.join(a.source, "testing", "service", "service.py"),
                                    "--cert", os.path.join(ca, "server.pem"), "--key", os.path.join(ca, "server.key"),
                                    "--host", "127.0.0.1", "--port", "443", "--scenario", scenario_path,
                                    "--log", log, "--docs", docs, "--ready-file", ready_file],
                                   stdout=subprocess.DEVNULL)
        procs.append(service)
        wait_for(lambda: os.path.exists(ready_file) or service.poll() is not None, 20, "the service stand-in")

        xvfb = start_xvfb(a.display, work)
        procs.append(xvfb)
        xenv = dict(os.environ, DISPLAY=a.display)
        tray = subprocess.Popen([PYTHON, os.path.join(HERE, "tray_host.py")], stdout=subprocess.PIPE, text=True,
                                env=xenv)
        procs.append(tray)
        if tray.stdout.readline().strip() != "ready":
            raise WalkError("the tray host did not start")
        docked = []

        def read_tray():
            for line in tray.stdout:
                parts = line.split()
                if parts and parts[0] == "docked":
                    docked.append(tuple(int(v) for v in parts[1:5]))
        threading.Thread(target=read_tray, daemon=True).start()
        a.tray_icon = lambda: docked[-1] if docked else None

        for lang in a.languages.split(","):
            print("screen walk: %s" % lang, flush=True)
            home = os.path.join(work, "home-" + lang)
            env = dict(os.environ, DISPLAY=a.display, QTWEBENGINE_DISABLE_SANDBOX="1",
                       QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu",
                       # A sanitizer build: the engine's own sized-delete mismatch and leaks are not ours.
                       ASAN_OPTIONS="detect_leaks=0:new_delete_type_mismatch=0:abort_on_error=0")
            for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "run"),
                             ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"), ("HOME", "")):
                path = os.path.join(home, sub)
                os.makedirs(path, mode=0o700, exist_ok=True)
                env[var] = path
            trust_test_ca(os.path.join(home, ".pki", "nssdb"), os.path.join(ca, "ca.pem"))
            env.pop("LANGUAGE", None)
            env["LANG"] = env["LC_ALL"] = "zh_CN.UTF-8"
            if lang == "en":
                # English chosen in the settings, as they store it for the next start.
                conf = os.path.join(env["XDG_CONFIG_HOME"], "tolvex")
                os.makedirs(conf, exist_ok=True)
                write_json(os.path.join(conf, "defaults.json"), {"AppleLanguages": ["en"]})
            w = Walk(a, work, lang)
            try:
                starting(w, exe, env, home)
            except WalkError as e:
                failures.append("%s: %s" % (lang, e))
            app = App(exe, env, os.path.join(a.out, "%s-app.log" % lang))
            try:
                walk(w, app, {"path": scenario_path, "base": base}, log)
                missing = [k for k in ("calling-codes", "legal-terms", "legal-privacy", "captcha-page", "mark",
                                       "table") if app.resources.get(k, "missing") == "missing"]
                if missing:
                    raise WalkError("the app found no " + ", ".join(missing) + " in its bundle")
                app.check_alive("the end of the walk")
            except WalkError as e:
                failures.append("%s: %s" % (lang, e))
                try:
                    w.shot("FAILED", app)
                except (WalkError, subprocess.SubprocessError):
                    pass
            finally:
                app.quit()
            print("screen walk: %s: %d pictures" % (lang, len(w.shots)), flush=True)
    except WalkError as e:
        failures.append(str(e))
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
        # The request log holds the sessions' tokens.
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        for f in failures:
            print("screen walk: FAIL " + f, flush=True)
        sys.exit(1)
    print("screen walk: every screen reached; pictures in " + a.out, flush=True)


def trust_test_ca(nssdb, ca_pem):
    """The web views' engine trusts what the user's NSS database trusts: the
    build's test CA, so the stand-ins' pages load over https."""
    os.makedirs(nssdb, exist_ok=True)
    subprocess.run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"], check=True, timeout=30)
    subprocess.run(["certutil", "-A", "-d", "sql:" + nssdb, "-n", "Tolvex Test CA", "-t", "C,,", "-i", ca_pem],
                   check=True, timeout=30)


if __name__ == "__main__":
    main()
