#!/usr/bin/env python3
"""A minimal system tray for the screen walk: owns the X tray selection of
screen 0, takes every icon that asks to dock into one window at the top right
and keeps it there. Only python3-xlib.

Usage: tray_host.py   (DISPLAY set; prints "ready" once it owns the selection)
"""
import sys

from Xlib import X, display, Xatom
from Xlib.protocol import event

SYSTEM_TRAY_REQUEST_DOCK = 0
ICON = 24


def main():
    d = display.Display()
    screen = d.screen()
    root = screen.root
    sel = d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
    opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    manager = d.intern_atom("MANAGER")
    xembed = d.intern_atom("_XEMBED")
    visual = d.intern_atom("_NET_SYSTEM_TRAY_VISUAL")
    width = screen.width_in_pixels
    tray = root.create_window(width - 200, 0, 200, ICON + 8, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                              background_pixel=0x2b2f36, event_mask=X.SubstructureNotifyMask | X.StructureNotifyMask,
                              override_redirect=True)
    tray.change_property(visual, Xatom.VISUALID, 32, [screen.root_visual])
    tray.map()
    tray.set_selection_owner(sel, X.CurrentTime)
    d.flush()
    if d.get_selection_owner(sel) != tray:
        sys.exit("tray_host: another tray owns the selection")
    ev = event.ClientMessage(window=root, client_type=manager, data=(32, [X.CurrentTime, sel, tray.id, 0, 0]))
    root.send_event(ev, event_mask=X.StructureNotifyMask)
    d.flush()
    print("ready", flush=True)
    icons = []
    while True:
        e = d.next_event()
        if e.type == X.ClientMessage and e.client_type == opcode:
            fmt, data = e.data
            if data[1] != SYSTEM_TRAY_REQUEST_DOCK:
                continue
            icon = d.create_resource_object("window", data[2])
            x = 200 - (len(icons) + 1) * (ICON + 8) + 4
            icon.reparent(tray, x, 4)
            icon.configure(width=ICON, height=ICON)
            msg = event.ClientMessage(window=icon, client_type=xembed,
                                      data=(32, [X.CurrentTime, 0, 0, tray.id, 0]))  # XEMBED_EMBEDDED_NOTIFY
            icon.send_event(msg)
            icon.map()
            icons.append(icon.id)
            d.flush()
            print("docked %d %d %d %d" % (width - 200 + x, 4, ICON, ICON), flush=True)


if __name__ == "__main__":
    main()
