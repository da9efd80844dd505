#!/usr/bin/python3
"""Reads a page of standard reports as a browser would and prints its tables.

usage: report_grids.py <page.html>

The file must be UTF-8 (decoded strictly) and declare it. html5lib parses it;
each table of class clsReportTable is paired, in document order, with the
"Таблица n" number before it, and expanded into a grid (rowspan and colspan
copied into every slot they cover). Prints one JSON object: {"n": grid, ...},
a grid being a list of rows of cell texts (blanks collapsed). Exits 1 with a
reason on stderr when the file is not UTF-8, does not declare it, a table is
not rectangular, or the numbers and the tables do not pair up.
"""
import json
import re
import sys

import html5lib

NS = '{http://www.w3.org/1999/xhtml}'


def text_of(el):
    return re.sub(r'\s+', ' ', ''.join(el.itertext())).strip()


def grid_of(table):
    rows = [tr for tr in table.iter(NS + 'tr')]
    grid = {}
    width = 0
    for r, tr in enumerate(rows):
        c = 0
        for cell in tr:
            if cell.tag not in (NS + 'td', NS + 'th'):
                continue
            while (r, c) in grid:
                c += 1
            rs = int(cell.get('rowspan', '1') or 1)
            cs = int(cell.get('colspan', '1') or 1)
            t = text_of(cell)
            for dr in range(rs):
                for dc in range(cs):
                    if (r + dr, c + dc) in grid:
                        raise ValueError('overlapping cells at row %d col %d' % (r + dr, c + dc))
                    grid[(r + dr, c + dc)] = t
            c += cs
            width = max(width, c)
    height = max((r for r, _ in grid), default=-1) + 1
    out = []
    for r in range(height):
        row = [grid.get((r, c)) for c in range(width)]
        if any(v is None for v in row):
            raise ValueError('row %d is not full: %r' % (r, row))
        out.append(row)
    return out


def main(path):
    raw = open(path, 'rb').read()
    try:
        raw.decode('utf-8', errors='strict')
    except UnicodeDecodeError as e:
        print('not UTF-8: %s' % e, file=sys.stderr)
        return 1
    doc = html5lib.parse(raw, treebuilder='etree', transport_encoding='utf-8')
    metas = [m for m in doc.iter(NS + 'meta') if (m.get('charset') or '').lower() == 'utf-8']
    if not metas:
        print('no utf-8 declaration', file=sys.stderr)
        return 1
    numbers = []
    tables = []
    for el in doc.iter():
        cls = el.get('class') or ''
        if el.tag == NS + 'div' and cls == 'clsTableNumber':
            m = re.fullmatch(r'Таблица (\d+)', text_of(el))
            if not m:
                print('bad number %r' % text_of(el), file=sys.stderr)
                return 1
            numbers.append(int(m.group(1)))
        elif el.tag == NS + 'table' and 'clsReportTable' in cls.split():
            tables.append(el)
    if len(numbers) != len(tables):
        print('%d numbers, %d tables' % (len(numbers), len(tables)), file=sys.stderr)
        return 1
    out = {}
    for n, t in zip(numbers, tables):
        try:
            out[str(n)] = grid_of(t)
        except ValueError as e:
            print('table %d: %s' % (n, e), file=sys.stderr)
            return 1
    json.dump(out, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
