#!/usr/bin/python3
"""The icon follows the tray host whatever the order in which they come: the application before the
watcher, the watcher before its host (waybar takes the watcher's name a few milliseconds before it
registers its host, and Qt settles "no tray" for good if asked in between), and a panel that crashes
and comes back. The StatusNotifierItem host is our own watcher (sn_watcher.py), so that each gap can be
held open; the XEmbed tray is tint2's."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import WATCHER_NAME, DesktopSession, wait_until  # noqa: E402
from orvek_app import OrvekApp, hold_still  # noqa: E402

WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sn_watcher.py")


def start_watcher(test, session, host):
    """Our watcher, owning its name when this returns; its host registered already when host is True,
    otherwise at watcher.stdin's "host" line."""
    argv = ["/usr/bin/python3", WATCHER] + (["--host"] if host else [])
    watcher = session.spawn("sn-watcher", argv, stdin=subprocess.PIPE)
    test.addCleanup(watcher.stdin.close)
    session.wait_for_name(WATCHER_NAME, unless=lambda: watcher.poll() is not None)
    return watcher


def register_host(watcher):
    watcher.stdin.write(b"host\n")
    watcher.stdin.flush()


class TrayHostOrder(unittest.TestCase):

    def test_the_item_waits_for_the_host_whatever_comes_first_and_registers_again_after_a_crash(self):
        with DesktopSession(tray="none", name="app-tray-host-order") as session:
            # The application first, then the watcher without its host, then the host.
            app = OrvekApp(session)
            app.wait_for_node()
            watcher = start_watcher(self, session, host=False)
            # Long enough for a registration that should not happen to have happened: the watcher's
            # name alone is no host, and Qt would settle on XEmbed if asked now.
            hold_still(2)
            self.assertEqual(session.registered_items(), [])
            register_host(watcher)
            first = app.item()
            self.assertEqual(first.properties()["Id"], "Orvek Node")

            # The panel crashes and comes back: the item registers with the new watcher.
            os.kill(watcher.pid, signal.SIGKILL)
            watcher.wait()
            start_watcher(self, session, host=True)
            again = app.item()
            self.assertEqual(again.pid, app.pid)
            self.assertTrue(app.running())

    def test_an_application_started_between_the_watcher_and_its_host_shows_its_item(self):
        with DesktopSession(tray="none", name="app-tray-host-gap") as session:
            watcher = start_watcher(self, session, host=False)
            app = OrvekApp(session)
            app.wait_for_node()
            hold_still(2)
            self.assertEqual(session.registered_items(), [])
            self.assertIn("no system tray is available", app.output())
            register_host(watcher)
            app.item()
            self.assertTrue(app.running())

    def test_an_xembed_tray_that_comes_late_and_crashes_holds_the_icon_each_time(self):
        with DesktopSession(tray="none", name="app-xembed-tray") as session:
            # tint2 is an XEmbed tray only; without a window manager it waits for this property.
            session.x("xprop", "-root", "-f", "_NET_NUMBER_OF_DESKTOPS", "32c", "-set", "_NET_NUMBER_OF_DESKTOPS", "1")
            app = OrvekApp(session)
            app.wait_for_node()
            for attempt in ("late", "after a crash"):
                tray = session.spawn("tint2", ["tint2"])
                wait_until(lambda: docked_in(session, app.pid, "tint2") or tray.poll() is not None, 30,
                           f"the icon to dock in the XEmbed tray that came {attempt}")
                self.assertIsNone(tray.poll(), session.log_of(tray))
                os.kill(tray.pid, signal.SIGKILL)
                tray.wait()
            self.assertTrue(app.running(), app.output())
            self.assertEqual(session.registered_items() if session.name_owner(WATCHER_NAME) else [], [])


def docked_in(session, pid, panel):
    """Whether a window of process pid sits inside the top-level window named panel."""
    tree = session.window_tree()
    panels = {w for w, name, depth, _ in tree if depth == 0 and name == panel}
    own = set(session.windows_of(pid, visible=False))
    return any(window in own and panels & set(ancestors) for window, _, _, ancestors in tree)


if __name__ == "__main__":
    unittest.main(verbosity=2)
