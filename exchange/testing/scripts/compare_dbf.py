"""Reads every table of a folder through our driver (pyodbc) and through
dbfread (an independent reader) and compares them value by value:
compare_dbf.py <folder>. Prints one line per table and exits 1 on the first
difference. Blank numbers, dates and logicals are NULL on both sides;
texts are compared without trailing blanks.
"""
import datetime
import decimal
import glob
import os
import sys

import dbfread
import pyodbc

folder = sys.argv[1]
cn = pyodbc.connect('Driver={Microsoft dBase Driver (*.dbf)};DBQ=' + folder, autocommit=True)
cn.setdecoding(pyodbc.SQL_CHAR, encoding='utf-8')

codepages = {0x26: 'cp866', 0x65: 'cp866', 0x57: 'cp1251', 0xC9: 'cp1251'}
failed = False
for path in sorted(glob.glob(os.path.join(folder, '*.dbf'))):
    name = os.path.basename(path)[:-4]
    with open(path, 'rb') as f:
        head = f.read(32)
    enc = codepages.get(head[29], 'cp866')
    ref = dbfread.DBF(path, encoding=enc, char_decode_errors='strict', ignore_missing_memofile=True)
    expected = []
    for rec in ref:
        row = []
        for field in ref.fields:
            if field.type == '0':
                continue
            v = rec[field.name]
            if isinstance(v, str):
                v = v.rstrip(' ')
                if v == '' and field.type in 'NF':
                    v = None
            if isinstance(v, decimal.Decimal):
                v = float(v)
            if isinstance(v, int) and not isinstance(v, bool) and field.type in 'NF':
                v = float(v)
            row.append(v)
        expected.append(row)
    cur = cn.cursor()
    cur.execute('SELECT * FROM [%s]' % name)
    names = [d[0] for d in cur.description]
    got = [list(r) for r in cur.fetchall()]
    ref_names = [f.name for f in ref.fields if f.type != '0']
    for row in got:
        for i, v in enumerate(row):
            if isinstance(v, datetime.datetime):
                row[i] = v.replace(microsecond=0)
    for row in expected:
        for i, v in enumerate(row):
            if isinstance(v, datetime.datetime):
                row[i] = v.replace(microsecond=0)
    if names != ref_names or got != expected:
        print('%s: DIFFERENT\n  driver:  %r %r\n  dbfread: %r %r' % (name, names, got, ref_names, expected))
        failed = True
    else:
        print('%s: %d rows, %d columns agree' % (name, len(got), len(names)))
sys.exit(1 if failed else 0)
