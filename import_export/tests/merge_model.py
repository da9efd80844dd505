#!/usr/bin/python3
"""A model of the register merge rules, over the files themselves.

  merge_model.py <dir of ks_layout.py> merge <current.ks> <added.ks> <merged.ks>
  merge_model.py <dir of ks_layout.py> fold <merged.ks> <pairs.txt> <folded.ks>

The files are read with olefile and the project's description of the layout
(ks_layout), never through the data server. "merge" checks the merged register
against the current and the added one: the current cards unchanged, every
added card appended with its yearly records and entries (indicators 1-25 by
code, higher ones by name, dictionary values by text), the added register's
missing indicators added with their dictionaries, the demographic table
summed, the record counts. "fold" checks the folding of the card pairs
"<source> <target>" (card indices of merged.ks, one pair a line) after the
sources were deleted. Prints "merge ok" / "fold ok", or the differences and
exit status 1.
"""
import sys

import olefile

sys.path.insert(0, sys.argv[1])
import ks_layout as L  # noqa: E402

PATIENTS, DYNAMICS, POPULATION = 1, 2, 100
MF_VECTOR, MF_UNIQUE = 1, 2
SKIP = L.T_BACKLINK | L.T_FUNCTION


class Register:
    """The matrices of one file: records, variables with type, name,
    dictionary and cells, partitions, and the vector matrix of each vector
    variable."""

    def __init__(self, path):
        ole = olefile.OleFileIO(path)
        read = lambda name: ole.openstream(name).read()  # noqa: E731
        r = L.Reader(read('dataset'), 'dataset')
        r.i4(), r.bstr(), r.bstr()
        n, _flags = r.i4(), r.i4()
        codes = [r.i4() for _ in range(n)]
        self.links = {}
        for _ in range(r.i4()):
            a, b, c = r.i4(), r.i4(), r.i4()
            self.links[(a, b)] = c
        self.m = {}
        for code in codes:
            r = L.Reader(read('m%d' % code), 'm%d' % code)
            _name, flags, records, nvars, _ = r.bstr(), r.i4(), r.i4(), r.i4(), r.i4()
            var_codes = [r.i4() for _ in range(nvars)]
            if flags & MF_VECTOR:
                [r.i4() for _ in range(records)]
            partitions = {}
            for _ in range(r.i4()):
                pcode = r.i4()
                _pname, pflags, nobj, nout = r.bstr(), r.i4(), r.i4(), r.i4()
                if pflags & L.PARTITION_LAYOUT2:
                    objs = []
                    for _ in range(nobj):
                        objs.append(r.i4())
                        r.byte()
                    for _ in range(nout):
                        r.i4(), r.i4()
                else:
                    objs = [r.i4() for _ in range(nobj)]
                    [r.i4() for _ in range(nout)]
                for _ in range(r.i4()):
                    r.i4()
                    for _ in range(r.i4()):
                        r.i4(), r.i4()
                partitions[pcode] = objs
            variables = {}
            for v in var_codes:
                base = 'm%dv%d/' % (code, v)
                d = L.Reader(read(base + 'desc'), base + 'desc')
                name, vtype, _vflags = d.bstr(), d.i4(), d.i4()
                d.bstr(), d.bstr(), d.i4()
                nvalues, nrecords = d.i4(), d.i4()
                dictionary = {}
                if nvalues > 0:
                    vr = L.Reader(read(base + 'values'), base + 'values')
                    for _ in range(nvalues):
                        vcode, _f, _fo = vr.i4(), vr.i4(), vr.bstr()
                        _vt, val = vr.variant()
                        dictionary[vcode] = val
                kind = L.cell_type(vtype)
                cells = [None] * records
                if nrecords > 0 and kind:
                    dr = L.Reader(read(base + 'data'), base + 'data')
                    for i in range(nrecords):
                        f = dr.byte()
                        if kind == 'long':
                            val = dr.i4()
                        elif kind == 'double':
                            val = dr.dbl()
                        elif f & L.CF_EMPTY:
                            val = None
                        elif kind == 'string':
                            val = dr.bstr()
                        elif kind == 'longs':
                            val = [dr.i4() for _ in range(dr.i4())]
                        else:
                            val = [dr.dbl() for _ in range(dr.i4())]
                        if f & L.CF_EMPTY or val == []:
                            val = None
                        if i < records:
                            cells[i] = val
                variables[v] = {'name': name, 'type': vtype, 'dict': dictionary, 'cells': cells}
            self.m[code] = {'flags': flags, 'records': records, 'vars': variables, 'partitions': partitions}

    def records(self, m):
        return self.m[m]['records']

    def var(self, m, code):
        return self.m[m]['vars'][code]

    def vector_matrix(self, m, code):
        return self.links.get((m, code))

    def refs(self, m, code, record):
        cell = self.var(m, code)['cells'][record - 1]
        if cell is None:
            return []
        return cell if isinstance(cell, list) else [cell]

    def first_by_name(self, m):
        out = {}
        for code in sorted(self.m[m]['vars']):
            out.setdefault(self.m[m]['vars'][code]['name'], code)
        return out

    def meaning(self, m, record, by_name=None):
        """What a record says: {key: value}; keys are codes up to 25 and
        names above (by_name: the names the other side has), values texts of
        dictionaries, entries of vector variables (each entry's meaning, in
        order), plain values. Empty values and empty entries are left out."""
        out = {}
        for code, v in sorted(self.m[m]['vars'].items()):
            if v['type'] & SKIP:
                continue
            cell = v['cells'][record - 1]
            if cell is None:
                continue
            key = code if code <= 25 else 'name:' + v['name']
            if v['type'] & L.T_VECTOR:
                vm = self.vector_matrix(m, code)
                entries = [self.meaning(vm, e) for e in (cell if isinstance(cell, list) else [cell])]
                entries = [e for e in entries if e]
                if entries:
                    out[key] = entries
            elif v['type'] & L.T_SELECT:
                codes = cell if isinstance(cell, list) else [cell]
                texts = [v['dict'].get(c) for c in codes if c]
                if texts:
                    out[key] = texts
            else:
                out[key] = cell
        return out


