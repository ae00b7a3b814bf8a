#!/usr/bin/python3
"""A desktop with no tray host when the application starts (the panel is late at log-in, or has
crashed): the node runs all the same, and the icon and its menu appear once a panel does."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import WATCHER_NAME, DesktopSession, HarnessError, is_alive, wait_until  # noqa: E402
from orvek_app import RUNNING, OrvekApp, hold_still, rpc, wait_for_state  # noqa: E402


def node_answers():
    try:
        return "count" in rpc("block_count", timeout=2)
    except (OSError, ValueError):
        return False


class NoTrayHostAtStart(unittest.TestCase):

    def test_node_runs_without_a_tray_and_the_icon_comes_with_the_panel(self):
        with DesktopSession(tray="none", name="app-late-tray") as session:
            app = OrvekApp(session)
            node = app.wait_for_node()
            wait_until(node_answers, 30, "the node to answer on its RPC port")
            wait_until(lambda: app.node_log_count("rpc block_count"), 60, "the application to ask the node")
            hold_still(2)
            self.assertTrue(app.running(), "the application ended without a tray host:\n" + app.output())
            self.assertIsNone(session.name_owner(WATCHER_NAME))
            self.assertEqual(session.windows_of(app.pid), [], "a window showed up with no tray to hold it")

            session.start_panel()
            wait_until(lambda: session.items_of(app.pid) or session.embedded_in_panel(app.pid), 30,
                       "the icon to appear in the panel that came late")
            print("late panel screenshot:", session.screenshot("orvek-late-panel"))

            items = session.items_of(app.pid)
            if items:
                with items[0].follow() as menu:
                    wait_for_state(menu, app, RUNNING, 30)
            else:
                # Docked by XEmbed: the application draws the menu, which X cannot read for us; it
                # must open from the icon and go again.
                popup = session.open_tray_menu(app.pid)
                if popup not in session.windows_of(app.pid, visible=False):
                    raise HarnessError("the menu that opened is not the application's")
                info = session.window_info(popup)
                self.assertGreater(info["height"], 200, "the menu is too short for twenty entries")
                print("late panel menu screenshot:", session.screenshot("orvek-late-panel-menu"))
                session.close_popup(popup)

            self.assertTrue(app.running())
            self.assertTrue(is_alive(node))
            self.assertEqual(app.node_pids(), [node])


if __name__ == "__main__":
    unittest.main(verbosity=2)
