#!/usr/bin/python3
"""Sends pointer and keyboard input into a headless mutter through its own remote-desktop D-Bus
API (no portal, so no dialog), as a person at that computer would type and point: for tests that
drive the desktop itself, not the program under test. Uses the session bus in
DBUS_SESSION_BUS_ADDRESS (the GNOME test desktop's).

  mutter_input.py ACTION...

  move:X,Y        pointer to (X, Y) on the desktop, counted from its top left corner
  press:N         mouse button N down (1 left, 2 middle, 3 right), release:N up, click:N both
  scroll:DX,DY    wheel steps (positive DY down)
  key:NAME        press and release the key with that keysym name (Tab, Down, Return, a, ...);
                  NAME+NAME... holds the first ones while it presses the last (Shift_L+Down)

Prints "done" when every action was sent. mutter drops the first key of a remote-desktop session,
so a Shift tap goes first.
"""
import sys
import time

import dbus

BUTTONS = {1: 0x110, 2: 0x112, 3: 0x111}  # evdev BTN_LEFT, BTN_MIDDLE, BTN_RIGHT
KEYSYMS = {"Tab": 0xFF09, "Down": 0xFF54, "Up": 0xFF52, "Return": 0xFF0D, "Escape": 0xFF1B,
           "space": 0x20, "Shift_L": 0xFFE1}


def keysym(name):
    if name in KEYSYMS:
        return KEYSYMS[name]
    if len(name) == 1 and 0x20 < ord(name) < 0x7F:
        return ord(name)
    raise SystemExit(f"mutter_input.py: unknown key {name}")


def main():
    actions = sys.argv[1:]
    if not actions:
        print(__doc__, file=sys.stderr)
        return 2
    bus = dbus.SessionBus()

    def iface(name, path, interface):
        return dbus.Interface(bus.get_object(name, path), interface)

    desktop = iface("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                    "org.gnome.Mutter.RemoteDesktop")
    rd_path = desktop.CreateSession()
    rd = iface("org.gnome.Mutter.RemoteDesktop", rd_path, "org.gnome.Mutter.RemoteDesktop.Session")
    rd.Start()
    rd.NotifyKeyboardKeysym(dbus.UInt32(KEYSYMS["Shift_L"]), True)
    rd.NotifyKeyboardKeysym(dbus.UInt32(KEYSYMS["Shift_L"]), False)
    for action in actions:
        verb, _, arg = action.partition(":")
        if verb == "move":
            # Absolute motion needs a screen-cast stream with a consumer; relative motion,
            # which is not accelerated, first to the corner the pointer cannot pass, does not.
            x, y = (float(v) for v in arg.split(","))
            rd.NotifyPointerMotionRelative(-100000.0, -100000.0)
            time.sleep(0.15)
            rd.NotifyPointerMotionRelative(x, y)
        elif verb in ("press", "release", "click"):
            code = dbus.Int32(BUTTONS[int(arg)])
            if verb != "release":
                rd.NotifyPointerButton(code, True)
            if verb != "press":
                rd.NotifyPointerButton(code, False)
        elif verb == "scroll":
            dx, dy = (int(v) for v in arg.split(","))
            if dy:
                rd.NotifyPointerAxisDiscrete(dbus.UInt32(0), dbus.Int32(dy))
            if dx:
                rd.NotifyPointerAxisDiscrete(dbus.UInt32(1), dbus.Int32(dx))
        elif verb == "key":
            codes = [dbus.UInt32(keysym(name)) for name in arg.split("+")]
            for code in codes:
                rd.NotifyKeyboardKeysym(code, True)
            for code in reversed(codes):
                rd.NotifyKeyboardKeysym(code, False)
        else:
            raise SystemExit(f"mutter_input.py: unknown action {action}")
        # mutter finds the window under the pointer only when it next repaints: events sent
        # faster than a person would go to whatever was under the pointer before.
        time.sleep(0.15)
    # A round trip, so that every event was handled before the session goes.
    bus.get_object("org.gnome.Mutter.RemoteDesktop", rd_path).Get(
        "org.gnome.Mutter.RemoteDesktop.Session", "SessionId",
        dbus_interface="org.freedesktop.DBus.Properties")
    rd.Stop()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
