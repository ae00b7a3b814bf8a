#!/usr/bin/python3
"""The connectivity runtime beside the real node: started by a healthy refresh, its status file read
into the menu's connectivity line, stopped with the node (by force when it ignores the request, and
never by force sooner than four seconds, not even at quit),
started again after it ends by itself, reported when it cannot be run at all, and never left
behind when the application itself is killed."""

import contextlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import DesktopSession, is_alive, wait_until  # noqa: E402
from orvek_app import (CONNECTED, ELLIPSIS, RUNNING, OrvekApp, StandInDirectory, app_path,  # noqa: E402
                       menu_problems, network_line, status_of, wait_for_state)

FIRST_RUNNING = 60
# The runtime is started by the first healthy refresh and read by the next one, 15 s later.
TWO_REFRESHES = 45


def wait_for_network(menu, app, accept, timeout, what):
    def shown(entries):
        line = network_line(entries)
        return line is not None and (accept.fullmatch(line) if isinstance(accept, re.Pattern) else line == accept)
    return menu.wait_for(shown, timeout, what, unless=app.exited)


def running_with_directory(session, directory, **env):
    app = OrvekApp(session, ORVEK_DIRECTORY_URL=directory.url, **env)
    menu = app.item().follow()
    wait_for_state(menu, app, RUNNING, FIRST_RUNNING, registry=None)
    return app, menu


