"""Reads one table of an .mdb file through the mdbtools ODBC driver.

Usage: odbc_dump.py DATABASE TABLE. Writes CSV: the column names, then one
line per row with each value as str() ("None" for NULL, dates ISO with a
blank). The driver is found by its library name, so no registration is
needed.
"""
import csv
import glob
import sys

import pyodbc


def driver():
    for pattern in ("/usr/lib/*/odbc/libmdbodbc.so", "/usr/lib/odbc/libmdbodbc.so", "/usr/lib*/libmdbodbc.so"):
        found = glob.glob(pattern)
        if found:
            return found[0]
    sys.exit("the mdbtools ODBC driver (odbc-mdbtools) is not installed")


def main():
    database, table = sys.argv[1], sys.argv[2]
    connection = pyodbc.connect("DRIVER={%s};DBQ=%s" % (driver(), database), autocommit=True)
    # The narrow driver hands out UTF-8 data.
    connection.setdecoding(pyodbc.SQL_CHAR, encoding="utf-8")
    connection.setencoding(encoding="utf-8")
    cursor = connection.cursor()
    tables = [t.table_name for t in cursor.tables()]
    if table not in tables:
        sys.exit("table %r not listed by the driver: %r" % (table, tables))
    cursor.execute("SELECT * FROM [%s]" % table.replace("]", "]]"))
    out = csv.writer(sys.stdout, lineterminator="\n")
    out.writerow([d[0] for d in cursor.description])
    for row in cursor.fetchall():
        out.writerow([str(v) for v in row])


main()
