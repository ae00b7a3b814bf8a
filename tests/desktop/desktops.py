"""Whole desktops for the end-to-end tray tests: the desktop's own panel as the tray host, each
headless, on a private session bus and runtime folder, with the application from the installed tree.

Every class is a `DesktopSession` whose panel comes up with `start_panel()` (so that a test can start
the application first, the order of a log-in), and adds what differs from desktop to desktop: how to
take a screenshot, how to tell that the application shows a window, and where the panel is.

    sway-wayland, sway-xwayland   sway with waybar (run as a user other than root: sway refuses root)
    sway-2x                       the same on an output at twice the scale, the application choosing its platform
    gnome, gnome-stock            GNOME Shell on Wayland, with and without the AppIndicator extension
    xfce, lxqt, mate              the X11 panels, under Xvfb without a window manager
    kde                           KDE Plasma on kwin_wayland (on demand: its packages are not in setup)

Run with Debian's /usr/bin/python3. The packages are in scripts/setup.
"""

import collections
import contextlib
import ctypes
import glob
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

from gi.repository import GLib

from desktop_session import DEFAULT_WAIT, WATCHER_NAME, DesktopSession, HarnessError, require_programs, wait_until

# The user that runs a desktop that refuses root, with everything in it; `nobody` exists everywhere.
DESKTOP_UID = 65534

# A session bus that also lets root (this harness) in when the desktop runs as another user.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <policy context="default"><allow user="root"/></policy>
</busconfig>
"""

SWAY_CONFIG = """output HEADLESS-1 resolution 1280x800 background #3b4252 solid_color
xwayland enable
default_border none
"""

# waybar's tray at its usual icon size, beside a clock, on its own dark style.
WAYBAR_CONFIG = {"layer": "top", "position": "top", "height": 30, "modules-left": ["sway/workspaces"],
                 "modules-right": ["tray", "clock"], "tray": {"icon-size": 16, "spacing": 8},
                 "clock": {"format": "12:00"}}

LXQT_PANEL = """[General]
__userfile__=true
panels=panel1

[panel1]
alignment=-1
desktop=0
lineCount=1
panelSize=32
iconSize=22
position=Top
plugins=statusnotifier, tray, clock
width=100
width-percent=true

[statusnotifier]
type=statusnotifier

[tray]
type=tray

[clock]
type=worldclock
"""

APPINDICATOR = "ubuntu-appindicators@ubuntu.com"


_CLONE_NEWNS = 0x00020000


def private_x11_sockets():
    """A mount namespace of our own with an empty /tmp/.X11-unix, so that the X servers a desktop
    starts by itself (sway's Xwayland) never meet another run's sockets and lock files. Everything
    this process starts afterwards shares it."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    os.makedirs("/tmp/.X11-unix", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix"], check=True)


def _chown_tree(path, uid):
    for folder, dirs, files in os.walk(path):
        os.chown(folder, uid, uid)
        for name in files:
            os.lchown(os.path.join(folder, name), uid, uid)


def _start_system_bus(session):
    """A private bus in the system bus's place: the shells ask logind and friends there, and must
    neither reach the machine's own nor die for want of one."""
    system = os.path.join(session.root, "runtime", "system_bus")
    session.system_bus_address = "unix:path=" + system
    bus = session.spawn("system-bus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=" + session.system_bus_address])
    session._infrastructure.add(bus.pid)
    wait_until(lambda: os.path.exists(system), DEFAULT_WAIT, "the stand-in system bus")


class _PanelCrash:
    """The panel killed as a crash kills it, with whatever holds the watcher's name (MATE's applet runs
    apart from the panel), and started again."""

    def crash_panel(self):
        victims = {self.panel.pid, self.pid_of_name(WATCHER_NAME)} - {None}
        for pid in victims:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        wait_until(lambda: self.name_owner(WATCHER_NAME) is None, DEFAULT_WAIT, "the watcher to go with the panel")
        self.panel.wait()
        self.panel = None
        self.start_panel()


class _AsUser:
    """Everything of the desktop (its bus, compositor, panel and the application) runs as
    DESKTOP_UID; the harness stays root and is let onto the bus by its configuration."""

    uid = DESKTOP_UID

    def _as_user(self, argv):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups", "--"] + list(argv)

    def spawn(self, label, argv, env=None, **popen):
        return super().spawn(label, self._as_user(argv), env=env, **popen)

    def adopt(self, path):
        _chown_tree(path, self.uid)
        return path

    def _bus_command(self, address):
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG)
        os.chmod(config, 0o644)
        return ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--address=" + address]


