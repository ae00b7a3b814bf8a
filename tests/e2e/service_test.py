#!/usr/bin/python3
"""The application without a desktop, "orvek-menu-node --service", as the systemd user unit runs it:
no display, a private session bus of the test's own, the data folder in a temporary folder. It runs
the node on the usual ports, takes the command line's commands on the bus, answers the dialog-only
entries with their texts, ends on SIGTERM only once its node has, and never maps a GUI library.
The unit that runs it is checked as installed, by systemd-analyze where that is installed."""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from xml.etree import ElementTree

APP = os.environ["ORVEK_APP"]
BUILD = os.environ["ORVEK_BUILD_DIR"]
VERSION = os.environ["ORVEK_VERSION"]
BUS_INTERFACE = os.environ["ORVEK_BUS_INTERFACE"]
DIRECTORY = "https://directory.orvek.network"

ELLIPSIS = "\u2026"
RUNNING = "Orvek Node · Running"
STARTING = "Orvek Node · Starting" + ELLIPSIS
STOPPING = "Orvek Node · Stopping" + ELLIPSIS
STOPPED = "Orvek Node · Stopped"
NOT_RUNNING = ("orvek-menu-node: Orvek Node is not running (nothing holds "
               "network.orvek.OrvekNode on this user's session bus)\n")
# What a display or a desktop session would tell the application, none of which a service has.
DESKTOP_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP",
                     "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM")
# The first Running comes with the first refresh that reaches the node's RPC; refreshes are 15 s apart.
FIRST_RUNNING = 90
NODE_PORTS = (17675, 17676, 17677)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.2)


def ports_free():
    for port in NODE_PORTS:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("::", port))
            except OSError:
                return False
    return True


def is_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(b")") + 2:].split()[0] != b"Z"


