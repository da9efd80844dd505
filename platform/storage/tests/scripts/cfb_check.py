"""Checks that a compound file follows the format to the letter.

Usage: cfb_check.py FILE
Reads the file with struct only and checks, for version 3 files as this
system writes them: the header fields, that the FAT marks its own sectors
and the DIFAT sectors, that every chain ends where its size says, that
streams under 4096 bytes live in the mini stream, that each storage's
elements form a binary search tree in the format's order (length, then
upper-cased UTF-16 units) satisfying the red-black rules, and that unused
directory entries are blank. Prints the faults found; exit status 1 if any.
"""
import struct
import sys

ENDOFCHAIN, FREESECT, FATSECT, DIFSECT, NOSTREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFF
faults = []


def fault(msg):
    faults.append(msg)


def main():
    data = open(sys.argv[1], "rb").read()
    h = data[:512]
    if h[:8] != bytes.fromhex("D0CF11E0A1B11AE1"):
        fault("signature")
    minor, major, bom, shift, mshift = struct.unpack_from("<HHHHH", h, 24)
    if (minor, major, bom, shift, mshift) != (0x3E, 3, 0xFFFE, 9, 6):
        fault("version fields %r" % ((minor, major, bom, shift, mshift),))
    if h[8:24] != bytes(16) or h[34:40] != bytes(6):
        fault("class id or reserved bytes not zero")
    ndir, nfat, dir1, txn, cutoff, mfat1, nmfat, difat1, ndifat = struct.unpack_from("<9I", h, 40)
    if ndir != 0 or txn != 0 or cutoff != 4096:
        fault("directory count, transaction or cutoff")
    ss = 512
    if len(data) % ss != 0:
        fault("file size %d is not whole sectors" % len(data))
    nsect = len(data) // ss - 1

    def sector(n):
        return data[(n + 1) * ss:(n + 2) * ss]

    fatsects = list(struct.unpack_from("<109I", h, 76))
    hdr_list = fatsects[:nfat]
    if any(x != FREESECT for x in fatsects[nfat:]):
        fault("unused header DIFAT entries not FREESECT")
    difs = []
    s = difat1
    while len(hdr_list) < nfat:
        difs.append(s)
        ent = struct.unpack_from("<128I", sector(s))
        hdr_list += [x for x in ent[:127]][: nfat - len(hdr_list)]
        s = ent[127]
    if len(difs) != ndifat:
        fault("DIFAT count %d, chain %d" % (ndifat, len(difs)))
    fat = []
    for fs in hdr_list:
        fat += struct.unpack_from("<128I", sector(fs))
    if len(fat) < nsect:
        fault("FAT shorter than the file")
    for fs in hdr_list:
        if fat[fs] != FATSECT:
            fault("FAT sector %d not marked FATSECT" % fs)
    for ds in difs:
        if fat[ds] != DIFSECT:
            fault("DIFAT sector %d not marked DIFSECT" % ds)
    if any(x != FREESECT for x in fat[nsect:]):
        fault("FAT entries beyond the file not free")

    def chain(start, table):
        out, seen = [], set()
        while start != ENDOFCHAIN:
            if start in seen or start >= len(table):
                fault("bad chain at %d" % start)
                break
            seen.add(start)
            out.append(start)
            start = table[start]
        return out

    dirs = chain(dir1, fat)
    raw = b"".join(sector(s) for s in dirs)
    entries = []
    for i in range(len(raw) // 128):
        e = raw[i * 128:(i + 1) * 128]
        nlen, typ, color, left, right, child = struct.unpack_from("<HBBIII", e, 64)
        ctime, mtime, start, size = struct.unpack_from("<QQIQ", e, 100)
        name = e[:max(nlen - 2, 0)].decode("utf-16-le")
        entries.append(dict(name=name, nlen=nlen, type=typ, color=color, left=left, right=right, child=child,
                            ctime=ctime, mtime=mtime, start=start, size=size, raw=e))
    root = entries[0]
    if root["type"] != 5 or root["name"] != "Root Entry" or root["ctime"] != 0:
        fault("root entry")
    minifat_chain = chain(mfat1, fat) if nmfat else []
    if len(minifat_chain) != nmfat:
        fault("mini FAT count")
    minifat = []
    for s in minifat_chain:
        minifat += struct.unpack_from("<128I", sector(s))
    root_chain = chain(root["start"], fat) if root["size"] else []
    if len(root_chain) != (root["size"] + ss - 1) // ss:
        fault("mini stream chain length")
    if root["size"] % 64:
        fault("mini stream size not whole mini sectors")

    def key(name):
        return (len(name), [ord(c.upper()) if len(c.upper()) == 1 else ord(c) for c in name])

    reached = {0}

    def tree(top, parent_name):
        """Checks one storage's tree; returns its elements."""
        out = []

        def walk(n, lo, hi):
            if n == NOSTREAM:
                return 1
            if n in reached:
                fault("entry %d reached twice" % n)
                return 1
            reached.add(n)
            e = entries[n]
            k = key(e["name"])
            if (lo is not None and not lo < k) or (hi is not None and not k < hi):
                fault("%s/%s out of order" % (parent_name, e["name"]))
            out.append(n)
            bl = walk(e["left"], lo, k)
            br = walk(e["right"], k, hi)
            if e["color"] == 0:
                for c in (e["left"], e["right"]):
                    if c != NOSTREAM and entries[c]["color"] == 0:
                        fault("red entry %s has a red child" % e["name"])
            if bl != br:
                fault("black heights differ under %s" % e["name"])
            return bl + (1 if e["color"] == 1 else 0)

        walk(top, None, None)
        if top != NOSTREAM and entries[top]["color"] != 1:
            fault("tree root %s is red" % entries[top]["name"])
        return out

    pending = [(0, "")]
    while pending:
        sid, nm = pending.pop()
        for n in tree(entries[sid]["child"], nm):
            e = entries[n]
            if e["nlen"] != 2 * len(e["name"]) + 2 or e["raw"][2 * len(e["name"]):64] != bytes(64 - 2 * len(e["name"])):
                fault("name field of %s" % e["name"])
            if e["type"] == 1:
                if e["start"] != 0 or e["size"] != 0:
                    fault("storage %s has start/size" % e["name"])
                pending.append((n, nm + "/" + e["name"]))
            elif e["type"] == 2:
                if e["ctime"] or e["mtime"]:
                    fault("stream %s has times" % e["name"])
                if e["size"] < 4096:
                    c = chain(e["start"], minifat) if e["size"] else []
                    if len(c) != (e["size"] + 63) // 64:
                        fault("mini chain of %s" % e["name"])
                    if e["size"] == 0 and e["start"] != ENDOFCHAIN:
                        fault("empty stream %s has a start sector" % e["name"])
                else:
                    c = chain(e["start"], fat)
                    if len(c) != (e["size"] + ss - 1) // ss:
                        fault("chain of %s" % e["name"])
            else:
                fault("entry %d has type %d" % (n, e["type"]))
    for i, e in enumerate(entries):
        if i not in reached:
            blank = bytes(64) + bytes(4) + b"\xff" * 12 + bytes(48)
            if e["raw"] != blank:
                fault("unused entry %d is not blank" % i)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
