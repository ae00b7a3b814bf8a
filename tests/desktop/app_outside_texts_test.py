#!/usr/bin/python3
"""Texts that come from outside the application reach the panel exactly as written. The menu's
labels travel as dbusmenu labels, where "_" marks a mnemonic, and Qt turns the first "&" of a
title into one: an underscore or an ampersand in a text the application did not write (here the
connectivity runtime's error, read from its status file) must neither vanish nor move."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from desktop_session import DesktopSession, shown_text  # noqa: E402
from orvek_app import RUNNING, OrvekApp, wait_for_state  # noqa: E402


def write_status(app, error):
    """The runtime's status file, fresh, saying it is not connected because of error."""
    path = os.path.join(app.data, "p2p-status.json")
    with open(path + ".tmp", "w") as f:
        json.dump({"updated": time.time() * 1000, "connected": 0, "error": error}, f)
    os.replace(path + ".tmp", path)


class OutsideTextsInTheMenu(unittest.TestCase):

    def test_underscores_and_ampersands_from_the_runtime_show_as_written(self):
        texts = ["relay_one & relay_two: no route", "__init__ && _x_", "&", "_"]
        with DesktopSession(name="app-outside-texts") as session:
            # The bundled runtime would write the status file itself; this one leaves at once.
            app = OrvekApp(session, ORVEK_RUNTIME_EXIT_AT_ONCE="0")
            with app.item().follow() as menu:
                wait_for_state(menu, app, RUNNING, 60)
                for text in texts:
                    write_status(app, text)
                    menu.click("Refresh Status", first_wait=12,
                               until=lambda: shown_text(menu.entries[10].label) == text,  # noqa: B023
                               what=f"the connectivity line to read {text!r}")
                    self.assertEqual(len(menu.entries), 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
