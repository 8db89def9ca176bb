#!/usr/bin/python3
"""Answers the desktop portal's sharing dialog on the GNOME test desktop the way a person does:
it reads the dialog through the accessibility tree, ticks what a person would tick and presses
the button. Only the application xdg-desktop-portal-gnome is read (walking every application
takes seconds). Uses the session bus in DBUS_SESSION_BUS_ADDRESS (the GNOME test desktop's).

  portal_dialog.py share [--allow-control] [--every-monitor] [--timeout S]
      waits for a dialog, ticks "Allow remote interaction" when asked (a remote-desktop dialog),
      picks the first monitor when none is picked (the keyboard: Tab, as a person would), adds
      every further monitor when asked (Shift+Down), and presses "Share"
  portal_dialog.py cancel [--timeout S]
      waits for a dialog and presses "Cancel"
  portal_dialog.py none --seconds S
      succeeds when no dialog appears within S seconds

With --title TITLE ("Screen Share", "Remote desktop") only a dialog with that title counts.

Prints "dialog TITLE" when it finds one, then "answered share", "answered share with control",
"answered cancel" or "no dialog"; exits 1 with the reason on standard error when it cannot do
what it was asked.
"""
import argparse
import os
import subprocess
import sys
import time

# The accessibility bus is found through the session bus; an X display would be asked first.
os.environ.pop("DISPLAY", None)

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APPLICATION = "xdg-desktop-portal-gnome"
CONTROL = "Allow remote interaction"
HERE = os.path.dirname(os.path.abspath(__file__))
# Only dialogs with this title count (--title); others are left to someone else.
WANTED_TITLE = None


def label(node):
    """A button's words without mnemonic marks: GTK names it "_Share Share"."""
    return set((node.get_name() or "").replace("_", "").split())


def states(node):
    return node.get_state_set()


def walk(node, found, depth=0):
    try:
        role = node.get_role_name()
    except GLib.Error:
        return
    found.setdefault(role, []).append(node)
    if depth > 40:
        return
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            walk(child, found, depth + 1)


def dialog_title(found):
    for role in ("frame", "dialog", "window"):
        for node in found.get(role, []):
            if node.get_name():
                return node.get_name()
    return "?"


def dialog():
    """The portal's open dialog (with the title asked for, if any) as {role: [nodes]}, or None
    while there is none."""
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is None or app.get_name() != APPLICATION:
            continue
        # Nothing from an earlier look: a ticked box must read as ticked.
        app.set_cache_mask(Atspi.Cache.NONE)
        app.clear_cache()
        found = {}
        walk(app, found)
        if not any("Share" in label(b) or "Cancel" in label(b)
                   for b in found.get("push button", [])):
            continue
        if WANTED_TITLE is None or dialog_title(found) == WANTED_TITLE:
            return found
    return None


def wait_for_dialog(seconds):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        # Lets the library see applications come and go.
        while GLib.MainContext.default().iteration(False):
            pass
        try:
            found = dialog()
        except GLib.Error:
            found = None
        if found is not None:
            return found
        time.sleep(0.1)
    return None


def button(found, word):
    for node in found.get("push button", []):
        if word in label(node):
            return node
    return None


def press(node):
    if not Atspi.Action.do_action(node, 0):
        sys.exit(f"portal_dialog.py: pressing {node.get_name()!r} did nothing")


def control_box(found):
    boxes = [b for b in found.get("check box", []) if b.get_name() == CONTROL]
    return boxes[0] if boxes else None


def tick_control(found, timeout):
    """Ticks "Allow remote interaction" and waits until the tree shows it ticked: the state
    reaches the accessibility tree a moment after the click."""
    until = time.monotonic() + timeout
    pressed_at = None
    while time.monotonic() < until:
        box = control_box(found)
        if box is None:
            sys.exit(f"portal_dialog.py: the dialog has no {CONTROL!r} check box")
        if states(box).contains(Atspi.StateType.CHECKED):
            return found
        # Pressed again only when the first press plainly got lost.
        if pressed_at is None or time.monotonic() - pressed_at > 5:
            press(box)
            pressed_at = time.monotonic()
        time.sleep(0.2)
        found = wait_for_dialog(1) or found
    sys.exit(f"portal_dialog.py: {CONTROL!r} did not become ticked")


def monitor_rows(found):
    """How many monitors the dialog lists."""
    return len([n for n in found.get("list item", []) if n.get_name() != CONTROL])


def share(found, allow_control, timeout, every_monitor=False):
    if allow_control:
        found = tick_control(found, timeout)
    until = time.monotonic() + timeout
    while True:
        found = wait_for_dialog(1) or found
        share_button = button(found, "Share")
        if share_button is None:
            sys.exit("portal_dialog.py: the dialog has no Share button")
        if states(share_button).contains(Atspi.StateType.SENSITIVE):
            break
        if time.monotonic() > until:
            sys.exit("portal_dialog.py: Share stays disabled (no monitor picked)")
        # The dialog that offers to remember the choice picks no monitor; the list does not take
        # a selection through the accessibility tree, so the keyboard moves to the first one.
        subprocess.run([os.path.join(HERE, "mutter_input.py"), "key:Tab"], check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(0.3)
    if every_monitor:
        # The list takes further rows into the selection from the keyboard, as a person adds
        # them with Shift and the arrow keys.
        for _ in range(monitor_rows(found) - 1):
            subprocess.run([os.path.join(HERE, "mutter_input.py"), "key:Shift_L+Down"],
                           check=True, stdout=subprocess.DEVNULL)
            time.sleep(0.3)
    press(share_button)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("answer", choices=["share", "cancel", "none"])
    parser.add_argument("--allow-control", action="store_true")
    parser.add_argument("--every-monitor", action="store_true")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--title")
    args = parser.parse_args()
    global WANTED_TITLE
    WANTED_TITLE = args.title
    Atspi.init()
    found = wait_for_dialog(args.seconds if args.answer == "none" else args.timeout)
    if found is None:
        if args.answer == "none":
            print("no dialog", flush=True)
            return 0
        print("portal_dialog.py: no dialog appeared", file=sys.stderr)
        return 1
    print(f"dialog {dialog_title(found)}", flush=True)
    if args.answer == "none":
        return 1
    if args.answer == "cancel":
        cancel = button(found, "Cancel")
        if cancel is None:
            sys.exit("portal_dialog.py: the dialog has no Cancel button")
        press(cancel)
        print("answered cancel", flush=True)
        return 0
    share(found, args.allow_control, args.timeout, args.every_monitor)
    print("answered share with control" if args.allow_control else "answered share", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
