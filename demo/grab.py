#!/usr/bin/python3
"""Saves the X root window of $DISPLAY as a PNG, through GDK (python3-gi).

    demo/grab.py OUT.png
"""

import sys

import gi

gi.require_version('Gdk', '3.0')
from gi.repository import Gdk  # noqa: E402


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    opened, _ = Gdk.init_check([])
    root = Gdk.get_default_root_window() if opened else None
    if root is None:
        print('cannot open the display', file=sys.stderr)
        return 1
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    if pixbuf is None:
        print('cannot read the root window', file=sys.stderr)
        return 1
    pixbuf.savev(argv[1], 'png', [], [])
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
