"""The real application on the test desktop: starting it with a data folder of its own, finding its
node, reading the node's log, and what its menu must look like in each state of the node."""

import contextlib
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import urllib.request

from desktop_session import (DEFAULT_WAIT, HarnessError, children_of, process_arguments, shown_text,
                             wait_until)

APP = os.environ.get("ORVEK_DESKTOP_APP", "")
VERSION = os.environ.get("ORVEK_DESKTOP_VERSION", "")
NODE_PORTS = (17675, 17676, 17677)
RPC_PORT = 17676

DASH = "\u2014"
ELLIPSIS = "\u2026"

# The connectivity line is written by the connectivity runtime's supervision and status file.
NETWORK_TEXTS = {
    "Automatic connectivity starting" + ELLIPSIS,
    "Connecting automatically" + ELLIPSIS,
    "Connectivity unavailable; retrying",
    "Connectivity reconnecting" + ELLIPSIS,
    "Automatic connectivity stopped",
}
NETWORK_COUNTS = re.compile(r"Automatic: -?\d+ direct · -?\d+ relayed · -?\d+ known nodes · -?\d+ relay slots")
# The bundled runtime's own complaint, which it may have replaced in its status file since.
RUNTIME_ERROR = re.compile(r"Cannot reach the local node on port \d+; is it running\?")
RUNNING_ANNOUNCEMENTS = re.compile(r"Not announced|Announcement unavailable; will retry|Announced to .+")
# A start does not reset the announcement line: after a stop it keeps the stopped text until the
# first attempt for the new node has ended.
RESTARTED_ANNOUNCEMENTS = re.compile(r"Not announcing \(stopped\)|Announcement unavailable; will retry|Announced to .+")
STARTING_STATUSES = {"Starting" + ELLIPSIS, "Starting / RPC unavailable"}


def app_path():
    if not APP or not os.access(APP, os.X_OK):
        raise HarnessError(f"the application is not built: ORVEK_DESKTOP_APP={APP!r}")
    return APP


def ports_free():
    for port in NODE_PORTS:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("::", port))
            except OSError:
                return False
    return True


