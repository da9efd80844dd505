"""Reads dBase III tables with dbfread (an independent reader) and prints them.

Usage: dbf_read.py FILE...

Per file: a line "file NAME", "header RECORDS HEADERLEN RECORDLEN", one line
"field NAME TYPE LENGTH DECIMALS" per field, then one line per record with the
fields' stored text (blanks at the right cut off) joined by "|". Every record
is also parsed by dbfread's own field parsers (numbers, dates), and the parsed
dates are printed as "date ISO" lines, so a field dbfread cannot read fails
here.
"""
import os
import sys

from dbfread import DBF


def main():
    for path in sys.argv[1:]:
        print("file", os.path.basename(path))
        raw = DBF(path, encoding="cp866", raw=True, char_decode_errors="strict")
        h = raw.header
        print("header", h.numrecords, h.headerlen, h.recordlen)
        for f in raw.fields:
            print("field", f.name, f.type, f.length, f.decimal_count)
        rows = list(raw)
        for r in rows:
            print("|".join(v.decode("cp866").rstrip(" ") for v in r.values()))
        parsed = list(DBF(path, encoding="cp866", char_decode_errors="strict"))
        if len(parsed) != len(rows):
            sys.exit("parsed %d records, raw %d" % (len(parsed), len(rows)))
        for r in parsed:
            for f in raw.fields:
                v = r[f.name]
                if f.type == "D" and v is not None:
                    print("date", v.isoformat())
        # The end byte after the last record.
        with open(path, "rb") as fh:
            data = fh.read()
        end = h.headerlen + h.numrecords * h.recordlen
        if len(data) != end + 1 or data[end] != 0x1A:
            sys.exit("%s: %d bytes, end byte expected at %d" % (path, len(data), end))


if __name__ == "__main__":
    main()
