"""Reads an .xls with xlrd (an independent reader) and prints it as JSON:
read_xls.py <file>. Checks first that olefile finds a compound file whose
only stream is "Workbook". Cells are [type, value]: "text", "number",
"date" (as [y, m, d, h, mi, s]), "empty".
"""
import json
import sys

import olefile
import xlrd

path = sys.argv[1]
ole = olefile.OleFileIO(path)
streams = ole.listdir()
ole.close()
if streams != [['Workbook']]:
    print(json.dumps({"error": "streams %r" % streams}))
    sys.exit(1)

book = xlrd.open_workbook(path)
kinds = {xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number", xlrd.XL_CELL_DATE: "date",
         xlrd.XL_CELL_EMPTY: "empty", xlrd.XL_CELL_BLANK: "empty"}
sheets = []
for sh in book.sheets():
    rows = []
    for r in range(sh.nrows):
        row = []
        for c in sh.row(r):
            kind = kinds.get(c.ctype, str(c.ctype))
            value = c.value
            if kind == "date":
                value = list(xlrd.xldate_as_tuple(value, book.datemode))
            row.append([kind, value])
        rows.append(row)
    sheets.append({"name": sh.name, "rows": rows})
print(json.dumps(sheets, ensure_ascii=False))
