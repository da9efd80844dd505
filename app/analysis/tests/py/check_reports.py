#!/usr/bin/python3
"""Recomputes standard reports from a register file and compares them with
the tables of a page of reports, independently of the program.

usage: check_reports.py <register.ks> <page.html> <year> <report>...

The register is read with the project's independent reader (ks_reader.py,
olefile); the page with html5lib (report_grids.py). For each report named,
every patient's keys are built from the raw cells (ages from the birth
dates, groupings of the diabetes types, the contexts of the report), each
key is counted once per patient in its cell and in every total containing
it, statistic values are accumulated per key, and the derived numbers are
formatted as the page shows them. Every number on the page must equal the
recomputed one, and every recomputed cell of a shown row and column must be
on the page. Prints "report n: k cells" per report; exits 1 listing the
differences.

The user statistics of the page come from the tests' fake receiver:
USER1 = 2 x count + 0.5, USER2 = 4 x count.
"""
import datetime
import json
import math
import os
import subprocess
import sys
from collections import defaultdict

HERE = os.path.dirname(os.path.abspath(__file__))
KS_READER = os.path.join(HERE, '..', '..', '..', '..', 'data_server', 'tests', 'py', 'ks_reader.py')
TOTAL = 'T'
EMPTY = 'E'


def parse_cell(text):
    if text.startswith('!') or text == '-':
        return None
    try:
        if text.startswith('['):
            return [int(x) for x in text[1:-1].split()]
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        return text  # a text cell (none of the report variables)


class Register:
    def __init__(self, path):
        out = subprocess.run([sys.executable, KS_READER, path], check=True, capture_output=True, text=True).stdout
        self.data, self.names, self.dicts = {}, {}, {}
        for line in out.split('\n'):
            key, _, value = line.partition('=')
            parts = key.split('.')
            if len(parts) != 4 or parts[0] != 'v':
                continue
            mv = (int(parts[1]), int(parts[2]))
            if parts[3] == 'data':
                self.data[mv] = [parse_cell(c) for c in value.split(';')]
            elif parts[3] == 'name':
                self.names[mv] = value
            elif parts[3] == 'dictionary':
                d = {}
                for entry in value.split(';'):
                    f = entry.split(':', 4)
                    d[int(f[0])] = f[4]
                self.dicts[mv] = d

    def cell(self, m, v, r):
        col = self.data.get((m, v))
        if col is None or r < 1 or r > len(col):
            return None
        return col[r - 1]

    def vector(self, m, v, r):
        c = self.cell(m, v, r)
        return c if isinstance(c, list) else []

    def count(self, m):
        return max((len(c) for (mm, _), c in self.data.items() if mm == m), default=0)


def year_of(ole):
    if ole is None:
        return None
    return (datetime.datetime(1899, 12, 30) + datetime.timedelta(days=int(ole))).year


# --- The register's computed indicators, from their meaning -----------------

class Ctx:
    """What the keys of one patient's yearly record see."""

    def __init__(self, reg, year):
        self.reg, self.year = reg, year

    def age(self, y):
        b = year_of(self.reg.cell(1, 10, self.reg.cell(2, 15, y)))
        yr = self.reg.cell(2, 1, y)
        return None if b is None or yr is None else yr - b

    def types(self, y):
        return [self.reg.cell(8, 2, t) for t in self.reg.vector(2, 7, y)]


def group18(age):
    if age is None:
        return None
    return 1 if 0 <= age <= 14 else 2 if 15 <= age <= 17 else 3 if age >= 18 else None


def group83(t):
    return {1: 1, 2: 2}.get(t)


def group84(t):
    return {1: 1, 2: 2, 5: 3}.get(t)


def group86(t):
    return {1: 1, 2: 2, 3: 3, 5: 4}.get(t)


