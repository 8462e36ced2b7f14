#!/usr/bin/python3
"""Renders the program's mark (org.quillfern.vault.svg) into the PNGs beside it, at the sizes a
desktop and the window use; with --check, renders into memory and fails when a committed PNG no
longer shows what the drawing does. Needs Debian's python3-gi with GdkPixbuf and its SVG loader
(librsvg2-common)."""
import os
import sys

import gi

gi.require_version('GdkPixbuf', '2.0')
from gi.repository import GdkPixbuf  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = ((32, '32x32.png'), (128, '128x128.png'), (256, '128x128@2x.png'))


def pixels(picture):
    stride, width, channels = picture.get_rowstride(), picture.get_width(), picture.get_n_channels()
    data = picture.get_pixels()
    return b''.join(data[y * stride:y * stride + width * channels] for y in range(picture.get_height()))


def main():
    check = sys.argv[1:] == ['--check']
    stale = []
    for size, name in SIZES:
        drawn = GdkPixbuf.Pixbuf.new_from_file_at_size(os.path.join(HERE, 'org.quillfern.vault.svg'), size, size)
        path = os.path.join(HERE, name)
        if not check:
            drawn.savev(path, 'png', [], [])
            continue
        committed = GdkPixbuf.Pixbuf.new_from_file(path)
        same_shape = (committed.get_width(), committed.get_height(), committed.get_n_channels()) == (size, size, 4)
        # A renderer of another version may round a channel differently; a changed drawing moves far more.
        if not same_shape or max(abs(a - b) for a, b in zip(pixels(drawn), pixels(committed))) > 8:
            stale.append(name)
    if stale:
        print('not rendered from org.quillfern.vault.svg (run desktop/icons/render.py): ' + ', '.join(stale))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
