#!/usr/bin/python3
"""Independent reader of a report's stream form (IPersistStream of KSReport),
written from the layout alone:

  I4 M | I4 L | M x (I4 E | E x (L x (I4 kind, double value), I4 S,
  S x (I4 id, double value))) | I4 T | T x BSTR

BSTR: I4 byte count L (0: null), then L bytes of UTF-16LE ending in a zero
character. All little-endian.

usage: report_stream.py FILE OFFSET
Prints one line per cell, "map <m> key <kind>:<value>,... stats <id>=<value>,...",
with each double as the hex of its 8 little-endian bytes, then "string <i> <text>" lines, then "end <offset>"
with the offset after the form. Exit status 1 on a malformed form.
"""
import struct
import sys


def hexd(v):
    return struct.pack("<d", v).hex()


def main():
    data = open(sys.argv[1], "rb").read()
    pos = int(sys.argv[2])

    def take(fmt):
        nonlocal pos
        size = struct.calcsize(fmt)
        if pos + size > len(data):
            raise ValueError("short read at %d" % pos)
        value = struct.unpack_from(fmt, data, pos)
        pos += size
        return value

    out = []
    maps, keylen = take("<ii")
    for m in range(maps):
        (cells,) = take("<i")
        for _ in range(cells):
            key = [take("<id") for _ in range(keylen)]
            (nstats,) = take("<i")
            stats = [take("<id") for _ in range(nstats)]
            out.append("map %d key %s stats %s" % (
                m,
                ",".join("%d:%s" % (k, hexd(v)) for k, v in key),
                ",".join("%d=%s" % (i, hexd(v)) for i, v in stats)))
    (nstrings,) = take("<i")
    for i in range(nstrings):
        (size,) = take("<i")
        if size == 0:
            text = None
        else:
            if size < 2 or size % 2:
                raise ValueError("bad string length")
            raw = data[pos:pos + size]
            if len(raw) != size or raw[-2:] != b"\0\0":
                raise ValueError("bad string")
            pos += size
            text = raw[:-2].decode("utf-16-le")
        out.append("string %d %s" % (i, text))
    out.append("end %d" % pos)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    try:
        main()
    except ValueError as e:
        print("malformed:", e)
        sys.exit(1)