def matrix2_context(c, code, y):
    reg = c.reg
    p = reg.cell(2, 15, y)
    age = c.age(y)
    if code == 2:
        return reg.cell(1, 17, p) is not None and reg.cell(1, 17, p) == reg.cell(2, 1, y)
    if code == 3:
        return year_of(reg.cell(1, 21, p)) == reg.cell(2, 1, y) and reg.cell(1, 20, p) == 1
    if code in (4, 5, 6, 14):
        if age is None:
            return False
        return {4: 0 <= age <= 14, 5: 15 <= age <= 17, 6: age >= 18, 14: 0 <= age <= 17}[code]
    if code in (7, 8, 10, 11):
        return {7: 1, 8: 2, 10: 4, 11: 5}[code] in c.types(y)
    if code == 9:
        return 3 in c.types(y) and reg.cell(1, 9, p) == 2
    if code == 13:
        return any(reg.cell(12, 2, d) in (2, 3, 4, 5) for d in reg.vector(2, 11, y))
    raise ValueError('context %d' % code)


def yearly(c, p, contexts, all_years=False):
    for y in c.reg.vector(1, 25, p):
        if not all_years and c.reg.cell(2, 1, y) != c.year:
            continue
        if all(matrix2_context(c, k, y) for k in contexts):
            yield y


def opt(value, empty_ok):
    """A key element of a single value: the value, EMPTY or nothing."""
    if value is None:
        return [EMPTY] if empty_ok else []
    return [value]


# --- The reports: keys (and statistic values) of one patient -----------------
# Each returns a list of (key, [values per statistic variable]).

def keys_count3(c, p, contexts, row_group, col_group):
    """2.18 x 1.9 x a type grouping (reports 1, 2, 28 ...)."""
    out = []
    sex = c.reg.cell(1, 9, p)
    for y in yearly(c, p, contexts):
        for g in opt(group18(c.age(y)), False):
            for s in opt(sex, False):
                if col_group is None:
                    out.append(((g, s), []))
                    continue
                for t in c.types(y):
                    for tg in opt(col_group(t), False):
                        out.append(((g, s, tg), []))
    return out


def report1(c, p):
    return keys_count3(c, p, [], group18, group84)


def report2(c, p):
    return keys_count3(c, p, [10], group18, None)


def report8(c, p):
    out = []
    sex = c.reg.cell(1, 9, p)
    for y in yearly(c, p, [7]):
        g = group18(c.age(y))
        comps = c.reg.vector(2, 12, y)
        kinds = [c.reg.cell(13, 2, k) for k in comps] if comps else [None]
        for kind in kinds:
            for k in opt(kind, True):
                for s in opt(sex, False):
                    for gg in opt(g, False):
                        out.append(((k, s, gg), []))
    return out


def report18(c, p):
    out = []
    for y in yearly(c, p, [4]):
        comps = c.reg.vector(2, 12, y)
        current = [k for k in comps if c.reg.cell(13, 4, k) == c.year]
        if comps and not current:
            continue  # records of other years only: nothing for this record
        pairs = [(c.reg.cell(13, 2, k), c.reg.cell(13, 3, k)) for k in current] or [(None, None)]
        for kind, stage in pairs:
            for t in c.types(y):
                for tg in opt(group84(t), False):
                    for kk in opt(kind, True):
                        for st in opt(stage, True):
                            out.append(((kk, st, tg), []))
    return out


def report21(c, p):
    out = []
    sex = c.reg.cell(1, 9, p)
    b = year_of(c.reg.cell(1, 10, p))
    d = c.reg.cell(1, 17, p)
    onset = None if b is None or d is None else d - b
    for y in yearly(c, p, []):
        for g in opt(group18(c.age(y)), False):
            for s in opt(sex, False):
                for t in c.types(y):
                    for tg in opt(group84(t), False):
                        out.append(((g, s, tg), [onset]))
    return out


def report31(c, p):
    out = []
    sex = c.reg.cell(1, 9, p)
    for y in yearly(c, p, []):
        died = 1 if (year_of(c.reg.cell(1, 21, p)) == c.reg.cell(2, 1, y) and c.reg.cell(1, 20, p) == 1) else None
        for g in opt(group18(c.age(y)), False):
            for s in opt(sex, False):
                for t in c.types(y):
                    for tg in opt(group86(t), False):
                        out.append(((g, s, tg), [died]))
    return out


