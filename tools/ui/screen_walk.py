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
import random
import re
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
            elif parts[0] == "textbox" and len(parts) >= 9 and out and out[-1]["kind"] == "widget":
                v = [int(p) for p in parts[1:9]]
                out[-1]["textbox"] = {"x": v[0], "y": v[1], "w": v[2], "h": v[3]}
                out[-1]["contents"] = {"x": v[4], "y": v[5], "w": v[6], "h": v[7]}
            elif parts[0] == "widget" and len(parts) >= 9:
                out.append({"kind": "widget", "window": parts[1], "name": parts[2], "cls": parts[3],
                            "x": int(parts[4]), "y": int(parts[5]), "w": int(parts[6]), "h": int(parts[7]),
                            "on": parts[8] == "on", "text": " ".join(parts[9:])})
        return out

    def find(self, name=None, window=None, text=None, cls=None, enabled=None, prefix=None):
        for e in self.entries():
            if e["kind"] != "widget":
                continue
            if name is not None and e["name"] != name:
                continue
            if prefix is not None and not e["name"].startswith(prefix):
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
        # The layout report is in the toolkit's logical pixels; X in the screen's.
        self.scale = getattr(args, "scale", 1)
        self.broken = []

    def x(self, *cmd):
        subprocess.run(["xdotool"] + list(cmd), env=self.xenv, check=True, timeout=20)

    def click(self, e, dx=None, dy=None):
        x = e["x"] + (e["w"] // 2 if dx is None else dx)
        y = e["y"] + (e["h"] // 2 if dy is None else dy)
        self.x("mousemove", "--sync", str(int(x * self.scale)), str(int(y * self.scale)))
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
        # The layout report the picture was taken at, beside it.
        with app.lock:
            frame = list(app.frame)
        with open(path[:-len(".png")] + ".layout.txt", "w", encoding="utf-8") as f:
            f.write("\n".join(frame) + "\n")
        self.shots.append(path)
        print("  picture %s" % os.path.basename(path), flush=True)
        app.check_alive("the picture " + name)
        for why in screen_rules(app.entries(), SCREEN[0] / self.scale, SCREEN[1] / self.scale):
            self.broken.append("%s: %s" % (os.path.basename(path), why))
            print("  BROKEN %s" % why, flush=True)
        return path

    def need(self, app, what, timeout=30, **query):
        return wait_for(lambda: app.find(**query), timeout, what, app)


SCREEN = (1440, 960)
# A framed button's text keeps this much room to its frame on either side.
BUTTON_SIDE_ROOM = 10
LATIN = re.compile(r"[A-Za-z]")


def screen_rules(entries, width, height):
    """What the layout report shows against the rules every screen keeps:
    each window inside the screen, each framed button's text inside the room
    its style gives it, with room to the frame at both sides."""
    out = []
    for e in entries:
        if e["kind"] == "window" and e["w"] > 1 and e["h"] > 1:
            if e["x"] < 0 or e["y"] < 0 or e["x"] + e["w"] > width or e["y"] + e["h"] > height:
                out.append("window %s at %d,%d %dx%d leaves the %dx%d screen"
                           % (e["window"], e["x"], e["y"], e["w"], e["h"], width, height))
        t, c = e.get("textbox"), e.get("contents")
        if not t:
            continue
        what = "button %s/%s %r" % (e["window"], e["name"], e["text"])
        # A pixel either way is the centring's rounding.
        if t["h"] > c["h"] + 1:
            out.append("%s: its text is %d high, its room %d" % (what, t["h"], c["h"]))
        if t["w"] > c["w"] + 1:
            out.append("%s: its text is %d wide, its room %d" % (what, t["w"], c["w"]))
        left, right = t["x"] - e["x"], e["x"] + e["w"] - (t["x"] + t["w"])
        if min(left, right) < BUTTON_SIDE_ROOM:
            out.append("%s: %d and %d px from its text to its frame" % (what, left, right))
    return out


def contrast(png, box):
    """The contrast ratio of the darkest and lightest pixel inside `box`
    (x, y, w, h in screen pixels) of a picture, read by ImageMagick."""
    x, y, w, h = box
    txt = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True, timeout=30).stdout
    lum = []
    for line in txt.splitlines()[1:]:
        m = re.search(r"\((\d+),(\d+),(\d+)", line)
        if not m:
            continue
        ch = [int(v) / 255 for v in m.groups()]
        lin = [c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in ch]
        lum.append(0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2])
    if not lum:
        return 0
    return (max(lum) + 0.05) / (min(lum) + 0.05)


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

    consent_then_home(w, app)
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
    # A wrong code first: the error shows and the sign-in button keeps its size.
    before = w.need(app, "the sign-in button", name="signIn", window="loginSheet")
    w.click(w.need(app, "the SMS code field", name="smsCode", window="loginSheet"))
    hint = w.need(app, "the status line", name="status", window="loginSheet")["text"]
    w.type("000000")
    w.click(w.need(app, "the sign-in button, enabled", name="signIn", window="loginSheet", enabled=True))
    wait_for(lambda: (app.find(name="status", window="loginSheet") or {}).get("text") not in (None, hint) and
             app.find(name="signIn", window="loginSheet", enabled=True), 30, "the error in the status line", app)
    w.shot("sign-in-error", app)
    after = w.need(app, "the sign-in button", name="signIn", window="loginSheet")
    if after["h"] != before["h"]:
        w.broken.append("the sign-in button is %d high after an error, %d before" % (after["h"], before["h"]))
    w.click(w.need(app, "the SMS code field", name="smsCode", window="loginSheet"))
    w.key("ctrl+a")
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
    # A line chosen: the home card's row then shows its signal bars.
    w.click(w.need(app, "a line of the list", prefix="line-", cls="QAbstractButton", window="mainWindow",
                   enabled=True))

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
    confirmations(w, app)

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
    shot = w.shot("tray-menu", app)
    tray_lines_readable(w, app, shot)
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


