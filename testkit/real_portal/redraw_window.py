#!/usr/bin/python3
"""A window that fills the screen and changes its picture a set number of
times a second, the way a video or an animation keeps a compositor
redrawing. Under a compositor it is what a screen share sees.

    redraw_window.py REDRAWS_PER_SECOND
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

RATE = max(1, int(sys.argv[1]))
BANDS = 16

css = Gtk.CssProvider()
css.load_from_data(b".off { background-color: #808080; } .on { background-color: #ff3333; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)

window = Gtk.Window(title="Redraws")
row = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, homogeneous=True)
bands = []
for _ in range(BANDS):
    band = Gtk.EventBox()
    band.get_style_context().add_class("off")
    row.pack_start(band, True, True, 0)
    bands.append(band)
window.add(row)
state = {"n": 0}


def tick():
    # A lit band walks across grey ones: every redraw changes the picture.
    previous = bands[state["n"] % BANDS].get_style_context()
    previous.remove_class("on")
    previous.add_class("off")
    state["n"] += 1
    current = bands[state["n"] % BANDS].get_style_context()
    current.remove_class("off")
    current.add_class("on")
    return True


window.connect("destroy", Gtk.main_quit)
window.fullscreen()
window.show_all()
GLib.timeout_add(max(1, round(1000 / RATE)), tick)
print("ready", flush=True)
Gtk.main()
