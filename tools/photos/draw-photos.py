#!/usr/bin/env python3
"""Draws the settings page's product photos: simple shaded top views of the
mouse families the page knows ("superlight", "mx-master", "other"), as
224 x 224 PNGs with a transparent background. Our own drawings; run again
after changing a shape:

    tools/photos/draw-photos.py resources/wwwroot/assets/photos
"""
import argparse
import math
import os
import re
import struct
import sys
import zlib

SIZE = 224
SAMPLES = 3  # per axis, for smooth edges


def png(pixels):
    raw = b''.join(b'\x00' + bytes(row) for row in pixels)
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', SIZE, SIZE, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def body_superlight(x, y):
    # a symmetric egg, wider at the back
    w = 0.30 + 0.08 * (y + 1) / 2
    return (x / w) ** 2 + (y / 0.78) ** 2 <= 1


def body_mx(x, y):
    # a right-hand shape: wide palm, thumb rest bulging on the left
    w = 0.30 + 0.10 * max(0.0, (y + 0.2))
    cx = 0.04 * y
    main = ((x - cx) / w) ** 2 + (y / 0.8) ** 2 <= 1
    thumb = ((x + 0.30) / 0.16) ** 2 + ((y - 0.18) / 0.30) ** 2 <= 1
    return main or thumb


def body_other(x, y):
    return (x / 0.34) ** 2 + (y / 0.72) ** 2 <= 1


def draw(body, base, accent, wheel_kind):
    pixels = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            cover = 0
            shade = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = ((px + (sx + 0.5) / SAMPLES) / SIZE) * 2 - 1
                    y = ((py + (sy + 0.5) / SAMPLES) / SIZE) * 2 - 1
                    if body(x, y):
                        cover += 1
                        # light from the top left
                        shade += 1.0 - 0.35 * (x + 0.6 * (y + 1)) / 2
            if cover == 0:
                row += [0, 0, 0, 0]
                continue
            s = shade / cover
            x = ((px + 0.5) / SIZE) * 2 - 1
            y = ((py + 0.5) / SIZE) * 2 - 1
            color = [min(255, int(c * s)) for c in base]
            # the split between the two main buttons
            if abs(x - (0.04 * y if wheel_kind == 'mx' else 0)) < 0.008 and y < -0.15:
                color = [int(c * 0.55) for c in base]
            # the wheel
            if abs(x - (0.04 * y if wheel_kind == 'mx' else 0)) < 0.045 and -0.62 < y < -0.36:
                color = list(accent)
            # the logo dot on the palm
            if (x ** 2 + (y - 0.42) ** 2) < 0.0025:
                color = list(accent)
            row += color + [int(255 * cover / SAMPLES ** 2)]
        pixels.append(row)
    return png(pixels)


def version():
    # The project's version, as the built programs print it.
    cmake = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'CMakeLists.txt')
    with open(cmake, encoding='utf-8') as f:
        found = re.search(r'project\(Kestrilo VERSION ([0-9.]+)', f.read())
    return found.group(1) if found else '?'


class ArgumentParser(argparse.ArgumentParser):
    # Help or the version that never reached the reader is no success:
    # argparse drops a failed write and ends with status 0.
    def _print_message(self, message, file=None):
        if not message:
            return
        stream = file or sys.stderr
        try:
            stream.write(message)
            stream.flush()
        except OSError as error:
            print(f'{self.prog}: cannot write the standard output: {error.strerror}', file=sys.stderr)
            sys.stderr.flush()
            # Not through the interpreter's end, which would try the output again.
            os._exit(1)


def main():
    # The command line as every program of the project reads it: --help on
    # the output, a wrong option on the errors with the usage (status 2), a
    # failure of the work with its reason (status 1).
    parser = ArgumentParser(prog='draw-photos.py', description='Draws the settings page\'s product photos '
                                     'into FOLDER as superlight.png, mx-master.png and other.png.')
    parser.add_argument('folder', nargs='?', default='.', metavar='FOLDER', help='where the PNGs go (default: .)')
    parser.add_argument('--version', action='version', version=f'%(prog)s {version()}')
    out = parser.parse_args().folder
    photos = {
        'superlight': (body_superlight, (236, 238, 242), (70, 110, 230), 'plain'),
        'mx-master': (body_mx, (72, 76, 86), (190, 196, 206), 'mx'),
        'other': (body_other, (120, 126, 140), (220, 224, 232), 'plain'),
    }
    for name, (body, base, accent, kind) in photos.items():
        try:
            with open(f'{out}/{name}.png', 'wb') as f:
                f.write(draw(body, base, accent, kind))
        except OSError as error:
            print(f'draw-photos.py: cannot write {out}/{name}.png: {error.strerror}', file=sys.stderr)
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