def differences(label, got, want, out, limit=30):
    if got != want and len(out) < limit:
        out.append('%s:\n  got  %r\n  want %r' % (label, got, want))


def check_merge(a, b, r):
    errors = []
    na, nb = a.records(PATIENTS), b.records(PATIENTS)
    differences('cards', r.records(PATIENTS), na + nb, errors)
    if errors:
        return errors
    r_names = set(v['name'] for v in r.m[PATIENTS]['vars'].values())
    a_names = set(v['name'] for v in a.m[PATIENTS]['vars'].values())
    # The current cards are unchanged; every added card is appended, less the
    # values of indicators the merged register lacks.
    for i in range(1, na + 1):
        differences('current card %d' % i, r.meaning(PATIENTS, i), a.meaning(PATIENTS, i), errors)
    for j in range(1, nb + 1):
        want = {k: v for k, v in b.meaning(PATIENTS, j).items()
                if not (isinstance(k, str) and k[5:] not in r_names)}
        differences('added card %d' % j, r.meaning(PATIENTS, na + j), want, errors)
    # Dictionaries of the current register keep their codes.
    for code, v in a.m[PATIENTS]['vars'].items():
        rv = r.var(PATIENTS, code)
        for c, text in v['dict'].items():
            differences('dictionary %d value %d' % (code, c), rv['dict'].get(c), text, errors)
    # Indicators of the added register the current one lacked: added, in
    # the partition of additional indicators, with their dictionaries.
    r_first = r.first_by_name(PATIENTS)
    for code, v in b.m[PATIENTS]['vars'].items():
        if code <= 25 or v['type'] & SKIP or v['name'] in a_names:
            continue
        rc = r_first.get(v['name'])
        if rc is None:
            errors.append('indicator %r not added' % v['name'])
            continue
        differences('type of %r' % v['name'], r.var(PATIENTS, rc)['type'], v['type'], errors)
        differences('dictionary of %r' % v['name'], r.var(PATIENTS, rc)['dict'], v['dict'], errors)
        if rc not in r.m[PATIENTS]['partitions'].get(7, []):
            errors.append('indicator %r not in partition 7' % v['name'])
    # The demographic table: both hold figures and the figures are summed;
    # the name is the added register's, the selection code stays.
    pa, pb, pr = a.m[POPULATION]['vars'], b.m[POPULATION]['vars'], r.m[POPULATION]['vars']
    for code in sorted(pr):
        x, y, z = pa[code]['cells'][0], pb[code]['cells'][0], pr[code]['cells'][0]
        if code == 71:
            want = x
        elif y is None:
            want = x
        elif isinstance(y, str) or x is None:
            want = y
        else:
            want = x + y
        differences('population %d' % code, z, want, errors)
    # Record counts: yearly records and the entries of matrices without
    # shared records add up; matrices of shared records hold at least the
    # larger register's and at most both.
    for m in sorted(r.m):
        if m in (PATIENTS, POPULATION):
            continue
        ra, rb, rr = a.records(m), b.records(m), r.records(m)
        if r.m[m]['flags'] & MF_UNIQUE:
            if not (max(ra, rb) <= rr <= ra + rb):
                errors.append('matrix %d: %d records, outside %d..%d' % (m, rr, max(ra, rb), ra + rb))
        else:
            differences('records of matrix %d' % m, rr, ra + rb, errors)
    return errors


