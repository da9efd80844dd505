#!/usr/bin/python3
"""Searches a register file for personal data, independently of the program.

usage: find_personal_data.py <register.ks> <word>...

The file is opened with olefile (it must be a compound file whose streams
all read back). Each word is searched as raw bytes, in UTF-16LE and in
CP1251, in every stream and in the whole file (free sectors included).
Prints one line per word found ("found: <word> (<encoding>, <where>)") and
exits 1 when any was found, 0 when none was, 2 when the file is not a
readable compound file.
"""
import sys

import olefile


def main():
    path, words = sys.argv[1], sys.argv[2:]
    if not olefile.isOleFile(path):
        print("not a compound file")
        return 2
    with open(path, "rb") as f:
        raw = f.read()
    ole = olefile.OleFileIO(path)
    streams = {}
    for entry in ole.listdir(streams=True, storages=False):
        name = "/".join(entry)
        streams[name] = ole.openstream(entry).read()
    ole.close()
    if not streams:
        print("no streams")
        return 2
    found = False
    for word in words:
        for encoding in ("utf-16-le", "cp1251"):
            needle = word.encode(encoding)
            places = [name for name, data in streams.items() if needle in data]
            if needle in raw:
                places.append("<file>")
            for where in places:
                print("found: %s (%s, %s)" % (word, encoding, where))
                found = True
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
