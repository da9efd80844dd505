#!/usr/bin/python3
"""Reads a report's HTML table the way a browser does (html5lib) and prints
it as a grid with every rowspan and colspan expanded.

usage: html_grid.py FILE...     or     html_grid.py @LIST

Each FILE holds one table in UTF-8; with several files the output of each
starts with a line "FILE <n>" (n from 0). @LIST names a file that lists the
table files, one per line. It is parsed inside a complete HTML5 page
(doctype, charset), so any parse error belongs to the table. Output, UTF-8:

  ERROR <text>                     one line per html5lib parse error
  WIDTHS <w1> <w2> ...             the width of every grid row
  ROW                              then one line per grid row:
  <cell>\x1f<cell>\x1f...          cell = class \x1e text \x1e id \x1e rowspan \x1e colspan

A cell spanning several slots repeats in each of them with the same id
(its position in document order). Text is the cell's text content with
leading and trailing white space removed. The exit status is 0 when the
table could be read.
"""
import sys

import html5lib


def cell_text(el):
    return "".join(el.itertext()).strip()


def main():
    files = sys.argv[1:]
    if len(files) == 1 and files[0].startswith("@"):
        with open(files[0][1:], encoding="utf-8") as f:
            files = [line.rstrip("\n") for line in f if line.strip()]
    for n, path in enumerate(files):
        if len(files) > 1:
            sys.stdout.write("FILE %d\n" % n)
        read_table(path)
    return 0


def read_table(path):
    with open(path, encoding="utf-8") as f:
        table_html = f.read()
    page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>r</title></head><body>"
            + table_html + "</body></html>")
    parser = html5lib.HTMLParser(namespaceHTMLElements=False)
    doc = parser.parse(page)
    out = []
    for pos, code, data in parser.errors:
        out.append("ERROR %s %s" % (code, data))
    tables = doc.findall(".//table")
    if len(tables) != 1:
        out.append("ERROR table-count %d" % len(tables))
        sys.stdout.write("\n".join(out) + "\n")
        return
    rows = tables[0].findall(".//tr")
    grid = []      # list of dict column -> cell tuple
    pending = {}   # (row, col) -> cell tuple, from rowspans above
    cell_id = 0
    for r, tr in enumerate(rows):
        line = {}
        for (pr, pc), c in list(pending.items()):
            if pr == r:
                line[pc] = c
                del pending[(pr, pc)]
        col = 0
        for td in tr:
            if td.tag not in ("td", "th"):
                continue
            while col in line:
                col += 1
            rs = int(td.get("rowspan", "1").strip() or "1")
            cs = int(td.get("colspan", "1").strip() or "1")
            if rs < 1 or cs < 1:
                out.append("ERROR zero-span")
                rs, cs = max(rs, 1), max(cs, 1)
            cell = (td.get("class", ""), cell_text(td), cell_id, rs, cs)
            cell_id += 1
            for dc in range(cs):
                line[col + dc] = cell
                for dr in range(1, rs):
                    pending[(r + dr, col + dc)] = cell
            col += cs
        grid.append(line)
    widths = []
    for line in grid:
        widths.append(max(line.keys()) + 1 if line else 0)
        if line and sorted(line.keys()) != list(range(max(line.keys()) + 1)):
            out.append("ERROR hole-in-row")
    if pending:
        out.append("ERROR rowspan-past-end")
    out.append("WIDTHS " + " ".join(str(w) for w in widths))
    out.append("ROW")
    for line in grid:
        cells = []
        for c in range(max(line.keys()) + 1 if line else 0):
            cls, text, i, rs, cs = line.get(c, ("", "", -1, 0, 0))
            cells.append("\x1e".join([cls, text, str(i), str(rs), str(cs)]))
        out.append("\x1f".join(cells))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    sys.exit(main())