def confirmations(w, app):
    """Sign-out, delete-account and withdraw-consent confirmations: each
    opens, is pictured and is cancelled, leaving the account as it was."""
    for button, window, cancel in (("signOutButton", "logoutConfirmation", "logoutCancel"),
                                   ("deleteAccountButton", "deleteConfirmation", "cancelButton"),
                                   ("withdrawButton", "withdrawConfirmation", "cancelButton")):
        w.click(w.need(app, "the profile's " + button, name=button, window="mainWindow", enabled=True))
        wait_for(lambda: app.window(window), 20, "the " + window, app)
        w.need(app, "the confirmation's cancel button", name=cancel, window=window)
        w.shot(window, app)
        box = app.window(window)
        if box["w"] < 360:
            w.broken.append("%s is only %d wide" % (window, box["w"]))
        w.click(w.need(app, "the confirmation's cancel button", name=cancel, window=window))
        wait_for(lambda: app.window(window) is None, 20, "the " + window + " to close", app)
    w.need(app, "the profile page still signed in", name="signOutButton", window="mainWindow")


def tray_lines_readable(w, app, shot):
    """The menu's state lines read against the menu: at least 4.5:1 between
    their text and the menu's own colour, and they are not commands."""
    for name in ("status", "detail"):
        e = app.find(name=name, window="menuBarMenu")
        if e is None:
            continue
        s = w.scale
        ratio = contrast(shot, (int(e["x"] * s), int(e["y"] * s), int(e["w"] * s), int(e["h"] * s)))
        print("  tray %s line: contrast %.1f:1" % (name, ratio), flush=True)
        if ratio < 4.5:
            w.broken.append("the tray menu's %s line has a contrast of %.1f:1" % (name, ratio))


def consent_then_home(w, app):
    wait_for(lambda: app.window("mainWindow"), 60, "the main window", app)
    w.need(app, "the privacy consent", 60, name="accept", window="mainWindow")
    wait_for(lambda: app.layout() == "consent", 30, "the consent layout", app)
    w.shot("consent", app)
    w.click(w.need(app, "the consent's accepting button", name="accept", window="mainWindow"))
    wait_for(lambda: app.layout() == "main", 30, "the main layout after consent", app)
    w.need(app, "the home page", name="vpn-primary-action")


