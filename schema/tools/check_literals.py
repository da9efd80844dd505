#!/usr/bin/python3
"""Checks that every UTF-16 string literal (u"...") of the given C++ sources
occurs verbatim, byte for byte, in a reference text.

    check_literals.py REFERENCE.txt SOURCE.cpp... [--allow ALLOWED.txt]

Texts of the standard register must be copied, never retyped: several of
them mix Latin and Cyrillic letters that look alike. Run this after editing
the tables against the text they were copied from. ALLOWED.txt lists, one
per line, literals that are meant to differ from the reference (deliberate
changes); they are reported as allowed. Exit status 1 when a literal is
neither found nor allowed.
"""
import re
import sys


def main(argv):
    args = list(argv[1:])
    allowed = set()
    if '--allow' in args:
        i = args.index('--allow')
        with open(args[i + 1], encoding='utf-8') as f:
            allowed = {line.rstrip('\n') for line in f if line.strip()}
        del args[i:i + 2]
    if len(args) < 2:
        print(__doc__)
        return 2
    with open(args[0], encoding='utf-8') as f:
        reference = f.read()
    missing = 0
    total = 0
    for path in args[1:]:
        with open(path, encoding='utf-8') as f:
            source = f.read()
        for match in re.finditer(r'u"((?:[^"\\]|\\.)*)"', source):
            text = match.group(1)
            total += 1
            if ('"' + text + '"') in reference or text in reference:
                continue
            line = source.count('\n', 0, match.start()) + 1
            if text in allowed:
                print(f'{path}:{line}: allowed: {text}')
                continue
            print(f'{path}:{line}: not in the reference: {text}')
            missing += 1
    print(f'{total} literals, {missing} not found')
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
