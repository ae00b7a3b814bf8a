#!/usr/bin/python3
"""The ways in without a tray, with the real application on a private session bus: its object
network.orvek.OrvekNode, whose properties follow the node through Starting…, Running, Stopping… and
Stopped; the executable as the command-line client of the running copy, and what it says when no
copy runs; and the resident notification on a desktop without a tray, whose buttons run the node's
commands, against a small notification server of the test's own that records what it is sent."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import DesktopSession, HarnessError, is_alive, wait_until  # noqa: E402
from orvek_app import DASH, ELLIPSIS, VERSION, OrvekApp, app_path, hold_still, ports_free  # noqa: E402

import gi  # noqa: E402

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

BUS_NAME = "network.orvek.OrvekNode"
BUS_PATH = "/network/orvek/OrvekNode"
BUS_IFACE = "network.orvek.OrvekNode"
PROPERTIES_IFACE = "org.freedesktop.DBus.Properties"

STARTING = "Starting" + ELLIPSIS
STOPPING = "Stopping" + ELLIPSIS
# Start and Stop as the menu enables them for each status the node passes through.
ENABLING = {STARTING: (False, True), "Starting / RPC unavailable": (False, True), "Running": (False, True),
            STOPPING: (False, False), "Stopped": (True, False)}
# What the object says when it appears: the state of the first menu, built before the node starts.
INITIAL = dict(Status="Stopped", PeerCount=DASH, BlockCount=DASH, RegistryCount=DASH, Announcement="Not announced",
               Connectivity="Automatic connectivity starting" + ELLIPSIS, Version=VERSION, StartEnabled=True,
               StopEnabled=False)
COMMANDS = ("status", "start", "stop", "refresh", "open-log", "quit")


def cli(session, *arguments, env=None, timeout=60):
    """The executable as a command, on the session's bus."""
    return subprocess.run([app_path(), *arguments], env=env or session.environment(), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


class NodeOnBus:
    """The application's object as a client sees it: its properties, and every PropertiesChanged."""

    def __init__(self, session):
        self.session = session
        self.signals = []  # the changed values of each PropertiesChanged, in order
        session.subscribe(None, BUS_PATH, PROPERTIES_IFACE, "PropertiesChanged", self._changed)

    def _changed(self, args):
        interface, changed, invalidated = args
        if interface == BUS_IFACE:
            self.signals.append((changed, invalidated))

    def properties(self):
        return self.session.call(BUS_NAME, BUS_PATH, PROPERTIES_IFACE, "GetAll", GLib.Variant("(s)", (BUS_IFACE,)),
                                 "(a{sv})")[0]

    def current(self):
        """The state as the signals tell it, from the object's first state on: subscribed before the
        application starts, this sees every change."""
        state = dict(INITIAL)
        for changed, _ in self.signals:
            state.update(changed)
        return state

    def wait_for_status(self, status, app, timeout=60):
        self.session.pump(lambda: self.current()["Status"] == status or app.exited(), timeout,
                          f"the Status property to read {status!r}")
        if app.exited():
            raise HarnessError("the application ended:\n" + app.output())


class FakeNotifications:
    """org.freedesktop.Notifications on the test's own connection: it records Notify and
    CloseNotification, offers the capabilities it is given, and presses buttons by emitting
    ActionInvoked as a notification server does."""

    XML = """<node><interface name="org.freedesktop.Notifications">
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="Notify"><arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
        <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/></method>
      <method name="CloseNotification"><arg type="u"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
      <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
      <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    </interface></node>"""
    PATH = "/org/freedesktop/Notifications"
    IFACE = "org.freedesktop.Notifications"

    def __init__(self, session, capabilities):
        self.session = session
        self.capabilities = capabilities
        self.notified = []  # dicts: id, replaces, summary, body, actions (key → label), hints, timeout
        self.closed = []
        self.next_id = 1
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        self.registration = session.bus.register_object(self.PATH, info, self._call, None, None)
        reply = session.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                             GLib.Variant("(su)", (self.IFACE, 4)), "(u)")[0]
        if reply != 1:
            raise HarnessError(f"could not own {self.IFACE}: {reply}")

    def _call(self, _conn, _sender, _path, _iface, method, params, invocation):
        args = params.unpack()
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (self.capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "orvek-tests", "1", "1.2")))
        elif method == "Notify":
            _app, replaces, _icon, summary, body, actions, hints, timeout = args
            notification_id = replaces or self.next_id
            if not replaces:
                self.next_id += 1
            self.notified.append(dict(id=notification_id, replaces=replaces, summary=summary, body=body,
                                      actions=dict(zip(actions[::2], actions[1::2])), hints=hints, timeout=timeout))
            invocation.return_value(GLib.Variant("(u)", (notification_id,)))
        elif method == "CloseNotification":
            self.closed.append(args[0])
            invocation.return_value(None)
            self.session.bus.emit_signal(None, self.PATH, self.IFACE, "NotificationClosed",
                                         GLib.Variant("(uu)", (args[0], 3)))

    def dismiss(self, notification_id):
        self.session.bus.emit_signal(None, self.PATH, self.IFACE, "NotificationClosed",
                                     GLib.Variant("(uu)", (notification_id, 2)))

    def press(self, notification_id, key):
        self.session.bus.emit_signal(None, self.PATH, self.IFACE, "ActionInvoked",
                                     GLib.Variant("(us)", (notification_id, key)))
        self.session.bus.flush_sync(None)

    def wait_for(self, predicate, what, app, timeout=60):
        """The first notification sent from now on that satisfies predicate."""
        start = len(self.notified)
        found = self.session.pump(lambda: next((n for n in self.notified[start:] if predicate(n)), None)
                                  or app.exited(), timeout, what)
        if found is True:
            raise HarnessError("the application ended:\n" + app.output())
        return found

    def wait_closed(self, notification_id, timeout=30, unless=lambda: False):
        self.session.pump(lambda: notification_id in self.closed or unless(), timeout,
                          f"notification {notification_id} to be taken back")
        return notification_id in self.closed


