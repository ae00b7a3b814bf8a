#!/usr/bin/python3
"""A StatusNotifierWatcher of our own, for ordering the tray host's arrival at will.

It takes the watcher's name at once and registers its host only when told: a line "host" on its
standard input (or at once with --host). That is the order a panel such as waybar follows, with the
gap between the two steps held open for as long as a test likes. It prints "ready" once it owns the
name, and "item SERVICE/PATH" for every item that registers. Run with Debian's /usr/bin/python3.
"""

import sys
import threading

import gi

gi.require_version("GLib", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class Watcher:
    def __init__(self, connection):
        self.connection = connection
        self.items = []
        self.host = False

    def method(self, _conn, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # An item names either its bus name or, as Qt's does, only its object path.
            entry = sender + service if service.startswith("/") else service
            if entry not in self.items:
                self.items.append(entry)
                self.emit("StatusNotifierItemRegistered", GLib.Variant("(s)", (entry,)))
                print("item " + entry, flush=True)
        invocation.return_value(None)

    def get_property(self, _conn, _sender, _path, _iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self.host)
        return GLib.Variant("i", 0)

    def emit(self, signal, params=None):
        self.connection.emit_signal(None, PATH, NAME, signal, params)

    def register_host(self):
        if not self.host:
            self.host = True
            self.emit("StatusNotifierHostRegistered")
            print("host", flush=True)
        return False


def main():
    loop = GLib.MainLoop()
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(connection)
    interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    connection.register_object(PATH, interface, watcher.method, watcher.get_property, None)

    def acquired(*_):
        print("ready", flush=True)
        if "--host" in sys.argv:
            watcher.register_host()

    Gio.bus_own_name_on_connection(connection, NAME, Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *_: loop.quit())

    def read_commands():
        for line in sys.stdin:
            if line.strip() == "host":
                GLib.idle_add(watcher.register_host)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
