#!/usr/bin/python3
"""Stand-in for systemd-resolved's link calls on a private bus.

Owns org.freedesktop.resolve1 and answers SetLinkDNS, SetLinkDomains and
RevertLink on /org/freedesktop/resolve1. Like resolved, it grants a caller
whose effective capabilities hold CAP_NET_ADMIN and refuses anyone else with
AccessDenied (resolved would ask polkit, which has no agent here). Every call
is appended to the record file as one JSON line. Prints "ready" once it owns
the name; exits on SIGTERM or when its lifetime ends.
"""
import argparse
import json
import signal
import socket

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

CAP_NET_ADMIN = 12
MANAGER = "org.freedesktop.resolve1.Manager"


class AccessDenied(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


def effective_caps(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return int(line.split()[1], 16)
    return 0


class Manager(dbus.service.Object):
    def __init__(self, bus, record, refuse):
        super().__init__(bus, "/org/freedesktop/resolve1")
        self.bus = bus
        self.record = record
        self.refuse = refuse

    def caller(self, sender):
        daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        pid = int(daemon.GetConnectionUnixProcessID(sender, dbus_interface="org.freedesktop.DBus"))
        uid = int(daemon.GetConnectionUnixUser(sender, dbus_interface="org.freedesktop.DBus"))
        return pid, uid, bool(effective_caps(pid) >> CAP_NET_ADMIN & 1)

    def handle(self, method, sender, **args):
        pid, uid, net_admin = self.caller(sender)
        refused = method in self.refuse or not net_admin
        entry = {"method": method, "uid": uid, "net_admin": net_admin, "refused": refused, "pid": pid}
        entry.update(args)
        with open(self.record, "a") as f:
            f.write(json.dumps(entry) + "\n")
        if refused:
            raise AccessDenied("Access denied")

    @dbus.service.method(MANAGER, in_signature="ia(iay)", out_signature="", sender_keyword="sender")
    def SetLinkDNS(self, ifindex, addresses, sender=None):
        servers = [socket.inet_ntop(socket.AF_INET if fam == socket.AF_INET else socket.AF_INET6, bytes(addr))
                   for fam, addr in addresses]
        self.handle("SetLinkDNS", sender, ifindex=int(ifindex), servers=servers,
                    families=[int(fam) for fam, _ in addresses])

    @dbus.service.method(MANAGER, in_signature="ia(sb)", out_signature="", sender_keyword="sender")
    def SetLinkDomains(self, ifindex, domains, sender=None):
        self.handle("SetLinkDomains", sender, ifindex=int(ifindex),
                    domains=[[str(d), bool(routing)] for d, routing in domains])

    @dbus.service.method(MANAGER, in_signature="i", out_signature="", sender_keyword="sender")
    def RevertLink(self, ifindex, sender=None):
        self.handle("RevertLink", sender, ifindex=int(ifindex))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", required=True, help="the bus to serve on")
    p.add_argument("--record", required=True)
    p.add_argument("--refuse", action="append", default=[], help="a method answered with AccessDenied")
    p.add_argument("--lifetime", type=int, default=120)
    a = p.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(a.address)
    name = dbus.service.BusName("org.freedesktop.resolve1", bus, do_not_queue=True)
    manager = Manager(bus, a.record, set(a.refuse))
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.timeout_add_seconds(a.lifetime, loop.quit)
    print("ready", flush=True)
    loop.run()
    del manager, name


if __name__ == "__main__":
    main()