def sign_in_anonymously(w, app, picture=None):
    w.click(w.need(app, "the sign-in button of the account card", name="signInButton", window="mainWindow"))
    w.need(app, "the sign-in sheet", name="anonymous", window="loginSheet")
    if picture:
        w.shot(picture, app)
    w.click(w.need(app, "the anonymous sign-in", name="anonymous", window="loginSheet", enabled=True))
    wait_for(lambda: app.window("loginSheet") is None, 30, "the sign-in sheet to close", app)
    w.need(app, "the signed-in account card", name="showPlansButton", window="mainWindow")


def no_latin(w, app, name, what):
    e = w.need(app, what, name=name, window="mainWindow")
    if LATIN.search(e["text"]):
        w.broken.append("%s holds a Latin letter: %r" % (what, e["text"]))
    print("  %s: %s" % (what, e["text"]), flush=True)


def walk_hant(w, app, scenario, log):
    """Traditional Chinese: the expiry on home and profile and the hero's
    connected-since line are written without a stray Latin letter."""
    consent_then_home(w, app)
    sign_in_anonymously(w, app)
    no_latin(w, app, "expiryLine", "the home page's expiry line")
    w.shot("home-signed-in", app)
    w.section(app, 4)
    w.need(app, "the profile page", name="page.profile", window="mainWindow")
    no_latin(w, app, "expiryLine", "the profile's expiry line")
    w.shot("profile", app)
    w.section(app, 1)
    w.need(app, "the home page", name="page.home", window="mainWindow")
    settle(app)
    w.click(w.need(app, "the primary action", name="vpn-primary-action", enabled=True))
    w.need(app, "the VPN notice", 30, name="accept", window="noticeSheet")
    w.click(w.need(app, "the notice's accepting button", name="accept", window="noticeSheet"))
    w.need(app, "the connected state", 90, name="hero", text="connected")
    w.need(app, "the connected-since line", 30, name="connected-since", window="mainWindow")
    no_latin(w, app, "connected-since", "the connected-since line")
    w.shot("home-connected", app)


def walk_scale2(w, app, scenario, log):
    """Twice the size on a 1440 x 960 screen: the window fits the screen and
    the consent's buttons are on it; pressing one does what it says."""
    wait_for(lambda: app.window("mainWindow"), 60, "the main window", app)
    w.need(app, "the privacy consent", 60, name="accept", window="mainWindow")
    wait_for(lambda: app.layout() == "consent", 30, "the consent layout", app)
    w.shot("consent", app)
    width, height = SCREEN[0] / w.scale, SCREEN[1] / w.scale
    for name in ("accept", "decline"):
        b = w.need(app, "the consent's " + name + " button", name=name, window="mainWindow")
        if b["x"] < 0 or b["y"] < 0 or b["x"] + b["w"] > width or b["y"] + b["h"] > height:
            w.broken.append("the consent's %s button at %d,%d %dx%d is off the screen" %
                            (name, b["x"], b["y"], b["w"], b["h"]))
    w.click(w.need(app, "the consent's accepting button", name="accept", window="mainWindow"))
    wait_for(lambda: app.layout() == "main", 30, "the main layout after the consent's button was pressed", app)
    w.need(app, "the home page", name="vpn-primary-action")
    w.shot("home", app)
    sign_in_anonymously(w, app, "sign-in")
    w.click(w.need(app, "the primary action", name="vpn-primary-action", enabled=True))
    w.need(app, "the VPN notice", 30, name="accept", window="noticeSheet")
    w.shot("notice", app)
    w.click(w.need(app, "the notice's cancel button", name="decline", window="noticeSheet"))
    wait_for(lambda: app.window("noticeSheet") is None, 20, "the notice to close", app)
    w.shot("home-signed-in", app)


