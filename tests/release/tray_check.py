#!/usr/bin/python3
"""The tray application of an installed release on a test desktop: its item, its menu with the node
running, and the Qt it runs on being the tree's own. packaging/prove-release runs this in fresh
Debian roots; any desktop test machine can too:

    python3 tests/release/tray_check.py ~/.local/opt/orvek-menu-node/bin/orvek-menu-node
"""

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "desktop"))

from desktop_session import DesktopSession, shown_text  # noqa: E402
from orvek_app import OrvekApp, status_of  # noqa: E402


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return {line.split()[-1] for line in maps if len(line.split()) >= 6 and ".so" in line.split()[-1]}


def main(program):
    tree = Path(program).resolve().parent.parent
    with DesktopSession(name="release-tray") as session:
        app = OrvekApp(session, program=program)
        with app.item(60).follow() as menu:
            # A release build has its release key, so its update line differs from the test builds':
            # the node's own status is what counts here.
            menu.wait_for(lambda entries: status_of(entries) == "Running", 90, "the menu to show the node running",
                          unless=app.exited)
            app.wait_for_node()
            labels = [shown_text(entry.label) for entry in menu.entries]
            print("menu:", " | ".join(label for label in labels if label))
            for wanted in ("Stop Node", "Quit Orvek Node"):
                assert wanted in labels, f"no {wanted} in the menu"
            libraries = mapped_libraries(app.pid)
            bundled = ("libQt6", "libsodium", "/plugins/")
            qt = sorted(path for path in libraries if any(name in path for name in bundled))
            print("Qt, libsodium and plugins loaded:", *qt, sep="\n  ")
            # The OpenSSL of the built-in libcurl, found through the tree's run paths.
            print("OpenSSL loaded:", *sorted(p for p in libraries if "libssl" in p or "libcrypto" in p), sep="\n  ")
            outside = [path for path in qt if not path.startswith(str(tree) + "/")]
            assert not outside, f"loaded from outside the tree: {outside}"
            assert any("libqxcb.so" in path for path in qt), "the xcb platform plugin is not the tree's"
            menu.click("Quit Orvek Node", until=app.exited, timeout=30, what="the application to end")
        assert app.process.returncode == 0, app.output()
    print("PASS: the tray item and its menu, node running, on the tree's own Qt")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: tray_check.py PATH/bin/orvek-menu-node")
    main(os.path.abspath(sys.argv[1]))
