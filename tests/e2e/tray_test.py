#!/usr/bin/python3
"""Session-bus side of the tray tests.

  watcher [refuse-first]  serve a minimal org.kde.StatusNotifierWatcher; print "READY", then
                          "ITEM <bus name> <object path>" for every item that registers; with
                          refuse-first, the first registration gets an error and prints
                          "REFUSED <bus name> <object path>" instead
  props NAME PATH         print the item's org.kde.StatusNotifierItem properties as JSON
  layout NAME PATH        print the exported menu (com.canonical.dbusmenu GetLayout) as JSON:
                          a list of {"id", "label", "type", "enabled", "toggle-type",
                          "toggle-state", "visible"} for the top level
  click NAME PATH ID      send the menu item ID a "clicked" event and wait for the reply
  click-last NAME PATH ID the same, for an item that ends the program: its leaving the bus
                          without an answer counts as success
"""
import json
import sys

import dbus

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def plain(value):
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.Array, list, tuple, dbus.Struct)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return value


def serve_watcher(refuse_first):
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, "/StatusNotifierWatcher")
            self.items = []
            self.refuse = refuse_first

        @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
        def RegisterStatusNotifierItem(self, service, sender=None):
            path = service if service.startswith("/") else "/StatusNotifierItem"
            name = sender if service.startswith("/") else service
            if self.refuse:
                self.refuse = False
                print("REFUSED", name, path, flush=True)
                raise dbus.exceptions.DBusException("not now", name="org.example.Refused")
            self.items.append(name + path)
            print("ITEM", name, path, flush=True)
            self.StatusNotifierItemRegistered(name + path)

        @dbus.service.method(WATCHER, in_signature="s", out_signature="")
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemRegistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="s")
        def StatusNotifierItemUnregistered(self, service):
            pass

        @dbus.service.signal(WATCHER, signature="")
        def StatusNotifierHostRegistered(self):
            pass

        def _props(self):
            return {
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0),
            }

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
        def Get(self, interface, prop):
            return self._props()[prop]

        @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
        def GetAll(self, interface):
            return self._props()

    watcher = Watcher()
    name = dbus.service.BusName(WATCHER, bus)  # released when collected
    print("READY", flush=True)
    GLib.MainLoop().run()


def main(argv):
    if argv[1] == "watcher":
        serve_watcher(len(argv) > 2 and argv[2] == "refuse-first")
        return
    bus = dbus.SessionBus()
    obj = bus.get_object(argv[2], argv[3])
    if argv[1] == "props":
        props = obj.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        print(json.dumps(plain(props)))
    elif argv[1] == "layout":
        _, layout = obj.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        items = []
        for child in layout[2]:
            cid, props, _ = child
            p = plain(props)
            items.append({
                "id": int(cid),
                "label": p.get("label", ""),
                "type": p.get("type", "standard"),
                "enabled": p.get("enabled", True),
                "visible": p.get("visible", True),
                "toggle-type": p.get("toggle-type", ""),
                "toggle-state": p.get("toggle-state", -1),
            })
        print(json.dumps(items, ensure_ascii=False))
    elif argv[1] in ("click", "click-last"):
        try:
            obj.Event(dbus.Int32(int(argv[4])), "clicked", dbus.Int32(0, variant_level=1),
                      dbus.UInt32(0), dbus_interface=MENU)
        except dbus.exceptions.DBusException as e:
            if argv[1] != "click-last" or e.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
                raise
    else:
        raise SystemExit("unknown command " + argv[1])


if __name__ == "__main__":
    main(sys.argv)
