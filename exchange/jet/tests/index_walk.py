"""Walks the index trees of one table of a Jet 4 file, as a reader that
searches by index would, and checks them against the table's rows.

Usage: index_walk.py DATABASE TABLE_DEFINITION_PAGE. Reads the table
definition (the documented Jet 4 layout), then for every index on one long
column: descends from the root through the intermediate pages, collects the
leaf entries, and checks that they are in ascending byte order, that the
leaves' sibling links give the same order, that every entry points at a row
of the table whose column holds the entry's key (NULL for a null entry), and
that there is exactly one entry per row. Prints "OK <entries per index>" or
the first fault, with exit status 1.
"""
import struct
import sys

PAGE = 4096


def fail(message):
    print(message)
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    tdef_page = int(sys.argv[2])
    page = lambda n: data[n * PAGE:(n + 1) * PAGE]
    # The definition, continuation pages appended without their headers.
    first = page(tdef_page)
    if first[0] != 2:
        fail("page %d is no table definition" % tdef_page)
    tdef = bytearray(first)
    nxt = struct.unpack_from("<I", first, 4)[0]
    while nxt:
        p = page(nxt)
        tdef += p[8:]
        nxt = struct.unpack_from("<I", p, 4)[0]
    num_rows = struct.unpack_from("<I", tdef, 16)[0]
    num_cols = struct.unpack_from("<H", tdef, 45)[0]
    num_idx = struct.unpack_from("<I", tdef, 47)[0]
    num_real = struct.unpack_from("<I", tdef, 51)[0]
    at = 63 + 12 * num_real
    cols = []
    for _ in range(num_cols):
        ctype = tdef[at]
        colnum = struct.unpack_from("<H", tdef, at + 5)[0]
        offset_f = struct.unpack_from("<H", tdef, at + 21)[0]
        cols.append((ctype, colnum, offset_f))
        at += 25
    for _ in range(num_cols):
        at += 2 + struct.unpack_from("<H", tdef, at)[0]
    indexes = []
    for _ in range(num_real):
        col = struct.unpack_from("<H", tdef, at + 4)[0]
        root = struct.unpack_from("<I", tdef, at + 38)[0]
        indexes.append((col, root))
        at += 52

    def row_value(pointer_page, row, col):
        p = page(pointer_page)
        if p[0] != 1 or struct.unpack_from("<I", p, 4)[0] != tdef_page:
            fail("entry points at page %d, not a data page of the table" % pointer_page)
        if row >= struct.unpack_from("<H", p, 12)[0]:
            fail("entry points past the rows of page %d" % pointer_page)
        start = struct.unpack_from("<H", p, 14 + 2 * row)[0] & 0x1FFF
        end = PAGE if row == 0 else struct.unpack_from("<H", p, 14 + 2 * (row - 1))[0] & 0x1FFF
        r = p[start:end]
        n = struct.unpack_from("<H", r, 0)[0]
        mask = r[len(r) - (n + 7) // 8:]
        if not mask[col // 8] & (1 << (col % 8)):
            return None
        ctype, _, off = cols[col]
        return struct.unpack_from("<i" if ctype == 4 else "<h", r, 2 + off)[0]

    def entries(p):
        mask_start, first_entry = 0x1B, 0x1E0
        starts = [first_entry]
        for bit in range((first_entry - mask_start) * 8):
            if p[mask_start + bit // 8] & (1 << (bit % 8)):
                starts.append(first_entry + bit)
        return [bytes(p[a:b]) for a, b in zip(starts, starts[1:])]

    counts = []
    for col, root in indexes:
        leaves = []

        def descend(n, depth):
            p = page(n)
            if depth > 8:
                fail("index deeper than 8 levels")
            if p[0] == 4:
                leaves.append(n)
                return [e for e in entries(p)]
            if p[0] != 3:
                fail("index page %d has type %d" % (n, p[0]))
            out = []
            for e in entries(p):
                child = struct.unpack(">I", e[-4:])[0]
                below = descend(child, depth + 1)
                if below and below[-1] != e[:-4]:
                    fail("entry of page %d is not the last entry of child %d" % (n, child))
                out += below
            return out

        found = descend(root, 0)
        # The leaf level's sibling chain gives the same pages in order.
        chain, n = [], leaves[0]
        while n:
            chain.append(n)
            n = struct.unpack_from("<I", page(n), 12)[0]
        if chain != leaves:
            fail("leaf chain %r differs from the tree order %r" % (chain[:5], leaves[:5]))
        if found != sorted(found):
            fail("entries of column %d are not in ascending order" % col)
        if len(found) != num_rows:
            fail("%d entries for %d rows" % (len(found), num_rows))
        width = 2 if cols[col][0] == 3 else 4
        for e in found:
            pg = int.from_bytes(e[-4:-1], "big")
            row = e[-1]
            value = row_value(pg, row, col)
            if e[0] == 0:
                key = None
            else:
                raw = bytearray(e[1:1 + width])
                raw[0] ^= 0x80
                key = int.from_bytes(raw, "big", signed=True)
            if key != value:
                fail("entry %r points at a row holding %r" % (key, value))
        counts.append(len(found))
    print("OK", " ".join(str(c) for c in counts))


main()
