#!/usr/bin/python3
"""Watches an X display (black root, no window manager) for the program's window.

    first_frame.py TIMEOUT_S [SCREENSHOT.png]

Prints, as wall-clock seconds, "mapped T" when anything is drawn on the root (GTK's empty
window) and "painted T" when the screen shows the page: many distinct colours (gradients,
text) where an empty window or an unpainted web view has one or two. Then, when
a screenshot path is given, waits for "shot" on stdin and saves the screen there."""
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

timeout = float(sys.argv[1])
shot = sys.argv[2] if len(sys.argv) > 2 else None
root = Gdk.get_default_root_window()
width, height = root.get_width(), root.get_height()


strip = min(height, 200)  # the window's top, where the page has its header


def colours():
    """Distinct colours in every 4th row and every 4th pixel of the screen's top."""
    pb = Gdk.pixbuf_get_from_window(root, 0, 0, width, strip)
    data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
    seen = set()
    for y in range(0, strip, 4):
        row = data[y * stride : y * stride + width * n]
        seen.update(row[i : i + 3] for i in range(0, len(row), 4 * n))
    seen.discard(b"\0\0\0")
    return len(seen)


deadline = time.time() + timeout
mapped = painted = None
while time.time() < deadline and painted is None:
    now = time.time()
    c = colours()
    if mapped is None and c > 0:
        mapped = now
        print(f"mapped {now:.3f}", flush=True)
    if c > 40:
        painted = now
        print(f"painted {now:.3f}", flush=True)
    time.sleep(0.01)
if painted is None:
    print("painted none", flush=True)

if shot:
    sys.stdin.readline()
    Gdk.pixbuf_get_from_window(root, 0, 0, width, height).savev(shot, "png", [], [])
    print("shot", flush=True)
