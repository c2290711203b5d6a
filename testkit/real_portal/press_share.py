#!/usr/bin/python3
"""Answers the desktop portal's screen-share dialog as a user would: finds
the dialog in the accessibility tree, and once its list offers a monitor,
chooses the first one and presses the dialog's button. Keeps watching for
the next dialog until it is ended.

    press_share.py [Share|Cancel]
"""
import sys
import time

import pyatspi

BUTTON = sys.argv[1] if len(sys.argv) > 1 else "Share"


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate"):
            return action.doAction(i)
    return action.doAction(0) if action.nActions else False


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def labelled(node, text):
    # GTK names a button by its mnemonic label and its text ("_Share Share").
    return text in (node.name or "").replace("_", "").split()


def find_dialog():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or "portal" not in (app.name or ""):
            continue
        for node in walk(app):
            if node.getRoleName() == "push button" and labelled(node, BUTTON):
                return app, node
    return None, None


def choose_monitor(app):
    # The dialog's list of monitors: its first row must be selected before
    # the Share button is enabled.
    for node in walk(app):
        role = node.getRoleName()
        if role in ("list item", "radio button", "check box", "toggle button") and showing(node):
            try:
                press(node)
            except Exception:
                pass
            return True
    return False


while True:
    try:
        app, button = find_dialog()
        if button is not None:
            if BUTTON == "Share":
                choose_monitor(app)
                time.sleep(0.3)
            if button.getState().contains(pyatspi.STATE_SENSITIVE):
                press(button)
                print("pressed %s" % BUTTON, flush=True)
                time.sleep(1.0)
            else:
                print("%s not yet enabled" % BUTTON, flush=True)
    except Exception as e:  # the tree changes under our feet while a dialog closes
        print("retry: %s" % e, flush=True)
    time.sleep(0.2)
