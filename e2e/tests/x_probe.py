#!/usr/bin/python3
"""A small X client for the end-to-end tests, run on the agent's display.

  x_probe.py window X Y W H   shows a window at (X, Y): a click area above a text entry and prints one JSON
                              line per button press, key press and entry change on stdout
  x_probe.py pressed          prints the keys and pointer buttons the X server holds down
  x_probe.py painter X Y W H  shows a plain window at (X, Y); for every line "RRGGBB" on stdin
                              fills it with that colour and prints the wall-clock time (ms)
                              at which the X server had done it
  x_probe.py focus-pointed    gives the keyboard focus to the top-level window under the
                              pointer, as a click-to-focus window manager would (the test
                              displays have none)
"""
import ctypes
import json
import sys


POINTER_ROOT = 1
REVERT_TO_POINTER_ROOT = 1
CURRENT_TIME = 0


def open_x11():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open display")
    return x11, display


def query_pointer(x11, display):
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
    root, child = ctypes.c_ulong(), ctypes.c_ulong()
    rx, ry, wx, wy = (ctypes.c_int() for _ in range(4))
    mask = ctypes.c_uint()
    x11.XQueryPointer(display, x11.XDefaultRootWindow(display), ctypes.byref(root),
                      ctypes.byref(child), ctypes.byref(rx), ctypes.byref(ry),
                      ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
    return child.value, rx.value, ry.value, mask.value


def focus_pointed():
    x11, display = open_x11()
    child, _, _, _ = query_pointer(x11, display)
    if not child:
        child = POINTER_ROOT  # over the bare root: let the focus follow the pointer
    x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XSetInputFocus(display, child, REVERT_TO_POINTER_ROOT, CURRENT_TIME)
    x11.XSync(display, 0)


def pressed():
    x11, display = open_x11()
    x11.XQueryKeymap.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    keymap = ctypes.create_string_buffer(32)
    x11.XQueryKeymap(display, keymap)
    keys = [i * 8 + b for i, byte in enumerate(keymap.raw) for b in range(8) if byte & (1 << b)]
    _, x, y, mask = query_pointer(x11, display)
    # Button1Mask..Button5Mask are bits 8 to 12 of the state.
    buttons = [n for n in range(1, 6) if mask & (1 << (7 + n))]
    print(json.dumps({"keys": keys, "buttons": buttons, "pointer": [x, y]}))


def painter(x, y, w, h):
    import time
    x11, display = open_x11()
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), x, y, w, h, 0, 0, 0)
    x11.XMapRaised(display, window)
    x11.XSync(display, 0)
    print("ready", flush=True)
    for line in sys.stdin:
        x11.XSetWindowBackground(display, window, int(line.strip(), 16))
        x11.XClearWindow(display, window)
        x11.XSync(display, 0)
        print(int(time.time() * 1000), flush=True)


def window(x, y, w, h):
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    def emit(**event):
        print(json.dumps(event, ensure_ascii=False), flush=True)

    win = Gtk.Window(title="nvr-e2e-probe")
    win.set_default_size(w, h)
    win.move(x, y)
    # Clicks are reported from the area above the entry; the entry keeps the keyboard focus.
    area = Gtk.EventBox()
    area.set_size_request(w, max(h - 40, 10))
    entry = Gtk.Entry()
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    box.pack_start(area, True, True, 0)
    box.pack_start(entry, False, False, 0)
    win.add(box)

    def on_button(_widget, event):
        emit(ev="button", button=event.button, x=int(event.x_root), y=int(event.y_root))
        return False

    def on_key(_widget, event):
        emit(ev="key", keyval=event.keyval, hw=event.hardware_keycode)
        return False

    area.connect("button-press-event", on_button)
    win.connect("key-press-event", on_key)
    entry.connect("changed", lambda e: emit(ev="text", text=e.get_text()))
    win.connect("destroy", Gtk.main_quit)

    def ready():
        win.present()
        entry.grab_focus()
        origin = win.get_window().get_origin()
        emit(ev="ready", x=origin[1], y=origin[2])
        return False

    win.show_all()
    GLib.timeout_add(100, ready)
    Gtk.main()


if __name__ == "__main__":
    if sys.argv[1:2] == ["pressed"]:
        pressed()
    elif sys.argv[1:2] == ["focus-pointed"]:
        focus_pointed()
    elif sys.argv[1:2] == ["painter"] and len(sys.argv) == 6:
        painter(*map(int, sys.argv[2:6]))
    elif sys.argv[1:2] == ["window"] and len(sys.argv) == 6:
        window(*map(int, sys.argv[2:6]))
    else:
        sys.exit(__doc__)
