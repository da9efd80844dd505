"""Runs SQL through pyodbc (an independent ODBC client) and prints the
result as JSON: odbc_query.py <connection string> <sql> [<sql> ...].

Each statement gives {"columns": [[name, python type]], "rows": [...]} or,
for a statement without rows, {"rowcount": n}; a failure gives
{"error": [sqlstate, text]} and the rest is not run.
"""
import datetime
import decimal
import json
import sys

import pyodbc


def plain(v):
    if isinstance(v, (datetime.date, datetime.datetime)):
        return v.isoformat(sep=' ') if isinstance(v, datetime.datetime) else v.isoformat()
    if isinstance(v, decimal.Decimal):
        return float(v)
    return v


out = []
try:
    cn = pyodbc.connect(sys.argv[1], autocommit=True)
    cn.setdecoding(pyodbc.SQL_CHAR, encoding='utf-8')
    for sql in sys.argv[2:]:
        cur = cn.cursor()
        cur.execute(sql)
        if cur.description:
            out.append({"columns": [[d[0], d[1].__name__] for d in cur.description],
                        "rows": [[plain(v) for v in row] for row in cur.fetchall()]})
        else:
            out.append({"rowcount": cur.rowcount})
    cn.close()
except pyodbc.Error as e:
    out.append({"error": [e.args[0], e.args[1] if len(e.args) > 1 else ""]})
print(json.dumps(out, ensure_ascii=False))
