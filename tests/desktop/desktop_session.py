"""A headless desktop for the tray tests, and the means to look at a tray item the way a panel does.

`DesktopSession` starts, in this order, an X server (Xvfb), a private D-Bus session bus and a real
tray host (xfce4-panel with only its systray plugin), and takes everything down again however the
test ends. `StatusItem` and `MenuFollower` read an item's properties and its dbusmenu, follow the
menu through `LayoutUpdated` and `ItemsPropertiesUpdated` as libdbusmenu does (a menu that changes
without telling the bus stays unchanged here, as it would in the panel), and click entries by label.

Run with Debian's /usr/bin/python3: it has the GObject bindings.
"""

import collections
import contextlib
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

DEFAULT_WAIT = 20.0

# One panel along the top of the screen holding nothing but the systray plugin, which is both the
# StatusNotifierWatcher and an XEmbed tray (_NET_SYSTEM_TRAY_S0).
PANEL_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


class HarnessError(AssertionError):
    """Something the desktop under test did not do in time, or a part of the desktop missing."""


MenuEntry = collections.namedtuple("MenuEntry", "id label enabled visible type")


def shown_text(label):
    """A dbusmenu label as the panel shows it: "_" marks the next character as the mnemonic and is
    not drawn, "__" is one underscore."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if i + 1 < len(label):
                out.append(label[i + 1])
            i += 2
        else:
            out.append(label[i])
            i += 1
    return "".join(out)


def entry_summary(entries):
    """The entries as a panel draws them: (label, enabled, visible, type)."""
    return [(e.label, e.enabled, e.visible, e.type) for e in entries]


def require_programs(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        # Never a skip: a desktop test that quietly does not run is a desktop test that fails later.
        raise HarnessError("the desktop tests need these programs, which are missing: " + ", ".join(missing))


# --- processes ---------------------------------------------------------------------------------

_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphans among our descendants come to us instead of to init, so that teardown finds and reaps
    them, and so that a test can tell whether a child outlived its parent (it would become ours)."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _parent_map():
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after the last ')' do not.
        fields = stat[stat.rindex(b")") + 2:].split()
        parents[int(name)] = (int(fields[1]), fields[0].decode())
    return parents


def descendants(pid, include_zombies=False):
    """Every live process below pid, nearest first."""
    parents = _parent_map()
    children = collections.defaultdict(list)
    for child, (parent, state) in parents.items():
        if include_zombies or state != "Z":
            children[parent].append(child)
    out, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(0), []):
            out.append(child)
            queue.append(child)
    return out


def children_of(pid, command=None):
    """Live direct children of pid, optionally only those running this command."""
    return [child for child, (parent, state) in _parent_map().items()
            if parent == pid and state != "Z" and (command is None or process_command(child) == command)]


def process_command(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def process_arguments(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def is_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rindex(b")") + 2:].split()[0] != b"Z"


def outlived_parent(pid):
    """After the parent of pid has been reaped: whether pid was still there when its parent ended.
    The test process is a child subreaper, so a process that outlives its parent becomes its child
    (and is reaped here); one its parent reaped is nobody's child by now."""
    try:
        found, _ = os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        return False
    if found == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    return True


