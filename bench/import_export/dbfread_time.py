"""The time dbfread (an independent reader) takes to read every table of a
folder of dBase III files, every record: dbfread_time.py <folder>."""
import glob
import sys
import time

import dbfread

folder = sys.argv[1]
start = time.monotonic()
rows = 0
for path in sorted(glob.glob(folder + '/*.dbf')):
    for record in dbfread.DBF(path, encoding='cp866', load=False):
        rows += 1
print('dbfread: %d rows in %.2f s' % (rows, time.monotonic() - start))
