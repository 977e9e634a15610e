#!/usr/bin/env python3
"""Cuts a rectangle out of an X window dump (xwd, a TrueColor screen of 24 or 32 bits a pixel)
and writes it as a PNG, so that the screenshot script needs no image tool beyond xwd.
    xwd2png.py DUMP.xwd LEFT,TOP,WIDTH,HEIGHT OUT.png
The rectangle is clipped to the dump; a dump of another kind is refused (exit 1)."""
import struct
import sys
import zlib


def read_dump(path):
    with open(path, 'rb') as f:
        data = f.read()
    if len(data) < 100:
        raise ValueError('not an xwd dump')
    fields = struct.unpack('>25I', data[:100])
    (header_size, _version, _format, _depth, width, height, _xoffset, byte_order, _unit, _bit_order, _pad,
     bits_per_pixel, bytes_per_line, _visual, red_mask, green_mask, blue_mask, _bits_rgb, _entries,
     ncolors) = fields[:20]
    if bits_per_pixel not in (24, 32) or not red_mask or not green_mask or not blue_mask:
        raise ValueError('only TrueColor dumps of 24 or 32 bits a pixel are read')
    offset = header_size + ncolors * 12
    if offset + bytes_per_line * height > len(data):
        raise ValueError('the dump is cut short')
    return data, offset, width, height, byte_order, bits_per_pixel // 8, bytes_per_line, (red_mask, green_mask,
                                                                                          blue_mask)


def channel(value, mask):
    shift = (mask & -mask).bit_length() - 1
    return ((value & mask) >> shift) * 255 // (mask >> shift)


def crop_to_png(dump, rect, out):
    data, offset, width, height, byte_order, size, stride, masks = read_dump(dump)
    left, top, w, h = rect
    left, top = max(left, 0), max(top, 0)
    w, h = min(w, width - left), min(h, height - top)
    if w <= 0 or h <= 0:
        raise ValueError('the rectangle lies outside the dump')
    endian = 'little' if byte_order == 0 else 'big'
    rows = bytearray()
    for y in range(top, top + h):
        rows.append(0)
        line = offset + y * stride
        for x in range(left, left + w):
            value = int.from_bytes(data[line + x * size:line + x * size + size], endian)
            rows += bytes(channel(value, mask) for mask in masks)

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)

    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(bytes(rows), 9)) + chunk(b'IEND', b'')
    with open(out, 'wb') as f:
        f.write(png)


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        rect = [int(part) for part in sys.argv[2].split(',')]
        if len(rect) != 4:
            raise ValueError('the rectangle is LEFT,TOP,WIDTH,HEIGHT')
        crop_to_png(sys.argv[1], rect, sys.argv[3])
    except (OSError, ValueError) as error:
        print('xwd2png: %s' % error, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
