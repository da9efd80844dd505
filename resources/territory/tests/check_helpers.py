#!/usr/bin/python3
"""Checks the built country-wide dictionaries dataset with the independent
.ks reader (olefile): check_helpers.py Helpers.ks okato_detail.csv
packings.csv <dir of ks_reader.py>. Exit status 0 when every check holds."""
import csv
import subprocess
import sys


def read_dataset(reader_dir, path):
    out = subprocess.run([sys.executable, reader_dir + '/ks_reader.py', path], check=True,
                         capture_output=True, text=True).stdout
    lines = dict(l.split('=', 1) for l in out.splitlines() if '=' in l)
    return lines


def dictionary(lines, m, v):
    d = {}
    text = lines.get('v.%d.%d.dictionary' % (m, v), '')
    for entry in filter(None, text.split(';')):
        code, _flags, _formula, _vt, value = entry.split(':', 4)
        d[int(code)] = value
    return d


def column(lines, m, v):
    """The texts of a choice variable record by record ('' when empty)."""
    d = dictionary(lines, m, v)
    cells = lines['v.%d.%d.data' % (m, v)].split(';')
    return [('' if c == '-' else d[int(c)]) for c in cells]


def main(ks, okato_csv, packings_csv, reader_dir):
    lines = read_dataset(reader_dir, ks)
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    rows = list(csv.DictReader(open(okato_csv, encoding='utf-8')))
    by_code = {r['code']: r for r in rows}
    check(lines['dataset.matrices'] == '1,14,15', 'matrices ' + lines['dataset.matrices'])
    check(int(lines['m.1.records']) == len(rows) == 31059, 'record count ' + lines['m.1.records'])
    for v in (13, 14, 15, 26):
        check(int(lines['v.1.%d.type' % v]) == 0x208, 'type of variable %d' % v)
    subject, settlement, district, code = (column(lines, 1, v) for v in (13, 14, 15, 26))
    check(len(set(code)) == len(rows) and set(code) == set(by_code), 'codes differ from the CSV')

    # Every subject, and its own row before all its places.
    subjects = [r for r in rows if r['kind'] == 'subject']
    check(len(subjects) == 89, 'subjects in the CSV')
    check(set(dictionary(lines, 1, 13).values()) == {s['name'] for s in subjects}, 'subject dictionary')
    first = {}
    for i, c in enumerate(code):
        first.setdefault(by_code[c]['subject_code'], i)
    for s in subjects:
        i = first[s['code']]
        check(code[i] == s['code'] and settlement[i] == '' and district[i] == '' and subject[i] == s['name'],
              'subject row first: ' + s['code'])
    # Records of one subject are contiguous.
    seen, last = set(), None
    for c in code:
        sc = by_code[c]['subject_code']
        if sc != last:
            check(sc not in seen, 'subject split: ' + sc)
            seen.add(sc)
            last = sc

    # Every row against the CSV: names of the place, its district, its subject.
    names = {r['code']: r['name'] for r in rows}
    bad = 0
    for i, c in enumerate(code):
        r = by_code[c]
        want_subject = names[r['subject_code']]
        if r['kind'] == 'subject':
            want = ('', '')
        elif r['kind'] == 'district':
            want = ('', r['name'])
        else:
            want = (r['name'], names[r['district_code']] if r['district_code'] else '')
        if (subject[i], settlement[i], district[i]) != (want_subject,) + want:
            bad += 1
            if bad < 5:
                failures.append('row %s: %r' % (c, (subject[i], settlement[i], district[i])))
    check(bad == 0, '%d rows differ from the CSV' % bad)
    # A few rows by hand.
    samples = {
        '01201802002': ('Алтайский край', 'с Малахово', 'Алейский район'),
        '01201000000': ('Алтайский край', '', 'Алейский район'),
        '01000000000': ('Алтайский край', '', ''),
    }
    for c, want in samples.items():
        i = code.index(c)
        check((subject[i], settlement[i], district[i]) == want, 'sample ' + c)

    # Packings: matrices 14 and 15 record by record with the schema's codes.
    packs = list(csv.DictReader(open(packings_csv, encoding='utf-8')))
    check(len(packs) == 97, 'packing rows')
    for m in (14, 15):
        mine = [p for p in packs if int(p['matrix']) == m]
        check(int(lines['m.%d.records' % m]) == len(mine), 'records of matrix %d' % m)
        for v, ccol, tcol in ((2, 'type_code', 'type_name'), (3, 'name_code', 'name'), (5, 'packing_code', 'packing_text')):
            d = dictionary(lines, m, v)
            cells = lines['v.%d.%d.data' % (m, v)].split(';')
            got = [(int(c), d[int(c)]) for c in cells]
            want = [(int(p[ccol]), p[tcol]) for p in mine]
            check(got == want, 'matrix %d variable %d' % (m, v))
    check(len([p for p in packs if p['matrix'] == '14']) == 38, 'tablet records')

    for f in failures:
        print('FAIL', f)
    print('checked %d territory rows, %d packing rows' % (len(rows), len(packs)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(*sys.argv[1:5]))