def become_subreaper():
    """A process that outlives its parent becomes our child, so that outlived_parent can tell."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def outlived_parent(pid):
    """After the parent of pid has been reaped: whether pid was still there when its parent ended."""
    try:
        found, _ = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return False
    if found == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return True


def children_named(pid, name):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        command = stat[stat.index(b"(") + 1:stat.rindex(b")")].decode()
        fields = stat[stat.rindex(b")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != b"Z" and command == name:
            found.append(int(entry))
    return found


def children_of(pid):
    """The processes whose parent is pid, zombies apart."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat", "rb") as f:
                    fields = f.read().rsplit(b")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != b"Z":
                found.append(int(entry))
    return found


def command_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


class PrivateBus:
    """A session bus of the test's own, as the user's systemd gives its services."""

    def __init__(self, folder):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             f"--address=unix:path={os.path.join(folder, 'bus')}"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


class Service:
    """One "orvek-menu-node --service" with a data folder of its own, on the private bus."""

    def __init__(self, root, bus, data=None, wait_for_ports=True, **env):
        if wait_for_ports:
            # The ports are fixed; another node (a test elsewhere on this machine) may hold them.
            wait_until(ports_free, 120, "the node ports 17675-17677 to be free")
        self.root = root
        self.data = data or tempfile.mkdtemp(prefix="data-", dir=root)
        self.env = {k: v for k, v in os.environ.items() if k not in DESKTOP_VARIABLES}
        self.env.update(ORVEK_APP_DATA=self.data, XDG_CONFIG_HOME=tempfile.mkdtemp(prefix="config-", dir=root),
                        DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.env.pop("ORVEK_DIRECTORY_URL", None)
        self.env.update(env)
        self.output_path = tempfile.mktemp(prefix="service-output-", dir=root)
        with open(self.output_path, "w") as output:
            self.process = subprocess.Popen([APP, "--service"], env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=output, stderr=subprocess.STDOUT)
        self.pid = self.process.pid

    def output(self):
        with open(self.output_path) as f:
            return f.read()

    def command(self, *arguments, timeout=60):
        """The executable as the command line's client, on the same bus."""
        return subprocess.run([APP, *arguments], env=self.env, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def call(self, method):
        """A method of the bus object that has no command of its own, as a script calls it."""
        run = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=60000",
                              "--dest=network.orvek.OrvekNode", "/network/orvek/OrvekNode",
                              f"network.orvek.OrvekNode.{method}"],
                             env=self.env, capture_output=True, text=True, timeout=90)
        if run.returncode != 0:
            raise AssertionError(f"{method}: {run.stderr}")
        # A header line, then the one string as it is, quoted: '   string "…"'.
        match = re.fullmatch(r'method return [^\n]*\n   string "(.*)"\n', run.stdout, re.S)
        if not match:
            raise AssertionError(f"{method} answered {run.stdout!r}")
        return match.group(1)

    def status(self):
        run = self.command("status")
        return run.stdout.splitlines()[0] if run.returncode == 0 and run.stdout else None

    def wait_for_status(self, line, timeout=FIRST_RUNNING):
        seen = []

        def reads_line():
            seen.append(self.status())
            return seen[-1] == line or self.exited()

        try:
            wait_until(reads_line, timeout, f"the status to read {line!r}")
        except AssertionError as error:
            raise AssertionError(f"{error}; it read {seen[-1]!r}\n" + self.output()) from None
        if self.exited():
            raise AssertionError("the service ended:\n" + self.output())

    def node(self):
        nodes = wait_until(lambda: children_named(self.pid, "orvek-node") or self.exited(), 30, "the node")
        if nodes is True:
            raise AssertionError("the service ended:\n" + self.output())
        return nodes[0]

    def node_log_count(self, text):
        try:
            with open(os.path.join(self.data, "node.log"), errors="replace") as f:
                return f.read().count(text)
        except FileNotFoundError:
            return 0

    def mapped(self):
        with open(f"/proc/{self.pid}/maps") as f:
            return {line.split()[-1] for line in f if "/" in line}

    def exited(self):
        return self.process.poll() is not None

    def wait_exit(self, timeout=60):
        return self.process.wait(timeout)

    def stop(self):
        """Ends a service that a failed test left running, and its node with it: orphaned, the node
        becomes the test's child (see become_subreaper)."""
        if not self.exited():
            self.process.kill()
            self.process.wait(30)
        for node in children_named(os.getpid(), "orvek-node"):
            os.kill(node, signal.SIGKILL)
        wait_until(lambda: not children_named(os.getpid(), "orvek-node"), 30, "the node of a killed service to end")


class ServiceTest(unittest.TestCase):

    def setUp(self):
        become_subreaper()
        self.root = tempfile.mkdtemp(prefix="orvek-service-")
        self.bus = PrivateBus(self.root)
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.stop()
        self.bus.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, wait_for_ports=True, **env):
        service = Service(self.root, self.bus, wait_for_ports=wait_for_ports, **env)
        self.services.append(service)
        return service