def wait_until(condition, timeout, what, interval=0.05):
    """For things that cannot announce themselves (a process ending, a file growing)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise HarnessError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def _exit_on_sigterm(signum, _frame):
    raise SystemExit(128 + signum)


def _signal_all(pids, sig):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, sig)


def _reap_children():
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] != 0:
            pass


# --- the session ------------------------------------------------------------------------------


class DesktopSession:
    """Xvfb + a private session bus + (optionally) xfce4-panel.

    tray="xfce": the panel is started before anything else and is ready when the session is.
    tray="none": no tray host; `start_panel()` brings one up later.
    """

    def __init__(self, tray="xfce", name="desktop", artifacts=None):
        if tray not in ("xfce", "none"):
            raise ValueError(tray)
        self.tray = tray
        self.name = name
        self.artifacts = artifacts or os.environ.get("ORVEK_DESKTOP_ARTIFACTS") or tempfile.gettempdir()
        self.root = None
        self.display = None
        self.bus_address = None
        self.bus = None
        self.panel = None
        self.session_env = {}  # variables that every program of the desktop gets, set before entering
        self._processes = []  # (label, Popen, log path)
        self._infrastructure = set()
        self._subscriptions = []

    # -- lifecycle

    def __enter__(self):
        require_programs("Xvfb", "xdpyinfo", "dbus-daemon", "xfce4-panel", "xdotool", "xwininfo", "import",
                         "convert", "setpriv")
        return self._enter(self._start_desktop)

    def _enter(self, start):
        """Runs start() in a fresh session folder, tearing everything down should it fail."""
        become_subreaper()
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            # A runner that gives up on the test sends SIGTERM; leave through the teardown.
            signal.signal(signal.SIGTERM, _exit_on_sigterm)
        self.root = tempfile.mkdtemp(prefix=f"orvek-{self.name}-")
        try:
            start()
        except BaseException:
            self._teardown(failed=True)
            raise
        return self

    def _start_desktop(self):
        self._start_x()
        self._start_bus()
        if self.tray == "xfce":
            self.start_panel()

    def __exit__(self, exc_type, exc, tb):
        self._teardown(failed=exc_type is not None)
        return False

    def _teardown(self, failed):
        if failed:
            with contextlib.suppress(Exception):
                print("desktop session failed; screenshot: " + self.screenshot(f"{self.name}-failure"),
                      file=sys.stderr)
            self.dump_logs()
        for conn_id in self._subscriptions:
            with contextlib.suppress(Exception):
                self.bus.signal_unsubscribe(conn_id)
        if self.bus is not None:
            with contextlib.suppress(Exception):
                self.bus.close_sync(None)
        me = os.getpid()
        infrastructure = {p.pid for _, p, _ in self._processes if p.pid in self._infrastructure}
        # Clients first (applications, their children, the panel and what the bus started), while
        # the X server and the bus are still there for them to leave cleanly; then those two.
        clients = [pid for pid in descendants(me) if pid not in infrastructure]
        self._stop(clients)
        self._stop([pid for pid in descendants(me)])
        for _, process, _ in self._processes:
            with contextlib.suppress(Exception):
                process.wait(timeout=1)
        _reap_children()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def _stop(pids):
        if not pids:
            return
        _signal_all(pids, signal.SIGTERM)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and any(is_alive(p) for p in pids):
            _reap_children()
            time.sleep(0.05)
        # Whatever did not take the hint, and anything it started in the meantime.
        survivors = [p for p in pids if is_alive(p)]
        for pid in list(survivors):
            survivors += descendants(pid)
        _signal_all(survivors, signal.SIGKILL)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(is_alive(p) for p in survivors):
            _reap_children()
            time.sleep(0.05)
        _reap_children()

    def dump_logs(self, tail_lines=60):
        for label, _, log in self._processes:
            try:
                with open(log, errors="replace") as f:
                    lines = f.readlines()[-tail_lines:]
            except OSError:
                continue
            if lines:
                print(f"----- {label} ({log}), last {len(lines)} lines -----", file=sys.stderr)
                sys.stderr.writelines(lines)
        sys.stderr.flush()

    # -- environment

    def environment(self, **extra):
        """The environment for a program of this desktop; keyword None removes a variable."""
        env = dict(os.environ)
        for name in ("QT_QPA_PLATFORMTHEME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "WAYLAND_DISPLAY",
                     "XDG_SESSION_TYPE", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "SESSION_MANAGER",
                     "XAUTHORITY"):
            env.pop(name, None)
        env.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "NO_AT_BRIDGE": "1",
            "QT_QPA_PLATFORM": "xcb",
        })
        env.update(self.session_env)
        if self.display is not None:
            env["DISPLAY"] = self.display
        if self.bus_address is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        for name, value in extra.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = str(value)
        return env

    def spawn(self, label, argv, env=None, **popen):
        """Starts a program of the test in its own process group, its output kept in a log. It is
        killed should the test process die without tearing down (SIGKILL from a runner)."""
        log = os.path.join(self.root, f"{label}.{len(self._processes)}.log")
        out = open(log, "wb")
        try:
            process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--"] + list(argv),
                                       env=env or self.environment(), stdin=popen.pop("stdin", subprocess.DEVNULL),
                                       stdout=popen.pop("stdout", out), stderr=popen.pop("stderr", out),
                                       start_new_session=True, **popen)
        finally:
            out.close()
        self._processes.append((label, process, log))
        return process

    def log_of(self, process):
        for _, p, log in self._processes:
            if p is process:
                with open(log, errors="replace") as f:
                    return f.read()
        raise KeyError(process)

    def adopt(self, path):
        """Hands a folder made by the test to the user the desktop runs as (here the test's own)."""
        return path

    def _folders(self):
        for sub in ("home", "runtime", "config", "cache", "data"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700, exist_ok=True)
        os.chmod(os.path.join(self.root, "runtime"), 0o700)

    def _start_x(self):
        self._folders()
        read_end, write_end = os.pipe()
        try:
            xvfb = self.spawn("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                       "-nolisten", "tcp", "-noreset"],
                              env=self.environment(), pass_fds=(write_end,))
            self._infrastructure.add(xvfb.pid)
            os.close(write_end)
            write_end = None
            number = b""
            deadline = time.monotonic() + 15
            while not number.endswith(b"\n"):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not select.select([read_end], [], [], remaining)[0]:
                    raise HarnessError("Xvfb did not report its display number")
                chunk = os.read(read_end, 64)
                if not chunk:
                    raise HarnessError("Xvfb ended before reporting its display: " + self.log_of(xvfb))
                number += chunk
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.display = ":" + number.decode().strip()
        wait_until(lambda: subprocess.run(["xdpyinfo", "-display", self.display], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL).returncode == 0,
                   15, "the X server to answer")

    def _start_bus(self):
        # xfconfd, which the panel reads its configuration through, is started by the bus and
        # inherits the bus's environment: the panel's configuration folder must be set before.
        config = os.path.join(self.root, "config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_CONFIG)
        socket = os.path.join(self.root, "runtime", "bus")
        address = "unix:path=" + socket
        bus = self.spawn("dbus-daemon", self._bus_command(address))
        self._infrastructure.add(bus.pid)
        wait_until(lambda: os.path.exists(socket) or bus.poll() is not None, 15, "the session bus to listen")
        if bus.poll() is not None:
            raise HarnessError("dbus-daemon ended: " + self.log_of(bus))
        self.bus_address = address
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def _bus_command(self, address):
        return ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address]

    def start_panel(self):
        if self.panel is not None:
            raise HarnessError("the panel runs already")
        self.panel = self.spawn("xfce4-panel", ["xfce4-panel", "--disable-wm-check"])
        self.wait_for_name(WATCHER_NAME, what="xfce4-panel to become the StatusNotifierWatcher",
                           unless=lambda: self.panel.poll() is not None)
        if self.panel.poll() is not None:
            raise HarnessError("xfce4-panel ended: " + self.log_of(self.panel))

    # -- D-Bus

    def call(self, name, path, iface, method, args=None, reply=None, timeout=DEFAULT_WAIT):
        result = self.bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                                    Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
        return result.unpack() if result is not None else None

    def subscribe(self, sender, path, iface, member, callback):
        def handler(_conn, _sender, _path, _iface, _member, params):
            callback(params.unpack())
        sub = self.bus.signal_subscribe(sender, iface, member, path, None, Gio.DBusSignalFlags.NONE, handler)
        self._subscriptions.append(sub)
        return sub

    def unsubscribe(self, sub):
        if sub in self._subscriptions:
            self._subscriptions.remove(sub)
            self.bus.signal_unsubscribe(sub)

    def name_owner(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetNameOwner", GLib.Variant("(s)", (name,)), "(s)")[0]
        except GLib.Error:
            return None

    def pid_of_name(self, name):
        try:
            return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
        except GLib.Error:
            return None

    def pump(self, done, timeout, what):
        """Runs the bus's signal handlers until done() is true; bounded. Wakes at least every 100 ms
        so that done() may also look at things outside the bus (a process that ended)."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        while True:
            while context.pending():
                context.iteration(False)
            value = done()
            if value:
                return value
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HarnessError(f"timed out after {timeout:.0f} s waiting for {what}")
            source = GLib.timeout_source_new(max(1, int(min(remaining, 0.1) * 1000)))
            source.set_callback(lambda *_: False)
            source.attach(context)
            context.iteration(True)
            source.destroy()

    def wait_for_name(self, name, timeout=DEFAULT_WAIT, what=None, unless=lambda: False):
        owners = []
        sub = self.subscribe("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameOwnerChanged", lambda args: owners.append(args[2]) if args[0] == name else None)
        try:
            if self.name_owner(name):
                return
            self.pump(lambda: any(owners) or unless(), timeout, what or f"{name} on the bus")
        finally:
            self.unsubscribe(sub)

    # -- StatusNotifierItems

    def registered_items(self):
        """The watcher's list, as "service/path" or a bare service name."""
        return list(self.call(WATCHER_NAME, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", (WATCHER_NAME, "RegisteredStatusNotifierItems")), "(v)")[0])

    def items(self):
        found = []
        for entry in self.registered_items():
            # GNOME's extension joins the two with "@" ("service@/path"), the others with nothing.
            service, _, path = entry.replace("@/", "/", 1).partition("/")
            found.append(StatusItem(self, service, "/" + path if path else "/StatusNotifierItem"))
        return found

    def wait_for_item(self, pid, timeout=DEFAULT_WAIT, unless=lambda: False):
        """The item registered by the process pid, once the watcher knows it."""
        registered = []
        sub = self.subscribe(None, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                             lambda args: registered.append(args[0]))

        def mine():
            if unless():
                raise HarnessError(f"process {pid} ended before its tray item appeared")
            for item in self.items():
                if item.pid == pid:
                    return item
            return None
        try:
            return self.pump(mine, timeout, f"a tray item of process {pid}")
        finally:
            self.unsubscribe(sub)

    def items_of(self, pid):
        if self.name_owner(WATCHER_NAME) is None:
            return []
        return [item for item in self.items() if item.pid == pid]

    # -- accessibility

    def enable_accessibility(self):
        """Turns accessibility on for the session, as a screen reader does; applications started
        afterwards then put their widgets on the accessibility bus (the bus launcher comes with the
        first call)."""
        self.call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.a11y.Status", "IsEnabled", GLib.Variant("b", True))))

    def accessible_objects(self, pid, timeout=DEFAULT_WAIT):
        """[(depth, role, name)] of every accessible object process pid shows, as a screen reader
        reads them from the accessibility bus."""
        address = self.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, "(s)")[0]
        bus = Gio.DBusConnection.new_for_address_sync(
            address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

        def call(name, path, iface, method, args, reply):
            return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                                 5000, None).unpack()

        def read():
            names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         None, "(as)")[0]
            for name in (n for n in names if n.startswith(":")):
                try:
                    if call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0] != pid:
                        continue
                    found = []

                    def walk(path, depth):
                        label = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "Name")), "(v)")[0]
                        role = call(name, path, "org.a11y.atspi.Accessible", "GetRoleName", None, "(s)")[0]
                        found.append((depth, role, label))
                        for _, child in call(name, path, "org.a11y.atspi.Accessible", "GetChildren", None,
                                             "(a(so))")[0]:
                            walk(child, depth + 1)
                    walk("/org/a11y/atspi/accessible/root", 0)
                    # The root alone: the windows are not on the bus yet.
                    return found if len(found) > 1 else None
                except GLib.Error:
                    continue
            return None
        try:
            return wait_until(read, timeout, f"the accessible objects of process {pid}", interval=0.2)
        finally:
            bus.close_sync(None)

    # -- X

    def x(self, *argv, check=True):
        result = subprocess.run(list(argv), env=self.environment(), capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise HarnessError(f"{' '.join(argv)} failed: {result.stderr.strip()}")
        return result.stdout

    def screenshot(self, name, area=None):
        """The whole screen, or the area (x, y, width, height) of it, as a PNG among the artifacts."""
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, f"{name}.png")
        self.x("import", "-display", self.display, "-window", "root", path)
        if area:
            x, y, width, height = area
            self.x("convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", path)
        return path

    def wait_for_screen(self, name, area, predicate, timeout=DEFAULT_WAIT, what="the screen to change"):
        """Takes screenshots until predicate(RGB bytes of area) holds; returns the last one's path.
        A panel draws in its own time after it has been told of an icon."""
        def drawn():
            path = self.screenshot(name)
            return path if predicate(self.pixels(path, area)) else None
        return wait_until(drawn, timeout, what, interval=0.2)

    def windows_of(self, pid, visible=True):
        args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--pid", str(pid)]
        return [int(w) for w in self.x(*args, check=False).split()]

    def window_info(self, window):
        """xwininfo's description of one window: geometry on the screen, mapping, override-redirect."""
        info = self.x("xwininfo", "-id", str(window), check=False)
        values = dict(re.findall(r"^\s*([A-Z][A-Za-z -]+):\s+(.*)$", info, re.M))
        if "Width" not in values:
            return None
        return {"x": int(values["Absolute upper-left X"]), "y": int(values["Absolute upper-left Y"]),
                "width": int(values["Width"]), "height": int(values["Height"]),
                "viewable": values.get("Map State") == "IsViewable",
                "override_redirect": values.get("Override Redirect State") == "yes"}

    def window_name(self, window):
        return self.x("xdotool", "getwindowname", str(window), check=False).strip()

    def window_tree(self):
        """Every window below the root as (id, name, depth, ancestors), from xwininfo -tree."""
        tree = self.x("xwininfo", "-root", "-tree")
        windows, stack = [], []
        for line in tree.splitlines():
            match = re.match(r"^(\s+)(0x[0-9a-f]+) (?:\(has no name\)|\"(.*)\"):", line)
            if not match or "Root window id" in line or "Parent window id" in line:
                continue
            depth = (len(match.group(1)) - 5) // 3
            del stack[depth:]
            window = int(match.group(2), 16)
            windows.append((window, match.group(3) or "", depth, list(stack)))
            stack.append(window)
        return windows

    def top_level_popups(self):
        """Mapped override-redirect windows at the top: menus, tool tips."""
        found = []
        for window, _, depth, _ in self.window_tree():
            if depth == 0:
                info = self.window_info(window)
                if info and info["viewable"] and info["override_redirect"]:
                    found.append(window)
        return found

    def tray_icon_area(self, pid=None):
        """(x, y, width, height) where the tray shows an icon: the window of process pid embedded in
        the panel (XEmbed), or else the panel's systray plugin, which draws StatusNotifierItems."""
        tree = self.window_tree()
        panel_windows = {w for w, name, depth, _ in tree if depth == 0 and name == "xfce4-panel"}
        if pid is not None:
            own = set(self.windows_of(pid, visible=False))
            for window, _, _, ancestors in tree:
                if window in own and panel_windows & set(ancestors):
                    info = self.window_info(window)
                    if info and info["viewable"]:
                        return info["x"], info["y"], info["width"], info["height"]
        for window, name, _, ancestors in tree:
            if name == "wrapper-2.0" and panel_windows & set(ancestors):
                info = self.window_info(window)
                if info and info["viewable"]:
                    return info["x"], info["y"], info["width"], info["height"]
        return None

    def embedded_in_panel(self, pid):
        """Whether process pid has a window inside the panel: an XEmbed tray icon."""
        tree = self.window_tree()
        panel_windows = {w for w, name, depth, _ in tree if depth == 0 and name == "xfce4-panel"}
        own = set(self.windows_of(pid, visible=False))
        return any(window in own and panel_windows & set(ancestors) for window, _, _, ancestors in tree)

    def open_tray_menu(self, pid=None, timeout=DEFAULT_WAIT):
        """Opens the tray icon's menu with a real right click, as a user would; returns the popup."""
        area = wait_until(lambda: self.tray_icon_area(pid), timeout, "the tray icon on the panel")
        before = set(self.top_level_popups())
        x, y, width, height = area
        self.x("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "3")
        popups = wait_until(lambda: [w for w in self.top_level_popups() if w not in before], timeout,
                            "the tray menu to open")
        return popups[0]

    def screenshot_tray_menu(self, name, pid=None):
        """Opens the item's menu on the panel with a real click, takes a picture of the panel's
        corner with the menu in it, and closes the menu again; the picture's path."""
        popup = self.open_tray_menu(pid)
        shown = self.window_info(popup)
        path = self.screenshot(name, area=(0, 0, shown["x"] + shown["width"] + 16, shown["y"] + shown["height"] + 16))
        self.close_popup(popup)
        return path

    def close_popup(self, popup, timeout=DEFAULT_WAIT):
        self.x("xdotool", "key", "Escape")
        wait_until(lambda: popup not in self.top_level_popups(), timeout, "the menu to close")

    def pixels(self, path, area):
        """The RGB bytes of an area (x, y, width, height) of a screenshot."""
        x, y, width, height = area
        return subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "rgb:-"],
                              capture_output=True, check=True, timeout=30).stdout


