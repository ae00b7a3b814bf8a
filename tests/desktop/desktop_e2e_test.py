#!/usr/bin/python3
"""One whole desktop, end to end, with the application from the installed tree: started before the
desktop's tray host (the order of a log-in, when the autostart entry and the panel start together),
its item registering once the host is ready, the menu's 20 entries read and a command clicked over
dbusmenu, the dialog it opens, the glyph found on the panel at a size and contrast a person can see;
then again with the panel first, and after the panel has crashed and come back. The desktop is named
by ORVEK_E2E_DESKTOP (see desktops.py); screenshots go to the artifacts.

On stock GNOME there is no tray host: the application must keep running and say so, its notification
must offer the node's commands as buttons, and the command line must control it."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import HarnessError, shown_text, wait_until  # noqa: E402
from desktops import RemotePointer, find_picture, glyph_problems, icon_on_panel, make_session, rgb_of  # noqa: E402
from orvek_app import RUNNING, OrvekApp, hold_still, wait_for_state  # noqa: E402

DESKTOP = os.environ.get("ORVEK_E2E_DESKTOP", "xfce")
BUILD = os.environ.get("ORVEK_DESKTOP_BUILD_DIR", "")
FIRST_RUNNING = 60


def install_tree(folder):
    """`cmake --install` of the build, laid out as a package or scripts/install would lay it out."""
    if not os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")):
        raise HarnessError(f"no build to install: ORVEK_DESKTOP_BUILD_DIR={BUILD!r}")
    tree = os.path.join(folder, "tree")
    subprocess.run(["cmake", "--install", BUILD, "--prefix", tree], check=True, capture_output=True, timeout=120)
    # Readable by the desktop's user, when that is not us.
    for parent, _, files in os.walk(folder):
        os.chmod(parent, 0o755)
        for name in files:
            path = os.path.join(parent, name)
            os.chmod(path, os.stat(path).st_mode | 0o444)
    return tree


def clear_of_the_minute_turn():
    """Panels show a clock; two screenshots compared for the icon must not straddle a new minute."""
    seconds = time.localtime().tm_sec
    if seconds >= 50:
        time.sleep(61 - seconds)


class DesktopEndToEnd(unittest.TestCase):

    def test_the_item_on_this_desktop(self):
        started = time.monotonic()
        folder = tempfile.mkdtemp(prefix="orvek-installed-")
        self.addCleanup(shutil.rmtree, folder, True)
        tree = install_tree(folder)
        session = make_session(DESKTOP)
        # The tree's icons are the session's, as /usr/share's are: the panel finds the symbolic icon by
        # name there.
        session.session_env["XDG_DATA_DIRS"] = os.path.join(tree, "share") + ":/usr/local/share:/usr/share"
        with session:
            app = OrvekApp(session, program=os.path.join(tree, "bin", "orvek-menu-node"))
            app.wait_for_node()
            wait_until(lambda: "no system tray is available" in app.output() or app.exited(), 30,
                       "the application to say that there is no tray yet")
            self.assertTrue(app.running(), app.output())

            if DESKTOP == "gnome-stock":
                self.stock_gnome(session, app, os.path.join(tree, "bin", "orvek-menu-node"))
                return
            if DESKTOP == "sway-2x":
                self.doubled_sway(session, app)
                return

            # The host comes after the application.
            session.start_panel()
            item = app.item(timeout=30)
            properties = item.properties()
            # The symbolic icon by name where the panel draws it in its own colour; the pixmaps always.
            self.assertEqual(properties["IconName"], "orvek-menu-node-symbolic" if DESKTOP in ("gnome", "kde") else "")
            self.assertTrue(properties["IconPixmap"])
            with item.follow() as menu:
                wait_for_state(menu, app, RUNNING, FIRST_RUNNING)
                self.assertEqual(len(menu.entries), 20)
                print(f"{DESKTOP}: menu", [shown_text(e.label) for e in menu.entries])

                # A command that opens a dialog, clicked as the panel does.
                menu.click("About Node Counts", until=lambda: session.windows_of(app.pid), timeout=30,
                           what="the counts dialog to show")
                # Listed by the compositor a moment before its first frame is drawn.
                hold_still(1)
                print(f"{DESKTOP}: dialog", session.screenshot(f"e2e-{DESKTOP}-dialog"))

            # The panel with the item, then, once the application has ended as a log-out ends it,
            # without: where they differ is the glyph.
            strip = session.panel_strip()
            clear_of_the_minute_turn()
            with_icon = session.screenshot(f"e2e-{DESKTOP}-panel")
            app.process.terminate()
            self.assertEqual(app.wait_exit(30), 0, app.output())
            without_icon = wait_until(
                lambda: (lambda path: path if icon_on_panel(with_icon, path, strip) else None)(
                    session.screenshot(f"e2e-{DESKTOP}-panel-without")), 30, "the item to leave the panel")
            box = icon_on_panel(with_icon, without_icon, strip)
            print(f"{DESKTOP}: glyph on the panel", box, with_icon)
            self.assertEqual(glyph_problems(box, strip[3]), [])

            # The other order: the host first. The menu as the desktop draws it, opened with a real
            # right click where the X server lets us click, for the README's gallery.
            again = OrvekApp(session, program=os.path.join(tree, "bin", "orvek-menu-node"), data=app.data,
                             config=app.config)
            again.item(timeout=30)
            # The panel crashes and comes back: the item registers with its new watcher.
            session.crash_panel()
            session.wait_for_item(again.pid, timeout=30, unless=again.exited)
            if DESKTOP.startswith("sway"):
                print(f"{DESKTOP}: menu", self.open_sway_menu(session, box))
            elif DESKTOP == "kde":
                print(f"{DESKTOP}: menu", self.open_kde_menu(session, box))
            elif session.display is not None:
                print(f"{DESKTOP}: menu", self.open_menu(session, box))
            elif DESKTOP == "gnome":
                print(f"{DESKTOP}: menu", self.open_gnome_menu(session, box, with_icon))
        print(f"{DESKTOP}: the whole run took {time.monotonic() - started:.1f} s")

    def doubled_sway(self, session, app):
        # Nobody chose a platform: on sway the application takes Wayland, so that its dialogs are drawn at
        # the output's scale, where through Xwayland they would be drawn at 1x and doubled.
        session.start_panel()
        with app.item(timeout=30).follow() as menu:
            wait_for_state(menu, app, RUNNING, FIRST_RUNNING)
            menu.click("About Node Counts", until=lambda: session.windows_of(app.pid), timeout=30,
                       what="the counts dialog to show")
            hold_still(1)
            print(f"{DESKTOP}: dialog", session.screenshot(f"e2e-{DESKTOP}-dialog"))
            self.assertEqual(session.shells_of(app.pid), ["xdg_shell"])
        outputs = json.loads(session.swaymsg("-t", "get_outputs", "-r"))
        self.assertEqual([o.get("scale") for o in outputs], [2.0])

    def open_menu(self, session, box):
        # The panel may take a moment to draw an item it has just been told of.
        session.wait_for_screen(f"e2e-{DESKTOP}-panel-again", (box["x"], box["y"], box["width"], box["height"]),
                                lambda rgb: len({rgb[i:i + 3] for i in range(0, len(rgb) - 2, 3)}) > 2)
        before = set(session.top_level_popups())
        session.x("xdotool", "mousemove", str(box["x"] + box["width"] // 2), str(box["y"] + box["height"] // 2),
                  "click", "3")
        popups = wait_until(lambda: [w for w in session.top_level_popups() if w not in before], 20,
                            "the tray menu to open")
        hold_still(0.5)
        shown = session.window_info(popups[0])
        left = max(0, min(shown["x"], box["x"]) - 16)
        right = min(max(shown["x"] + shown["width"], box["x"] + box["width"]) + 16, 1024)
        path = session.screenshot(f"e2e-{DESKTOP}-menu",
                                  area=(left, 0, right - left, shown["y"] + shown["height"] + 16))
        session.close_popup(popups[0])
        return path

    def open_sway_menu(self, session, box):
        """waybar's menu, opened with real right clicks: a virtual pointer gives the headless seat a
        pointer, and its first click on the item makes waybar build the menu, which fills in from the
        bus in the background; sway's own seat command, which works once the seat has a pointer, then
        clicks again to show it. A picture of the corner with the menu."""
        session.wait_for_screen(f"e2e-{DESKTOP}-panel-again", (box["x"], box["y"], box["width"], box["height"]),
                                lambda rgb: len({rgb[i:i + 3] for i in range(0, len(rgb) - 2, 3)}) > 2)
        x, y = box["x"] + box["width"] // 2, box["y"] + box["height"] // 2
        below = (x - 450, 40, 450, 300)
        before = session.pixels(session.screenshot(f"e2e-{DESKTOP}-before-menu"), below)
        pointer = session.pointer()
        try:
            pointer.click(x, y)
            hold_still(1)
            session.swaymsg("seat", "-", "cursor", "set", str(x), str(y))
            hold_still(0.3)
            session.swaymsg("seat", "-", "cursor", "press", "button3")
            session.swaymsg("seat", "-", "cursor", "release", "button3")
            session.wait_for_screen(f"e2e-{DESKTOP}-menu", below, lambda rgb: rgb != before,
                                    what="waybar's menu to open")
            hold_still(0.5)
            return session.screenshot(f"e2e-{DESKTOP}-menu", area=(x - 460, 0, 1280 - (x - 460), 460))
        finally:
            pointer.close()

    def open_kde_menu(self, session, box):
        """Plasma's menu, a window of the compositor inside kwin's window on Xvfb: a real right click
        there, and a picture of the corner once the menu has opened above the panel."""
        session.wait_for_screen(f"e2e-{DESKTOP}-panel-again", (box["x"], box["y"], box["width"], box["height"]),
                                lambda rgb: len({rgb[i:i + 3] for i in range(0, len(rgb) - 2, 3)}) > 2)
        # Plasma moves the icons beside ours when ours goes, so the box of what changed runs on to
        # the right of it; the icon itself is at the box's left end.
        x, y = box["x"] + min(box["width"], box["height"]) // 2, box["y"] + box["height"] // 2
        above = (max(0, x - 400), max(0, box["y"] - 400), 400, 360)
        before = session.pixels(session.screenshot(f"e2e-{DESKTOP}-before-menu"), above)
        session.x("xdotool", "mousemove", str(x), str(y), "click", "3")
        session.wait_for_screen(f"e2e-{DESKTOP}-menu", above, lambda rgb: rgb != before, what="Plasma's menu to open")
        hold_still(0.5)
        top = max(0, box["y"] - 560)
        return session.screenshot(f"e2e-{DESKTOP}-menu", area=(max(0, x - 460), top, 1024 - max(0, x - 460), 768 - top))

    def open_gnome_menu(self, session, box, with_icon):
        """The shell's menu, opened with a real right click through a remote desktop session, whose
        indicator first moves the icon: it is found again by its pixels."""
        area = (box["x"], box["y"], box["width"], box["height"])
        # The extension shows "…" in the icon's place until it has loaded the icon.
        glyph = rgb_of(with_icon, area)
        session.wait_for_screen(f"e2e-{DESKTOP}-panel-again", area, lambda rgb: rgb == glyph[2],
                                what="the icon to be drawn again")
        strip = session.panel_strip()
        pointer = RemotePointer(session)
        try:
            moved = wait_until(lambda: (lambda at: at if at and at[0] != box["x"] else None)(
                find_picture(session.screenshot(f"e2e-{DESKTOP}-remote"), strip, glyph)), 20,
                "the icon to make room for the remote desktop indicator", interval=0.3)
            x, y = moved[0] + box["width"] // 2, moved[1] + box["height"] // 2
            below = (x - 300, 40, 300, 300)
            before = session.pixels(session.screenshot(f"e2e-{DESKTOP}-before-menu"), below)
            pointer.click(x, y)
            session.wait_for_screen(f"e2e-{DESKTOP}-menu", below, lambda rgb: rgb != before,
                                    what="the shell's menu to open")
            hold_still(0.5)
            return session.screenshot(f"e2e-{DESKTOP}-menu", area=(x - 460, 0, 1280 - (x - 460), 800))
        finally:
            pointer.close()

    def stock_gnome(self, session, app, program):
        hold_still(2)
        self.assertTrue(app.running(), app.output())
        self.assertIsNone(session.name_owner("org.kde.StatusNotifierWatcher"))
        print(f"{DESKTOP}: without a tray", session.screenshot(f"e2e-{DESKTOP}-desktop"))

        def cli(*arguments):
            done = subprocess.run([program, *arguments], env=session.environment(), capture_output=True,
                                  text=True, timeout=90)
            return done.returncode, done.stdout + done.stderr

        code, text = cli("status")
        self.assertEqual(code, 0, text)
        self.assertIn("Orvek Node", text)

        # GNOME's own notification server is told of each change of the node; what it is sent is
        # read off the bus, as a monitor sees it. Its buttons follow the node: Start once stopped.
        monitor = subprocess.Popen(["dbus-monitor", "--session",
                                    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
                                   env=session.environment(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True)
        self.addCleanup(monitor.kill)
        hold_still(0.5)  # the monitor in place before the change
        code, text = cli("stop")
        self.assertEqual(code, 0, text)
        wait_until(lambda: not app.node_pids(), 60, "the node to stop")
        code, text = cli("status")
        self.assertIn("Stopped", text)
        hold_still(1)
        monitor.kill()
        sent = monitor.communicate(timeout=10)[0]
        self.assertIn('string "Start"', sent, "the notification's buttons after a stop")
        self.assertIn('string "Quit"', sent)

        code, text = cli("start")
        self.assertEqual(code, 0, text)
        app.wait_for_node()
        code, text = cli("quit")
        self.assertEqual(code, 0, text)
        self.assertEqual(app.wait_exit(60), 0, app.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
