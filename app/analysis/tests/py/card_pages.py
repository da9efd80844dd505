#!/usr/bin/python3
"""Reads a card information page as a browser would and prints what it shows.

usage: card_pages.py <page.htm>

The file must be UTF-8 (decoded strictly) and declare it. html5lib parses it
and reports its parse errors (a missing doctype aside). Prints one JSON
object: {"errors": [...], "cards": [texts of the card number paragraphs],
"tables": [grid, ...]}, a grid being a list of rows of cell texts with a
line break for each <br> and blanks collapsed within a line. Exits 1 with a
reason on stderr when the file is not UTF-8 or does not declare it.
"""
import json
import re
import sys

import html5lib

from html_text import NS, raw_text


def text_of(el):
    lines = raw_text(el).split('\n')
    return '\n'.join(re.sub(r'\s+', ' ', l).strip() for l in lines)


def main(path):
    raw = open(path, 'rb').read()
    try:
        raw.decode('utf-8', errors='strict')
    except UnicodeDecodeError as e:
        print('not UTF-8: %s' % e, file=sys.stderr)
        return 1
    if b'<meta charset="utf-8">' not in raw:
        print('no charset declaration', file=sys.stderr)
        return 1
    parser = html5lib.HTMLParser(tree=html5lib.getTreeBuilder('etree'))
    doc = parser.parse(raw, transport_encoding='utf-8')
    errors = [e[1] for e in parser.errors if e[1] != 'expected-doctype-but-got-start-tag']
    cards = [text_of(p) for p in doc.iter(NS + 'p') if p.get('class') == 'clsOutDocNumber']
    tables = []
    for t in doc.iter(NS + 'table'):
        tables.append([[text_of(td) for td in tr if td.tag == NS + 'td'] for tr in t.iter(NS + 'tr')])
    json.dump({'errors': errors, 'cards': cards, 'tables': tables}, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