def wm_running(display):
    """Whether a window manager has put its check window on the root."""
    from Xlib import display as xdisplay
    d = xdisplay.Display(display)
    try:
        return d.screen().root.get_full_property(d.intern_atom("_NET_SUPPORTING_WM_CHECK"), 0) is not None
    finally:
        d.close()


def ask_maximised(w, window_id):
    """Asks the window manager to maximise a window, as its title bar's
    button would, then waits until the manager has read the request: a
    second request it always grants (above others) is seen taking effect,
    and taken back."""
    from Xlib import X, display as xdisplay
    from Xlib.protocol import event
    d = xdisplay.Display(w.display)
    root = d.screen().root
    win = d.create_resource_object("window", int(window_id))
    state = d.intern_atom("_NET_WM_STATE")
    vert, horz = d.intern_atom("_NET_WM_STATE_MAXIMIZED_VERT"), d.intern_atom("_NET_WM_STATE_MAXIMIZED_HORZ")
    above = d.intern_atom("_NET_WM_STATE_ABOVE")

    def send(action, a1, a2=0):
        ev = event.ClientMessage(window=win, client_type=state, data=(32, [action, a1, a2, 1, 0]))
        root.send_event(ev, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        d.flush()

    def states():
        prop = win.get_full_property(state, 0)
        return set(prop.value) if prop else set()

    send(1, vert, horz)
    send(1, above)
    wait_for(lambda: above in states(), 20, "the window manager to take the requests")
    send(0, above)
    wait_for(lambda: above not in states(), 20, "the window manager to take the request back")
    maximised = vert in states() and horz in states()
    d.close()
    return maximised


def allowed_actions(w, window_id):
    """The actions the window manager offers for a window (its
    _NET_WM_ALLOWED_ACTIONS, as atom names)."""
    from Xlib import display as xdisplay
    d = xdisplay.Display(w.display)
    try:
        win = d.create_resource_object("window", int(window_id))
        prop = win.get_full_property(d.intern_atom("_NET_WM_ALLOWED_ACTIONS"), 0)
        return {d.get_atom_name(a) for a in prop.value} if prop else set()
    finally:
        d.close()


def walk_openbox(w, app, scenario, log):
    """Under a window manager: the main window maximised fits the screen;
    a sheet refuses to be maximised and keeps its size; the confirmations
    carry their whole title."""
    consent_then_home(w, app)
    main = app.window("mainWindow")
    if not ask_maximised(w, main["id"]):
        w.broken.append("the main window was not maximised")
    wait_for(lambda: (app.window("mainWindow") or {}).get("w", 0) > main["w"], 20, "the maximised main window", app)
    w.shot("home-maximised", app)
    w.click(w.need(app, "the sign-in button of the account card", name="signInButton", window="mainWindow"))
    w.need(app, "the sign-in sheet", name="anonymous", window="loginSheet")
    settle(app)
    sheet = app.window("loginSheet")
    offered = wait_for(lambda: allowed_actions(w, sheet["id"]), 20, "the window manager's actions for the sheet", app)
    if {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"} & offered:
        w.broken.append("the window manager offers to resize or maximise the sign-in sheet: %s" % sorted(offered))
    if ask_maximised(w, sheet["id"]):
        w.broken.append("the window manager maximised the sign-in sheet")
    settle(app)
    now = app.window("loginSheet")
    if (now["w"], now["h"]) != (sheet["w"], sheet["h"]):
        w.broken.append("the sign-in sheet went from %dx%d to %dx%d" % (sheet["w"], sheet["h"], now["w"], now["h"]))
    w.shot("sign-in-maximise-asked", app)
    w.click(w.need(app, "the anonymous sign-in", name="anonymous", window="loginSheet", enabled=True))
    wait_for(lambda: app.window("loginSheet") is None, 30, "the sign-in sheet to close", app)
    w.need(app, "the signed-in account card", name="showPlansButton", window="mainWindow")
    w.section(app, 4)
    w.need(app, "the profile page", name="page.profile", window="mainWindow")
    w.shot("profile-maximised", app)
    confirmations(w, app)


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
    """Xvfb on `display`, or on a free display when it is "auto"; answers the
    process and the display's name. A free display is a number no other
    server holds, away from the low ones a desktop or another tool may take
    or tear down."""
    log = open(os.path.join(work, "xvfb.log"), "w")
    if display != "auto":
        return start_xvfb_on(display, log)
    for _ in range(30):
        candidate = ":%d" % random.randint(200, 899)
        if os.path.exists("/tmp/.X%s-lock" % candidate[1:]):
            continue
        try:
            return start_xvfb_on(candidate, log)
        except WalkError:
            continue  # taken meanwhile
    raise WalkError("no free display for Xvfb")


def start_xvfb_on(display, log):
    num = display.lstrip(":")
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp"],
                            stdout=log, stderr=subprocess.STDOUT)

    def ours():
        # The display's lock names the server that owns it: another one
        # already on that number would take the walk's windows.
        try:
            with open("/tmp/.X%s-lock" % num) as f:
                return int(f.read().strip() or 0) == xvfb.pid and os.path.exists("/tmp/.X11-unix/X" + num)
        except (OSError, ValueError):
            return False
    wait_for(lambda: ours() or xvfb.poll() is not None, 20, "Xvfb")
    if xvfb.poll() is not None:
        raise WalkError("Xvfb did not start on %s (another server there?)" % display)
    return xvfb, display


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--out", required=True)
    # "auto": a free display, so walks of several trees never share one.
    p.add_argument("--display", default="auto")
    p.add_argument("--languages", default="zh,en")
    # walk: every screen in each language; hant: the Traditional Chinese
    # dates; scale2: the window at QT_SCALE_FACTOR=2; openbox: under a
    # window manager, maximised.
    p.add_argument("--run", default="walk", choices=("walk", "hant", "scale2", "openbox"))
    a = p.parse_args()
    a.scale = 2 if a.run == "scale2" else 1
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

        xvfb, a.display = start_xvfb(a.display, work)
        procs.append(xvfb)
        xenv = dict(os.environ, DISPLAY=a.display)
        if a.run == "openbox":
            wm_home = os.path.join(work, "wm-home")
            os.makedirs(wm_home)
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(xenv, HOME=wm_home),
                                  stdout=open(os.path.join(work, "openbox.log"), "w"), stderr=subprocess.STDOUT)
            procs.append(wm)
            wait_for(lambda: wm_running(a.display) or wm.poll() is not None, 30, "openbox")
            if wm.poll() is not None:
                raise WalkError("openbox did not start")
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

        # The Traditional Chinese run is zh-Hant unless languages are named.
        hant = a.languages.split(",") if a.languages != "zh,en" else ["zh-Hant"]
        languages = {"walk": a.languages.split(","), "hant": hant}.get(a.run, ["zh"])
        for lang in languages:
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
            if a.scale != 1:
                env["QT_SCALE_FACTOR"] = str(a.scale)
            if lang != "zh":
                # The language chosen in the settings, as they store it for the next start.
                conf = os.path.join(env["XDG_CONFIG_HOME"], "tolvex")
                os.makedirs(conf, exist_ok=True)
                write_json(os.path.join(conf, "defaults.json"), {"AppleLanguages": [lang]})
            w = Walk(a, work, lang if a.run in ("walk", "hant") else a.run)
            if a.run == "walk":
                try:
                    starting(w, exe, env, home)
                except WalkError as e:
                    failures.append("%s: %s" % (lang, e))
            app = App(exe, env, os.path.join(a.out, "%s-app.log" % w.lang))
            try:
                run = {"walk": walk, "hant": walk_hant, "scale2": walk_scale2, "openbox": walk_openbox}[a.run]
                run(w, app, {"path": scenario_path, "base": base}, log)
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
            failures.extend("%s: %s" % (w.lang, b) for b in w.broken)
            print("screen walk: %s: %d pictures" % (w.lang, len(w.shots)), flush=True)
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
