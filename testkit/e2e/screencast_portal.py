#!/usr/bin/python3
"""A stand-in for the desktop portal's ScreenCast interface on the session bus.

It answers CreateSession, SelectSources and Start as the real portal does
(each through a Request object's Response signal), chooses the PipeWire node
named on the command line instead of asking a user, and hands out a
connection to the PipeWire daemon of $XDG_RUNTIME_DIR with
OpenPipeWireRemote. Every call is written to the log file as one line
"Method key=value ...", for the test to read. Prints "ready" once it owns the
portal's bus name.

    screencast_portal.py NODE_NAME LOG_FILE [--cancel] [--dialog-ms=N]

--cancel answers Start as a dismissed dialog. --dialog-ms answers Start only
after N milliseconds, as a user who takes their time over the system's
dialog. SIGUSR1 closes every session from the portal's side, with the
Closed signal, as the system does when its own indicator ends a share.
"""
import json
import os
import signal
import socket
import subprocess
import sys

from gi.repository import Gio, GLib

NODE_NAME, LOG = sys.argv[1], sys.argv[2]
CANCEL = "--cancel" in sys.argv[3:]
DIALOG_MS = ([int(a.split("=", 1)[1]) for a in sys.argv[3:] if a.startswith("--dialog-ms=")] or [0])[-1]

XML = """
<node>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session" direction="in"/><arg type="s" name="parent" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
sessions = {}  # path: (registration, the caller's unique name)


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


def sender_path(sender):
    return sender[1:].replace(".", "_")


def respond(sender, token, code, results, delay_ms=20):
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender_path(sender), token)

    def emit():
        bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (code, results)))
        return False

    # After the method's reply, as the real portal answers.
    GLib.timeout_add(delay_ms, emit)
    return path


def node_id(name):
    for obj in json.loads(subprocess.run(["pw-dump"], capture_output=True, text=True).stdout or "[]"):
        if obj.get("type") == "PipeWire:Interface:Node" and \
                (obj.get("info") or {}).get("props", {}).get("node.name") == name:
            return obj["id"]
    return None


def on_session_call(conn, sender, path, iface, method, params, invocation):
    log("Close session=%s" % path)
    entry = sessions.pop(path, None)
    if entry is not None:
        bus.unregister_object(entry[0])
    invocation.return_value(None)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "CreateSession":
        options = params.unpack()[0]
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (sender_path(sender), options["session_handle_token"])
        info = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]
        sessions[session] = (bus.register_object(session, info, on_session_call, None, None), sender)
        log("CreateSession session=%s" % session)
        invocation.return_value(GLib.Variant("(o)", (respond(sender, options["handle_token"], 0, {
            "session_handle": GLib.Variant("s", session)}),)))
    elif method == "SelectSources":
        session, options = params.unpack()
        log("SelectSources types=%d multiple=%s cursor_mode=%s" % (
            options.get("types", 0), options.get("multiple"), options.get("cursor_mode")))
        invocation.return_value(GLib.Variant("(o)", (respond(sender, options["handle_token"], 0, {}),)))
    elif method == "Start":
        session, parent, options = params.unpack()
        node = node_id(NODE_NAME)
        log("Start node=%s" % node)
        if CANCEL or node is None:
            results = {}
            code = 1 if CANCEL else 2
        else:
            stream = (node, {"source_type": GLib.Variant("u", 1), "size": GLib.Variant("(ii)", (640, 360))})
            results = {"streams": GLib.Variant("a(ua{sv})", [stream])}
            code = 0
        invocation.return_value(GLib.Variant("(o)", (respond(sender, options["handle_token"], code, results,
                                                             max(20, DIALOG_MS)),)))
    elif method == "OpenPipeWireRemote":
        remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        remote.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
        fds = Gio.UnixFDList.new()
        index = fds.append(remote.fileno())
        remote.close()
        log("OpenPipeWireRemote")
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (index,)), fds)


def close_sessions():
    for path, (registration, owner) in list(sessions.items()):
        log("Closed session=%s" % path)
        bus.emit_signal(owner, path, "org.freedesktop.portal.Session", "Closed", GLib.Variant("(a{sv})", ({},)))
        bus.unregister_object(registration)
        del sessions[path]
    return True


def on_property(conn, sender, path, iface, name):
    return GLib.Variant("u", {"AvailableSourceTypes": 3, "AvailableCursorModes": 3, "version": 4}[name])


info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
bus.register_object("/org/freedesktop/portal/desktop", info, on_call, on_property, None)


def acquired(*_):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, close_sessions)
GLib.MainLoop().run()
