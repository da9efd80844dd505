"""Lists a compound file with olefile and extracts every stream.

Usage: ole_extract.py FILE OUTDIR
Prints "D path" for each storage and "S path size" for each stream, and
writes each stream's bytes to OUTDIR/path. olefile is made strict: any
format defect it notices (even a minor one) fails the run.
"""
import os
import sys

import olefile


def main():
    path, out = sys.argv[1], sys.argv[2]
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_POTENTIAL)
    if ole.parsing_issues:
        print("parsing issues:", ole.parsing_issues)
        return 1
    for entry in sorted(ole.listdir(streams=True, storages=True)):
        name = "/".join(entry)
        kind = ole.get_type(entry)
        if kind == olefile.STGTY_STORAGE:
            print("D", name)
        elif kind == olefile.STGTY_STREAM:
            data = ole.openstream(entry).read()
            if len(data) != ole.get_size(entry):
                print("size mismatch", name)
                return 1
            dest = os.path.join(out, *entry)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            with open(dest, "wb") as f:
                f.write(data)
            print("S", name)
    ole.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
