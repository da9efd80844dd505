#!/usr/bin/python3
"""Checks that a printed page keeps every number of its tables whole.

usage: pdf_numbers.py <page.htm> <page.pdf>

The page is parsed by html5lib; the numbers of its report tables (every cell
of each table of class clsReportTable, in document order) are the page's
numbers. The PDF's text is read by pdftotext (poppler-utils, in layout mode);
its numbers are the number tokens of that text. Every number of the page must
stand whole in the PDF: the count of each distinct number in the PDF is at
least its count in the tables (titles and captions print numbers of their
own). A number broken across lines or cells ("100.0" over "0%") is missing
and its pieces show up as strays. Prints one JSON object {"page": count,
"pdf": count, "missing": {...}} and exits 1 when a number is missing.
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


def main(page, pdf):
    expected = page_numbers(page)
    text = subprocess.run(['pdftotext', '-layout', pdf, '-'], check=True, capture_output=True).stdout.decode('utf-8')
    found = collections.Counter(NUMBER.findall(text))
    missing = {}
    for number, count in collections.Counter(expected).items():
        if found[number] < count:
            missing[number] = count - found[number]
    print(json.dumps({'page': len(expected), 'pdf': sum(found.values()), 'missing': missing}, ensure_ascii=False))
    return 1 if missing or not expected else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
