"""The text of an element of a page parsed by html5lib, as a browser lays it
out in lines: a line break for each <br>, the text of the children and their
tails in document order. Shared by the page readers of the analysis tests.
"""

NS = '{http://www.w3.org/1999/xhtml}'


def raw_text(el, br='\n', comments=True):
    """`br` stands for each <br>; `comments` False leaves the comments' text
    out (their tails are the page's text)."""
    parts = []

    def walk(e):
        if e.tag == NS + 'br':
            parts.append(br)
        if e.text and (comments or isinstance(e.tag, str)):
            parts.append(e.text)
        for c in e:
            walk(c)
            if c.tail:
                parts.append(c.tail)

    walk(el)
    return ''.join(parts)