def report34(c, p):
    out = []
    sex = c.reg.cell(1, 9, p)
    cause = c.reg.cell(1, 22, p)
    for y in yearly(c, p, [3]):
        for s in opt(sex, False):
            for cs in opt(cause, True):
                for t in c.types(y):
                    for tg in opt(group83(t), False):
                        for g in opt(group18(c.age(y)), False):
                            out.append(((s, cs, tg, g), []))
    return out


def report40(c, p):
    out = []
    sex = c.reg.cell(1, 9, p)
    b = year_of(c.reg.cell(1, 10, p))
    dy = year_of(c.reg.cell(1, 21, p))
    d = c.reg.cell(1, 17, p)
    life = None if b is None or dy is None else dy - b
    since = None if d is None or dy is None else dy - d
    for y in yearly(c, p, [3]):
        for g in opt(group18(c.age(y)), False):
            for s in opt(sex, False):
                for t in c.types(y):
                    for tg in opt(group86(t), False):
                        out.append(((g, s, tg), [life, since]))
    return out


def report70(c, p):
    out = []
    if c.reg.cell(1, 9, p) != 2:
        return out
    for y in yearly(c, p, []):
        pregs = c.reg.vector(2, 6, y)
        outcomes = []
        for k in pregs:
            v = c.reg.cell(7, 2, k)
            outcomes += (v if isinstance(v, list) else [v]) if v is not None else [None]
        if not pregs:
            outcomes = [None]
        for t in c.types(y):
            for tg in opt(group86(t), False):
                for o in outcomes:
                    for oo in opt(o, True):
                        out.append(((oo, tg), []))
    return out


def report71(c, p):
    out = []
    sex = c.reg.cell(1, 9, p)
    for y in yearly(c, p, []):
        groups = [c.reg.cell(12, 2, d) for d in c.reg.vector(2, 11, y)]
        for s in opt(sex, False):
            for gr in groups:
                for g in opt(gr, False):
                    for t in c.types(y):
                        for tg in opt(group86(t), False):
                            out.append(((s, g, tg), []))
    return out


def report79(c, p):
    out = []
    sex = c.reg.cell(1, 9, p)
    for y in yearly(c, p, [7], all_years=True):
        year = c.reg.cell(2, 1, y)
        for i in c.reg.vector(2, 14, y):
            for kind in opt(c.reg.cell(15, 2, i), True):
                for pack in opt(c.reg.cell(15, 5, i), True):
                    for s in opt(sex, False):
                        out.append(((kind, pack, s, year), [c.reg.cell(15, 4, i)]))
        if not c.reg.vector(2, 14, y):
            for s in opt(sex, False):
                out.append(((EMPTY, EMPTY, s, year), [None]))
    return out


def report92(c, p):
    out = []
    for y in yearly(c, p, []):
        for t in c.types(y):
            for tg in opt(group83(t), False):
                out.append(((tg,), []))
    return out


# Per report: the key function, the key's variables (m, v, output of totals),
# the number of row variables, the statistic variables, the statistics shown
# in order, and options: 'percent_from' the first row variable whose values
# are totalled in the base of a column percentage (the first with the
# percent flag; by default the last row variable), 'user_precision' the
# decimals of user statistics (2 by default).
REPORTS = {
    1: (report1, [(2, 18, 1), (1, 9, 1), (8, 4, 1)], 2, [], ['count', 'user1'], ''),
    2: (report2, [(2, 18, 1), (1, 9, 1)], 2, [], ['count', 'user1'], ''),
    8: (report8, [(13, 2, 1), (1, 9, 0), (2, 18, 1)], 1, [], ['count', 'percol'], ''),
    18: (report18, [(13, 2, 1), (13, 3, 1), (8, 4, 1)], 2, [], ['count', 'percol'], {'percent_from': 0}),
    21: (report21, [(2, 18, 0), (1, 9, 1), (8, 4, 0)], 2, [(1, 26)], ['aver', 'error'], ''),
    31: (report31, [(2, 18, 1), (1, 9, 1), (8, 6, 1)], 2, [(2, 65)], ['share'], ''),
    34: (report34, [(1, 9, 1), (1, 22, 1), (8, 3, 0), (2, 18, 1)], 2, [], ['count', 'percol'], ''),
    40: (report40, [(2, 18, 0), (1, 9, 1), (8, 6, 1)], 2, [(1, 28), (1, 29)], ['aver', 'error'], ''),
    70: (report70, [(7, 2, 1), (8, 6, 1)], 1, [], ['count', 'percol'], ''),
    71: (report71, [(1, 9, 0), (12, 2, 1), (8, 6, 1)], 2, [], ['count', 'percol'], ''),
    79: (report79, [(15, 2, 0), (15, 5, 0), (1, 9, 1), (2, 1, 0)], 3, [(15, 4)],
         ['count', 'aver', 'error', 'user1'], {'user_precision': 3}),
    92: (report92, [(8, 3, 0)], 1, [], ['user1', 'user2'], ''),
}