def recording_opener(folder):
    """An xdg-open that only writes down what it was asked to open: "Open Node Log" goes through it."""
    bin_folder = os.path.join(folder, "bin")
    os.makedirs(bin_folder, exist_ok=True)
    record = os.path.join(folder, "opened")
    with open(os.path.join(bin_folder, "xdg-open"), "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    os.chmod(os.path.join(bin_folder, "xdg-open"), 0o755)
    return bin_folder, record


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class TheRunningCopyOnTheSessionBus(unittest.TestCase):

    def test_properties_follow_the_node_and_each_command_works_from_the_command_line(self):
        with DesktopSession(tray="none", name="app-bus") as session:
            node_on_bus = NodeOnBus(session)
            opener, opened = recording_opener(session.root)
            app = OrvekApp(session, PATH=opener + os.pathsep + os.environ.get("PATH", ""))
            session.wait_for_name(BUS_NAME, 30, unless=app.exited)
            self.assertEqual(session.pid_of_name(BUS_NAME), app.pid)
            node_on_bus.wait_for_status("Running", app)

            state = node_on_bus.properties()
            self.assertEqual(set(state), {"Status", "PeerCount", "BlockCount", "RegistryCount", "Announcement",
                                          "Connectivity", "Version", "StartEnabled", "StopEnabled", "Quitting"})
            self.assertFalse(state["Quitting"])
            self.assertEqual((state["Version"], state["StartEnabled"], state["StopEnabled"]), (VERSION, False, True))
            self.assertRegex(state["BlockCount"], r"^\d+$")

            status = cli(session, "status")
            self.assertEqual(status.returncode, 0, status.stderr)
            lines = status.stdout.splitlines()
            self.assertEqual(len(lines), 7, lines)
            self.assertEqual(lines[0], "Orvek Node · Running")
            for line, prefix in zip(lines[1:4], ("Connected peers: ", "Local blocks: ",
                                                 "Recent network announcements: ")):
                self.assertRegex(line, "^" + re.escape(prefix) + r"(\d+|Unavailable)$")
            self.assertEqual(lines[6], "Automatic updates enabled · v" + VERSION)

            stop = cli(session, "stop")
            # The state right after the command: the node may already have ended by the time the
            # copy reads the client's next call, and then "Stopped" is the truth.
            self.assertIn((stop.returncode, stop.stdout, stop.stderr),
                          {(0, f"Orvek Node · {STOPPING}\n", ""), (0, "Orvek Node · Stopped\n", "")})
            node_on_bus.wait_for_status("Stopped", app)
            self.assertEqual(app.node_pids(), [])
            again = cli(session, "stop")
            self.assertEqual((again.returncode, again.stdout), (1, ""))
            self.assertEqual(again.stderr,
                             "orvek-menu-node: Stop Node is not available now: Orvek Node · Stopped\n")
            stopped = cli(session, "status").stdout.splitlines()
            self.assertEqual(stopped[:3], ["Orvek Node · Stopped", "Connected peers: " + DASH,
                                           "Local blocks: " + DASH])
            self.assertEqual(stopped[4], "Not announcing (stopped)")

            start = cli(session, "start")
            self.assertEqual((start.returncode, start.stdout, start.stderr), (0, f"Orvek Node · {STARTING}\n", ""))
            self.assertEqual(cli(session, "start").returncode, 1)
            node_on_bus.wait_for_status("Running", app)
            refresh = cli(session, "refresh")
            self.assertEqual((refresh.returncode, refresh.stdout), (0, "Orvek Node · Running\n"))

            log = cli(session, "open-log")
            self.assertEqual((log.returncode, log.stdout, log.stderr), (0, "", ""))
            wait_until(lambda: read_lines(opened), 20, "the node's log to be handed to xdg-open")
            self.assertEqual([urllib.parse.unquote(urllib.parse.urlparse(u).path) for u in read_lines(opened)],
                             [os.path.join(app.data, "node.log")])

            # What a client saw: each state in its turn, Start and Stop enabled as the menu enables
            # them, and a signal only for values that changed.
            current = dict(INITIAL)
            statuses = [current["Status"]]
            for changed, invalidated in node_on_bus.signals:
                self.assertEqual(invalidated, [])
                self.assertTrue(changed, "a PropertiesChanged that changed nothing")
                for name, value in changed.items():
                    self.assertNotEqual(current[name], value, f"{name} announced again unchanged")
                current.update(changed)
                if "Status" in changed:
                    statuses.append(changed["Status"])
                if current["Status"] in ENABLING:
                    self.assertEqual((current["StartEnabled"], current["StopEnabled"]), ENABLING[current["Status"]],
                                     f"with {current['Status']!r}")
            expected = iter([STARTING, "Running", STOPPING, "Stopped", STARTING, "Running"])
            wanted = next(expected)
            for seen in statuses:
                if seen == wanted:
                    wanted = next(expected, None)
            self.assertIsNone(wanted, f"the Status property went {statuses}")

            node = app.node_pids()
            quit_ = cli(session, "quit")
            # The command returns once the copy has ended, its node stopped first.
            self.assertEqual((quit_.returncode, quit_.stdout, quit_.stderr), (0, "", ""))
            self.assertEqual(app.wait_exit(10), 0)
            self.assertFalse(any(is_alive(pid) for pid in node))
            gone = cli(session, "status")
            self.assertEqual(gone.returncode, 1)
            self.assertIn("Orvek Node is not running", gone.stderr)


    def test_start_and_stop_sent_together_are_carried_out_in_turn_each_answer_telling_its_own(self):
        with DesktopSession(tray="none", name="app-bus-pipelined") as session:
            node_on_bus = NodeOnBus(session)
            app = OrvekApp(session)
            session.wait_for_name(BUS_NAME, 30, unless=app.exited)
            node_on_bus.wait_for_status("Running", app)
            self.assertEqual(cli(session, "stop").returncode, 0)
            node_on_bus.wait_for_status("Stopped", app)

            def send(method, replies):
                def done(bus, result):
                    try:
                        replies.append((method, bus.call_finish(result).unpack()[0]))
                    except GLib.Error as error:
                        name = Gio.DBusError.get_remote_error(error)
                        replies.append((method, name, error.message.removeprefix(f"GDBus.Error:{name}: ")))
                session.bus.call(BUS_NAME, BUS_PATH, BUS_IFACE, method, None, GLib.VariantType("(s)"),
                                 Gio.DBusCallFlags.NONE, 30000, None, done)

            for burst in range(5):
                with self.subTest(burst=burst):
                    # Both calls leave before either answer comes back; the bus keeps their order.
                    replies = []
                    send("StartNode", replies)
                    send("StopNode", replies)
                    session.pump(lambda: len(replies) == 2 or app.exited(), 30, "both answers")
                    self.assertEqual(replies, [("StartNode", f"Orvek Node · {STARTING}"),
                                               ("StopNode", f"Orvek Node · {STOPPING}")])
                    node_on_bus.wait_for_status("Stopped", app)
                    # Not "Stopped (exit 2)": the stop that came while the node was starting is a stop.
                    self.assertEqual(node_on_bus.properties()["Status"], "Stopped")
                    wait_until(lambda: not app.node_pids(), 20, "the node to be gone")

            # Each judged against the state the one before it leaves: a second Stop finds the node stopping.
            replies = []
            send("StartNode", replies)
            send("StopNode", replies)
            send("StopNode", replies)
            session.pump(lambda: len(replies) == 3 or app.exited(), 30, "three answers")
            self.assertEqual(replies[2], ("StopNode", "network.orvek.OrvekNode.Error.NotAvailable",
                                          f"Stop Node is not available now: Orvek Node · {STOPPING}"))
            node_on_bus.wait_for_status("Stopped", app)
            self.assertEqual(cli(session, "quit").returncode, 0)
            self.assertEqual(app.wait_exit(10), 0)

    def test_arguments_it_does_not_know_are_named_and_the_application_runs_without_them(self):
        with DesktopSession(tray="none", name="app-bus-ignored") as session:
            node_on_bus = NodeOnBus(session)
            app = OrvekApp(session, arguments=["--smoke-test=1"])
            session.wait_for_name(BUS_NAME, 30, unless=app.exited)
            self.assertEqual(session.pid_of_name(BUS_NAME), app.pid)
            # The node on the application's own ports, not the smoke test's.
            node_on_bus.wait_for_status("Running", app)
            self.assertFalse(ports_free())
            self.assertIn('orvek-menu-node: ignoring the argument "--smoke-test=1", which it does not know',
                          app.output().splitlines())
            self.assertNotIn("PASS", app.output())
            self.assertEqual(cli(session, "quit").returncode, 0)
            self.assertEqual(app.wait_exit(10), 0)

    def test_a_second_copy_waits_for_the_name_and_the_commands_reach_it_once_the_first_has_ended(self):
        with DesktopSession(tray="none", name="app-bus-two") as session:
            first = OrvekApp(session, label="first")
            session.wait_for_name(BUS_NAME, 30, unless=first.exited)
            first.wait_for_node()
            # Another data folder, so it runs beside the first; its node finds the ports taken.
            second = OrvekApp(session, label="second", wait_for_ports=False)
            wait_until(lambda: "another copy of Orvek Node holds" in second.output() or second.exited(), 30,
                       "the second copy to say who holds the name")
            self.assertEqual(session.pid_of_name(BUS_NAME), first.pid)

            self.assertEqual(cli(session, "quit").returncode, 0)
            self.assertEqual(first.wait_exit(10), 0)
            session.wait_for_name(BUS_NAME, 10, unless=second.exited)
            self.assertEqual(session.pid_of_name(BUS_NAME), second.pid)
            status = cli(session, "status")
            self.assertEqual(status.stdout.splitlines()[0],
                             "Orvek Node · Port 17675 is in use. Stop the other node first.")
            start = cli(session, "start")
            self.assertEqual((start.returncode, start.stdout), (0, f"Orvek Node · {STARTING}\n"))
            second.wait_for_node()


class FakeCopy:
    """A holder of the application's bus name that answers Quit and never leaves, as a copy whose node
    never stops would look from outside, or another program altogether."""

    XML = """<node><interface name="network.orvek.OrvekNode">
      <method name="Quit"><arg type="s" direction="out"/></method>
      <property name="Quitting" type="b" access="read"/>
    </interface></node>"""

    def __init__(self, session, quitting):
        self.session = session
        self.quitting = quitting
        self.quits = 0
        info = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        self.registration = session.bus.register_object(BUS_PATH, info, self._call, self._get, None)
        reply = session.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                             GLib.Variant("(su)", (BUS_NAME, 4)), "(u)")[0]
        if reply != 1:
            raise HarnessError(f"could not own {BUS_NAME}: {reply}")

    def _call(self, _conn, _sender, _path, _iface, _method, _params, invocation):
        self.quits += 1
        invocation.return_value(GLib.Variant("(s)", ("Orvek Node · " + STOPPING,)))

    def _get(self, _conn, _sender, _path, _iface, _name):
        return GLib.Variant("b", self.quitting)

    def close(self):
        self.session.bus.unregister_object(self.registration)
        self.session.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                          GLib.Variant("(s)", (BUS_NAME,)), "(u)")


