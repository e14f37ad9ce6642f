#!/usr/bin/python3
"""Prints what the accessibility tree of the current display shows, as a person's screen reader
would read it: one JSON array of every accessible object of every application, each with its
application, role, name, text (for text views and entries), screen extents and whether
it is showing and has the keyboard focus."""
import json
import sys

import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 40
warnings.filterwarnings("ignore", category=DeprecationWarning)


def text_of(node):
    try:
        text = node.get_text_iface()
        if text is None:
            return None
        return text.get_text(0, text.get_character_count())
    except Exception:  # an object that went away meanwhile
        return None


def extents_of(node):
    try:
        component = node.get_component_iface()
        if component is None:
            return None
        e = component.get_extents(Atspi.CoordType.SCREEN)
        return [e.x, e.y, e.width, e.height]
    except Exception:
        return None


def walk(node, app, depth, out):
    if node is None or depth > MAX_DEPTH:
        return
    try:
        role = node.get_role_name()
        name = node.get_name()
        states = node.get_state_set()
        showing = states.contains(Atspi.StateType.SHOWING)
        focused = states.contains(Atspi.StateType.FOCUSED)
        count = node.get_child_count()
    except Exception:
        return
    out.append({"app": app, "role": role, "name": name, "text": text_of(node),
                "extents": extents_of(node), "showing": showing,
                "focused": focused})
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except Exception:
            continue
        walk(child, app, depth + 1, out)


def main():
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        walk(app, app.get_name(), 0, out)
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