# --- The fold --------------------------------------------------------------------------

def entry_values(reg, vm, e):
    out = {}
    for code, v in reg.m[vm]['vars'].items():
        if v['type'] & SKIP:
            continue
        cell = v['cells'][e - 1]
        if cell is not None:
            out[code] = cell
    return out


def fold_section(reg, name, vm, target_entries, source_entries):
    """The rules of merging section entries, on value dicts."""
    multi = {c for c, v in reg.m[vm]['vars'].items() if v['type'] & L.T_MULTI and not v['type'] & SKIP}
    group_dict = reg.m[vm]['vars'].get(2, {}).get('dict', {})
    unique = reg.m[vm]['flags'] & MF_UNIQUE
    t = list(target_entries)
    for s0 in source_entries:
        s = dict(s0)
        found, append = 0, True
        date = s.get(1)
        if name in ('Инсулины', 'Сахароснижающие таблетки'):
            if t:
                first = t[0]
                if (first.get(1) or 0) == (date or 0) and first.get(3) == s.get(3):
                    found = 1
                    for c in (4, 5):
                        if c not in s and c in first:
                            s[c] = first[c]
        elif name == 'Осложнения':
            for i, e in enumerate(t, 1):
                if e.get(2) == s.get(2) and e.get(3) == s.get(3):
                    if int(s.get(4) or 0) <= int(e.get(4) or 0):
                        found = i
                    else:
                        append = False
                    break
        elif name == 'Инвалидность':
            def text(e):
                g = e.get(2)
                return 'Нет инвалидности' if g is None else group_dict.get(g)
            for i, e in enumerate(t, 1):
                same_date = (e.get(1) or 0) == (date or 0)
                if e.get(2) == s.get(2):
                    if not same_date:
                        continue
                    found = i
                    s[3] = (s.get(3) or []) + [x for x in (e.get(3) or []) if x not in (s.get(3) or [])]
                    for c in (4, 5):
                        if c not in s and c in e:
                            s[c] = e[c]
                    break
                if text(s) == 'Нет инвалидности':
                    found = i if same_date else 0
                    break
                if text(e) == 'Нет инвалидности' and same_date:
                    found = i
                    break
        else:
            for i, e in enumerate(t, 1):
                if e.get(1) == date:
                    found = i
                    for c, val in e.items():
                        if c < 2:
                            continue
                        if c in multi:
                            s[c] = (s.get(c) or []) + [x for x in val if x not in (s.get(c) or [])]
                        elif c not in s:
                            s[c] = val
                    break
        if found:
            del t[found - 1]
        if append and not (unique and s in t):
            t.append(s)
    return t


def card_years(reg, card):
    out = []
    for y in reg.refs(PATIENTS, 25, card):
        out.append(y)
    return out


def year_value(reg, y):
    return reg.var(DYNAMICS, 1)['cells'][y - 1]


def year_sections(reg, y):
    """{section code: [entry values]} of a yearly record."""
    out = {}
    for code, v in reg.m[DYNAMICS]['vars'].items():
        if not v['type'] & L.T_VECTOR:
            continue
        vm = reg.vector_matrix(DYNAMICS, code)
        entries = [entry_values(reg, vm, e) for e in reg.refs(DYNAMICS, code, y)]
        out[code] = [e for e in entries if e]
    return out