class QuitAgainstACopyThatDoesNotGo(unittest.TestCase):

    def test_quit_says_that_it_waits_and_ends_with_the_reason_or_on_ctrl_c(self):
        waiting = "Waiting for the node to stop" + ELLIPSIS
        with DesktopSession(tray="none", name="cli-quit-waits") as session:
            for case in ("stops answering", "not quitting", "ctrl-c"):
                with self.subTest(case=case):
                    copy = FakeCopy(session, quitting=case != "not quitting")
                    errors = os.path.join(session.root, f"quit-{case.replace(' ', '-')}.err")
                    with open(errors, "w") as err:
                        client = subprocess.Popen([app_path(), "quit"], env=session.environment(), text=True,
                                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
                    try:
                        def said():
                            with open(errors) as f:
                                return f.read()
                        session.pump(lambda: copy.quits == 1 or client.poll() is not None, 30, "the Quit call")
                        if case == "stops answering":
                            # The copy's loop no longer runs: nothing here answers the client now.
                            status = client.wait(60)
                        elif case == "not quitting":
                            session.pump(lambda: client.poll() is not None, 60, "the client to give up")
                            status = client.returncode
                        else:
                            session.pump(lambda: waiting in said() or client.poll() is not None, 30,
                                         "the client to say that it waits")
                            # Still waiting, as long as the copy says it is quitting.
                            time_passes(session, 8)
                            self.assertIsNone(client.poll(), said())
                            client.send_signal(signal.SIGINT)
                            session.pump(lambda: client.poll() is not None, 30, "the client to end on Ctrl-C")
                            status = client.returncode
                        lines = said().splitlines()
                        self.assertEqual(lines[0], waiting)
                        expected = {
                            "stops answering": (1, r"^orvek-menu-node: Orvek Node \(process \d+\) stopped answering on "
                                                   r"the session bus while it was quitting \(.+\); it may still be running$"),
                            "not quitting": (1, r"^orvek-menu-node: Orvek Node \(process \d+\) answered Quit but is "
                                                r"not quitting; it is still running$"),
                            "ctrl-c": (130, r"^orvek-menu-node: stopped waiting; Orvek Node goes on stopping its node "
                                            r"and then quits$"),
                        }[case]
                        self.assertEqual(status, expected[0], said())
                        self.assertEqual(len(lines), 2, lines)
                        self.assertRegex(lines[1], expected[1])
                        self.assertEqual(client.stdout.read(), "")
                        self.assertEqual(copy.quits, 1)
                    finally:
                        if client.poll() is None:
                            client.kill()
                            client.wait()
                        client.stdout.close()
                        copy.close()


def time_passes(session, seconds):
    """Lets the bus run for a while: the copy answers whatever the client asks meanwhile."""
    end = time.monotonic() + seconds
    session.pump(lambda: time.monotonic() >= end, seconds + 5, "time to pass")


class TheCommandLineWithoutARunningCopy(unittest.TestCase):

    def test_each_command_says_no_copy_runs_and_other_arguments_are_refused(self):
        with DesktopSession(tray="none", name="cli") as session:
            for command in COMMANDS:
                with self.subTest(command=command):
                    run = cli(session, command)
                    self.assertEqual((run.returncode, run.stdout), (1, ""))
                    self.assertEqual(run.stderr, "orvek-menu-node: Orvek Node is not running (nothing holds "
                                                 "network.orvek.OrvekNode on this user's session bus)\n")

            no_bus = cli(session, "status", env=session.environment(
                DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(session.root, "no-bus-here")))
            self.assertEqual(no_bus.returncode, 1)
            self.assertRegex(no_bus.stderr, r"^orvek-menu-node: Orvek Node cannot be reached: no session bus")

            usage = "usage: orvek-menu-node [status | start | stop | refresh | open-log | quit | --service | --smoke-test | " \
                    "--help | --version]"
            version = cli(session, "--version")
            self.assertEqual((version.returncode, version.stdout, version.stderr),
                             (0, f"orvek-menu-node {VERSION}\n", ""))
            helped = cli(session, "--help")
            self.assertEqual((helped.returncode, helped.stderr), (0, ""))
            self.assertEqual(helped.stdout.splitlines()[0], usage)
            for arguments, refused in ((["status", "now"], "now"), (["--version", "--help"], "--help"),
                                       (["quit", "--smoke-test=1"], "--smoke-test=1")):
                with self.subTest(arguments=arguments):
                    run = cli(session, *arguments)
                    self.assertEqual((run.returncode, run.stdout), (2, ""))
                    self.assertEqual(run.stderr.splitlines(), [f'orvek-menu-node: unknown argument "{refused}"', usage])

            # The client maps QtCore and QtDBus, not the GUI libraries or the tray application; the
            # smoke test maps neither, nor the client.
            traced = cli(session, "status", env=session.environment(LD_DEBUG="files"))
            loaded = set(re.findall(r"file=(\S+)", traced.stderr))
            self.assertTrue(any("orvek-menu-node-client.so" in f for f in loaded), loaded)
            self.assertEqual([f for f in loaded if re.search(r"Qt6(Gui|Widgets)|orvek-menu-node-desktop|xcb", f)],
                             [])
            with tempfile.TemporaryDirectory(prefix="orvek-smoke-maps-") as data:
                smoke = cli(session, "--smoke-test", timeout=120,
                            env=session.environment(LD_DEBUG="files", ORVEK_APP_DATA=data))
            self.assertEqual(smoke.returncode, 0, smoke.stdout)
            loaded = set(re.findall(r"file=(\S+)", smoke.stderr))
            self.assertEqual([f for f in loaded if re.search(r"Qt6(Gui|Widgets|DBus)|dbus-1|orvek-menu-node-", f)],
                             [])


class TheNotificationWithoutATray(unittest.TestCase):

    def test_its_buttons_stop_and_start_the_node_and_quit_and_only_the_server_presses_them(self):
        with DesktopSession(tray="none", name="app-notice") as session:
            server = FakeNotifications(session, ["actions", "body", "persistence"])
            app = OrvekApp(session)
            shown = server.wait_for(lambda n: n["summary"] == "Orvek Node · Running", "the notice of a running node",
                                    app)
            self.assertEqual(shown["actions"], {"default": "Orvek Node", "stop": "Stop",
                                                "open-log": "Open Log", "quit": "Quit"})
            self.assertIn("orvek-menu-node status", shown["body"])
            self.assertEqual((shown["hints"].get("resident"), shown["timeout"]), (True, 0))
            # Each change is a new notification in place of the one before, never an update of it.
            self.assertEqual({n["replaces"] for n in server.notified}, {0})
            self.assertTrue({n["id"] for n in server.notified[:-1]} <= set(server.closed), server.closed)
            notification = shown["id"]
            node = app.wait_for_node()

            # The signal of a button from anybody but the server presses nothing.
            intruder = Gio.DBusConnection.new_for_address_sync(
                session.bus_address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            intruder.emit_signal(None, FakeNotifications.PATH, FakeNotifications.IFACE, "ActionInvoked",
                                 GLib.Variant("(us)", (notification, "quit")))
            intruder.flush_sync(None)
            intruder.close_sync(None)
            # A click on the notification itself shows it anew, with its buttons, and nothing else.
            server.press(notification, "default")
            again = server.wait_for(lambda n: True, "the notification to be shown again", app)
            self.assertEqual((again["summary"], again["actions"]), (shown["summary"], shown["actions"]))
            self.assertIn(notification, server.closed)
            notification = again["id"]
            self.assertTrue(app.running())
            self.assertTrue(is_alive(node))

            server.press(notification, "stop")
            stopped = server.wait_for(lambda n: n["summary"] == "Orvek Node · Stopped", "the notice of a stopped node",
                                      app)
            self.assertEqual(stopped["actions"], {"default": "Orvek Node", "start": "Start",
                                                  "open-log": "Open Log", "quit": "Quit"})
            self.assertFalse(is_alive(node))

            server.press(stopped["id"], "start")
            running = server.wait_for(lambda n: n["summary"] == "Orvek Node · Running" and "stop" in n["actions"],
                                      "the notice of a running node", app)
            node = app.wait_for_node()

            # Dismissed by the person, it stays away until the node's state changes, and then comes
            # back.
            before = len(server.notified)
            server.dismiss(running["id"])
            # Answered after the dismissal has been read, and after anything it made the application
            # send to the server.
            NodeOnBus(session).properties()
            session.pump(lambda: True, 1, "the calls already sent")
            # The application hears the dismissal as a signal, which its toolkit may deliver after the
            # answer above; on a loaded machine, give it the moment it needs before the next command.
            hold_still(1)
            self.assertEqual(len(server.notified), before, "the dismissed notification came straight back")
            self.assertEqual(cli(session, "stop").returncode, 0)
            back = server.wait_for(lambda n: n["summary"] == "Orvek Node · Stopped", "the notification to come back",
                                   app)
            self.assertNotIn(running["id"], server.closed, "a dismissed notification is gone already")

            server.press(back["id"], "quit")
            # The server answers while the application ends: it takes back what it has shown.
            session.pump(app.exited, 30, "the application to end")
            self.assertEqual(app.wait_exit(1), 0)
            self.assertFalse(is_alive(node))
            # Sent as the application ended, answered by nobody while the test waited for it.
            self.assertTrue(server.wait_closed(back["id"], 10), "the notification outlived the application")
            self.assertEqual({n["id"] for n in server.notified} - {running["id"]}, set(server.closed))

    def test_a_server_without_buttons_is_told_once_and_the_notice_goes_when_a_tray_comes(self):
        with DesktopSession(tray="none", name="app-notice-plain") as session:
            server = FakeNotifications(session, ["body"])
            node_on_bus = NodeOnBus(session)
            app = OrvekApp(session)
            shown = server.wait_for(lambda n: True, "the notification that there is no tray", app)
            self.assertEqual((shown["summary"], shown["actions"]), ("Orvek Node is running without a tray icon", {}))
            node_on_bus.wait_for_status("Running", app)
            self.assertEqual(len(server.notified), 1, server.notified)

            session.start_panel()
            self.assertTrue(server.wait_closed(shown["id"], unless=app.exited), "the notification stayed with a tray there")
            wait_until(lambda: session.items_of(app.pid) or session.embedded_in_panel(app.pid), 30,
                       "the icon to appear in the panel")
            self.assertEqual(len(server.notified), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
