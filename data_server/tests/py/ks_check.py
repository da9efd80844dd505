#!/usr/bin/python3
"""Reads a register file ".ks" whole through ks_reader and says whether it
is sound.

usage: ks_check.py FILE

Prints one line "ok matrices=M variables=V cells=C" and exits 0 when the
reader finds no format error, every rewritten stream ends where its counted
content ends ("<key>.trailing=0") and every "ind" stream of a variable kept
in blocks checks out ("<key>.indcheck=ok..."). Otherwise prints each fault
on a line and exits 1.
"""
import contextlib
import io
import sys

import ks_reader


def check(path):
    """Answers (faults, lines of the reader's output)."""
    buf = io.StringIO()
    try:
        with contextlib.redirect_stdout(buf):
            ks_reader.main(path)
    except Exception as e:  # a format error, a missing stream, a bad compound file
        return ['error=%s: %s' % (type(e).__name__, e)], []
    lines = buf.getvalue().splitlines()
    faults = []
    for line in lines:
        key, _, value = line.partition('=')
        if (key.endswith('.trailing') and value != '0') or (key.endswith('.indcheck') and not value.startswith('ok')):
            faults.append(line)
    return faults, lines


def main(path):
    faults, lines = check(path)
    if faults:
        print('\n'.join(faults))
        return 1
    values = dict(line.partition('=')[::2] for line in lines)
    matrices = [m for m in values.get('dataset.matrices', '').split(',') if m]
    variables = [k for k in values if k.startswith('v.') and k.endswith('.name')]
    cells = sum(len(v.split(';')) for k, v in values.items() if k.startswith('v.') and k.endswith('.data'))
    print('ok matrices=%d variables=%d cells=%d' % (len(matrices), len(variables), cells))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
