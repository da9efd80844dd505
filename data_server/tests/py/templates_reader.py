#!/usr/bin/python3
"""Reads the stream "templates" of a register file (olefile) and prints it.

usage: templates_reader.py FILE

The layout (little-endian): I4 T, I4 P, I4 reserved; T template records;
P partition records (I4 code, BSTR name, I4 n, n x I4 index). A BSTR is an
I4 byte length L (0: null) followed by L bytes: UTF-16LE text and a 2-byte
terminator. Template record: I4 partition code, BSTR name, I4 statistic,
I4 settings, I4 flags, I4 precision, I4 user precision, I4 matrix to
calculate, I4 C, I4 V, I4 N, I4 base matrix, BSTR comment, I4 reserved,
C x 3 I4, V x 3 I4, N x (I4 id, BSTR name), I4 X, X x (I4 index, BSTR empty
name, BSTR total name, I4 values flag, I4 move statistic).

Output: one "key=value" line per field; strings as Python repr of the text
(None for null). Exit status 1 when the stream is short or has bytes left.
"""
import struct
import sys

import olefile


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def i4(self):
        if self.pos + 4 > len(self.data):
            raise ValueError("short stream at %d" % self.pos)
        (v,) = struct.unpack_from("<i", self.data, self.pos)
        self.pos += 4
        return v

    def bstr(self):
        n = self.i4()
        if n == 0:
            return None
        if n < 2 or n % 2 or self.pos + n > len(self.data):
            raise ValueError("bad string length %d at %d" % (n, self.pos))
        raw = self.data[self.pos:self.pos + n - 2]
        if self.data[self.pos + n - 2:self.pos + n] != b"\0\0":
            raise ValueError("string without terminator at %d" % self.pos)
        self.pos += n
        return raw.decode("utf-16-le")


def main():
    ole = olefile.OleFileIO(sys.argv[1])
    data = ole.openstream("templates").read()
    r = Reader(data)
    out = []
    t, p, reserved = r.i4(), r.i4(), r.i4()
    out += ["T=%d" % t, "P=%d" % p, "reserved=%d" % reserved]
    for i in range(t):
        k = "t%d." % i
        out.append(k + "partition=%d" % r.i4())
        out.append(k + "name=%r" % r.bstr())
        for f in ("statistic", "settings", "flags", "precision", "user_precision", "matrix_to_calc"):
            out.append(k + "%s=%d" % (f, r.i4()))
        c, v, n = r.i4(), r.i4(), r.i4()
        out.append(k + "base=%d" % r.i4())
        out.append(k + "comment=%r" % r.bstr())
        out.append(k + "reserved=%d" % r.i4())
        for j in range(c):
            out.append(k + "context%d=%d,%d,%d" % (j, r.i4(), r.i4(), r.i4()))
        for j in range(v):
            out.append(k + "variable%d=%d,%d,%d" % (j, r.i4(), r.i4(), r.i4()))
        for j in range(n):
            sid = r.i4()
            out.append(k + "statname%d=%r" % (sid, r.bstr()))
        x = r.i4()
        out.append(k + "extras=%d" % x)
        for j in range(x):
            idx = r.i4()
            empty, total = r.bstr(), r.bstr()
            out.append(k + "extra%d=%r,%r,%d,%d" % (idx, empty, total, r.i4(), r.i4()))
    for i in range(p):
        k = "p%d." % i
        out.append(k + "code=%d" % r.i4())
        out.append(k + "name=%r" % r.bstr())
        n = r.i4()
        out.append(k + "indexes=%s" % ",".join(str(r.i4()) for _ in range(n)))
    sys.stdout.write("\n".join(out) + "\n")
    if r.pos != len(data):
        sys.stdout.write("left=%d\n" % (len(data) - r.pos))
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ValueError as e:
        sys.stdout.write("ERROR %s\n" % e)
        sys.exit(1)
