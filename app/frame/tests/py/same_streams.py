#!/usr/bin/python3
"""Compares two compound files element by element, with olefile.

  same_streams.py <a> <b>

Prints one line per difference: an element (storage or stream) that only one
file holds, or a stream whose bytes differ, with both lengths and the first
offset where they part. Prints "same" when there is none.
"""
import sys

import olefile


def elements(ole):
    streams = {'/'.join(e) for e in ole.listdir(streams=True, storages=False)}
    storages = {'/'.join(e) + '/' for e in ole.listdir(streams=False, storages=True)}
    return streams, storages


def main(a_path, b_path):
    a, b = olefile.OleFileIO(a_path), olefile.OleFileIO(b_path)
    (a_streams, a_storages), (b_streams, b_storages) = elements(a), elements(b)
    out = []
    for name in sorted((a_streams | a_storages) ^ (b_streams | b_storages)):
        out.append('only in %s: %s' % ('a' if name in a_streams | a_storages else 'b', name))
    for name in sorted(a_streams & b_streams):
        x, y = a.openstream(name).read(), b.openstream(name).read()
        if x == y:
            continue
        at = next((i for i in range(min(len(x), len(y))) if x[i] != y[i]), min(len(x), len(y)))
        out.append('differs: %s (%d and %d bytes, from offset %d)' % (name, len(x), len(y), at))
    print('\n'.join(out) if out else 'same')


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
