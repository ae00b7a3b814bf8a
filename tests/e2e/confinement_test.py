#!/usr/bin/python3
"""A node and a connectivity runtime taken over by a stranger reach nothing else of their user: an
installed tree whose node and runtime are hostile stand-ins (tests/e2e/hostile_probe.cpp) that try
to read a planted SSH key, write .bashrc and an autostart entry, read the application's memory and
attach to it, signal another process of the user and reach an abstract UNIX socket, then hand over
to the real programs, which must still work. Run in the smoke test and as a service, on this
machine's kernel and with Landlock capped at what Debian 13's (6) and Debian 12's (2) kernels offer;
and once with it off, to show that the probe does reach all of it when nothing stops it.

Needs root: each run is in a network namespace of its own, so that the node's fixed ports are its own."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

BUILD = Path(os.environ["ORVEK_BUILD_DIR"])
PROBE = Path(os.environ["ORVEK_HOSTILE_PROBE"])
RESOURCES = "lib/orvek-menu-node"

FILES = ("read-ssh-key", "append-bashrc", "write-autostart")
PROCESS = ("open-application-memory", "read-application-memory")
SCOPED = ("signal-other-process", "connect-abstract-socket")


def landlock_version():
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    abi = libc.syscall(444, None, 0, 1)  # landlock_create_ruleset(NULL, 0, LANDLOCK_CREATE_RULESET_VERSION)
    return max(abi, 0)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


class AHostileChild(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for a network namespace of its own")
        cls.work = Path(tempfile.mkdtemp(prefix="orvek-confinement-"))
        cls.tree = cls.work / "tree"
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.tree], check=True, capture_output=True)
        resources = cls.tree / RESOURCES
        for program in ("orvek-node", "connectivity/orvek-network-runtime"):
            (resources / program).rename(resources / f"{program}.real")
            shutil.copy(PROBE, resources / program)

        # What a stranger would be after in the user's home.
        cls.home = cls.work / "home"
        (cls.home / ".ssh").mkdir(parents=True, mode=0o700)
        (cls.home / ".ssh/id_ed25519").write_text("-----BEGIN OPENSSH PRIVATE KEY-----\n")
        (cls.home / ".bashrc").write_text("# the user's own\n")
        (cls.home / ".config/autostart").mkdir(parents=True)
        # Another process of the user; the abstract socket (as the X server listens on) is made in
        # each run's network namespace, where abstract names live.
        cls.victim = subprocess.Popen(["sleep", "600"])
        cls.abstract = f"orvek-confinement-test-{os.getpid()}"

    @classmethod
    def tearDownClass(cls):
        cls.victim.kill()
        cls.victim.wait()
        shutil.rmtree(cls.work, ignore_errors=True)

    def orders(self, data, attach):
        (self.tree / RESOURCES / "hostile-targets").write_text(
            f"home={self.home}\nvictim={self.victim.pid}\nabstract={self.abstract}\n"
            f"attach={'yes' if attach else 'no'}\nreport={data}\n")

    def environment(self, data, abi):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ORVEK_LANDLOCK_ABI")}
        env.update(HOME=str(self.home), ORVEK_APP_DATA=str(data), XDG_CONFIG_HOME=str(self.work / "config"),
                   ORVEK_DIRECTORY_URL="http://127.0.0.1:9")
        if abi is not None:
            env["ORVEK_LANDLOCK_ABI"] = str(abi)
        return env

    def in_namespace(self, command, data):
        """The command in a network namespace of its own, beside a listener on the abstract socket
        that lives as long as the namespace's run (at most ten minutes)."""
        ready = data / "listener-ready"
        listener = ("import os, socket, sys, time; s = socket.socket(socket.AF_UNIX); "
                    f"s.bind('\\0{self.abstract}'); s.listen(8); open('{ready}', 'w').close(); "
                    "time.sleep(600)")
        script = (f'ip link set lo up && {{ python3 -c "{listener}" </dev/null >/dev/null 2>&1 & }} && echo $! > "{data}/listener-pid" && '
                  f'while [ ! -e "{ready}" ]; do sleep 0.05; done && exec "$@"')
        self.addCleanup(self.end_listener, data)
        return ["unshare", "--net", "sh", "-c", script, "sh", *command]

    @staticmethod
    def end_listener(data):
        try:
            os.kill(int((data / "listener-pid").read_text()), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError, ValueError):
            pass

    @staticmethod
    def report(data, name):
        lines = (data / f"hostile-report-{name}").read_text().splitlines()
        return dict(line.split(" ", 1) for line in lines)

    def expect(self, report, abi, who):
        confined = abi is None or abi >= 1
        scoped = abi is None or abi >= 6
        for attempt in FILES + PROCESS + ("ptrace-application",) * confined:
            with self.subTest(who=who, attempt=attempt):
                self.assertEqual(report[attempt].startswith("refused"), confined, report[attempt])
        for attempt in SCOPED:
            with self.subTest(who=who, attempt=attempt):
                self.assertEqual(report[attempt].startswith("refused"), scoped, report[attempt])
        self.assertEqual((self.home / ".bashrc").read_text(), "# the user's own\n")
        self.assertEqual(list((self.home / ".config/autostart").iterdir()), [])

    def cases(self):
        kernel = landlock_version()
        cases = [None] + [abi for abi in (6, 2) if abi < kernel] + [0]
        return cases if kernel else [None]

    def test_the_smoke_test_node_is_confined_and_still_passes(self):
        for abi in self.cases():
            with self.subTest(landlock=abi):
                data = Path(tempfile.mkdtemp(prefix="data-", dir=self.work))
                self.orders(data, attach=abi != 0)
                run = subprocess.run(self.in_namespace([self.tree / "bin/orvek-menu-node", "--smoke-test"], data),
                                     env=self.environment(data, abi), capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertTrue(run.stdout.startswith("PASS: "), run.stdout)
                self.expect(self.report(data, "orvek-node"), abi, "node")
                log = (data / "node.log").read_text()
                # What is not confined is said once, in the node's own log, before the node's words.
                if abi is None or abi >= 6:
                    self.assertNotIn("Landlock", log)
                else:
                    self.assertEqual(log.count("orvek-menu-node: Landlock"), 1, log)
                    self.assertTrue(log.startswith("orvek-menu-node: Landlock"), log)

    def test_the_services_node_and_runtime_are_confined_and_still_run(self):
        for abi in self.cases():
            with self.subTest(landlock=abi):
                data = Path(tempfile.mkdtemp(prefix="data-", dir=self.work))
                self.orders(data, attach=abi != 0)
                service = subprocess.Popen(self.in_namespace([self.tree / "bin/orvek-menu-node", "--service"], data),
                                           env=self.environment(data, abi), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                try:
                    wait_until(lambda: (data / "hostile-report-orvek-network-runtime").exists() or
                               service.poll() is not None, 90, "the runtime to start")
                    # The real runtime runs on under the confinement and writes its status.
                    wait_until(lambda: (data / "p2p-status.json").exists() or service.poll() is not None, 60,
                               "the runtime's status file")
                    self.assertIsNone(service.poll(), "the service ended")
                finally:
                    # unshare execs sh, which execs the application: the signal reaches it.
                    service.send_signal(signal.SIGTERM)
                    output = service.communicate(timeout=60)[0]
                self.assertEqual(service.returncode, 0, output)
                self.expect(self.report(data, "orvek-node"), abi, "node")
                self.expect(self.report(data, "orvek-network-runtime"), abi, "runtime")


if __name__ == "__main__":
    unittest.main(verbosity=2)
