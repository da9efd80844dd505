"""Checks the code page our driver reads dBase texts in, for tables of either
Russian code page under each language driver mark: codepage_marks.py <folder>.

python3-dbf writes one table of Russian names in CP866 and one in CP1251;
each is copied under the marks 0x57 (ANSI), 0xC9 (CP1251), 0x65 and 0x26
(CP866) and 0 (none). A mark that names a code page decides it; without one
the table's own code page must be found. The texts read through the driver
(pyodbc) are compared with dbfread's decoding of the same bytes by Python's
codecs in that code page. Prints one line per table; exits 1 on the first
difference.
"""
import codecs
import os
import sys

import dbf
import dbfread
import pyodbc

folder = sys.argv[1]

# Names as a register holds them: capitals, small letters, ё, short and long.
NAMES = ['Иванов', 'ПЕТРОВА', 'Щербаков Юрий', 'Ёлкина Пётр', 'Съедин', 'ЭЮЯ ъ ь ы', 'Москва', 'Ann Smith',
         'Чебоксары-Жуковский', 'ул. Хорошёвская, д.5', 'Фёдор', 'Шишкин']
# A byte that the codec leaves undefined (0x98 of CP1251) passes as the C1
# control of the same number, as Windows maps it.
codecs.register_error('c1', lambda e: (e.object[e.start:e.end].decode('latin-1'), e.end))

MARKS = {0x57: 'cp1251', 0xC9: 'cp1251', 0x65: 'cp866', 0x26: 'cp866', 0x00: None}

tables = {}
for codepage in ('cp866', 'cp1251'):
    path = os.path.join(folder, 'src_%s.dbf' % codepage)
    t = dbf.Table(path, 'name C(40); city C(20); n N(3,0)', dbf_type='db3', codepage=codepage)
    t.open(dbf.READ_WRITE)
    for i, name in enumerate(NAMES):
        t.append((name, NAMES[-1 - i], i))
    t.close()
    with open(path, 'rb') as f:
        tables[codepage] = f.read()
    os.remove(path)

cases = []
for codepage, data in tables.items():
    for mark, named in MARKS.items():
        name = 'w%s_%02x' % (codepage[2:], mark)
        with open(os.path.join(folder, name + '.dbf'), 'wb') as f:
            f.write(data[:29] + bytes([mark]) + data[30:])
        cases.append((name, named or codepage))

cn = pyodbc.connect('Driver={Microsoft dBase Driver (*.dbf)};DBQ=' + folder, autocommit=True)
cn.setdecoding(pyodbc.SQL_CHAR, encoding='utf-8')
failed = False
for name, expected_codepage in cases:
    ref = dbfread.DBF(os.path.join(folder, name + '.dbf'), encoding=expected_codepage, char_decode_errors='c1')
    expected = [[rec['NAME'].rstrip(' '), rec['CITY'].rstrip(' ')] for rec in ref]
    cur = cn.cursor()
    cur.execute('SELECT * FROM [%s]' % name)
    got = [[row[0], row[1]] for row in cur.fetchall()]
    if got != expected:
        print('%s: DIFFERENT (%s expected)\n  driver:  %r\n  dbfread: %r' % (name, expected_codepage, got, expected))
        failed = True
    else:
        print('%s: %d rows read as %s' % (name, len(got), expected_codepage))
sys.exit(1 if failed else 0)
