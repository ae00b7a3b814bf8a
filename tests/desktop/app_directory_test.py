#!/usr/bin/python3
"""The node announced to our stand-in directory service by the real application: at once on the
first healthy refresh, with the public key of its key file and its peering port; the same key
after a restart and a new one once the key file is gone. The headless smoke test announces
nothing and makes no key."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import DesktopSession, shown_text  # noqa: E402
from orvek_app import NODE_PORTS, RUNNING, OrvekApp, StandInDirectory, app_path, wait_for_state  # noqa: E402

FIRST_ANNOUNCED = 60


def announced_run(session, directory, data=None, screenshot=False):
    """Starts the application, waits until its menu shows it announced and counted, and quits it."""
    app = OrvekApp(session, data=data, ORVEK_DIRECTORY_URL=directory.url)
    with app.item().follow() as menu:
        # The count is read at the start of a refresh, so the announcement shows in it one refresh later.
        wait_for_state(menu, app, RUNNING, FIRST_ANNOUNCED, announcement="Announced to " + directory.host,
                       registry={str(n) for n in range(1, 10)})
        key = app.announcement_public_key()
        if screenshot:
            print("announced tray menu screenshot:", session.screenshot_tray_menu("orvek-tray-menu-announced", app.pid))
        menu.click("Quit Orvek Node", until=app.exited, timeout=30, what="the application to end")
    return app, key


class AnnouncedToTheDirectory(unittest.TestCase):

    def test_announced_with_the_key_of_its_key_file_kept_across_restarts(self):
        with DesktopSession(name="app-announce") as session, StandInDirectory(session.root) as directory:
            app, first_key = announced_run(session, directory, screenshot=True)
            self.assertEqual(app.process.returncode, 0)
            self.assertEqual([(n["publicKey"], n["port"]) for n in directory.nodes()], [(first_key, NODE_PORTS[0])])
            registered = [r for r in directory.requests() if r["path"] == "/api/nodes/register"]
            self.assertEqual([r["status"] for r in registered], [200], "announced more than once at the start")

            _, same_key = announced_run(session, directory, data=app.data)
            self.assertEqual(same_key, first_key)
            self.assertEqual([n["publicKey"] for n in directory.nodes()], [first_key])

            os.remove(os.path.join(app.data, "announcement-key.raw"))
            _, new_key = announced_run(session, directory, data=app.data)
            self.assertNotEqual(new_key, first_key)
            self.assertEqual(sorted(n["publicKey"] for n in directory.nodes()), sorted([first_key, new_key]))

    def test_smoke_test_sends_nothing_to_the_directory_and_makes_no_key(self):
        with tempfile.TemporaryDirectory(prefix="orvek-smoke-directory-") as root, \
                StandInDirectory(root) as directory:
            data = os.path.join(root, "data")
            env = dict(os.environ, ORVEK_APP_DATA=data, ORVEK_DIRECTORY_URL=directory.url,
                       XDG_CONFIG_HOME=os.path.join(root, "config"))
            env.pop("DISPLAY", None)
            run = subprocess.run([app_path(), "--smoke-test"], env=env, capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertTrue(run.stdout.startswith("PASS: "), run.stdout)
            self.assertEqual(directory.requests(), [])
            self.assertFalse(os.path.exists(os.path.join(data, "announcement-key.raw")))
            self.assertFalse(os.path.exists(os.path.join(data, "connectivity.log")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
