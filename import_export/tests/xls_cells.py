"""Reads an .xls workbook with xlrd (an independent reader) and prints its
cells as tab-separated lines: xls_cells.py <file>.

  S <sheet name> <rows> <columns>       one line per sheet, before its cells
  C <row> <column> <kind> <value>        one line per cell that is not empty

Kinds: "text" (tabs, line breaks and backslashes escaped as \\t, \\n, \\\\),
"number" (Python's repr, which reads back exactly), "date" (y-m-d h:m:s from
the workbook's date mode). Empty and blank cells are left out.
"""
import sys

import xlrd

book = xlrd.open_workbook(sys.argv[1])
out = sys.stdout
for sh in book.sheets():
    out.write("S\t%s\t%d\t%d\n" % (sh.name, sh.nrows, sh.ncols))
    for r in range(sh.nrows):
        for c, cell in enumerate(sh.row(r)):
            if cell.ctype == xlrd.XL_CELL_TEXT:
                v = cell.value.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
                out.write("C\t%d\t%d\ttext\t%s\n" % (r, c, v))
            elif cell.ctype == xlrd.XL_CELL_NUMBER:
                out.write("C\t%d\t%d\tnumber\t%r\n" % (r, c, cell.value))
            elif cell.ctype == xlrd.XL_CELL_DATE:
                t = xlrd.xldate_as_tuple(cell.value, book.datemode)
                out.write("C\t%d\t%d\tdate\t%d-%d-%d %d:%d:%d\n" % ((r, c) + t))
            elif cell.ctype not in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
                out.write("C\t%d\t%d\tother\t%r\n" % (r, c, cell.value))
