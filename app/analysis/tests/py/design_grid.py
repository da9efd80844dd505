#!/usr/bin/python3
"""Checks the pages of designed tables against SQLite, independently of the
program.

usage: design_grid.py <folder> <register.sqlite>

The folder holds one page per design (<design>.html, UTF-8) and
dictionaries.json (the value texts of the dictionary indicators by
"matrix.code", used only to turn header texts back into codes). The SQLite
file holds the register's rows as bench/generator writes them: m<matrix>
(id, v<code>...) and l<matrix>_<variable>(parent, child, pos) per link.

Each page's table (class clsReportTable) is parsed with html5lib and laid out
into a grid by its rowspan and colspan, as a browser does. The header height
is the row span of the first cell; the row-header width is that of the cells
that span the whole header. Every data cell is then described by the texts
of the header cells above it and of the row-header cells to its left, and
compared with what SQLite gives for that combination. Prints "<design> ok
(<n> cells)" per page, or one line per difference; exits 1 on any
difference.
"""
import json
import os
import sqlite3
import sys

import html5lib

NS = "{http://www.w3.org/1999/xhtml}"
EMPTY, TOTAL = "E", "T"
STAT_NAMES = {"Сумма": "sum", "Минимум": "min", "Максимум": "max", "Среднее": "avg"}


def text_of(el):
    return "".join(el.itertext()).replace("\xa0", " ").strip()


def read_grid(path):
    with open(path, "rb") as f:
        doc = html5lib.parse(f.read(), transport_encoding="utf-8")
    table = None
    for t in doc.iter(NS + "table"):
        if "clsReportTable" in (t.get("class") or ""):
            table = t
            break
    if table is None:
        raise SystemExit("%s: no report table" % path)
    grid = {}
    rows = [tr for tr in table.iter(NS + "tr")]
    for r, tr in enumerate(rows):
        c = 0
        for td in tr.findall(NS + "td"):
            while (r, c) in grid:
                c += 1
            rs = int((td.get("rowspan") or "1").strip())
            cs = int((td.get("colspan") or "1").strip())
            cell = (id(td), (td.get("class") or "").strip(), text_of(td))
            for dr in range(rs):
                for dc in range(cs):
                    grid[(r + dr, c + dc)] = cell
            c += cs
    height = max(r for r, _ in grid) + 1
    width = max(c for _, c in grid) + 1
    return grid, height, width


def describe(grid, height, width):
    """Yields (row texts, column texts, class, text) of every data cell."""
    first = grid[(0, 0)]
    head = 0
    while (head, 0) in grid and grid[(head, 0)][0] == first[0]:
        head += 1
    left = 0
    while left < width and grid.get((0, left)) is not None and grid.get((head - 1, left), (None,))[0] == grid[(0, left)][0]:
        left += 1
    for r in range(head, height):
        for c in range(left, width):
            cell = grid.get((r, c))
            if cell is None:
                continue
            rows, seen = [], set()
            for k in range(left):
                h = grid.get((r, k))
                if h and h[0] not in seen:
                    seen.add(h[0])
                    rows.append(h[2])
            cols, seen = [], set()
            for k in range(head):
                h = grid.get((k, c))
                if h and h[0] not in seen:
                    seen.add(h[0])
                    cols.append(h[2])
            yield rows, cols, cell[1], cell[2]


class Keys:
    def __init__(self, dictionaries):
        self.reverse = {name: {text: int(code) for code, text in values.items()} for name, values in dictionaries.items()}

    def key(self, variable, text):
        if text == "Всего":
            return TOTAL
        if text == "Нет данных":
            return EMPTY
        return self.reverse[variable][text]


def condition(column, key):
    if key == TOTAL:
        return "1", []
    if key == EMPTY:
        return column + " IS NULL", []
    return column + " = ?", [key]


def where(pairs):
    parts, args = [], []
    for column, key in pairs:
        sql, a = condition(column, key)
        parts.append(sql)
        args += a
    return " AND ".join(parts), args


def fmt(value, decimals=2):
    return "%.*f" % (decimals, value)


def check_one_per_axis(db, keys, cells, problems):
    n = 0
    columns_shown = []
    for rows, cols, cls, text in cells:
        sex = keys.key("1.9", rows[0])
        reason = keys.key("1.20", cols[-1])
        if cols[-1] not in columns_shown:
            columns_shown.append(cols[-1])
        sql, args = where([("v9", sex), ("v20", reason)])
        count = db.execute("SELECT COUNT(*) FROM m1 WHERE " + sql, args).fetchone()[0]
        expected = str(count) if count else "-"
        n += 1
        if text != expected:
            problems.append("one_per_axis %s / %s: %r, SQLite %r" % (rows, cols, text, expected))
    # Empty columns are left out: exactly the reasons that occur, in code
    # order, then "Нет данных" and "Всего".
    codes = [r[0] for r in db.execute("SELECT DISTINCT v20 FROM m1 WHERE v20 IS NOT NULL ORDER BY v20")]
    names = {v: k for k, v in keys.reverse["1.20"].items()}
    expected_columns = [names[c] for c in codes]
    if db.execute("SELECT COUNT(*) FROM m1 WHERE v20 IS NULL").fetchone()[0]:
        expected_columns.append("Нет данных")
    expected_columns.append("Всего")
    if columns_shown != expected_columns:
        problems.append("one_per_axis columns %s, SQLite %s" % (columns_shown, expected_columns))
    return n


