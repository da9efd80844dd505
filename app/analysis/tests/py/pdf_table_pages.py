#!/usr/bin/python3
"""Checks that every printed page of a table says what its cells are.

usage: pdf_table_pages.py <page.pdf> <rules.json>

The PDF is read with pdftotext -bbox (poppler-utils): the words of each
page with their boxes. The rules (JSON) name the words of the table:
  "body":     a regular expression (fullmatch) of the words of body cells;
  "heads":    words that every page holding body words holds (the column
              headings, repeated on every page);
  "rows":     words of the row headers: every page holding body words holds
              at least one of them (with bands, each band keeps its row
              headers);
  "captions": words of the captions before the table;
  "under":    optional [regex, template, heading]: of the words of the
              page that match heading, the one nearest (by the middle of
              its box) to a body word that matches regex is the template
              expanded with the match's groups ({1}, {2}...): each cell
              stands under its own column heading;
  "first":    optional list of the row-header levels, outer first, each a
              list of the words that begin its headers: on every page
              holding body words, each level has a word level with the
              page's first line of body (the topmost body word below the
              headings), its header given again where its rows go on;
  "least":    the lowest word box allowed, in points.
No page ends with a caption or heading only: on a page holding any of the
caption or heading words, some body word lies below the lowest of them.

Prints one JSON object {"pages": count, "body pages": count, "faults":
[...]} and exits 1 when there is a fault or no page holds body words.
"""
import json
import re
import subprocess
import sys

WORD = re.compile(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>')


def pages_of(pdf):
    out = subprocess.run(['pdftotext', '-bbox', pdf, '-'], check=True, capture_output=True).stdout.decode('utf-8')
    pages = []
    for chunk in out.split('<page ')[1:]:
        pages.append([(float(m.group(1)), float(m.group(2)), float(m.group(3)), float(m.group(4)),
                       m.group(5).replace('&amp;', '&').replace('&lt;', '<').replace('&gt;', '>').replace('&quot;', '"'))
                      for m in WORD.finditer(chunk)])
    return pages


def main(pdf, rules_path):
    with open(rules_path, encoding='utf-8') as f:
        rules = json.load(f)
    body = re.compile(rules['body'])
    heads = rules.get('heads', [])
    rows = set(rules.get('rows', []))
    captions = set(rules.get('captions', []))
    under = rules.get('under')
    under_re = re.compile(under[0]) if under else None
    heading_re = re.compile(under[2]) if under else None
    least = rules.get('least', 0)
    first = rules.get('first', [])
    faults = []
    pages = pages_of(pdf)
    body_pages = 0
    for n, words in enumerate(pages, 1):
        texts = [w[4] for w in words]
        cells = [w for w in words if body.fullmatch(w[4])]
        for w in words:
            if w[3] - w[1] < least:
                faults.append('page %d: "%s" printed %.2f pt high' % (n, w[4], w[3] - w[1]))
                break
        if cells:
            body_pages += 1
            missing = [h for h in heads if h not in texts]
            if missing:
                faults.append('page %d: no heading %s' % (n, ', '.join(missing)))
            if rows and not rows.intersection(texts):
                faults.append('page %d: no row header' % n)
        marks = [w for w in words if w[4] in captions or w[4] in heads]
        if marks:
            lowest = max(w[1] for w in marks)
            if not any(w[1] > lowest for w in cells):
                faults.append('page %d ends with a caption or heading ("%s")' %
                              (n, ' '.join(w[4] for w in words[-6:])))
        if first and cells:
            headed = [w for w in words if w[4] in heads]
            below = max((w[3] for w in headed), default=0)
            top = min((w for w in cells if w[1] > below), key=lambda w: w[1], default=None)
            for level, names in enumerate(first, 1):
                if top and not any(w[4] in names and w[1] < top[3] and w[3] > top[1] for w in words):
                    faults.append('page %d: the first line of body ("%s") names no header of level %d' %
                                  (n, top[4], level))
        if under_re:
            for w in cells:
                m = under_re.fullmatch(w[4])
                if not m:
                    continue
                head = under[1].format(None, *m.groups())
                centre = (w[0] + w[2]) / 2
                near = min((h for h in words if heading_re.fullmatch(h[4])),
                           key=lambda h: abs((h[0] + h[2]) / 2 - centre), default=None)
                if near is None or near[4] != head:
                    faults.append('page %d: "%s" under "%s", not "%s"' % (n, w[4], near and near[4], head))
                    break
    print(json.dumps({'pages': len(pages), 'body pages': body_pages, 'faults': faults[:20]}, ensure_ascii=False))
    return 1 if faults or not body_pages else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