class RuntimeBesideTheNode(unittest.TestCase):

    def test_connected_line_then_the_runtime_ends_with_the_node(self):
        for ignores_sigterm in (False, True):
            with self.subTest(ignores_sigterm=ignores_sigterm), \
                    DesktopSession(name=f"app-runtime-stop-{int(ignores_sigterm)}") as session, \
                    StandInDirectory(session.root) as directory:
                env = {"ORVEK_RUNTIME_IGNORE_SIGTERM": "1"} if ignores_sigterm else {}
                app, menu = running_with_directory(session, directory, **env)
                with menu:
                    wait_for_network(menu, app, CONNECTED, TWO_REFRESHES, "the runtime's counts in the menu")
                    runtime = wait_until(app.runtime_pids, 5, "the runtime process")[0]

                    # The line changes in the same step that sends the runtime SIGTERM, so the
                    # deadline counts from when the panel sees it (a little after).
                    menu.click("Stop Node", until=lambda: network_line(menu.entries) == "Automatic connectivity stopped",
                               what="the menu to show connectivity stopped")
                    asked = time.monotonic()
                    wait_until(lambda: not is_alive(runtime), 8, "the runtime to end")
                    # SIGTERM at once, SIGKILL 4 s later for a runtime that stays.
                    self.assertLess(time.monotonic() - asked, 4.5)
                    menu.wait_for(lambda entries: status_of(entries) == "Stopped", what="the node to stop")
                    self.assertEqual(network_line(menu.entries), "Automatic connectivity stopped")
                    self.assertEqual("SIGTERM ignored" in app.connectivity_log(), ignores_sigterm)

                    menu.click("Quit Orvek Node", until=app.exited, timeout=30, what="the application to end")
                    self.assertEqual(app.process.returncode, 0)

    def test_at_quit_a_runtime_that_takes_two_seconds_to_stop_ends_cleanly(self):
        with DesktopSession(name="app-runtime-quit") as session, StandInDirectory(session.root) as directory:
            app, menu = running_with_directory(session, directory, ORVEK_RUNTIME_STOP_DELAY_MS="2000")
            with menu:
                runtime = wait_until(app.runtime_pids, TWO_REFRESHES, "the runtime process")[0]
                wait_until(lambda: "runtime started" in app.connectivity_log(), 20, "the runtime to be under way")
                # The node stops at once on its SIGINT, and the application ends with it.
                menu.click("Quit Orvek Node", until=app.exited, timeout=30, what="the application to end")
            self.assertEqual(app.process.returncode, 0)
            wait_until(lambda: not is_alive(runtime), 20, "the runtime to end after the application")
            log = app.connectivity_log()
            self.assertIn("stopping on SIGTERM, in 2000 ms", log)
            self.assertTrue(log.endswith("stopped on SIGTERM\n"), "killed before it could end:\n" + log[-600:])

    def test_a_runtime_that_ends_by_itself_is_started_again_after_ten_seconds(self):
        with DesktopSession(name="app-runtime-restart") as session, StandInDirectory(session.root) as directory:
            # In place of Node.js: notes the moment the runtime is started, says why it cannot go on
            # and ends at once. It lives in the data folder, the one folder outside the system's and
            # the application's own that a confined runtime may run anything from and write in.
            data = os.path.join(session.root, "runtime-restart-data")
            os.mkdir(data, 0o700)
            starts = os.path.join(data, "runtime-starts")
            nodejs = os.path.join(data, "nodejs")
            reason = "nodejs: cannot load the script (a stand-in of the test)"
            with open(nodejs, "w") as f:
                f.write(f"#!/bin/sh\ndate +%s.%N >> '{starts}'\necho starting >&2\necho '{reason}' >&2\nexit 3\n")
            os.chmod(nodejs, 0o755)

            def start_times():
                with contextlib.suppress(FileNotFoundError), open(starts) as f:
                    return [float(line) for line in f.read().split()]
                return []

            app, menu = running_with_directory(session, directory, data=data, ORVEK_NODEJS=nodejs)
            with menu:
                wait_for_network(menu, app, "Connectivity reconnecting" + ELLIPSIS, 20,
                                 "the menu to show the runtime reconnecting")
                # The menu's line stays as it is; the command line's status says why beside it.
                explained = "Connectivity reconnecting" + ELLIPSIS + " \u2014 " + reason
                wait_until(lambda: explained in subprocess.run(
                    [app_path(), "status"], env=session.environment(), capture_output=True, text=True,
                    timeout=60, stdin=subprocess.DEVNULL).stdout.splitlines(), 30,
                    "orvek-menu-node status to give the runtime's reason")
                times = wait_until(lambda: len(start_times()) >= 3 and start_times(), 60,
                                   "the runtime to be started twice more")
                gaps = [later - earlier for earlier, later in zip(times, times[1:])]
                self.assertTrue(all(gap > 10 for gap in gaps), gaps)
                self.assertEqual(status_of(menu.entries), "Running")

    def test_a_missing_runtime_is_reported_and_the_node_runs_on(self):
        with DesktopSession(name="app-runtime-missing") as session, StandInDirectory(session.root) as directory:
            # A copy of the application's tree without the runtime's launcher.
            build = os.path.dirname(os.path.dirname(app_path()))
            tree = os.path.join(session.root, "tree")
            shutil.copytree(os.path.join(build, "bin"), os.path.join(tree, "bin"), symlinks=True)
            shutil.copytree(os.path.join(build, "lib"), os.path.join(tree, "lib"), symlinks=True)
            os.remove(os.path.join(tree, "lib", "orvek-menu-node", "connectivity", "orvek-network-runtime"))

            app = OrvekApp(session, ORVEK_DIRECTORY_URL=directory.url,
                           program=os.path.join(tree, "bin", "orvek-menu-node"))
            with app.item().follow() as menu:
                menu.wait_for(lambda entries: not menu_problems(entries, **dict(RUNNING, registry=None))
                              and network_line(entries) == "Connectivity unavailable; retrying",
                              FIRST_RUNNING, "the menu to report the runtime unavailable", unless=app.exited)
                self.assertEqual(app.runtime_pids(), [])

    def test_children_end_with_a_killed_application_and_the_next_launch_is_clean(self):
        with DesktopSession(name="app-killed") as session, StandInDirectory(session.root) as directory:
            app, menu = running_with_directory(session, directory)
            with menu:
                node = app.wait_for_node()
                runtime = wait_until(app.runtime_pids, TWO_REFRESHES, "the runtime process")[0]
            os.kill(app.pid, signal.SIGKILL)
            app.wait_exit(5)
            wait_until(lambda: not is_alive(node) and not is_alive(runtime), 3,
                       "the node and the runtime to end with the application")

            again = OrvekApp(session, data=app.data, ORVEK_DIRECTORY_URL=directory.url)
            with again.item().follow() as menu:
                wait_for_state(menu, again, RUNNING, FIRST_RUNNING, registry=None)
                wait_for_network(menu, again, CONNECTED, TWO_REFRESHES, "the runtime's counts after the relaunch")


if __name__ == "__main__":
    unittest.main(verbosity=2)