def check_vector_percent(db, keys, cells, problems):
    # One row per card and diabetes type met in its yearly records: the type
    # of each entry, "no data" for an entry without type, a yearly record
    # without entries and a card without yearly records.
    db.executescript("""
        DROP TABLE IF EXISTS card_types;
        CREATE TEMP TABLE card_types AS
          SELECT c.id AS card, c.v9 AS sex, c.v20 AS reason, m8.v2 AS type
            FROM m1 c JOIN l1_25 y ON y.parent = c.id JOIN l2_7 k ON k.parent = y.child JOIN m8 ON m8.id = k.child
          UNION
          SELECT c.id, c.v9, c.v20, NULL FROM m1 c
            WHERE NOT EXISTS (SELECT 1 FROM l1_25 y WHERE y.parent = c.id)
               OR EXISTS (SELECT 1 FROM l1_25 y WHERE y.parent = c.id
                          AND NOT EXISTS (SELECT 1 FROM l2_7 k WHERE k.parent = y.child));
    """)
    cache = {}

    def count(sex, type_, reason):
        k = (sex, type_, reason)
        if k not in cache:
            sql, args = where([("sex", sex), ("type", type_), ("reason", reason)])
            cache[k] = db.execute("SELECT COUNT(DISTINCT card) FROM card_types WHERE " + sql, args).fetchone()[0]
        return cache[k]

    def percent(value, total):
        if not value or not total:
            return "-"
        return fmt(value / total * 100) + "%"

    n = 0
    for rows, cols, cls, text in cells:
        sex, type_ = keys.key("1.9", rows[0]), keys.key("8.2", rows[1])
        reason = keys.key("1.20", cols[1])
        row_line, col_kind = rows[2], cols[2]
        value = count(sex, type_, reason)
        if row_line == "абс." and col_kind == "абс.":
            expected = str(value) if value else "-"
        elif row_line == "абс.":
            expected = percent(value, count(sex, TOTAL, reason))  # of the column's total
        elif col_kind == "абс.":
            expected = percent(value, count(sex, type_, TOTAL))  # of the row's total
        else:
            expected = ""
        n += 1
        if text != expected:
            problems.append("vector_percent %s / %s (%s): %r, SQLite %r" % (rows, cols, cls, text, expected))
    return n


def check_cell_statistics(db, keys, cells, problems):
    # Laboratory values of the yearly records, in the order the cards, their
    # yearly records and their entries are walked, so that the sums are made
    # in the same order (of doubles) as the report makes them.
    variables = {"HbA1c (%)": "v3", "Креатинин (мкмоль/л)": "v4"}
    cache = {}

    def stats(column, sex, reason):
        k = (column, sex, reason)
        if k not in cache:
            sql, args = where([("c.v9", sex), ("c.v20", reason)])
            values = [v for (v,) in db.execute(
                "SELECT m6.%s FROM m1 c JOIN l1_25 y ON y.parent = c.id JOIN l2_5 k ON k.parent = y.child "
                "JOIN m6 ON m6.id = k.child WHERE m6.%s IS NOT NULL AND %s ORDER BY c.id, y.pos, k.pos"
                % (column, column, sql), args)]
            total = 0.0
            for v in values:
                total += v
            cache[k] = (total, min(values, default=None), max(values, default=None), len(values))
        return cache[k]

    n = 0
    for rows, cols, cls, text in cells:
        column = variables[rows[0]]
        sex = keys.key("1.9", rows[1])
        reason = keys.key("1.20", cols[1])
        total, low, high, count = stats(column, sex, reason)
        stat = STAT_NAMES[cols[2]]
        if not count:
            expected = "-"
        else:
            expected = fmt({"sum": total, "min": low, "max": high, "avg": total / count}[stat])
        n += 1
        if text != expected:
            problems.append("cell_statistics %s / %s: %r, SQLite %r" % (rows, cols, text, expected))
    # The statistics are not all empty: the data reach the cells.
    if all(c[3] == "-" for c in cells):
        problems.append("cell_statistics: every cell is empty")
    return n


def main():
    folder, database = sys.argv[1], sys.argv[2]
    with open(os.path.join(folder, "dictionaries.json"), encoding="utf-8") as f:
        keys = Keys(json.load(f))
    db = sqlite3.connect(database)
    problems = []
    for name, check in (("one_per_axis", check_one_per_axis), ("vector_percent", check_vector_percent),
                        ("cell_statistics", check_cell_statistics)):
        grid, height, width = read_grid(os.path.join(folder, name + ".html"))
        cells = list(describe(grid, height, width))
        before = len(problems)
        n = check(db, keys, cells, problems)
        if len(problems) == before and n:
            print("%s ok (%d cells)" % (name, n))
        elif not n:
            problems.append("%s: no data cells" % name)
    for p in problems[:60]:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