class StatusItem:
    """One registered StatusNotifierItem."""

    def __init__(self, session, service, path):
        self.session = session
        self.service = service
        self.path = path
        self.owner = session.name_owner(service) if not service.startswith(":") else service
        self.pid = session.pid_of_name(self.owner) if self.owner else None

    def __repr__(self):
        return f"StatusItem({self.service}{self.path}, pid {self.pid})"

    def properties(self):
        return self.session.call(self.owner, self.path, "org.freedesktop.DBus.Properties", "GetAll",
                                 GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})")[0]

    def tool_tip(self):
        # (icon name, icon pixmaps, title, text); Qt puts the tool tip text in the title.
        return self.properties()["ToolTip"][2]

    def menu_path(self):
        # One property rather than all of them: the icon pixmaps alone are some ten thousand numbers to
        # unpack, and the menu path is read before every menu call.
        return self.session.call(self.owner, self.path, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", (ITEM_IFACE, "Menu")), "(v)")[0]

    def layout(self):
        """(revision, entries) read fresh, with the ids of this very moment."""
        revision, (_, _, children) = self.session.call(
            self.owner, self.menu_path(), MENU_IFACE, "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return revision, [_entry(child) for child in children]

    def event(self, entry_id, event="clicked"):
        self.session.call(self.owner, self.menu_path(), MENU_IFACE, "Event",
                          GLib.Variant("(isvu)", (entry_id, event, GLib.Variant("i", 0), 0)))

    def follow(self):
        return MenuFollower(self)


def _entry(node):
    entry_id, props, _children = node
    return MenuEntry(entry_id, props.get("label", ""), props.get("enabled", True), props.get("visible", True),
                     props.get("type", "standard"))


class MenuFollower:
    """The menu as a panel holds it: read whole once, read again only when LayoutUpdated brings a
    revision above the one held, and patched in place by ItemsPropertiesUpdated. Every menu it has
    held is kept in `seen`, so that a test can look at states that passed quickly."""

    def __init__(self, item):
        self.item = item
        self.session = item.session
        self.path = item.menu_path()
        self.revision = -1
        self.entries = []
        self.seen = []
        self._subs = [self.session.subscribe(item.owner, item.path, ITEM_IFACE, "NewMenu", self._new_menu)]
        self._menu_subs = []
        self._watch_menu()
        self._fetch()

    def _watch_menu(self):
        for sub in self._menu_subs:
            self.session.unsubscribe(sub)
        self._menu_subs = [
            self.session.subscribe(self.item.owner, self.path, MENU_IFACE, "LayoutUpdated", self._layout_updated),
            self.session.subscribe(self.item.owner, self.path, MENU_IFACE, "ItemsPropertiesUpdated",
                                   self._properties_updated),
        ]

    def close(self):
        for sub in self._subs + self._menu_subs:
            self.session.unsubscribe(sub)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fetch(self):
        self.revision, self.entries = self.item.layout()
        self._record()

    def _record(self):
        if not self.seen or entry_summary(self.seen[-1]) != entry_summary(self.entries):
            self.seen.append(list(self.entries))

    def _layout_updated(self, args):
        revision, _parent = args
        # Compared with the revision the last GetLayout answered, as libdbusmenu does. Qt answers 1
        # for the root whatever has changed, so each announced change is read; a menu swapped
        # without an announcement is never read again, which is what the panel shows too.
        if revision > self.revision:
            with contextlib.suppress(GLib.Error):  # the item may be on its way out
                self._fetch()

    def _properties_updated(self, args):
        updated, removed = args
        by_id = {e.id: e._asdict() for e in self.entries}
        defaults = {"label": "", "enabled": True, "visible": True, "type": "standard"}
        for entry_id, props in updated:
            if entry_id in by_id:
                by_id[entry_id].update({k: v for k, v in props.items() if k in defaults})
        for entry_id, names in removed:
            if entry_id in by_id:
                by_id[entry_id].update({k: defaults[k] for k in names if k in defaults})
        self.entries = [MenuEntry(**by_id[e.id]) for e in self.entries]
        self._record()

    def _new_menu(self, _args):
        # The panel asks for the menu object again, and follows it should it have moved.
        with contextlib.suppress(GLib.Error):
            path = self.item.menu_path()
            if path != self.path:
                self.path = path
                self.revision = -1
                self._watch_menu()
                self._fetch()

    def summary(self):
        return entry_summary(self.entries)

    def labels(self):
        return [e.label for e in self.entries]

    def wait_for(self, predicate, timeout=DEFAULT_WAIT, what="the menu to change", unless=lambda: False):
        """Waits, on the bus's own signals, until predicate(entries) holds for the menu held."""
        def done():
            if unless():
                raise HarnessError(f"gave up waiting for {what}: {unless.__doc__ or 'condition failed'}")
            return predicate(self.entries)
        try:
            self.session.pump(done, timeout, what)
        except HarnessError as error:
            raise HarnessError(f"{error}; the menu held (revision {self.revision}): {self.summary()}") from None
        return self.entries

    def click(self, label, until, timeout=DEFAULT_WAIT, what=None, first_wait=5.0):
        """Clicks the entry with this label as the panel would, with ids read fresh, and waits for
        until() to hold. Ids change at every rebuild and a click on an id that has just gone is
        dropped without a word, so when nothing happens the click is made once more."""
        what = what or f"the reaction to clicking {label!r}"
        for attempt, wait in ((1, first_wait), (2, timeout)):
            _, fresh = self.item.layout()
            matches = [e for e in fresh if shown_text(e.label) == label and e.visible]
            if len(matches) != 1:
                raise HarnessError(f"expected one visible entry {label!r}; the menu is {entry_summary(fresh)}")
            if not matches[0].enabled:
                raise HarnessError(f"{label!r} is disabled; a panel cannot click it")
            self.item.event(matches[0].id)
            try:
                return self.session.pump(until, wait, what)
            except HarnessError:
                if attempt == 2:
                    raise HarnessError(f"timed out waiting for {what} after two clicks; "
                                       f"the menu held: {self.summary()}") from None
        return None
