"""Writes the .dbf fixtures of the driver tests with python3-dbf (an
independent writer): make_dbf.py <folder>.

  people.dbf  dBase III with a .dbt memo, code page 866 (language byte 0x65):
              every field kind, blank values, a deleted record
  win.dbf     dBase III, code page 1251 (0xC9)
  fox.dbf     Visual FoxPro, code page 1251: I, B, Y, T and nullable fields
"""
import datetime
import decimal
import sys

import dbf

folder = sys.argv[1]

t = dbf.Table(folder + '/people.dbf',
              'name C(12); age N(3,0); weight N(6,2); born D; alive L; note M',
              dbf_type='db3', codepage='cp866')
t.open(dbf.READ_WRITE)
t.append(('Иванов Пётр', 42, 72.5, dbf.Date(2001, 5, 17), True, 'Длинная заметка ' * 20))
t.append({'name': 'Ann'})
t.append(('Deleted', 1, 1.0, dbf.Date(2000, 1, 1), False, 'x'))
t.append(('Сидорова', -7, -0.25, dbf.Date(1899, 12, 30), False, 'короткая'))
dbf.delete(t[2])
t.close()

w = dbf.Table(folder + '/win.dbf', 'city C(20); code N(8,0)', dbf_type='db3', codepage='cp1251')
w.open(dbf.READ_WRITE)
w.append(('Ёлкино', 12345678))
w.append(('Москва', 0))
w.close()

f = dbf.Table(folder + '/fox.dbf',
              'label C(10) null; count I; ratio B; price Y; stamp T null',
              dbf_type='vfp', codepage='cp1251')
f.open(dbf.READ_WRITE)
f.append(('Щука', -5, 0.125, decimal.Decimal('12.3456'), datetime.datetime(2020, 2, 29, 13, 45, 10)))
f.append((None, 7, 1e100, decimal.Decimal('-1'), None))
f.close()