class SwaySession(_PanelCrash, _AsUser, DesktopSession):
    """sway on the headless backend with waybar as the bar; the application natively on Wayland, or
    through sway's Xwayland."""

    def __init__(self, platform="wayland", name="sway", artifacts=None, scale=1):
        super().__init__(tray="none", name=name, artifacts=artifacts)
        self.platform = platform  # None: the application chooses, as it does for a person
        self.scale = scale
        self.wayland_display = None
        self.compositor = None

    def __enter__(self):
        require_programs("sway", "waybar", "grim", "swaymsg", "dbus-daemon", "setpriv", "convert", "mount")
        private_x11_sockets()
        return self._enter(self._start_desktop)

    def _start_desktop(self):
        self._folders()
        self.adopt(self.root)
        self._start_bus()
        conf = os.path.join(self.root, "sway.conf")
        with open(conf, "w") as f:
            f.write(SWAY_CONFIG + (f"output HEADLESS-1 scale {self.scale}\n" if self.scale != 1 else ""))
        os.chmod(conf, 0o644)
        runtime = os.path.join(self.root, "runtime")
        self.compositor = self.spawn("sway", ["sway", "-c", conf], env=self.environment(
            WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman", QT_QPA_PLATFORM=None))
        self._infrastructure.add(self.compositor.pid)
        sockets = wait_until(lambda: _ended(self, self.compositor, "sway")
                             or glob.glob(os.path.join(runtime, "sway-ipc.*.sock")), DEFAULT_WAIT,
                             "sway's IPC socket")
        self.ipc = sockets[0]
        self.wayland_display = wait_until(
            lambda: _ended(self, self.compositor, "sway") or next(
                (os.path.basename(p) for p in glob.glob(os.path.join(runtime, "wayland-*")) if not p.endswith(".lock")),
                None), DEFAULT_WAIT, "sway's Wayland socket")
        # A person's sway session sets DISPLAY for its programs: the application that chooses its
        # platform gets it too.
        if self.platform in ("xcb", None):
            where = os.path.join(runtime, "xdisplay")
            self.swaymsg("exec", f"echo $DISPLAY > {where}")
            self.display = wait_until(lambda: _read(where), DEFAULT_WAIT, "Xwayland's display")
            # Xwayland lets in only its own user's clients.
            wait_until(lambda: subprocess.run(self._as_user(["xdpyinfo"]), env=self.environment(),
                                              capture_output=True).returncode == 0, DEFAULT_WAIT, "Xwayland to answer")


    def environment(self, **extra):
        env = super().environment()
        env.update({"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "sway"})
        if self.platform:
            env["QT_QPA_PLATFORM"] = self.platform
        else:
            env.pop("QT_QPA_PLATFORM", None)
        if self.wayland_display:
            env["WAYLAND_DISPLAY"] = self.wayland_display
        if getattr(self, "ipc", None):
            env["SWAYSOCK"] = self.ipc
        for name, value in extra.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = str(value)
        return env

    def swaymsg(self, *args):
        return subprocess.run(["swaymsg", "-s", self.ipc] + list(args), env=self.environment(), capture_output=True,
                              text=True, timeout=30, check=True).stdout

    def start_panel(self):
        folder = os.path.join(self.root, "config", "waybar")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config"), "w") as f:
            json.dump(WAYBAR_CONFIG, f)
        self.adopt(folder)
        self.panel = self.spawn("waybar", ["waybar"])
        self.wait_for_name(WATCHER_NAME, what="waybar to become the StatusNotifierWatcher",
                           unless=lambda: self.panel.poll() is not None)

    def screenshot(self, name, area=None):
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, f"{name}.png")
        shot = os.path.join(self.root, "runtime", "grim.png")
        subprocess.run(self._as_user(["grim", shot]), env=self.environment(), check=True, capture_output=True,
                       timeout=30)
        shutil.copyfile(shot, path)
        if area:
            _crop(path, area)
        return path

    def shells_of(self, pid):
        """How each visible window of pid reaches the compositor: "xdg_shell" natively, "xwayland" through X."""
        return [node.get("shell") for node in self._windows(pid, True)]

    def windows_of(self, pid, visible=True):
        return [node["id"] for node in self._windows(pid, visible)]

    def _windows(self, pid, visible):
        tree = json.loads(self.swaymsg("-t", "get_tree", "-r"))
        found = []

        def walk(node):
            if node.get("pid") == pid and (node.get("visible") or not visible):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)
        walk(tree)
        return found

    def panel_strip(self):
        return (0, 0, 1280, 30)

    def pointer(self):
        return VirtualPointer(os.path.join(self.root, "runtime", self.wayland_display), 1280, 800)


class VirtualPointer:
    """A pointer of our own on a wlroots compositor (zwlr_virtual_pointer_v1), for real clicks on a
    headless seat that has none. Spoken on the Wayland socket directly: a handful of requests."""

    BUTTON_RIGHT = 0x111  # BTN_RIGHT

    def __init__(self, path, width, height):
        self.width, self.height = width, height
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self._send(1, 1, struct.pack("<I", 2))  # wl_display.get_registry → 2
        globals_ = self._roundtrip(3)
        manager = next((name for name, interface, _ in globals_ if interface == "zwlr_virtual_pointer_manager_v1"),
                       None)
        if manager is None:
            raise HarnessError("the compositor offers no virtual pointers")
        self._send(2, 0, struct.pack("<I", manager) + _wl_string("zwlr_virtual_pointer_manager_v1")
                   + struct.pack("<II", 1, 4))  # wl_registry.bind → 4
        self._send(4, 0, struct.pack("<II", 0, 5))  # create_virtual_pointer(no seat: the default) → 5
        self._roundtrip(6)

    def _send(self, obj, opcode, body):
        self.sock.sendall(struct.pack("<II", obj, (8 + len(body)) << 16 | opcode) + body)

    def _roundtrip(self, callback):
        """wl_display.sync, reading events until its callback is done; the registry's globals seen."""
        self._send(1, 0, struct.pack("<I", callback))
        found = []
        while True:
            while len(self.buffer) < 8 or len(self.buffer) < (struct.unpack_from("<I", self.buffer, 4)[0] >> 16):
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise HarnessError("the compositor closed the connection")
                self.buffer += chunk
            obj, word = struct.unpack_from("<II", self.buffer)
            size, opcode = word >> 16, word & 0xffff
            body, self.buffer = self.buffer[8:size], self.buffer[size:]
            if obj == 1 and opcode == 0:
                raise HarnessError("Wayland protocol error: " + body[12:].split(b"\0")[0].decode(errors="replace"))
            if obj == 2 and opcode == 0:
                name, length = struct.unpack_from("<II", body)
                interface = body[8:8 + length - 1].decode()
                found.append((name, interface, struct.unpack_from("<I", body, 8 + (length + 3) // 4 * 4)[0]))
            if obj == callback and opcode == 0:
                return found

    def click(self, x, y, button=BUTTON_RIGHT):
        now = int(time.monotonic() * 1000) & 0xffffffff
        self._send(5, 1, struct.pack("<IIIII", now, x, y, self.width, self.height))  # motion_absolute
        self._send(5, 4, b"")  # frame
        self._roundtrip(7)
        time.sleep(0.3)  # the compositor places the new pointer before it takes its buttons
        for state in (1, 0):
            self._send(5, 2, struct.pack("<III", now + 300 + state, button, state))  # button
            self._send(5, 4, b"")
        self._roundtrip(8)

    def close(self):
        self.sock.close()


def _wl_string(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * (-len(data) % 4)


class GnomeSession(DesktopSession):
    """GNOME Shell headless on Wayland, with the AppIndicator extension (the tray host) or, for the
    stock desktop, without it. The shell needs a system bus to talk to; a second private bus stands in."""

    def __init__(self, extension=True, name="gnome", artifacts=None):
        super().__init__(tray="none", name=name, artifacts=artifacts)
        self.extension = extension
        self.wayland_display = None
        self.shell = None
        self.system_bus_address = None

    def __enter__(self):
        require_programs("gnome-shell", "gsettings", "dbus-daemon", "convert")
        return self._enter(self._start_desktop)

    def _start_desktop(self):
        self._folders()
        _start_system_bus(self)
        self._start_bus()
        self.gsettings("set", "org.gnome.shell", "enabled-extensions", "[]")
        self.gsettings("set", "org.gnome.desktop.interface", "clock-format", "24h")
        self.shell = self.spawn("gnome-shell", ["gnome-shell", "--headless", "--wayland", "--no-x11",
                                                "--virtual-monitor", "1280x800"],
                                env=self.environment(QT_QPA_PLATFORM=None))
        self._infrastructure.add(self.shell.pid)
        self.wait_for_name("org.gnome.Shell", timeout=60, what="GNOME Shell on the bus",
                           unless=lambda: self.shell.poll() is not None)
        runtime = os.path.join(self.root, "runtime")
        self.wayland_display = wait_until(
            lambda: next((os.path.basename(p) for p in glob.glob(os.path.join(runtime, "wayland-*"))
                          if not p.endswith(".lock")), None), DEFAULT_WAIT, "the shell's Wayland socket")
        # The shell's screenshot and window interfaces answer only the callers they know.
        for name in ("org.gnome.Screenshot", "org.freedesktop.impl.portal.desktop.gtk"):
            self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                      GLib.Variant("(su)", (name, 4)), "(u)")
        # The shell opens on the overview, which shows windows only as thumbnails; the desktop
        # itself, as after a click on "Activities", shows the dialogs.
        wait_until(self._overview_shown, 60, "the shell to open its overview")
        self.call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                  GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive", GLib.Variant("b", False))))
        wait_until(lambda: not self._overview_shown(), 30, "the overview to close")

    def _overview_shown(self):
        if self.shell.poll() is not None:
            raise HarnessError("gnome-shell ended: " + self.log_of(self.shell))
        try:
            return self.call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", ("org.gnome.Shell", "OverviewActive")), "(v)")[0]
        except GLib.Error:  # the name comes a moment before the shell's objects
            return False

    def environment(self, **extra):
        env = super().environment()
        env.update({"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "GNOME", "QT_QPA_PLATFORM": "wayland"})
        if self.system_bus_address:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus_address
        if self.wayland_display:
            env["WAYLAND_DISPLAY"] = self.wayland_display
        for name, value in extra.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = str(value)
        return env

    def gsettings(self, *args):
        return subprocess.run(["gsettings"] + list(args), env=self.environment(), capture_output=True, text=True,
                              timeout=30, check=True).stdout

    def start_panel(self):
        """The extension switched on: it becomes the watcher and its host at once."""
        if not self.extension:
            raise HarnessError("stock GNOME has no tray host to start")
        self.gsettings("set", "org.gnome.shell", "enabled-extensions", f"['{APPINDICATOR}']")
        self.wait_for_name(WATCHER_NAME, what="the AppIndicator extension to become the StatusNotifierWatcher",
                           unless=lambda: self.shell.poll() is not None)

    def crash_panel(self):
        """The shell's tray goes with the extension and comes back with it."""
        self.gsettings("set", "org.gnome.shell", "enabled-extensions", "[]")
        wait_until(lambda: self.name_owner(WATCHER_NAME) is None, DEFAULT_WAIT, "the extension's watcher to go")
        self.start_panel()

    def screenshot(self, name, area=None):
        os.makedirs(self.artifacts, exist_ok=True)
        path = os.path.join(self.artifacts, f"{name}.png")
        ok, _ = self.call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot",
                          "Screenshot", GLib.Variant("(bbs)", (False, False, path)), "(bs)")
        if not ok:
            raise HarnessError("the shell took no screenshot")
        if area:
            _crop(path, area)
        return path

    def windows_of(self, pid, visible=True):
        windows = self.call("org.gnome.Shell", "/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect",
                            "GetWindows", None, "(a{ta{sv}})")[0]
        # The shell does not say whose a window is; the application's dialogs carry its name.
        return [wid for wid, props in windows.items()
                if "Orvek Node" in props.get("title", "") and (not visible or not props.get("is-hidden"))]

    def panel_strip(self):
        # The right end, where the status icons are: the left shows the focused application's name,
        # which comes and goes with the application's dialog.
        return (800, 0, 480, 32)


class RemotePointer:
    """A pointer through mutter's remote desktop interface. It moves only relatively, so each click
    goes to the bottom-right corner first (away from the hot corner at the top left, which opens the
    overview) and from there to its point. While the session runs the shell shows an indicator in
    the top bar, left of the status icons, which moves them: find them after starting it."""

    RD = "org.gnome.Mutter.RemoteDesktop"

    def __init__(self, session):
        self.session = session
        self.path = session.call(self.RD, "/org/gnome/Mutter/RemoteDesktop", self.RD, "CreateSession", None,
                                 "(o)")[0]
        self._send("Start")

    def _send(self, method, args=None):
        self.session.call(self.RD, self.path, self.RD + ".Session", method, args)

    def click(self, x, y, button=0x111):  # BTN_RIGHT
        self._send("NotifyPointerMotionRelative", GLib.Variant("(dd)", (5000.0, 5000.0)))
        self._send("NotifyPointerMotionRelative", GLib.Variant("(dd)", (x - 1279.0, y - 799.0)))
        time.sleep(0.3)
        for pressed in (True, False):
            self._send("NotifyPointerButton", GLib.Variant("(ib)", (button, pressed)))

    def close(self):
        with contextlib.suppress(GLib.Error):
            self._send("Stop")


def find_picture(path, strip, picture):
    """Where in the strip of a screenshot the picture (width, height, RGB bytes) shows, as (x, y) on
    the screen, the best match if it is close (a panel may blend an icon at its new place a little
    differently); None when nowhere."""
    width, height, data = rgb_of(path, strip)
    w, h, wanted = picture
    greys = [grey(wanted, i) for i in range(0, len(wanted), 3)]
    best, where = None, None
    for y in range(height - h + 1):
        for x in range(width - w + 1):
            cost = 0
            for r in range(h):
                start = ((y + r) * width + x) * 3
                row = greys[r * w:(r + 1) * w]
                cost += sum(abs(grey(data, start + 3 * c) - row[c]) for c in range(w))
                if best is not None and cost >= best:
                    break
            if best is None or cost < best:
                best, where = cost, (strip[0] + x, strip[1] + y)
    return where if best is not None and best <= 12 * w * h else None


class X11PanelSession(_PanelCrash, DesktopSession):
    """A panel on Xvfb with no window manager: xfce4-panel, LXQt's or MATE's."""

    PANELS = ("xfce", "lxqt", "mate")

    def __init__(self, panel="xfce", name=None, artifacts=None):
        if panel not in self.PANELS:
            raise ValueError(panel)
        super().__init__(tray="none", name=name or panel, artifacts=artifacts)
        self.kind = panel

    def __enter__(self):
        require_programs({"xfce": "xfce4-panel", "lxqt": "lxqt-panel", "mate": "mate-panel"}[self.kind], "xprop")
        return super().__enter__()

    def _start_bus(self):
        super()._start_bus()
        # Without a window manager the panels wait for its desktop properties.
        for name, value in (("_NET_NUMBER_OF_DESKTOPS", "1"), ("_NET_CURRENT_DESKTOP", "0")):
            self.x("xprop", "-root", "-f", name, "32c", "-set", name, value)

    def environment(self, **extra):
        env = super().environment(**extra)
        if self.kind == "lxqt" and "XDG_CURRENT_DESKTOP" not in extra:
            env["XDG_CURRENT_DESKTOP"] = "LXQt"
            # Where Debian puts LXQt's defaults (its theme among them), as LXQt's session sets it.
            env["XDG_CONFIG_DIRS"] = "/etc/xdg:/usr/share"
        if self.kind == "mate" and "XDG_CURRENT_DESKTOP" not in extra:
            env["XDG_CURRENT_DESKTOP"] = "MATE"
        return env

    def start_panel(self):
        if self.kind == "xfce":
            return super().start_panel()
        if self.kind == "lxqt":
            folder = os.path.join(self.root, "config", "lxqt")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "panel.conf"), "w") as f:
                f.write(LXQT_PANEL)
            self.panel = self.spawn("lxqt-panel", ["lxqt-panel"])
        else:
            self.panel = self.spawn("mate-panel", ["mate-panel"])
        self.wait_for_name(WATCHER_NAME, what=f"{self.kind}'s panel to become the StatusNotifierWatcher",
                           unless=lambda: self.panel.poll() is not None)
        if self.panel.poll() is not None:
            raise HarnessError("the panel ended: " + self.log_of(self.panel))
        return None

    def panel_strip(self):
        # Every panel here sits along the top; MATE's second one along the bottom is not ours.
        return (0, 0, 1024, 48)


class KdeSession(_PanelCrash, DesktopSession):
    """KDE Plasma: kwin_wayland drawing into a window on a private Xvfb (so that `import` takes its
    screenshots and xdotool's clicks reach it), plasmashell as the panel, kded5 (started by the bus)
    as the watcher. Not part of CI: about 380 packages, `kwin-wayland plasma-workspace plasma-desktop
    qtwayland5 kactivitymanagerd`. kwin_wayland carries a file capability that exec refuses on some
    machines; a copy without it runs everywhere."""

    def __init__(self, name="kde", artifacts=None):
        super().__init__(tray="none", name=name, artifacts=artifacts)
        self.kwin = None
        self.system_bus_address = None

    def __enter__(self):
        require_programs("kwin_wayland", "plasmashell", "Xvfb", "import", "convert", "xdotool")
        return self._enter(self._start_desktop)

    def _start_desktop(self):
        self._start_x()
        _start_system_bus(self)
        self._start_bus()
        kwin = os.path.join(self.root, "kwin_wayland")
        shutil.copyfile(shutil.which("kwin_wayland"), kwin)
        os.chmod(kwin, 0o755)
        self.kwin = self.spawn("kwin_wayland", [kwin, "--x11-display", self.display, "--width", "1024", "--height",
                                                "768", "--socket", "wayland-kde", "--no-lockscreen",
                                                "--no-global-shortcuts"],
                               env=self.environment(KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1",
                                                    KWIN_WAYLAND_NO_PERMISSION_CHECKS="1", QT_QPA_PLATFORM=None,
                                                    WAYLAND_DISPLAY=None,
                                                    # what our scripts print (windows_of)
                                                    QT_LOGGING_RULES="kwin_scripting.debug=true"))
        self._infrastructure.add(self.kwin.pid)
        socket_path = os.path.join(self.root, "runtime", "wayland-kde")
        wait_until(lambda: _ended(self, self.kwin, "kwin_wayland") or os.path.exists(socket_path), DEFAULT_WAIT,
                   "kwin's Wayland socket")
        # Programs the bus starts (kded5 and the watcher in it) need the compositor too.
        env = {k: v for k, v in self.environment().items()
               if k in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
                        "KDE_SESSION_VERSION", "XDG_DATA_DIRS", "DBUS_SYSTEM_BUS_ADDRESS")}
        self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", GLib.Variant("(a{ss})", (env,)))

    def environment(self, **extra):
        env = super().environment()
        env.update({"XDG_SESSION_TYPE": "wayland", "XDG_CURRENT_DESKTOP": "KDE", "KDE_FULL_SESSION": "true",
                    "KDE_SESSION_VERSION": "5", "QT_QPA_PLATFORM": "wayland", "WAYLAND_DISPLAY": "wayland-kde"})
        if self.system_bus_address:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus_address
        for name, value in extra.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = str(value)
        return env

    def start_panel(self):
        self.panel = self.spawn("plasmashell", ["plasmashell", "--no-respawn"])
        self.wait_for_name(WATCHER_NAME, timeout=60, what="kded5 to become the StatusNotifierWatcher",
                           unless=lambda: self.panel.poll() is not None)
        if self.panel.poll() is not None:
            raise HarnessError("plasmashell ended: " + self.log_of(self.panel))

    def windows_of(self, pid, visible=True):
        """KWin's windows of process pid, read through a KWin script that prints them to kwin's log."""
        marker = f"orvek-windows-{time.monotonic_ns()}"
        script = os.path.join(self.root, f"{marker}.js")
        with open(script, "w") as f:
            f.write("var found = [];\n"
                    "workspace.clientList().forEach(function (c) {\n"
                    f"  if (c.pid == {pid}) found.push(String(c.internalId));\n"
                    "});\n"
                    f"print('{marker}:' + found.join(','));\n")
        self.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                  GLib.Variant("(ss)", (script, marker)), "(i)")
        self.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "start")
        line = wait_until(lambda: next((l for l in self.log_of(self.kwin).splitlines() if marker + ":" in l), None),
                          DEFAULT_WAIT, "KWin's script to answer")
        with contextlib.suppress(GLib.Error):
            self.call("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                      GLib.Variant("(s)", (marker,)), "(b)")
        return [w for w in line.split(marker + ":", 1)[1].strip().split(",") if w]

    def panel_strip(self):
        # Plasma's default panel runs along the bottom, the tray at its right end before the clock.
        return (512, 768 - 48, 360, 48)


def _ended(session, process, what):
    """Nothing while process runs; it raises once the process has ended, for wait_until's conditions."""
    if process.poll() is not None:
        raise HarnessError(f"{what} ended: " + session.log_of(process))
    return None


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip() or None
    except FileNotFoundError:
        return None


def _crop(path, area):
    x, y, width, height = area
    subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", path], check=True,
                   capture_output=True, timeout=30)


def make_session(kind, artifacts=None):
    if kind == "sway-wayland":
        return SwaySession("wayland", name=kind, artifacts=artifacts)
    if kind == "sway-xwayland":
        return SwaySession("xcb", name=kind, artifacts=artifacts)
    if kind == "sway-2x":
        return SwaySession(None, name=kind, artifacts=artifacts, scale=2)
    if kind == "gnome":
        return GnomeSession(True, name=kind, artifacts=artifacts)
    if kind == "gnome-stock":
        return GnomeSession(False, name=kind, artifacts=artifacts)
    if kind == "kde":
        return KdeSession(name=kind, artifacts=artifacts)
    if kind in X11PanelSession.PANELS:
        return X11PanelSession(kind, artifacts=artifacts)
    raise ValueError(f"no desktop {kind!r}")


# --- the glyph on the panel --------------------------------------------------------------------


def rgb_of(path, area):
    x, y, width, height = area
    data = subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8",
                           "rgb:-"], capture_output=True, check=True, timeout=30).stdout
    return width, height, data


