"""Builds compound files byte by byte, as other programs may write them.

Usage: make_cfb.py OUT VERSION SHAPE FLAGS SRCDIR
  VERSION  3 (512-byte sectors) or 4 (4096-byte sectors)
  SHAPE    balanced | right | left: the sibling trees as balanced trees or
           as chains leaning to one side (valid search trees, any colour)
  FLAGS    comma list (or "-") of
             free     an unused directory entry after every used one
             garbage  version 3: junk in the high 32 bits of stream sizes
             scatter  the sectors of each chain in descending order
             orphan   an allocated directory entry that no tree reaches
SRCDIR is a folder: sub-folders become storages, files become streams.
"""
import os
import struct
import sys

ENDOFCHAIN, FREESECT, FATSECT, DIFSECT, NOSTREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFF


def key(name):
    return (len(name), [ord(c.upper()) if len(c.upper()) == 1 else ord(c) for c in name])


def main():
    out, version, shape, flags, src = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    flags = set(flags.split(",")) - {"-"}
    ss = 512 if version == 3 else 4096

    # Directory entries: [name, type, children, data]
    entries = [["Root Entry", 5, [], None]]

    def add_dir(path, idx):
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            if os.path.isdir(full):
                entries.append([name, 1, [], None])
                child = len(entries) - 1
                entries[idx][2].append(child)
                add_dir(full, child)
            else:
                entries.append([name, 2, [], open(full, "rb").read()])
                entries[idx][2].append(len(entries) - 1)

    add_dir(src, 0)
    # Final ids, optionally with gaps of unused entries.
    ids = {}
    nxt = 0
    for i in range(len(entries)):
        ids[i] = nxt
        nxt += 2 if ("free" in flags and i > 0) else 1
    if "orphan" in flags:
        orphan = nxt
        nxt += 1
    count = nxt
    per = ss // 128
    count = (count + per - 1) // per * per

    # Sectors: a list of byte strings; FAT built alongside.
    sectors, fat = [], []

    def alloc(blobs):
        """Places blobs (one per sector) and chains them; returns the first sector."""
        if not blobs:
            return ENDOFCHAIN
        first = len(sectors)
        order = list(range(first, first + len(blobs)))
        if "scatter" in flags:
            order.reverse()
        for _ in blobs:
            sectors.append(None)
            fat.append(FREESECT)
        for i, s in enumerate(order):
            sectors[s] = blobs[i]
            fat[s] = order[i + 1] if i + 1 < len(order) else ENDOFCHAIN
        return order[0]

    def split(data, size):
        return [data[i:i + size].ljust(size, b"\0") for i in range(0, len(data), size)]

    starts, mini, minifat = {}, b"", []
    for i, (name, typ, kids, data) in enumerate(entries):
        if typ != 2:
            continue
        if len(data) >= 4096:
            starts[i] = alloc(split(data, ss))
        elif data:
            blocks = split(data, 64)
            first = len(minifat)
            order = list(range(first, first + len(blocks)))
            if "scatter" in flags:
                order.reverse()
            minifat += [FREESECT] * len(blocks)
            buf = bytearray(mini + bytes(64 * len(blocks)))
            for j, m in enumerate(order):
                buf[m * 64:(m + 1) * 64] = blocks[j]
                minifat[m] = order[j + 1] if j + 1 < len(order) else ENDOFCHAIN
            mini = bytes(buf)
            starts[i] = order[0]
        else:
            starts[i] = ENDOFCHAIN
    mini_start = alloc(split(mini, ss))
    minifat_bytes = b"".join(struct.pack("<I", x) for x in minifat)
    minifat_start = alloc(split(minifat_bytes, ss))
    nminifat = (len(minifat_bytes) + ss - 1) // ss

    # Sibling trees.
    links = {}

    def build(kids):
        kids = sorted(kids, key=lambda k: key(entries[k][0]))
        if not kids:
            return NOSTREAM
        if shape == "balanced":
            def rec(lo, hi):
                if lo >= hi:
                    return NOSTREAM
                mid = (lo + hi) // 2
                links[kids[mid]] = (rec(lo, mid), rec(mid + 1, hi))
                return ids[kids[mid]]
            return rec(0, len(kids))
        seq = kids if shape == "right" else list(reversed(kids))
        for j, k in enumerate(seq):
            nxt_id = ids[seq[j + 1]] if j + 1 < len(seq) else NOSTREAM
            links[k] = (NOSTREAM, nxt_id) if shape == "right" else (nxt_id, NOSTREAM)
        return ids[seq[0]]

    child_of = {i: build(e[2]) for i, e in enumerate(entries) if e[1] in (1, 5)}
    raw = bytearray(b"".join(bytes(64) + bytes(4) + b"\xff" * 12 + bytes(48) for _ in range(count)))

    def put(slot, name, typ, left, right, child, start, size):
        e = bytearray(128)
        n = name.encode("utf-16-le")
        e[:len(n)] = n
        struct.pack_into("<HBBIII", e, 64, len(n) + 2, typ, 1, left, right, child)
        if version == 3 and typ == 2 and "garbage" in flags:
            size |= 0xDEADBEEF << 32
        struct.pack_into("<IQ", e, 116, start, size)
        raw[slot * 128:(slot + 1) * 128] = e

    for i, (name, typ, kids, data) in enumerate(entries):
        left, right = links.get(i, (NOSTREAM, NOSTREAM))
        if typ == 5:
            put(ids[i], name, 5, NOSTREAM, NOSTREAM, child_of[i], mini_start, len(mini))
        elif typ == 1:
            put(ids[i], name, 1, left, right, child_of[i], 0, 0)
        else:
            put(ids[i], name, 2, left, right, NOSTREAM, starts[i], len(data))
    if "orphan" in flags:
        put(orphan, "orphan", 2, NOSTREAM, NOSTREAM, NOSTREAM, ENDOFCHAIN, 0)
    dir_start = alloc(split(bytes(raw), ss))
    ndir = len(raw) // ss

    # FAT and DIFAT sectors at the end, sized by a fixed point.
    eps = ss // 4
    nfat = ndifat = 0
    while True:
        total = len(sectors) + nfat + ndifat
        need_fat = (total + eps - 1) // eps
        need_difat = max(0, (need_fat - 109 + eps - 2) // (eps - 1))
        if need_fat == nfat and need_difat == ndifat:
            break
        nfat, ndifat = need_fat, need_difat
    fat_ids = list(range(len(sectors), len(sectors) + nfat))
    difat_ids = list(range(len(sectors) + nfat, len(sectors) + nfat + ndifat))
    fat += [FATSECT] * nfat + [DIFSECT] * ndifat
    fat += [FREESECT] * (nfat * eps - len(fat))
    for k in range(nfat):
        sectors.append(b"".join(struct.pack("<I", x) for x in fat[k * eps:(k + 1) * eps]))
    rest = fat_ids[109:]
    for k in range(ndifat):
        part = rest[k * (eps - 1):(k + 1) * (eps - 1)]
        part += [FREESECT] * (eps - 1 - len(part))
        part.append(difat_ids[k + 1] if k + 1 < ndifat else ENDOFCHAIN)
        sectors.append(b"".join(struct.pack("<I", x) for x in part))

    head = bytearray(512)
    head[:8] = bytes.fromhex("D0CF11E0A1B11AE1")
    struct.pack_into("<HHHHH", head, 24, 0x3E, version, 0xFFFE, 9 if version == 3 else 12, 6)
    struct.pack_into("<9I", head, 40, ndir if version == 4 else 0, nfat, dir_start, 0, 4096,
                     minifat_start if nminifat else ENDOFCHAIN, nminifat,
                     difat_ids[0] if ndifat else ENDOFCHAIN, ndifat)
    hdr_fat = fat_ids[:109] + [FREESECT] * (109 - min(109, nfat))
    struct.pack_into("<109I", head, 76, *hdr_fat)
    with open(out, "wb") as f:
        f.write(bytes(head).ljust(ss, b"\0"))
        for s in sectors:
            f.write(s)


if __name__ == "__main__":
    main()