class OrvekApp:
    """One run of orvek-menu-node on the session's desktop, with its own data and settings folders."""

    def __init__(self, session, label="orvek-menu-node", data=None, wait_for_ports=True, program=None, config=None,
                 arguments=(), **env):
        self.session = session
        self.data = data or session.adopt(tempfile.mkdtemp(prefix="appdata-", dir=session.root))
        self.config = config or session.adopt(tempfile.mkdtemp(prefix="appconfig-", dir=session.root))
        if wait_for_ports:
            # The ports are fixed; another node (a test elsewhere on this machine) may hold them.
            wait_until(ports_free, 60, "the node ports 17675-17677 to be free")
        env.setdefault("ORVEK_DIRECTORY_URL", None)
        self.env = session.environment(ORVEK_APP_DATA=self.data, XDG_CONFIG_HOME=self.config,
                                       QT_LOGGING_RULES="qt.qpa.tray=true", **env)
        self.process = session.spawn(label, [program or app_path(), *arguments], env=self.env)
        self.pid = self.process.pid

    # -- the application process

    def running(self):
        return self.process.poll() is None

    def exited(self):
        """the application ended"""
        return self.process.poll() is not None

    def wait_exit(self, timeout=DEFAULT_WAIT):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"the application did not end within {timeout:.0f} s") from None

    def output(self):
        return self.session.log_of(self.process)

    def item(self, timeout=DEFAULT_WAIT):
        return self.session.wait_for_item(self.pid, timeout, unless=self.exited)

    # -- its node

    def node_pids(self):
        return [pid for pid in children_of(self.pid, command="orvek-node")
                if f"--data_path={self.data}" in process_arguments(pid)]

    def wait_for_node(self, timeout=DEFAULT_WAIT):
        pids = wait_until(lambda: self.node_pids() or (self.exited() and ["gone"]), timeout,
                          "the application to start its node")
        if pids == ["gone"]:
            raise HarnessError("the application ended without starting its node:\n" + self.output())
        return pids[0]

    def node_log(self):
        try:
            with open(os.path.join(self.data, "node.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def node_log_count(self, text):
        return self.node_log().count(text)

    def runtime_pids(self):
        """The connectivity runtime: Node.js running the bundled script, started by the application."""
        return [pid for pid in children_of(self.pid)
                if any(arg.endswith("/p2p/mac-main.mjs") for arg in process_arguments(pid))]

    def connectivity_log(self):
        try:
            with open(os.path.join(self.data, "connectivity.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def announcement_public_key(self):
        """The public key of the node's announcement key, derived from the seed in its key file."""
        with open(os.path.join(self.data, "announcement-key.raw"), "rb") as f:
            seed = f.read()
        return public_key_of(seed)

    def network_error(self):
        """The runtime's own text in the status file, which the connectivity line may show."""
        with contextlib.suppress(OSError, ValueError, AttributeError):
            with open(os.path.join(self.data, "p2p-status.json")) as f:
                error = json.load(f).get("error")
                return error if isinstance(error, str) else None
        return None


def public_key_of(seed):
    """The Ed25519 public key of a 32-byte seed, in lowercase hex, computed by OpenSSL."""
    if len(seed) != 32:
        raise HarnessError(f"an Ed25519 seed has 32 bytes, not {len(seed)}")
    pkcs8 = bytes.fromhex("302e020100300506032b657004220420") + seed
    spki = subprocess.run(["openssl", "pkey", "-inform", "DER", "-pubout", "-outform", "DER"], input=pkcs8,
                          capture_output=True, check=True).stdout
    return spki[-32:].hex()


class StandInDirectory:
    """Our stand-in directory service on the loopback, over plain HTTP, with its test hooks on."""

    SCRIPT = os.environ.get("ORVEK_DESKTOP_DIRECTORY", "")

    def __init__(self, folder, *flags):
        if not self.SCRIPT or not os.path.isfile(self.SCRIPT):
            raise HarnessError(f"no stand-in directory service: ORVEK_DESKTOP_DIRECTORY={self.SCRIPT!r}")
        self.log = os.path.join(folder, "directory.log")
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", "node", self.SCRIPT,
                                             "--http", "--test", *flags],
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.url = wait_until(self._listening, DEFAULT_WAIT, "the stand-in directory service to listen")
        self.host = "::1"

    def _listening(self):
        if self.process.poll() is not None:
            raise HarnessError("the stand-in directory service ended:\n" + self.output())
        first = self.output().split("\n", 1)[0]
        return first[len("listening on "):] if first.startswith("listening on ") and "\n" in self.output() else None

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def get(self, path):
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with direct.open(self.url + path, timeout=5) as reply:
            return json.loads(reply.read())

    def nodes(self):
        return self.get("/api/nodes")["nodes"]

    def requests(self):
        return self.get("/_test/requests")["requests"]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def rpc(action, timeout=5):
    """One call of the node's RPC, as the application makes it."""
    request = urllib.request.Request(f"http://[::1]:{RPC_PORT}", data=json.dumps({"action": action}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
    # Straight to the loopback, whatever proxy the environment names.
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(request, timeout=timeout) as reply:
        return json.loads(reply.read())


# --- what the menu must show ------------------------------------------------------------------

def menu_problems(entries, status, peers=None, blocks=None, registry=None, announcement=None,
                  start=None, stop=None, network_error=None):
    """What is wrong with this menu for the given state; an empty list when nothing is.

    Each of status, peers, blocks, registry and announcement is a text, a set of texts, a compiled
    pattern, or None for "anything". start and stop are the expected enabling, or None."""
    summary = [(shown_text(e.label), e.enabled, e.visible, e.type) for e in entries]
    if len(summary) != 20:
        return [f"expected 20 entries, found {len(summary)}: {summary}"]
    problems = []

    def check(index, expected, text, prefix=""):
        if expected is None:
            return
        if isinstance(expected, str):
            ok = text == prefix + expected
        elif isinstance(expected, re.Pattern):
            ok = text.startswith(prefix) and expected.fullmatch(text[len(prefix):]) is not None
        else:
            ok = text.startswith(prefix) and text[len(prefix):] in expected
        if not ok:
            problems.append(f"entry {index + 1} reads {text!r}, expected {prefix}{expected!r}")

    labels = [s[0] for s in summary]
    check(0, status, labels[0], "Orvek Node · ")
    check(1, peers, labels[1], "Connected peers: ")
    check(2, blocks, labels[2], "Local blocks: ")
    check(3, registry, labels[3], "Recent network announcements: ")
    check(4, announcement, labels[4])
    network = labels[10]
    if not (network in NETWORK_TEXTS or NETWORK_COUNTS.fullmatch(network) or RUNTIME_ERROR.fullmatch(network)
            or network == network_error):
        problems.append(f"entry 11 reads {network!r}, not a connectivity text")

    fixed = {
        5: ("", "separator"), 6: ("Start Node", "standard"), 7: ("Stop Node", "standard"),
        8: ("Refresh Status", "standard"), 9: ("", "separator"),
        11: ("About Automatic Connections", "standard"), 12: ("Check for Updates" + ELLIPSIS, "standard"),
        13: ("Automatic updates enabled · v" + VERSION, "standard"), 14: ("", "separator"),
        15: ("Log in to Web Wallet \u2197", "standard"), 16: ("Open Node Log", "standard"),
        17: ("About Node Counts", "standard"), 18: ("", "separator"), 19: ("Quit Orvek Node", "standard"),
    }
    for index, (label, kind) in fixed.items():
        if summary[index][3] != kind or (kind != "separator" and summary[index][0] != label):
            problems.append(f"entry {index + 1} is {summary[index]}, expected {kind} {label!r}")
    for index, entry in enumerate(summary):
        if not entry[2]:
            problems.append(f"entry {index + 1} {entry[0]!r} is hidden")
    information = (0, 1, 2, 3, 4, 10, 13)
    always = (8, 11, 12, 15, 16, 17, 19)
    for index in information:
        if summary[index][1]:
            problems.append(f"information line {index + 1} {summary[index][0]!r} is enabled")
    for index in always:
        if not summary[index][1]:
            problems.append(f"command {summary[index][0]!r} is disabled")
    if start is not None and summary[6][1] != start:
        problems.append(f"Start Node is {'enabled' if summary[6][1] else 'disabled'}")
    if stop is not None and summary[7][1] != stop:
        problems.append(f"Stop Node is {'enabled' if summary[7][1] else 'disabled'}")
    return problems


def status_of(entries):
    label = shown_text(entries[0].label) if entries else ""
    return label[len("Orvek Node · "):] if label.startswith("Orvek Node · ") else None


# The runtime has reached the node: one direct connection, its own.
CONNECTED = re.compile(r"Automatic: 1 direct · 0 relayed · \d+ known nodes · \d+ relay slots")


def network_line(entries):
    return shown_text(entries[10].label) if len(entries) == 20 else None


def enabling_problems(entries):
    """Start and Stop against the status the same menu shows: only Start with no node, only Stop
    while it starts or runs, neither while it stops."""
    status = status_of(entries) or ""
    if status == "Stopping" + ELLIPSIS:
        expected = (False, False)
    elif status in STARTING_STATUSES or status == "Running":
        expected = (False, True)
    else:
        expected = (True, False)
    actual = (entries[6].enabled, entries[7].enabled) if len(entries) == 20 else None
    return [] if actual == expected else [f"with {status!r}, Start/Stop enabled are {actual}, expected {expected}"]


def history_problems(menu, app):
    """Every menu the panel was shown must be whole and consistent, however briefly it was up."""
    problems = []
    for entries in menu.seen:
        found = menu_problems(entries, status=None, network_error=app.network_error()) or enabling_problems(entries)
        problems += [f"{p} (in {[e.label for e in entries[:1]]})" for p in found]
    return problems


DIGITS = re.compile(r"\d+")

# The states of the node as the menu shows them, with the enabling of Start and Stop. The bundled
# connectivity runtime keeps one connection to the node, which the node counts among its peers once
# the runtime has started.
RUNNING = dict(status="Running", peers=DIGITS, blocks=DIGITS, registry="Unavailable",
               announcement=RUNNING_ANNOUNCEMENTS, start=False, stop=True)
STARTING = dict(status=STARTING_STATUSES, start=False, stop=True)
STOPPING = dict(status="Stopping" + ELLIPSIS, start=False, stop=False)
STOPPED = dict(status="Stopped", peers=DASH, blocks=DASH, announcement="Not announcing (stopped)",
               start=True, stop=False)


def wait_for_state(menu, app, state, timeout=DEFAULT_WAIT, **overrides):
    expected = dict(state, **overrides)
    what = f"the menu to show {expected['status']!r}"
    return menu.wait_for(lambda entries: not menu_problems(entries, network_error=app.network_error(), **expected),
                         timeout, what, unless=app.exited)


def problems_in(menu, app, state, **overrides):
    return menu_problems(menu.entries, network_error=app.network_error(), **dict(state, **overrides))


def hold_still(seconds):
    """A deliberate pause: long enough for something that must not happen to have happened."""
    time.sleep(seconds)