STAT_NAMES = {'count': 'Количество', 'aver': 'Среднее', 'error': '± Стат. ошибка', 'share': 'Доля',
              'percol': '%'}


def accumulate(reg, fn, year, nstat):
    """cells[key] = {'c': patients, 'w': [patients with data per stat],
    'n','s','q': per statistic variable}."""
    c = Ctx(reg, year)
    cells = defaultdict(lambda: {'c': 0, 'w': [0] * max(nstat, 1), 'n': [0] * max(nstat, 1),
                                 's': [0.0] * max(nstat, 1), 'q': [0.0] * max(nstat, 1)})
    for p in range(1, reg.count(1) + 1):
        seen = set()
        seen_w = set()
        for key, values in fn(c, p):
            k = len(key)
            for mask in range(1 << k):
                mk = tuple(TOTAL if mask >> i & 1 else key[i] for i in range(k))
                cell = cells[mk]
                if mk not in seen:
                    seen.add(mk)
                    cell['c'] += 1
                for si, x in enumerate(values):
                    if x is None:
                        continue
                    if (mk, si) not in seen_w:
                        seen_w.add((mk, si))
                        cell['w'][si] += 1
                    cell['n'][si] += 1
                    cell['s'][si] += x
                    cell['q'][si] += x * x
    return cells


def fmt2(x):
    return '%.2f' % x


def shown(stat, cell, si, column_total, user_precision=2):
    c = cell['c']
    n, s, q = cell['n'][si], cell['s'][si], cell['q'][si]
    if stat == 'count':
        return str(c) if c else '-'
    if stat == 'user1':
        return ('%.*f' % (user_precision, 2 * c + 0.5)) if c else '-'
    if stat == 'user2':
        return fmt2(4 * c) if c else '-'
    if stat == 'percol':
        return (fmt2(100.0 * c / column_total) + '%') if c and column_total else '-'
    if stat == 'share':
        return (fmt2(100.0 * cell['w'][si] / c) + '%') if c and cell['w'][si] else '-'
    if stat == 'aver':
        return fmt2(s / n) if n else '-'
    if stat == 'error':
        if n <= 1:
            return '-'
        d1 = max((q * n - s * s) / ((n - 1) * n), 0.0)
        e = math.sqrt(d1 / n)
        return fmt2(e) if e != 0 else '-'
    raise ValueError(stat)


# The empty-value names the reports set.
EMPTY_NAMES = {(15, 5): 'Нет данных (пересчитано во флаконах по 1000 ЕД)',
               (14, 5): 'Нет данных (пересчитано в упаковках № 60)'}


def label(reg, mv, code):
    if code == TOTAL:
        return 'Всего'
    if code == EMPTY:
        return EMPTY_NAMES.get(mv, 'Нет данных')
    d = reg.dicts.get(mv)
    if d is not None and code in d:
        return d[code]
    return str(code)


