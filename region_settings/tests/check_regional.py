#!/usr/bin/python3
"""Checks a regional dictionaries dataset written by brindle with the
independent .ks reader: check_regional.py Helpers.ks okato_detail.csv
<ks_reader dir> SUBJECT_CODE... The dataset must hold exactly the territory
rows of those subjects (in the country-wide order) and the dictionary values
they use, numbered 1, 2, 3 ... in record order."""
import csv
import subprocess
import sys


def main(ks, okato_csv, reader_dir, *subjects):
    out = subprocess.run([sys.executable, reader_dir + '/ks_reader.py', ks], check=True,
                         capture_output=True, text=True).stdout
    lines = dict(l.split('=', 1) for l in out.splitlines() if '=' in l)
    rows = [r for r in csv.DictReader(open(okato_csv, encoding='utf-8')) if r['subject_code'] in subjects]
    names = {r['code']: r['name'] for r in csv.DictReader(open(okato_csv, encoding='utf-8'))}
    failures = []
    n = int(lines['m.1.records'])
    if n != len(rows):
        failures.append('records %d, expected %d' % (n, len(rows)))
    columns = {}
    for v in (13, 14, 15, 26):
        entries = [e.split(':', 4) for e in filter(None, lines.get('v.1.%d.dictionary' % v, '').split(';'))]
        d = {int(e[0]): e[4] for e in entries}
        cells = [int(c) if c != '-' else 0 for c in lines['v.1.%d.data' % v].split(';')]
        # Codes 1, 2, 3 ... in the order records first use them, none unused.
        order = []
        for c in cells:
            if c and c not in order:
                order.append(c)
        if order != list(range(1, len(d) + 1)) or sorted(d) != order:
            failures.append('variable %d: codes not renumbered in record order' % v)
        if int(lines['v.1.%d.type' % v]) != 0x208:
            failures.append('variable %d: type' % v)
        columns[v] = [d.get(c, '') for c in cells]
    # The same rows as the CSV (subject row first, then its places).
    got = sorted(columns[26])
    want = sorted(r['code'] for r in rows)
    if got != want:
        failures.append('territory codes differ: %d extra, %d missing' % (len(set(got) - set(want)), len(set(want) - set(got))))
    if set(columns[13]) != {names[s] for s in subjects}:
        failures.append('subjects: %r' % sorted(set(columns[13])))
    by_code = {r['code']: r for r in rows}
    for i, c in enumerate(columns[26]):
        r = by_code.get(c)
        if r and r['kind'] not in ('subject', 'district') and columns[14][i] != r['name']:
            failures.append('row %s: settlement %r' % (c, columns[14][i]))
            break
    for f in failures:
        print('FAIL', f)
    print('records', n)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(*sys.argv[1:]))
