#!/usr/bin/python3
"""The application's tray icon and menu through the node's life, read and clicked over D-Bus as
the panel does, with the real development node behind it."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import DesktopSession, is_alive, outlived_parent, wait_until  # noqa: E402
from orvek_app import (ELLIPSIS, RESTARTED_ANNOUNCEMENTS, RUNNING, STARTING, STARTING_STATUSES,  # noqa: E402
                       STOPPED, STOPPING, OrvekApp, history_problems, hold_still, problems_in, status_of,
                       wait_for_state)

# The first refresh asks the directory service before the node; unreachable, it may take its
# whole 8-second time-out.
FIRST_RUNNING = 60


def icon_problems(pixmaps):
    problems = []
    if not pixmaps:
        return ["no icon pixmap"]
    for width, height, argb in pixmaps:
        if width != height:
            problems.append(f"a {width}x{height} pixmap: panels draw tray icons square")
        if len(argb) != width * height * 4:
            problems.append(f"a {width}x{height} pixmap with {len(argb)} bytes")
        # Without hue, so that it reads on light and dark panels alike.
        opaque = [tuple(argb[i + 1:i + 4]) for i in range(0, len(argb), 4) if argb[i] >= 128]
        if not opaque:
            problems.append(f"the {width}x{height} pixmap is blank")
        elif any(max(colour) - min(colour) > 8 for colour in opaque):
            problems.append(f"the {width}x{height} pixmap has colour in it")
    return problems


def colours(rgb):
    return {rgb[i:i + 3] for i in range(0, len(rgb) - 2, 3)}


class NodeLifeInTheMenu(unittest.TestCase):

    def test_icon_and_menu_through_start_stop_start_refresh_and_quit(self):
        with DesktopSession(name="app-menu") as session:
            app = OrvekApp(session)
            item = app.item()
            with item.follow() as menu:
                self.assertEqual(problems_in(menu, app, STARTING) and problems_in(menu, app, RUNNING), [],
                                 "the first menu shows neither a starting nor a running node")
                self.assertEqual(icon_problems(item.properties()["IconPixmap"]), [])

                # The panel draws something where the icon goes.
                area = wait_until(lambda: session.tray_icon_area(app.pid), 20, "the icon's place on the panel")
                shot = session.wait_for_screen("orvek-tray-icon", area, lambda rgb: len(colours(rgb)) > 2,
                                               what="the icon to be drawn on the panel")
                print("tray icon screenshot:", shot)

                wait_for_state(menu, app, RUNNING, FIRST_RUNNING)
                self.assertEqual(item.tool_tip(), "Orvek Node: Running")
                first_node = app.wait_for_node()

                # The menu as the panel itself shows it, opened with a real click.
                print("open tray menu screenshot:", session.screenshot_tray_menu("orvek-tray-menu", app.pid))

                # A refresh asks the node for its counts again, after the directory (up to 8 s).
                asked = app.node_log_count("rpc block_count")
                menu.click("Refresh Status", until=lambda: app.node_log_count("rpc block_count") > asked,
                           what="the node to be asked for its block count", first_wait=12)

                menu.click("Stop Node", until=lambda: status_of(menu.entries) == "Stopped",
                           what="the menu to show the node stopped")
                self.assertEqual(problems_in(menu, app, STOPPED, registry="Unavailable"), [])
                self.assertEqual(item.tool_tip(), "Orvek Node: Stopped")
                self.assertFalse(is_alive(first_node))
                self.assertEqual(app.node_log_count("SIGINT received"), 1)
                self.assertTrue(app.running())

                menu.click("Start Node",
                           until=lambda: status_of(menu.entries) in STARTING_STATUSES | {"Running"},
                           what="the node to start again")
                wait_for_state(menu, app, RUNNING, FIRST_RUNNING, announcement=RESTARTED_ANNOUNCEMENTS)
                second_node = app.wait_for_node()
                self.assertNotEqual(second_node, first_node)

                menu.click("Quit Orvek Node", until=app.exited, timeout=30, what="the application to end")
                self.assertEqual(app.process.returncode, 0)
                self.assertFalse(outlived_parent(second_node), "the application ended before its node")
                self.assertEqual(app.node_log_count("SIGINT received"), 2)
                self.assertIn("stopped with", app.node_log().rstrip().splitlines()[-1], "the node did not finish")
                self.assertEqual(history_problems(menu, app), [])

    def test_stop_waits_for_a_node_that_ignores_the_interrupt(self):
        with DesktopSession(name="app-stubborn-stop") as session:
            app = OrvekApp(session, ORVEK_DEVNODE_IGNORE_SIGINT="1")
            with app.item().follow() as menu:
                wait_for_state(menu, app, RUNNING, FIRST_RUNNING)
                node = app.wait_for_node()
                menu.click("Stop Node", until=lambda: status_of(menu.entries) == "Stopping" + ELLIPSIS,
                           what="the menu to show the node stopping")
                self.assertEqual(problems_in(menu, app, STOPPING), [])
                wait_until(lambda: app.node_log_count("SIGINT ignored"), 20, "the node to receive the interrupt")

                hold_still(3)
                self.assertEqual(status_of(menu.entries), "Stopping" + ELLIPSIS)
                self.assertTrue(is_alive(node))
                self.assertEqual(app.node_log_count("SIGINT ignored"), 1, "the interrupt was repeated")

                os.kill(node, signal.SIGKILL)
                wait_for_state(menu, app, STOPPED, status="Stopped (exit 9)")
                self.assertTrue(app.running())
                self.assertEqual(history_problems(menu, app), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