def check(reg, grid, n, year):
    fn, variables, nrows, statvars, stats, options = REPORTS[n]
    options = options or {}
    percent_from = options.get('percent_from', nrows - 1)
    cells = accumulate(reg, fn, year, len(statvars))
    h = 0
    while h < len(grid) and grid[h][0] == grid[0][0]:
        h += 1
    if h == len(grid):
        return ['no data rows']
    first = 0 if not statvars else 1
    lead = first + nrows
    colvar_names = {reg.names[(m, v)] for m, v, _ in variables[nrows:]}
    # Each column of the page: its column key texts and its statistic.
    columns = []
    for j in range(lead, len(grid[0])):
        texts = [grid[i][j] for i in range(h) if grid[i][j] not in colvar_names]
        columns.append(texts)
    problems = []
    matched = 0
    by_label = {}
    for key, cell in cells.items():
        rl = tuple(label(reg, variables[i][:2], key[i]) for i in range(nrows))
        cl = tuple(label(reg, variables[i][:2], key[i]) for i in range(nrows, len(key)))
        by_label[(rl, cl)] = (key, cell)
    stat_names = [STAT_NAMES.get(s) for s in stats]
    seen_labels = set()
    for r in range(h, len(grid)):
        row = grid[r]
        svname = row[0] if statvars else None
        si = 0
        if statvars:
            names = [reg.names[mv] for mv in statvars]
            if svname not in names:
                problems.append('row %d: statistic variable %r' % (r, svname))
                continue
            si = names.index(svname)
        rl = tuple(row[first:lead])
        for j, texts in enumerate(columns):
            value = row[lead + j]
            # Which statistic this column shows: its last header text when
            # several are shown, else the only one.
            if len(stats) > 1:
                stat = None
                for s, name in zip(stats, stat_names):
                    if texts and texts[-1] in (name, 'абс.' if s == 'count' else None,
                                               'на 100 тыс.' if s == 'user1' and n in (1, 2) else None,
                                               'Годовая потребность' if s == 'user1' else None,
                                               'Средняя доза' if s == 'aver' else None,
                                               'Тест полоски для определения гликемии (шт. упаковок)'
                                               if s == 'user1' else None,
                                               'Число определений HbA1' if s == 'user2' else None):
                        stat = s
                if stat is None:
                    problems.append('column %r: unknown statistic' % (texts,))
                    continue
                cl = tuple(texts[:-1])
            else:
                stat = stats[0]
                cl = tuple(texts)
            entry = by_label.get((rl, cl))
            if entry is None:
                if value != '-':
                    problems.append('cell %r %r = %r: not recomputed' % (rl, cl, value))
                continue
            key, cell = entry
            seen_labels.add((rl, cl))
            column_total = 0
            if stat == 'percol':
                tk = tuple(TOTAL if percent_from <= i < nrows else key[i] for i in range(len(key)))
                column_total = cells[tk]['c'] if tk in cells else 0
            want = shown(stat, cell, si, column_total, options.get('user_precision', 2))
            matched += 1
            if value != want:
                problems.append('cell %r %r %s: page %r, recomputed %r' % (rl, cl, stat, value, want))
    if matched == 0:
        problems.append('nothing compared')
    # Every recomputed cell with values is on the page, with the totals the
    # report shows (a total of an outer row or column variable shows only
    # totals of the inner ones; cells of empty-value keys are left to the
    # header layout).
    def nested(part):
        return all(b == TOTAL for a, b in zip(part, part[1:]) if a == TOTAL)

    for (rl, cl), (key, cell) in by_label.items():
        if not cell['c'] or EMPTY in key or not nested(key[:nrows]) or not nested(key[nrows:]):
            continue
        if all(k != TOTAL or variables[i][2] for i, k in enumerate(key)) and (rl, cl) not in seen_labels:
            problems.append('cell %r %r (%d patients) missing from the page' % (rl, cl, cell['c']))
    return problems, matched


def main():
    reg_path, page, year = sys.argv[1], sys.argv[2], int(sys.argv[3])
    reports = [int(a) for a in sys.argv[4:]]
    reg = Register(reg_path)
    grids = json.loads(subprocess.run([sys.executable, os.path.join(HERE, 'report_grids.py'), page], check=True,
                                      capture_output=True, text=True).stdout)
    failed = False
    for n in reports:
        grid = grids.get(str(n))
        if grid is None:
            print('report %d: not on the page' % n)
            failed = True
            continue
        result = check(reg, grid, n, year)
        if isinstance(result, list):
            problems, matched = result, 0
        else:
            problems, matched = result
        if problems:
            failed = True
            print('report %d: %d differences' % (n, len(problems)))
            for pr in problems[:15]:
                print('   ' + pr)
        else:
            print('report %d: %d cells' % (n, matched))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
