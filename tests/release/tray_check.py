#!/usr/bin/python3
"""The tray application of an installed release on a test desktop: its item, its menu with the node
running and connectivity connected, and the Qt it runs on, the OpenSSL of its https and the Node.js
of its connectivity runtime being the tree's own. packaging/prove-release runs this in fresh Debian
roots, with --library-path naming a folder that the application gets as LD_LIBRARY_PATH; any desktop
test machine can too:

    python3 tests/release/tray_check.py [--library-path DIR] ~/.local/opt/orvek-menu-node/bin/orvek-menu-node
"""

import argparse
import os
import socket
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "desktop"))

from desktop_session import DesktopSession, shown_text, wait_until  # noqa: E402
from orvek_app import CONNECTED, OrvekApp, network_line, status_of  # noqa: E402


def mapped_libraries(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return {line.split()[-1] for line in maps if len(line.split()) >= 6 and ".so" in line.split()[-1]}


class FirstBytes:
    """A listener on the loopback that keeps the first bytes its first client sends. Given as the
    directory's https address, it shows the application's TLS working: a client hello is a
    handshake record (0x16) of TLS (0x03)."""

    def __init__(self):
        self.listener = socket.create_server(("::1", 0), family=socket.AF_INET6)
        self.url = f"https://[::1]:{self.listener.getsockname()[1]}/"
        self.received = b""
        threading.Thread(target=self._take, daemon=True).start()

    def _take(self):
        connection, _ = self.listener.accept()
        with connection:
            connection.settimeout(30)
            while len(self.received) < 2:
                piece = connection.recv(64)
                if not piece:
                    break
                self.received += piece

    def tls_client_hello(self):
        return self.received[:2] == b"\x16\x03"


def main(program, library_path):
    tree = Path(program).resolve().parent.parent
    directory = FirstBytes()
    with DesktopSession(name="release-tray") as session:
        app = OrvekApp(session, program=program, ORVEK_DIRECTORY_URL=directory.url, LD_LIBRARY_PATH=library_path)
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
            # libcurl and its OpenSSL are the tree's own, and speak TLS.
            wait_until(directory.tls_client_hello, 60, "a TLS client hello at the directory's https address")
            libraries = mapped_libraries(app.pid)
            bundled = ("libQt6", "libsodium", "/plugins/", "libcurl", "libssl", "libcrypto")
            qt = sorted(path for path in libraries if any(name in path for name in bundled))
            print("Qt, libsodium, libcurl, OpenSSL and plugins loaded:", *qt, sep="\n  ")
            assert any("/libcurl.so" in path for path in qt), "no libcurl loaded"
            assert any("/libssl.so" in path for path in qt), "no OpenSSL loaded for https"
            outside = [path for path in qt if not path.startswith(str(tree) + "/")]
            assert not outside, f"loaded from outside the tree: {outside}"
            assert any("libqxcb.so" in path for path in qt), "the xcb platform plugin is not the tree's"
            # The runtime is started by the first healthy refresh and read by the next, 15 s later.
            menu.wait_for(lambda entries: CONNECTED.fullmatch(network_line(entries) or ""),
                          60, "the menu to show connectivity connected", unless=app.exited)
            runtimes = [os.readlink(f"/proc/{pid}/exe") for pid in app.runtime_pids()]
            print("connectivity runtime:", *runtimes)
            assert runtimes == [str(tree / "lib/orvek-menu-node/connectivity/nodejs")], \
                f"the runtime is not the tree's Node.js: {runtimes}"
            menu.click("Quit Orvek Node", until=app.exited, timeout=30, what="the application to end")
        assert app.process.returncode == 0, app.output()
    print("PASS: the tray item and its menu, node running and connectivity connected, on the tree's own Qt, "
          "https on its own OpenSSL, the runtime on its own Node.js")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="The tray application of an installed release on a test desktop.")
    parser.add_argument("--library-path", help="LD_LIBRARY_PATH for the application")
    parser.add_argument("program", help="PATH/bin/orvek-menu-node")
    arguments = parser.parse_args()
    main(os.path.abspath(arguments.program), arguments.library_path)
