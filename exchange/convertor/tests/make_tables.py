"""Writes two dBase III tables with python3-dbf (an independent writer) for
the ODBC import tests: make_tables.py <folder> [memo].

  patients.dbf  a 45-byte text among shorter ones, numbers with a fraction,
                logical values, dates (one the zero day), blank fields
  visits.dbf    two rows
With "memo", only notes.dbf: a FoxPro 2 table of three rows with memo texts
(.fpt), the last one long, so that a memo file cut in its second half leaves
the first rows readable and the last one not.
"""
import sys

import dbf

folder = sys.argv[1]
if len(sys.argv) > 2 and sys.argv[2] == 'memo':
    n = dbf.Table(folder + '/notes.dbf', 'title C(10); note M', dbf_type='fp', codepage='cp1251')
    n.open(dbf.READ_WRITE)
    n.append(('первая', 'коротко'))
    n.append(('вторая', 'тоже коротко'))
    n.append(('третья', 'длинная заметка ' * 200))
    n.close()
    sys.exit(0)
t = dbf.Table(folder + '/patients.dbf', 'name C(50); weight N(6,2); alive L; born D',
              dbf_type='db3', codepage='cp1251')
t.open(dbf.READ_WRITE)
t.append(('Иванов', 12.5, True, dbf.Date(2001, 5, 17)))
t.append(('x' * 45, 70.25, False, dbf.Date(1899, 12, 30)))
t.append({'name': '   '})
t.close()
v = dbf.Table(folder + '/visits.dbf', 'place C(10); year N(4,0)', dbf_type='db3', codepage='cp1251')
v.open(dbf.READ_WRITE)
v.append(('Москва', 1999))
v.append(('Тула', 2001))
v.close()
