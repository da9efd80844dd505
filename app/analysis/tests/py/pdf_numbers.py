#!/usr/bin/python3
"""Checks that a printed page keeps every number of its tables whole.

usage: pdf_numbers.py <page.htm> <page.pdf> [<smallest word height, pt>]

The page is parsed by html5lib; the numbers of its report tables (every cell
of each table of class clsReportTable, in document order) are the page's
numbers. The PDF's text is read by pdftotext (poppler-utils, in layout mode);
its numbers are the number tokens of that text. Every number of the page must
stand whole in the PDF: the count of each distinct number in the PDF is at
least its count in the tables (titles and captions print numbers of their
own). A number broken across lines or cells ("100.0" over "0%") is missing
and its pieces show up as strays.

With a smallest word height, every word box of the PDF (pdftotext -bbox:
the box of a word is as high as its font's ascent and descent, about 1.15
times the font size for the fonts of the pages) must be at least that high,
so text printed smaller than about that size is found.

Prints one JSON object {"page": count, "pdf": count, "missing": {...},
"pages": count, "width": pt, "height": pt, "lowest": pt, "low": [...]}
(the page size is the first page's, from pdfinfo; lowest is the height of
the lowest word box, low a few words lower than allowed) and exits 1 when a
number is missing or a word is too low.
"""
import collections
import json
import re
import subprocess
import sys

import html5lib

from html_text import NS, raw_text

NUMBER = re.compile(r'\d+(?:[.,]\d+)*%?')


def page_numbers(path):
    with open(path, 'rb') as f:
        doc = html5lib.parse(f.read().decode('utf-8'), namespaceHTMLElements=True)
    numbers = []
    for table in doc.iter(NS + 'table'):
        if 'clsReportTable' not in (table.get('class') or ''):
            continue
        for cell in table.iter():
            if cell.tag not in (NS + 'td', NS + 'th'):
                continue
            # Each line of a cell on its own (a <br> ends one).
            numbers += NUMBER.findall(raw_text(cell))
    return numbers


WORD = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>')


def word_heights(pdf):
    """(height, text) of every word box of the PDF."""
    out = subprocess.run(['pdftotext', '-bbox', pdf, '-'], check=True, capture_output=True).stdout.decode('utf-8')
    return [(float(m.group(4)) - float(m.group(2)), m.group(5)) for m in WORD.finditer(out)]


def page_size(pdf):
    out = subprocess.run(['pdfinfo', pdf], check=True, capture_output=True).stdout.decode('utf-8')
    pages = int(re.search(r'^Pages:\s+(\d+)', out, re.M).group(1))
    size = re.search(r'^Page size:\s+([\d.]+) x ([\d.]+)', out, re.M)
    return pages, float(size.group(1)), float(size.group(2))


def main(page, pdf, least=None):
    expected = page_numbers(page)
    text = subprocess.run(['pdftotext', '-layout', pdf, '-'], check=True, capture_output=True).stdout.decode('utf-8')
    found = collections.Counter(NUMBER.findall(text))
    missing = {}
    for number, count in collections.Counter(expected).items():
        if found[number] < count:
            missing[number] = count - found[number]
    pages, width, height = page_size(pdf)
    heights = word_heights(pdf)
    lowest = min((h for h, _ in heights), default=0.0)
    low = [] if least is None else [(round(h, 2), w) for h, w in heights if h < least]
    print(json.dumps({'page': len(expected), 'pdf': sum(found.values()), 'missing': missing, 'pages': pages,
                      'width': width, 'height': height, 'lowest': round(lowest, 2), 'low': low[:10]},
                     ensure_ascii=False))
    return 1 if missing or not expected or low else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2], float(sys.argv[3]) if len(sys.argv) > 3 else None))
