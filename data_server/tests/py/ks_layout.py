"""The layouts of the register file ".ks", written independently of the
data server's own reader and writer: the stream primitives and the streams
"dataset", "property", "m<code>", "m<code>context", and the variable
streams "desc", "values", "data" and "ind".

Primitives (little-endian): I4; double; byte; BSTR = I4 byte count L then L
bytes (null: L = 0; otherwise UTF-16LE code units and a 2-byte zero, so
L = 2 * units + 2); VARIANT = 2-byte VARTYPE then by type: 1 byte (I1, UI1),
2 (I2, UI2, BOOL), 4 (I4, UI4, INT, UINT, R4, ERROR), 8 (R8, CY, DATE), a
CLSID and the object (UNKNOWN, DISPATCH), else the value as text (BSTR).
"""
import struct

VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR = 0, 1, 2, 3, 4, 5, 6, 7, 8
VT_DISPATCH, VT_ERROR, VT_BOOL, VT_UNKNOWN = 9, 10, 11, 13
VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT = 16, 17, 18, 19, 20, 21, 22, 23

RAW = {VT_I1: 'b', VT_UI1: 'B', VT_I2: 'h', VT_UI2: 'H', VT_BOOL: 'h', VT_I4: 'i', VT_UI4: 'I',
       VT_INT: 'i', VT_UINT: 'I', VT_R4: 'f', VT_ERROR: 'i', VT_R8: 'd', VT_CY: 'q', VT_DATE: 'd'}

# Variable type and flag bits.
T_LONG, T_DOUBLE, T_DATE, T_STRING = 0x1, 0x2, 0x4, 0x8
T_MULTI, T_SELECT, T_VECTOR, T_BACKLINK, T_FUNCTION = 0x100, 0x200, 0x400, 0x800, 0x1000
VF_DEPENDENT_VALUE, VF_DICTATE_VALUE, VF_DEPENDENT, VF_DICTATE = 0x1000, 0x2000, 0x4000, 0x8000
VF_FULL_LOADING = 0x100
CF_EMPTY, CF_MISSING = 1, 2
PARTITION_LAYOUT2 = 0x20000000


def i4(v):
    return struct.pack('<i', v)


def dbl(v):
    return struct.pack('<d', v)


def byte(v):
    return struct.pack('<B', v)


def bstr(s):
    if s is None:
        return i4(0)
    data = s.encode('utf-16-le')
    return i4(len(data) + 2) + data + b'\0\0'


def variant(vt, value):
    if vt in RAW:
        return struct.pack('<H', vt) + struct.pack('<' + RAW[vt], value)
    return struct.pack('<H', vt) + bstr(value)


def dataset_stream(boot, tag, name, flags, codes, links):
    out = i4(boot) + bstr(tag) + bstr(name) + i4(len(codes)) + i4(flags)
    out += b''.join(i4(c) for c in codes)
    out += i4(len(links)) + b''.join(i4(a) + i4(b) + i4(c) for a, b, c in links)
    return out


def property_stream(props):
    return i4(len(props)) + b''.join(bstr(n) + variant(vt, v) for n, vt, v in props)


def partition_record(name, flags, objects, outside=(), attached=None):
    """Current layout: objects are (code, object flags), outside (matrix, variable)."""
    flags |= PARTITION_LAYOUT2
    out = bstr(name) + i4(flags) + i4(len(objects)) + i4(len(outside))
    out += b''.join(i4(c) + byte(f) for c, f in objects)
    out += b''.join(i4(m) + i4(v) for m, v in outside)
    return out + attached_lists(attached)


def attached_lists(attached):
    attached = attached or {}
    out = i4(len(attached))
    for vv in sorted(attached):
        out += i4(vv) + i4(len(attached[vv])) + b''.join(i4(m) + i4(p) for m, p in attached[vv])
    return out


def partition_record_old(name, flags, objects, outside=(), attached=None):
    """Older layout: objects one I4 each (<= 0: a sub-partition), outside one
    I4; the attached lists as in the current layout."""
    out = bstr(name) + i4(flags & ~PARTITION_LAYOUT2) + i4(len(objects)) + i4(len(outside))
    out += b''.join(i4(v) for v in objects) + b''.join(i4(v) for v in outside)
    return out + attached_lists(attached)


FIXED_BLOCK_TAG = b'KSFIXED1'

# The largest record count of a matrix whose records no stored data back
# (no variables, or computed ones only).
MAX_UNBACKED_RECORDS = 1 << 20


def matrix_stream(name, flags, records, var_codes, counters=None, partitions=(), fixed=None):
    """`fixed`: the record indices of the server's fixed-record block, which
    follows the content of the layout (None: no block)."""
    out = bstr(name) + i4(flags) + i4(records) + i4(len(var_codes)) + i4(0)
    out += b''.join(i4(c) for c in var_codes)
    if flags & 1:
        out += b''.join(i4(c) for c in counters)
    out += i4(len(partitions)) + b''.join(i4(code) + rec for code, rec in partitions)
    if fixed is not None:
        out += FIXED_BLOCK_TAG + i4(len(fixed)) + b''.join(i4(i) for i in fixed)
    return out


def context_stream(contexts):
    out = i4(len(contexts))
    for c in contexts:
        out += i4(c['code']) + bstr(c['name']) + bstr(c['formula']) + i4(c['flags']) + bstr(c.get('comment'))
        words = c.get('words', [])
        out += i4(len(words)) + b''.join(i4(w) for w in words)
        links = c.get('links', [])
        out += i4(len(links)) + b''.join(i4(m) + i4(v) for m, v in links)
    return out


