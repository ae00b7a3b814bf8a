#!/usr/bin/python3
"""Ending the application while its node runs: by SIGTERM (a log-out, `kill`) or by the menu's
Quit. The application stops the node with one interrupt and ends only once the node has ended,
however long that takes."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import DesktopSession, is_alive, outlived_parent, wait_until  # noqa: E402
from orvek_app import (ELLIPSIS, RUNNING, STOPPING, OrvekApp, hold_still, problems_in, status_of,  # noqa: E402
                       wait_for_state)

FIRST_RUNNING = 60


def running_app(session, **env):
    app = OrvekApp(session, **env)
    menu = app.item().follow()
    wait_for_state(menu, app, RUNNING, FIRST_RUNNING)
    return app, menu, app.wait_for_node()


def ask_to_end(app, menu, how):
    if how == "SIGTERM":
        os.kill(app.pid, signal.SIGTERM)
    else:
        _, fresh = menu.item.layout()
        menu.item.event(next(e.id for e in fresh if e.label == "Quit Orvek Node"))


class EndingWhileTheNodeRuns(unittest.TestCase):

    def test_sigterm_interrupts_the_node_once_and_ends_after_it(self):
        with DesktopSession(name="app-sigterm") as session:
            app, menu, node = running_app(session)
            with menu:
                os.kill(app.pid, signal.SIGTERM)
                self.assertEqual(app.wait_exit(30), 0)
            self.assertFalse(outlived_parent(node), "the application ended before its node")
            self.assertFalse(is_alive(node))
            self.assertEqual(app.node_log_count("SIGINT received"), 1)
            self.assertEqual(app.node_log_count("SIGTERM received"), 0)

    def test_a_node_that_ignores_the_interrupt_keeps_the_application_waiting(self):
        # Asked twice, by the same way each time: the second request sends nothing more. The wait
        # ends only when the node does, here by SIGKILL from the test.
        for how in ("SIGTERM", "Quit"):
            with self.subTest(how=how), DesktopSession(name=f"app-wait-{how.lower()}") as session:
                app, menu, node = running_app(session, ORVEK_DEVNODE_IGNORE_SIGINT="1")
                with menu:
                    ask_to_end(app, menu, how)
                    wait_until(lambda: app.node_log_count("SIGINT ignored"), 20, "the node to be interrupted")
                    menu.wait_for(lambda entries: status_of(entries) == "Stopping" + ELLIPSIS, unless=app.exited,
                                  what="the menu to show the node stopping")
                    self.assertEqual(problems_in(menu, app, STOPPING), [])

                    ask_to_end(app, menu, how)
                    hold_still(3)
                    self.assertTrue(app.running(), "the application ended while its node ran")
                    self.assertTrue(is_alive(node))
                    self.assertEqual(app.node_log_count("SIGINT ignored"), 1, "the interrupt was sent again")
                    self.assertEqual(app.node_log_count("SIGTERM received"), 0)
                    self.assertEqual(status_of(menu.entries), "Stopping" + ELLIPSIS)

                    os.kill(node, signal.SIGKILL)
                    self.assertEqual(app.wait_exit(30), 0)
                self.assertFalse(outlived_parent(node))


if __name__ == "__main__":
    unittest.main(verbosity=2)
