"""Asks an ODBC data source about one table the way tools do before they
read it, through pyodbc (an independent ODBC client), and prints the answers
as JSON lines: odbc_catalog.py <connection string> <table> <column list>.

  columns     cursor.columns(table=<table>): one [name, data type, type name,
              size, decimal digits, ordinal position] per column
  statistics  the column names of cursor.statistics(<table>) and its rows
  primaryKeys the column names of cursor.primaryKeys(<table>) and its rows
  typeInfo    [type name, data type] of every row of cursor.getTypeInfo()
  select      the rows of SELECT <column list> FROM [<table>]
A failure prints {"error": [sqlstate, text]} and ends the script.
"""
import datetime
import json
import sys

import pyodbc


def plain(v):
    if isinstance(v, (datetime.date, datetime.datetime)):
        return v.isoformat()
    return v


conn, table, select = sys.argv[1], sys.argv[2], sys.argv[3]
try:
    cn = pyodbc.connect(conn, autocommit=True)
    cn.setdecoding(pyodbc.SQL_CHAR, encoding='utf-8')
    cur = cn.cursor()
    cols = [[r.column_name, r.data_type, r.type_name, r.column_size, r.decimal_digits, r.ordinal_position]
            for r in cur.columns(table=table)]
    print(json.dumps({'columns': cols}, ensure_ascii=False))
    for name, call in (('statistics', cur.statistics), ('primaryKeys', cur.primaryKeys)):
        rows = [list(r) for r in call(table)]
        print(json.dumps({name: [d[0] for d in cur.description], 'rows': rows}, ensure_ascii=False))
    print(json.dumps({'typeInfo': [[r.type_name, r.data_type] for r in cur.getTypeInfo()]}))
    cur.execute('SELECT %s FROM [%s]' % (select, table))
    print(json.dumps({'select': [d[0] for d in cur.description],
                      'rows': [[plain(v) for v in r] for r in cur.fetchall()]}, ensure_ascii=False))
    cn.close()
except pyodbc.Error as e:
    print(json.dumps({'error': [e.args[0], e.args[1] if len(e.args) > 1 else '']}, ensure_ascii=False))