def grey(data, i):
    return (data[i] * 299 + data[i + 1] * 587 + data[i + 2] * 114) // 1000


def icon_on_panel(with_icon, without_icon, strip):
    """Where the item is drawn and how: the part of the panel strip that the item changed (present in
    the first screenshot, gone from the second; a panel may draw a backdrop behind its tray, as
    waybar does), and in it the glyph, the pixels that differ from that part's own background, with
    how many of them stand out from it. None when nothing changed."""
    width, height, shown = rgb_of(with_icon, strip)
    _, _, bare = rgb_of(without_icon, strip)
    left, top, right, bottom = width, height, -1, -1
    for y in range(height):
        for x in range(width):
            i = (y * width + x) * 3
            if shown[i:i + 3] != bare[i:i + 3]:
                left, top, right, bottom = min(left, x), min(top, y), max(right, x), max(bottom, y)
    if right < 0:
        return None
    counts = collections.Counter(shown[(y * width + x) * 3:(y * width + x) * 3 + 3]
                                 for y in range(top, bottom + 1) for x in range(left, right + 1))
    background = counts.most_common(1)[0][0]
    backdrop = grey(background, 0)
    glyph = [(x, y) for y in range(top, bottom + 1) for x in range(left, right + 1)
             if max(abs(a - b) for a, b in zip(shown[(y * width + x) * 3:(y * width + x) * 3 + 3], background)) > 40]
    if not glyph:
        return None
    xs, ys = [x for x, _ in glyph], [y for _, y in glyph]
    contrasting = sum(1 for x, y in glyph if abs(grey(shown, (y * width + x) * 3) - backdrop) > 96)
    return {"x": strip[0] + min(xs), "y": strip[1] + min(ys), "width": max(xs) - min(xs) + 1,
            "height": max(ys) - min(ys) + 1, "contrasting": contrasting, "changed": {
                "x": strip[0] + left, "y": strip[1] + top, "width": right - left + 1, "height": bottom - top + 1}}


def glyph_problems(box, panel_height):
    """What keeps a person from seeing the glyph: too small for its slot, or too faint."""
    if box is None:
        return ["nothing is drawn where the icon should be"]
    problems = []
    # Panels give an icon a slot of 16 px or more; the old wide logo came out some 7 px high.
    if box["height"] < 13 or box["width"] < 12:
        problems.append(f"the glyph is {box['width']}x{box['height']} px, too small for a tray slot")
    if box["height"] > panel_height or box["width"] > 3 * panel_height:
        problems.append(f"{box['width']}x{box['height']} px changed: more than an icon")
    if box["contrasting"] < box["width"] * box["height"] // 6:
        problems.append(f"only {box['contrasting']} of the glyph's pixels stand out from the panel")
    return problems

