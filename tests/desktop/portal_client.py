#!/usr/bin/python3
"""A plain portal client for the tests of the GNOME test desktop: opens a screen-cast session
(--remote: a remote-desktop session with screen-cast sources, one dialog for both), starts it,
prints what came back and closes the session.

  portal_client.py [--remote] [--persist] [--restore TOKEN] [--timeout S]

Prints "start CODE devices N streams K token TOKEN" (code 0 shared, 1 cancelled, 2 failed; a
token only when one came back, else "-").
"""
import argparse
import os
import sys
import time

os.environ.pop("DISPLAY", None)

import dbus  # noqa: E402
import dbus.mainloop.glib  # noqa: E402
from gi.repository import GLib  # noqa: E402

BUS = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
portal = bus.get_object(BUS, PATH)
sender = bus.get_unique_name()[1:].replace(".", "_")
counter = [0]


def request(method, *args, options=None, timeout=60):
    """Calls a portal method that answers through a Request and waits for its Response."""
    counter[0] += 1
    token = f"velto{os.getpid()}_{counter[0]}"
    options = dict(options or {})
    options["handle_token"] = token
    path = f"/org/freedesktop/portal/desktop/request/{sender}/{token}"
    loop = GLib.MainLoop()
    result = {}

    def on_response(code, results):
        result["code"] = int(code)
        result["results"] = results
        loop.quit()

    # Subscribed before the call, on the request's known path: a fast answer is not missed.
    match = bus.add_signal_receiver(on_response, "Response", "org.freedesktop.portal.Request",
                                    BUS, path)
    method(*args, dbus.Dictionary(options, signature="sv"))
    GLib.timeout_add(int(timeout * 1000), loop.quit)
    loop.run()
    match.remove()
    if "code" not in result:
        sys.exit("portal_client.py: no answer in time")
    return result["code"], result["results"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--remote", action="store_true")
    parser.add_argument("--persist", action="store_true")
    parser.add_argument("--restore")
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    cast = dbus.Interface(portal, "org.freedesktop.portal.ScreenCast")
    remote = dbus.Interface(portal, "org.freedesktop.portal.RemoteDesktop")
    creator = remote if args.remote else cast
    code, results = request(creator.CreateSession,
                            options={"session_handle_token": f"velto{os.getpid()}"})
    if code != 0:
        print(f"start {code} devices 0 streams 0 token -", flush=True)
        return 0
    session = results["session_handle"]
    if args.remote:
        request(remote.SelectDevices, session, options={"types": dbus.UInt32(3)})
    sources = {"types": dbus.UInt32(1), "multiple": False, "cursor_mode": dbus.UInt32(1)}
    if args.persist:
        sources["persist_mode"] = dbus.UInt32(2)
    if args.restore:
        sources["restore_token"] = args.restore
    request(cast.SelectSources, session, options=sources)
    starter = remote if args.remote else cast
    code, results = request(starter.Start, session, "", timeout=args.timeout)
    devices = int(results.get("devices", 0))
    streams = len(results.get("streams", []))
    token = str(results.get("restore_token", "-"))
    print(f"start {code} devices {devices} streams {streams} token {token}", flush=True)
    try:
        dbus.Interface(bus.get_object(BUS, session), "org.freedesktop.portal.Session").Close()
    except dbus.DBusException:
        pass  # a cancelled session is closed already
    time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
