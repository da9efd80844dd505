#!/usr/bin/python3
"""An independent reader of a register file ".ks" (olefile for the compound
file, ks_layout for the streams). Prints "key=value" lines:

  elements=...           every element of the tree ("/" after storages)
  dataset.* property.*   the "dataset" and "property" streams, field by field
  m.<code>.*             each matrix stream, its partitions
  ctx.<code>.*           each context stream
  v.<m>.<v>.*            each variable: "desc" fields, dictionary, cells, "ind"
  <stream>.trailing=     bytes after the counted content of a rewritten stream

  ks_reader.py --hex <file> <stream>   prints one stream's bytes in hex.

Cells print as the value, "-" for an empty cell, with "!" before a value of
a cell marked missing. Exit status 1 with "error=..." on a format error.
"""
import sys

import olefile

import ks_layout as L


def fmt(v):
    if v is None:
        return '<null>'
    if isinstance(v, float):
        return repr(v)
    return str(v)


def main(path):
    ole = olefile.OleFileIO(path)
    out = []
    entries = sorted('/'.join(e) for e in ole.listdir(streams=True, storages=False))
    storages = sorted('/'.join(e) + '/' for e in ole.listdir(streams=False, storages=True))
    out.append('elements=' + ','.join(sorted(entries + storages)))

    def stream(name):
        return ole.openstream(name).read()

    def trailing(key, r):
        out.append('%s.trailing=%d' % (key, r.remaining()))

    r = L.Reader(stream('dataset'), 'dataset')
    boot, tag, name, n, flags = r.i4(), r.bstr(), r.bstr(), r.i4(), r.i4()
    codes = [r.i4() for _ in range(n)]
    links = [(r.i4(), r.i4(), r.i4()) for _ in range(r.i4())]
    out += ['dataset.boot=%d' % boot, 'dataset.tag=' + fmt(tag), 'dataset.name=' + fmt(name),
            'dataset.flags=%d' % flags, 'dataset.matrices=' + ','.join(map(str, codes)),
            'dataset.links=' + ';'.join('%d:%d:%d' % l for l in links)]
    trailing('dataset', r)

    if flags & 1:
        r = L.Reader(stream('property'), 'property')
        count = r.i4()
        out.append('property.count=%d' % count)
        for i in range(count):
            pname = r.bstr()
            vt, v = r.variant()
            out.append('property.%d=%s|%d|%s' % (i + 1, fmt(pname), vt, fmt(v)))
        trailing('property', r)
    if flags & 2:
        out.append('templates.bytes=' + stream('templates').hex())

    for code in codes:
        key = 'm.%d' % code
        r = L.Reader(stream('m%d' % code), 'm%d' % code)
        mname, mflags, records, nvars, _ = r.bstr(), r.i4(), r.i4(), r.i4(), r.i4()
        vars_ = [r.i4() for _ in range(nvars)]
        counters = [r.i4() for _ in range(records)] if mflags & 1 else []
        out += ['%s.name=%s' % (key, fmt(mname)), '%s.flags=%d' % (key, mflags), '%s.records=%d' % (key, records),
                '%s.vars=%s' % (key, ','.join(map(str, vars_))), '%s.counters=%s' % (key, ','.join(map(str, counters)))]
        pcodes = []
        for _ in range(r.i4()):
            pcode = r.i4()
            pcodes.append(pcode)
            pname, pflags, nobj, nout = r.bstr(), r.i4(), r.i4(), r.i4()
            if pflags & L.PARTITION_LAYOUT2:
                objs = ['%d:%d' % (r.i4(), r.byte()) for _ in range(nobj)]
                outside = ['%d:%d' % (r.i4(), r.i4()) for _ in range(nout)]
            else:
                objs = [str(r.i4()) for _ in range(nobj)]
                outside = [str(r.i4()) for _ in range(nout)]
            # Both layouts end with the attached lists.
            attached = []
            for _ in range(r.i4()):
                vv = r.i4()
                attached += ['%d:%d:%d' % (vv, r.i4(), r.i4()) for _ in range(r.i4())]
            out.append('%s.partition.%d=%s|%d|%s|%s|%s' % (key, pcode, fmt(pname), pflags, ','.join(objs),
                                                            ','.join(outside), ','.join(attached)))
        out.append('%s.partitions=%s' % (key, ','.join(map(str, pcodes))))
        # The server's fixed-record block of a matrix of shared records:
        # after the content, where a reader of the layout alone stops.
        if mflags & 1 and mflags & 2 and r.remaining() >= 12 and r.data[r.pos:r.pos + 8] == L.FIXED_BLOCK_TAG:
            r.take(8)
            out.append('%s.fixed=%s' % (key, ','.join(str(r.i4()) for _ in range(r.i4()))))
        trailing(key, r)

        if 'm%dcontext' % code in entries:
            r = L.Reader(stream('m%dcontext' % code), 'm%dcontext' % code)
            count = r.i4()
            out.append('ctx.%d.count=%d' % (code, count))
            for _ in range(count):
                ccode, cname, cformula, cflags, ccomment = r.i4(), r.bstr(), r.bstr(), r.i4(), r.bstr()
                words = [r.i4() for _ in range(r.i4())]
                clinks = ['%d:%d' % (r.i4(), r.i4()) for _ in range(r.i4())]
                out.append('ctx.%d.%d=%s|%s|%d|%s|%s|%s' % (code, ccode, fmt(cname), fmt(cformula), cflags,
                                                           fmt(ccomment), ','.join(map(str, words)), ','.join(clinks)))
            trailing('ctx.%d' % code, r)

        for v in vars_:
            vkey = 'v.%d.%d' % (code, v)
            base = 'm%dv%d/' % (code, v)
            r = L.Reader(stream(base + 'desc'), base + 'desc')
            d = {'name': r.bstr(), 'type': r.i4(), 'flags': r.i4(), 'comment': r.bstr(), 'formula': r.bstr(),
                 'users': r.i4(), 'values': r.i4(), 'records': r.i4(), 'flagsex': r.i4(), 'backlink': r.i4()}
            lists = [['%d:%d' % (r.i4(), r.i4()) for _ in range(r.i4())] for _ in range(3)]
            for bit in (L.VF_DEPENDENT_VALUE, L.VF_DICTATE_VALUE, L.VF_DEPENDENT, L.VF_DICTATE):
                lists.append(['%d:%d' % (r.i4(), r.i4()) for _ in range(r.i4())] if d['flags'] & bit else [])
            for k, val in d.items():
                out.append('%s.%s=%s' % (vkey, k, fmt(val)))
            out.append('%s.lists=%s' % (vkey, '|'.join(','.join(l) for l in lists)))
            trailing(vkey + '.desc', r)
            if d['values'] > 0:
                r = L.Reader(stream(base + 'values'), base + 'values')
                vals = []
                for _ in range(d['values']):
                    vcode, vflags, vformula = r.i4(), r.i4(), r.bstr()
                    vt, val = r.variant()
                    vals.append('%d:%d:%s:%d:%s' % (vcode, vflags, fmt(vformula), vt, fmt(val)))
                out.append('%s.dictionary=%s' % (vkey, ';'.join(vals)))
                trailing(vkey + '.values', r)
            kind = L.cell_type(d['type'])
            starts, data_len = [], 0
            if d['records'] > 0 and kind:
                r = L.Reader(stream(base + 'data'), base + 'data')
                cells = []
                for _ in range(d['records']):
                    starts.append(r.pos)
                    f = r.byte()
                    mark = '!' if f & L.CF_MISSING else ''
                    if kind == 'long':
                        val = r.i4()
                    elif kind == 'double':
                        val = r.dbl()
                    elif f & L.CF_EMPTY:
                        val = None
                    elif kind == 'string':
                        val = r.bstr()
                    elif kind == 'longs':
                        val = '[' + ' '.join(str(r.i4()) for _ in range(r.i4())) + ']'
                    else:
                        val = '[' + ' '.join(repr(r.dbl()) for _ in range(r.i4())) + ']'
                    cells.append(mark + ('-' if f & L.CF_EMPTY else fmt(val)))
                data_len = r.pos
                out.append('%s.data=%s' % (vkey, ';'.join(cells)))
                trailing(vkey + '.data', r)
            if base + 'ind' in entries:
                data = stream(base + 'ind')
                r = L.Reader(data, base + 'ind')
                ind = [r.u8() for _ in range(len(data) // 8)]
                out.append('%s.ind=%s' % (vkey, ','.join(str(e) for e in ind)))
                trailing(vkey + '.ind', r)
                if kind in ('string', 'longs', 'doubles'):
                    full = bool(d['flags'] & L.VF_FULL_LOADING)
                    out.append('%s.indcheck=%s' % (vkey, L.check_ind(ind, starts, d['records'], boot, full, data_len)))
    print('\n'.join(out))


if __name__ == '__main__':
    if sys.argv[1] == '--hex':
        # ks_reader.py --hex <file> <stream path>: the stream's bytes in hex.
        print(olefile.OleFileIO(sys.argv[2]).openstream(sys.argv[3]).read().hex())
        sys.exit(0)
    try:
        main(sys.argv[1])
    except L.FormatError as e:
        print('error=%s' % e)
        sys.exit(1)