def expected_fold(reg, source, target):
    """The target card's general data and years after the fold."""
    general = {}
    date_s = reg.var(PATIENTS, 4)['cells'][source - 1]
    date_t = reg.var(PATIENTS, 4)['cells'][target - 1]
    if date_s is None or date_t is None:
        target_later = date_s is None and date_t is not None
    else:
        target_later = date_t > date_s
    for code in range(1, 25):
        v = reg.m[PATIENTS]['vars'].get(code)
        if v is None or v['type'] & (SKIP | L.T_VECTOR):
            continue
        mine, theirs = v['cells'][target - 1], v['cells'][source - 1]
        if v['type'] & L.T_MULTI:
            merged = list(mine or [])
            merged += [x for x in (theirs or []) if x not in merged]
            general[code] = merged or None
        elif theirs is None or (target_later and (code == 4 or mine is not None)):
            general[code] = mine
        else:
            general[code] = theirs
    # Further indicators: the target keeps its values and takes the missing.
    for code, v in reg.m[PATIENTS]['vars'].items():
        if code <= 25 or v['type'] & (SKIP | L.T_VECTOR):
            continue
        mine, theirs = v['cells'][target - 1], v['cells'][source - 1]
        if v['type'] & L.T_MULTI:
            merged = list(mine or [])
            merged += [x for x in (theirs or []) if x not in merged]
            general[code] = merged or None
        else:
            general[code] = mine if mine is not None else theirs
    years = [(year_value(reg, y), year_sections(reg, y)) for y in card_years(reg, target)]
    for ys in card_years(reg, source):
        value = year_value(reg, ys)
        matched = [i for i, (yv, _) in enumerate(years) if yv == value]
        source_sections = year_sections(reg, ys)
        if not matched:
            years.append((value, source_sections))
            continue
        for i in matched:
            yv, sections = years[i]
            yt = card_years(reg, target)[i]
            for code, entries in source_sections.items():
                if not entries:
                    continue
                if not sections.get(code):
                    sections[code] = list(entries)
                    continue
                # Entries the target year refers to already are not merged.
                target_refs = set(reg.refs(DYNAMICS, code, yt))
                vm = reg.vector_matrix(DYNAMICS, code)
                missing = [entry_values(reg, vm, e) for e in reg.refs(DYNAMICS, code, ys) if e not in target_refs]
                missing = [e for e in missing if e]
                name = reg.var(DYNAMICS, code)['name']
                sections[code] = fold_section(reg, name, vm, sections[code], missing)
    return general, years


def check_fold(r, pairs, f):
    errors = []
    deleted = sorted(s for s, _ in pairs)
    differences('cards', f.records(PATIENTS), r.records(PATIENTS) - len(deleted), errors)

    def new_index(i):
        return i - sum(1 for d in deleted if d < i)
    targets = {t: s for s, t in pairs}
    for i in range(1, r.records(PATIENTS) + 1):
        if i in deleted:
            continue
        j = new_index(i)
        if i not in targets:
            differences('card %d' % i, f.meaning(PATIENTS, j), r.meaning(PATIENTS, i), errors)
            continue
        general, years = expected_fold(r, targets[i], i)
        for code, want in general.items():
            differences('card %d code %d' % (i, code), f.var(PATIENTS, code)['cells'][j - 1], want, errors)
        got = [(year_value(f, y), year_sections(f, y)) for y in card_years(f, j)]
        differences('card %d years' % i, [y for y, _ in got], [y for y, _ in years], errors)
        for (yv, gs), (_, ws) in zip(got, years):
            for code in sorted(set(gs) | set(ws)):
                differences('card %d year %s section %d' % (i, yv, code), gs.get(code, []), ws.get(code, []), errors)
    return errors


def main():
    mode = sys.argv[2]
    if mode == 'merge':
        a, b, r = Register(sys.argv[3]), Register(sys.argv[4]), Register(sys.argv[5])
        errors = check_merge(a, b, r)
        print('\n'.join(errors) if errors else 'merge ok')
    else:
        r, f = Register(sys.argv[3]), Register(sys.argv[5])
        pairs = [tuple(map(int, line.split())) for line in open(sys.argv[4]) if line.strip()]
        errors = check_fold(r, pairs, f)
        print('\n'.join(errors) if errors else 'fold ok')
    sys.exit(1 if errors else 0)


if __name__ == '__main__':
    main()
