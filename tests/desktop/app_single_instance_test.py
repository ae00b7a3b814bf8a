#!/usr/bin/python3
"""A second copy of the application on the same data folder says so in an alert and ends, leaving
the first one and its node alone; the tray application and the service ("--service") refuse each
other in the same way, the service on its standard error. The alert is read as a screen reader reads
it, from the accessibility bus: X does not know what a window says."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import DesktopSession, is_alive, wait_until  # noqa: E402
from orvek_app import RUNNING, OrvekApp, app_path, problems_in, wait_for_state  # noqa: E402

ALREADY_RUNNING = "Orvek Node is already running with this data folder."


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

    def test_the_tray_and_the_service_refuse_to_share_a_data_folder(self):
        with DesktopSession(name="app-and-service") as session:
            session.enable_accessibility()
            tray = OrvekApp(session, label="tray")
            with tray.item().follow() as menu:
                wait_for_state(menu, tray, RUNNING, 60)
                node = tray.wait_for_node()
                service = session.spawn("service", [app_path(), "--service"], env=tray.env)
                self.assertEqual(service.wait(60), 1)
                self.assertIn(f"orvek-menu-node: Orvek Node could not start: {ALREADY_RUNNING}\n",
                              session.log_of(service))
                self.assertEqual(tray.node_pids(), [node])
                self.assertEqual(problems_in(menu, tray, RUNNING), [])
            self.assertEqual(subprocess.run([app_path(), "quit"], env=tray.env, timeout=60).returncode, 0)
            self.assertEqual(tray.wait_exit(30), 0)

            config = tempfile.mkdtemp(prefix="appconfig-", dir=session.root)
            service = session.spawn("service", [app_path(), "--service"], env=session.environment(
                ORVEK_APP_DATA=tray.data, XDG_CONFIG_HOME=config))
            session.wait_for_name("network.orvek.OrvekNode", 30, unless=lambda: service.poll() is not None)
            self.assertEqual(session.pid_of_name("network.orvek.OrvekNode"), service.pid)
            second = OrvekApp(session, label="tray-again", data=tray.data, wait_for_ports=False)
            windows = wait_until(lambda: second.exited() or session.windows_of(second.pid), 20, "the tray's alert")
            self.assertFalse(second.exited(), "the tray ended without an alert:\n" + second.output())
            inside = texts_inside(session.accessible_objects(second.pid), ("alert", "alert message"))
            self.assertIn(ALREADY_RUNNING, inside or [])
            session.x("xdotool", "windowfocus", "--sync", str(windows[0]))
            session.x("xdotool", "key", "Return")
            self.assertEqual(second.wait_exit(20), 1)
            self.assertIsNone(service.poll())
            service.terminate()
            self.assertEqual(service.wait(30), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