def link_list(pairs):
    return i4(len(pairs)) + b''.join(i4(a) + i4(b) for a, b in pairs)


def desc_stream(name, vtype, flags, records, comment=None, formula=None, users=0, values=0, flags_ex=0,
                backlink=0, inputs=(), formula_users=(), contexts=(), value_dictators=(), value_dependents=(),
                dictators=(), dependents=()):
    out = bstr(name) + i4(vtype) + i4(flags) + bstr(comment) + bstr(formula) + i4(users) + i4(values)
    out += i4(records) + i4(flags_ex) + i4(backlink)
    out += link_list(inputs) + link_list(formula_users) + link_list(contexts)
    if flags & VF_DEPENDENT_VALUE:
        out += link_list(value_dictators)
    if flags & VF_DICTATE_VALUE:
        out += link_list(value_dependents)
    if flags & VF_DEPENDENT:
        out += link_list(dictators)
    if flags & VF_DICTATE:
        out += link_list(dependents)
    return out


def values_stream(entries):
    return b''.join(i4(code) + i4(flags) + bstr(formula) + variant(vt, v) for code, flags, formula, vt, v in entries)


def cell_type(vtype):
    """'long', 'double', 'string', 'longs', 'doubles' or None."""
    multi = vtype & T_MULTI
    if vtype & (T_SELECT | T_VECTOR | T_BACKLINK):
        return 'longs' if multi else 'long'
    base = vtype & 0xff
    if base == T_LONG:
        return 'longs' if multi else 'long'
    if base in (T_DOUBLE, T_DATE):
        return 'doubles' if multi else 'double'
    if base == T_STRING and not multi:
        return 'string'
    return None


def data_stream(vtype, cells):
    """cells: per record None (empty), a value, or ('missing', value)."""
    kind = cell_type(vtype)
    out = b''
    for c in cells:
        flags = 0
        if isinstance(c, tuple) and c and c[0] == 'missing':
            flags, c = CF_MISSING, c[1]
        if c is None:
            flags |= CF_EMPTY
        if kind == 'long':
            out += byte(flags) + i4(0 if c is None else c)
        elif kind == 'double':
            out += byte(flags) + dbl(0.0 if c is None else c)
        else:
            out += byte(flags)
            if c is None:
                continue
            if kind == 'string':
                out += bstr(c)
            elif kind == 'longs':
                out += i4(len(c)) + b''.join(i4(x) for x in c)
            else:
                out += i4(len(c)) + b''.join(dbl(x) for x in c)
    return out


def ind_stream(entries):
    return b''.join(struct.pack('<Q', e) for e in entries)


def check_ind(entries, starts, records, block, full, data_len):
    """Checks an "ind" stream against the records of its "data" stream.

    entries: the 8-byte entries; starts: the offset of every record in
    "data"; data_len: the end of the last record. With blocks (block > 0 and
    not full loading) entry k is the offset of record k * block + 1 for every
    block that holds records; when the record count is a multiple of the
    block size the next entry is the length of the data or 0; the entries
    after these are 0. Without blocks only entry 0 is used, and it is 0.
    Answers 'ok' for the form a writer rebuilds (length, then two zeros),
    'ok-short' for the accepted form with 0 after the last block, or what is
    wrong."""
    if not entries or entries[0] != 0:
        return 'entry 0 is not 0'
    if block <= 0 or full:
        return 'ok' if entries == [0, 0, 0] else 'ok-unused'
    blocks = (records + block - 1) // block
    want = [starts[k * block] for k in range(blocks)] if records else [0]
    if entries[:len(want)] != want:
        return 'block starts %s, want %s' % (entries[:len(want)], want)
    rest = entries[len(want):]
    if records and records % block == 0:
        if not rest or rest[0] not in (data_len, 0):
            return 'entry after the last block is %s' % (rest[:1],)
        form = 'ok' if rest[0] == data_len else 'ok-short'
        rest = rest[1:]
    else:
        form = 'ok'
    if any(rest):
        return 'non-zero entries after the blocks: %s' % rest
    if form == 'ok' and len(rest) != 2:
        return '%d zero entries at the end, want 2' % len(rest)
    return form


class FormatError(Exception):
    pass


class Reader:
    """Reads the primitives; a value that does not fit is a FormatError."""

    def __init__(self, data, name):
        self.data, self.name, self.pos = data, name, 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise FormatError('%s: %d bytes wanted at offset %d of %d' % (self.name, n, self.pos, len(self.data)))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def i4(self):
        return struct.unpack('<i', self.take(4))[0]

    def u8(self):
        return struct.unpack('<Q', self.take(8))[0]

    def dbl(self):
        return struct.unpack('<d', self.take(8))[0]

    def byte(self):
        return self.take(1)[0]

    def bstr(self):
        n = self.i4()
        if n == 0:
            return None
        if n < 2 or n % 2:
            raise FormatError('%s: bad string length %d' % (self.name, n))
        return self.take(n)[:-2].decode('utf-16-le')

    def variant(self):
        vt = struct.unpack('<H', self.take(2))[0]
        if vt in RAW:
            return vt, struct.unpack('<' + RAW[vt], self.take(struct.calcsize(RAW[vt])))[0]
        if vt in (VT_UNKNOWN, VT_DISPATCH):
            return vt, self.take(16).hex()
        return vt, self.bstr()

    def remaining(self):
        return len(self.data) - self.pos
