#!/usr/bin/python3
"""Reads a result page as a browser would and prints where its text begins.

usage: page_text.py <page.htm>

html5lib parses the file (UTF-8). Prints one JSON object: {"first": the text
of the body's first element (inside a block that keeps a caption with its
table, class clsTableBlock, the block's first element), "start": the first 300 characters of the body's
text}, comments left out and blanks collapsed.
"""
import json
import re
import sys

import html5lib

from html_text import NS, raw_text


def is_element(e):
    return isinstance(e.tag, str)


def text_of(el):
    """The text of an element without its comments; a blank for each <br>."""
    return re.sub(r'\s+', ' ', raw_text(el, br=' ', comments=False)).strip()


def main(path):
    raw = open(path, 'rb').read()
    doc = html5lib.parse(raw, transport_encoding='utf-8', treebuilder='etree')
    body = doc.find(NS + 'body')
    if body is None:
        print('no body', file=sys.stderr)
        return 1
    first = next((e for e in body if is_element(e)), None)
    while first is not None and first.tag == NS + 'div' and first.get('class') == 'clsTableBlock':
        first = next((e for e in first if is_element(e)), None)
    json.dump({'first': text_of(first) if first is not None else '',
               'start': text_of(body)[:300]}, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