class TheServiceRunsTheNodeWithoutADesktop(ServiceTest):

    def test_it_runs_the_node_and_takes_every_command_of_the_command_line(self):
        service = self.start()
        service.wait_for_status(RUNNING)
        node = service.node()

        mapped = service.mapped()
        self.assertEqual([f for f in mapped if re.search(r"libQt6(Gui|Widgets)|orvek-menu-node-desktop|xcb", f)], [])
        self.assertTrue(any(f.endswith("/orvek-menu-node-service.so") for f in mapped), mapped)
        self.assertTrue(any("libQt6DBus" in f for f in mapped), mapped)

        status = service.command("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        lines = status.stdout.splitlines()
        self.assertEqual(len(lines), 7, lines)
        self.assertEqual(lines[0], RUNNING)
        self.assertRegex(lines[2], r"^Local blocks: \d+$")
        self.assertEqual(lines[6], "Automatic updates enabled · v" + VERSION)

        stop = service.command("stop")
        self.assertEqual(stop.returncode, 0, stop.stderr)
        self.assertIn(stop.stdout, {STOPPING + "\n", STOPPED + "\n"})
        service.wait_for_status(STOPPED, 30)
        self.assertFalse(is_alive(node))
        self.assertEqual(service.node_log_count("SIGINT received"), 1)
        again = service.command("stop")
        self.assertEqual((again.returncode, again.stderr),
                         (1, f"orvek-menu-node: Stop Node is not available now: {STOPPED}\n"))

        start = service.command("start")
        self.assertEqual((start.returncode, start.stdout, start.stderr), (0, STARTING + "\n", ""))
        service.wait_for_status(RUNNING)
        refresh = service.command("refresh")
        self.assertEqual((refresh.returncode, refresh.stdout), (0, RUNNING + "\n"))

        # Nothing here opens the log or the wallet: the caller is told where they are.
        log = service.command("open-log")
        self.assertEqual((log.returncode, log.stdout, log.stderr), (0, os.path.join(service.data, "node.log") + "\n", ""))
        self.assertEqual(service.call("OpenWebWallet"), DIRECTORY + "/login")
        # The dialog-only entries answer with the dialog's texts: its title, a blank line, its text.
        counts = service.call("AboutNodeCounts").split("\n\n")
        self.assertEqual(counts[0], "About your Orvek node")
        self.assertIn("directory.orvek.network", counts[1])
        self.assertEqual(service.call("AboutConnections").split("\n\n")[0], "Automatic Orvek connections")
        # Run from the build folder, the updater's answer is that updates are off.
        self.assertEqual(service.call("CheckForUpdates").split("\n\n")[0], "Updates are off for a development build")

        node = service.node()
        quit_ = service.command("quit")
        # The command returns once the service has ended, its node stopped first.
        self.assertEqual((quit_.returncode, quit_.stdout, quit_.stderr), (0, "", ""))
        self.assertFalse(is_alive(node), "quit returned while the node still ran")
        self.assertEqual(service.wait_exit(10), 0)
        self.assertFalse(outlived_parent(node), "the service ended before its node")
        gone = service.command("status")
        self.assertEqual((gone.returncode, gone.stderr), (1, NOT_RUNNING))

    def test_its_object_introspects_as_the_interface_file_the_package_installs(self):
        # What busctl, d-feet or a script's own bindings read off the running copy is the installed
        # file's interface, member for member: the application's bindings are generated from it.
        def members(interface):
            return sorted(
                [("method", m.get("name"), tuple((a.get("name"), a.get("type"), a.get("direction", "in"))
                                                 for a in m.findall("arg"))) for m in interface.findall("method")] +
                [("property", p.get("name"), (p.get("type"), p.get("access"))) for p in interface.findall("property")] +
                [("signal", s.get("name"), tuple(a.get("type") for a in s.findall("arg"))) for s in interface.findall("signal")])

        service = self.start()
        service.wait_for_status(RUNNING)
        shown = subprocess.run(["busctl", f"--address={self.bus.address}", "introspect", "--xml-interface",
                                "network.orvek.OrvekNode", "/network/orvek/OrvekNode"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        served = ElementTree.fromstring(shown.stdout).find("interface[@name='network.orvek.OrvekNode']")
        self.assertIsNotNone(served, shown.stdout)
        installed = ElementTree.parse(BUS_INTERFACE).getroot().find("interface[@name='network.orvek.OrvekNode']")
        self.assertEqual(members(served), members(installed))
        self.assertGreaterEqual(len(members(installed)), 19)

    def test_sigterm_interrupts_the_node_once_and_the_service_ends_only_after_it(self):
        # A node that ignores its interrupt keeps the service waiting, and still answering, until it
        # ends; here by SIGKILL from the test. An ordinary node ends at once and so does the service.
        for ignores in (True, False):
            with self.subTest(node_ignores_the_interrupt=ignores):
                env = {"ORVEK_DEVNODE_IGNORE_SIGINT": "1"} if ignores else {}
                service = self.start(**env)
                self.addCleanup(service.stop)
                service.wait_for_status(RUNNING)
                node = service.node()
                os.kill(service.pid, signal.SIGTERM)
                if ignores:
                    wait_until(lambda: service.node_log_count("SIGINT ignored"), 30, "the node to be interrupted")
                    os.kill(service.pid, signal.SIGTERM)
                    self.assertEqual(service.status(), STOPPING)
                    self.assertTrue(is_alive(node))
                    self.assertEqual(service.node_log_count("SIGINT ignored"), 1, "the interrupt was sent again")
                    os.kill(node, signal.SIGKILL)
                self.assertEqual(service.wait_exit(30), 0, service.output())
                self.assertFalse(outlived_parent(node), "the service ended before its node")
                self.assertEqual(service.node_log_count("SIGTERM received"), 0)
                if not ignores:
                    self.assertEqual(service.node_log_count("SIGINT received"), 1)

    def test_quit_waits_for_a_node_that_takes_its_time_and_returns_once_it_has_ended(self):
        # The node ignores its interrupt, so it ends only when the test kills it: until then the
        # command says that it waits, and neither it nor the service ends.
        service = self.start(ORVEK_DEVNODE_IGNORE_SIGINT="1")
        service.wait_for_status(RUNNING)
        node = service.node()
        errors_path = os.path.join(self.root, "quit-errors")
        with open(errors_path, "w") as errors:
            quit_ = subprocess.Popen([APP, "quit"], env=service.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=errors, text=True)
        try:
            wait_until(lambda: service.node_log_count("SIGINT ignored"), 30, "the node to be interrupted")

            def waiting():
                with open(errors_path) as f:
                    return f.read() == "Waiting for the node to stop\u2026\n" or quit_.poll() is not None

            wait_until(waiting, 30, "quit to say that it waits")
            self.assertIsNone(quit_.poll(), "quit returned while the node still ran")
            self.assertTrue(is_alive(node))
            self.assertEqual(service.status(), STOPPING)
            self.assertFalse(service.exited())
            os.kill(node, signal.SIGKILL)
            self.assertEqual(quit_.wait(30), 0)
            self.assertEqual(quit_.stdout.read(), "")
        finally:
            if quit_.poll() is None:
                quit_.kill()
                quit_.wait()
            quit_.stdout.close()
        self.assertFalse(is_alive(node))
        self.assertEqual(service.wait_exit(10), 0, service.output())
        self.assertFalse(outlived_parent(node), "the service ended before its node")
        self.assertEqual(service.node_log_count("SIGINT ignored"), 1, "the interrupt was sent again")


    def test_an_ordinary_stop_or_quit_leaves_nothing_of_it_running(self):
        # What a service manager finds once the service has ended is what it would kill: here, with a
        # connectivity runtime that takes a moment to stop, nothing. Whatever outlived the service
        # would be the test's now (see become_subreaper).
        for way in ("SIGTERM", "quit"):
            with self.subTest(way=way):
                service = self.start(ORVEK_RUNTIME_STOP_DELAY_MS="1500")
                self.addCleanup(service.stop)
                service.wait_for_status(RUNNING)
                node = service.node()
                wait_until(lambda: [pid for pid in children_of(service.pid) if pid != node], 60,
                           "the connectivity runtime to start")
                if way == "SIGTERM":
                    os.kill(service.pid, signal.SIGTERM)
                else:
                    self.assertEqual(service.command("quit").returncode, 0)
                self.assertEqual(service.wait_exit(60), 0, service.output())
                left = [pid for pid in children_of(os.getpid()) if pid != self.bus.process.pid]
                self.assertEqual([(pid, command_of(pid)) for pid in left], [], "outlived the service")


    def test_after_a_crash_of_the_service_its_node_stops_in_order_and_nothing_kills_it(self):
        # As the unit leaves it (KillMode=process: systemd kills nothing after the main process died):
        # the node has its interrupt from its parent's death and all the time it takes.
        service = self.start(ORVEK_DEVNODE_STOP_DELAY_MS="3000")
        service.wait_for_status(RUNNING)
        node = service.node()
        service.process.kill()
        service.wait_exit(30)
        wait_until(lambda: service.node_log_count("writing the ledger out"), 30, "the node to be interrupted")
        self.assertTrue(is_alive(node), "the node ended at once")
        wait_until(lambda: not is_alive(node), 30, "the node to end")
        self.assertEqual(service.node_log_count("SIGINT received"), 1)
        self.assertEqual(service.node_log_count("stopped with"), 1, "the node did not finish writing its ledger")
        self.assertEqual(os.waitpid(node, 0)[1], 0, "the node ended with a failure")


class ALaunchThatFails(ServiceTest):

    def test_is_told_on_standard_error_and_ends_with_status_1(self):
        first = self.start()
        first.wait_for_status(RUNNING)
        cases = (
            # The tray and the service alike hold the data folder's lock for as long as they run.
            ("another copy on the data folder", dict(data=first.data),
             "Orvek Node is already running with this data folder."),
            ("a directory address that cannot be trusted", dict(ORVEK_DIRECTORY_URL="http://directory.example"),
             "ORVEK_DIRECTORY_URL"),
        )
        for name, settings, reason in cases:
            with self.subTest(name):
                second = self.start(wait_for_ports=False, **settings)
                self.assertEqual(second.wait_exit(60), 1)
                output = second.output()
                self.assertIn("orvek-menu-node: Orvek Node could not start: ", output)
                self.assertIn(reason, output)
        # The first copy goes on as before.
        self.assertEqual(first.status(), RUNNING)
        self.assertEqual(first.command("quit").returncode, 0)
        self.assertEqual(first.wait_exit(10), 0)

    def test_help_describes_the_service(self):
        helped = subprocess.run([APP, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(helped.returncode, 0)
        self.assertIn("--service", helped.stdout.splitlines()[0])
        self.assertIn("systemctl --user enable --now orvek-node", helped.stdout)


class TheUserUnit(unittest.TestCase):

    def test_installed_it_runs_the_installed_executable_as_a_service_and_systemd_accepts_it(self):
        with tempfile.TemporaryDirectory(prefix="orvek-unit-") as root:
            # A prefix that ExecStart must quote and escape.
            prefix = os.path.join(root, "tree with space % and $sign")
            env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
            subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], env=env, check=True,
                           capture_output=True, timeout=300)
            unit = os.path.join(prefix, "lib/systemd/user/orvek-node.service")
            with open(unit) as f:
                text = f.read()
            # systemd expands specifiers (%) in the executable's path, but not variables ($).
            escaped = prefix.replace("%", "%%")
            self.assertIn(f'\nExecStart="{escaped}/bin/orvek-menu-node" --service\n', text)
            for setting in ("KillMode=process", "TimeoutStopSec=infinity", "Restart=on-failure",
                            "RestartForceExitStatus=75", "WantedBy=default.target"):
                self.assertIn("\n" + setting + "\n", text)
            analyze = shutil.which("systemd-analyze")
            if not analyze:
                self.skipTest("systemd-analyze is not installed (scripts/setup installs systemd)")
            # An empty runtime folder of its own: verify loads the unit in a user manager of its own. The
            # manual page it names comes with the package only.
            runtime = os.path.join(root, "runtime")
            os.mkdir(runtime, 0o700)
            verify = subprocess.run([analyze, "--user", "verify", "--man=no", unit], capture_output=True, text=True, timeout=120,
                                    env=dict(env, XDG_RUNTIME_DIR=runtime))
            self.assertEqual((verify.returncode, verify.stderr), (0, ""), verify.stdout)

            # Hardened as far as a user manager honours it and the node and runtime survive:
            # systemd's own measure of what a compromised service could reach, at most 4.5 ("OK").
            security = subprocess.run([analyze, "security", "--offline=true", "--user", unit], capture_output=True,
                                      text=True, timeout=120, env=dict(env, XDG_RUNTIME_DIR=runtime))
            exposure = re.search(r"Overall exposure level for orvek-node\.service: (\d+\.\d)", security.stdout)
            self.assertIsNotNone(exposure, security.stdout + security.stderr)
            self.assertLessEqual(float(exposure.group(1)), 4.5, security.stdout)
            for setting in ("ProtectSystem=strict", "ProtectHome=read-only", "NoNewPrivileges=yes", "UMask=0077",
                            "Environment=GSETTINGS_BACKEND=memory"):
                self.assertIn("\n" + setting + "\n", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
