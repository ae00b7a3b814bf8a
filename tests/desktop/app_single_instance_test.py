#!/usr/bin/python3
"""A second copy of the application on the same data folder says so in an alert and ends, leaving
the first one and its node alone. The alert is read as a screen reader reads it, from the
accessibility bus: X does not know what a window says."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import DesktopSession, is_alive, wait_until  # noqa: E402
from orvek_app import RUNNING, OrvekApp, problems_in, wait_for_state  # noqa: E402


def texts_inside(objects, roles):
    """The names of the one object with one of these roles and of everything below it."""
    starts = [i for i, (_, r, _) in enumerate(objects) if r in roles]
    if len(starts) != 1:
        return None
    depth = objects[starts[0]][0]
    texts = [objects[starts[0]][2]]
    for level, _, name in objects[starts[0] + 1:]:
        if level <= depth:
            break
        texts.append(name)
    return texts


class SecondInstance(unittest.TestCase):

    def test_second_instance_on_the_same_data_folder_shows_the_alert_and_ends(self):
        with DesktopSession(name="app-second") as session:
            session.enable_accessibility()
            first = OrvekApp(session, label="first")
            with first.item().follow() as menu:
                wait_for_state(menu, first, RUNNING, 60)
                node = first.wait_for_node()

                second = OrvekApp(session, label="second", data=first.data, wait_for_ports=False)
                windows = wait_until(lambda: second.exited() or session.windows_of(second.pid), 20,
                                     "the second instance's alert")
                self.assertFalse(second.exited(), "the second instance ended without an alert:\n" + second.output())
                alert = windows[0]
                print("alert screenshot:", session.screenshot("orvek-already-running-alert"))

                objects = session.accessible_objects(second.pid)
                inside = texts_inside(objects, ("alert", "alert message"))
                self.assertIsNotNone(inside, f"expected one alert: {objects}")
                self.assertIn("Orvek Node could not start", inside, objects)
                self.assertIn("Orvek Node is already running with this data folder.", inside, objects)

                self.assertEqual(session.items_of(second.pid), [], "the second instance put up a tray icon")
                self.assertEqual(second.node_pids(), [], "the second instance started a node")

                session.x("xdotool", "windowfocus", "--sync", str(alert))
                session.x("xdotool", "key", "Return")
                # A launch that failed ends with status 1, for scripts and service managers.
                self.assertEqual(second.wait_exit(20), 1)

                self.assertTrue(first.running())
                self.assertTrue(is_alive(node))
                self.assertEqual(first.node_pids(), [node])
                self.assertEqual(first.node_log_count("starting (pid"), 1)
                self.assertEqual(problems_in(menu, first, RUNNING), [])
                self.assertEqual(len(session.items_of(first.pid)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
