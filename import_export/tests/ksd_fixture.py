#!/usr/bin/python3
"""Writes previous-version register files (".ksd") byte by byte from the
layout: int32 little-endian words, strings as a byte length (terminator
included) followed by UTF-16LE and a zero character, value lists, and data
chunks of tag-coded cells. The streams are put into a compound file by
`gsf createole` (an independent writer).

usage: ksd_fixture.py <fixture> <out> [cards, for 'large' and 'many']
fixtures: basic, empty, large (the benchmark's), many (a file of many chunks
whose values follow from the card's number), and the damaged variants of
DAMAGE.
"""
import datetime
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'platform', 'storage',
                                'tests', 'scripts'))
import ole_pack  # noqa: E402


def word(v):
    return struct.pack('<i', v)


def kstr(text, length=None):
    if text == '' and length is None:
        return word(0)
    data = text.encode('utf-16-le', 'surrogatepass') + b'\0\0'
    return word(len(data) if length is None else length) + data


def day(y, m, d):
    return float((datetime.date(y, m, d) - datetime.date(1899, 12, 30)).days)


# Cells: None is a cell without data; otherwise (form, value).
TAGS = {
    'w': 0x80,          # kind 0, word
    'b': 0x80 | 0x30 | 3,  # kind 3, one byte
    'h': 0x80 | 0x20 | 3,  # kind 3, two bytes
    'f': 0x80 | 0x20 | 1,  # kind 1, float
    'd': 0x80 | 1,      # kind 1, double
    'r': 0x80 | 2,      # kind 2, double
    'L': 0x80 | 0x08 | 3,         # list, words
    'Lb': 0x80 | 0x08 | 0x30,     # list kind 0, bytes
    'Lh': 0x80 | 0x08 | 0x20 | 3,  # list kind 3, two bytes
}


def cell(c):
    if c is None:
        return b'\x00'
    form, v = c
    tag = bytes([TAGS[form]])
    if form == 'w':
        return tag + word(v)
    if form == 'b':
        return tag + struct.pack('<B', v)
    if form == 'h':
        return tag + struct.pack('<H', v)
    if form == 'f':
        return tag + struct.pack('<f', v)
    if form in ('d', 'r'):
        return tag + struct.pack('<d', v)
    fmt = {'L': '<i', 'Lb': '<B', 'Lh': '<H'}[form]
    return tag + word(len(v)) + b''.join(struct.pack(fmt, e) for e in v)


class Ksd:
    def __init__(self, cards):
        self.cards = cards
        self.streams = {}
        self.entries = {}  # matrix -> list of dictionary entry bytes

    def var(self, m, code, vtype, name, values=None, cells=(), flags=0, vector=None):
        e = word(code) + word(vtype) + word(flags) + kstr(name) + kstr('') + kstr('x') + word(0) + word(len(cells))
        if (vtype & 7) == 3 or (flags & 0x20000000):
            e += word(vector or 0) + word(0)
        self.entries.setdefault(m, []).append(e)
        vals = values or {}
        self.streams['$m%d$v%d$values' % (m, code)] = word(len(vals)) + b''.join(
            word(k) + b'\x07' + kstr(t) + kstr('') for k, t in vals.items())
        cells = list(cells)
        for c in range(0, (len(cells) + 4095) // 4096):
            part = cells[c * 4096:(c + 1) * 4096]
            self.streams['$m%d$v%d$ch%d' % (m, code, c)] = word(len(part)) + b''.join(cell(x) for x in part)

    def build(self):
        out = dict(self.streams)
        out['$matrices'] = word(1) + word(2) + word(3) + kstr('Регистр') + word(self.cards)
        for m, entries in self.entries.items():
            out['$m%d$dictionary' % m] = word(len(entries)) + b''.join(entries)
        return out


SELECT, REAL, WHOLE, LIST = 0, 2, 1, -1


def basic():
    k = Ksd(3)
    k.var(1, 1, SELECT, 'Учреждение', {1: 'Больница 1'}, [('b', 1)] * 3)
    k.var(1, 2, WHOLE, 'Не переносится', None, [('w', 77)] * 3)
    k.var(1, 3, REAL, 'Дата постановки', None, [('r', day(2000, 1, 1)), ('r', day(1985, 3, 1)), ('d', day(2005, 6, 1))])
    k.var(1, 4, WHOLE, 'ОКПО', None, [('w', 12345678), None, ('h', 500)])
    k.var(1, 7, SELECT, 'Фамилия', {1: 'ИВАНОВ', 2: 'петрова'}, [('w', 1), ('h', 2), ('b', 1)])
    k.var(1, 11, REAL, 'Дата рождения', None,
          [('r', day(2030, 5, 5)), ('r', day(1960, 3, 10)), ('r', day(2045, 1, 2))])
    k.var(1, 18, REAL, 'Год инсулинотерапии', None, [('r', 85.0), ('r', 5.0), ('r', 1990.0)])
    k.var(1, 20, SELECT, 'Тип диабета',
          {1: '1 тип СД', 2: 'НТГ (нарушенная толерантность к глюкозе)'}, [('b', 1), ('b', 2), None])
    k.var(1, 21, WHOLE, 'Рост', None, [('h', 170), None, ('f', 180.0)])
    k.var(1, 22, WHOLE, 'Вес', None, [('d', 70.5), None, None])
    k.var(1, 27, LIST, 'Таблетки', None, [('L', [1, 2]), ('Lb', []), ('Lh', [2])], flags=0x20000000, vector=5)
    k.var(5, 1, SELECT, 'Тип', {1: 'Сульфаниламиды 2-ой генерации', 2: 'Бигуаниды'},
          [('b', 1), ('b', 2)])
    k.var(5, 2, SELECT, 'Название', {1: 'Манинил 5 мг', 2: 'Метформин'}, [('b', 1), ('b', 2)])
    k.var(5, 3, WHOLE, 'Доза за сутки', None, [('d', 2.5), ('w', 3)])
    k.var(1, 37, LIST, 'Осложнения', None, [('L', [1]), None, ('L', [2])], flags=0x20000000, vector=6)
    k.var(6, 1, SELECT, 'Вид', {1: 'Диабетическая ретинопатия', 2: 'Гипертония'}, [('b', 1), ('b', 2)])
    k.var(6, 2, SELECT, 'Стадия', {1: 'непролиферативная стадия'}, [('b', 1), None])
    k.var(6, 3, WHOLE, 'Год', None, [('w', 98), None])
    k.var(1, 45, SELECT, 'Беременность', {1: 'Нормальные роды', 2: 'Недоношенность'},
          [('L', [1, 2]), None, ('Lb', [2])])
    k.var(1, 46, SELECT, 'Врач', {1: 'Сидоров'}, [('b', 1), None, ('b', 1)])
    k.var(1, 47, SELECT, 'Телефон врача', {1: '22-33'}, [('b', 1), None, ('b', 1)])
    k.var(1, 48, REAL, 'Дата снятия', None, [('r', day(2001, 2, 3)), ('r', day(2001, 4, 5)), None])
    k.var(1, 55, SELECT, 'Врач при снятии', {1: 'Петров'}, [('b', 1), ('b', 1), None])
    k.var(1, 56, SELECT, 'Телефон при снятии', {1: '44-55'}, [('b', 1), ('b', 1), None])
    k.var(10, 1, SELECT, 'Название', {1: 'Область'}, [('b', 1)])
    k.var(10, 2, REAL, 'Всего', None, [('r', 1200.0)])
    k.var(10, 3, REAL, 'Мужчины', None, [('d', 551.0)])
    return k.build()


def empty():
    k = Ksd(0)
    k.var(1, 1, SELECT, 'Учреждение', {1: 'Больница 1'}, [])
    k.var(10, 2, REAL, 'Всего', None, [('r', 1200.0)])
    return k.build()


def large(cards):
    """`cards` cards with every converted group filled (the benchmark's file)."""
    import random
    rnd = random.Random(7)
    k = Ksd(cards)
    n = range(cards)
    k.var(1, 1, SELECT, 'Учреждение', {1: 'Больница 1', 2: 'Больница 2'}, [('b', 1 + i % 2) for i in n])
    k.var(1, 3, REAL, 'Дата постановки', None, [('r', day(1990 + i % 11, 1 + i % 12, 1 + i % 28)) for i in n])
    k.var(1, 4, WHOLE, 'ОКПО', None, [('w', 10000000 + i) for i in n])
    names = {c: t for c, t in enumerate(['ИВАНОВ', 'ПЕТРОВ', 'СИДОРОВ', 'КУЗНЕЦОВ', 'ПОПОВ'] +
                                        ['ФАМИЛИЯ%d' % j for j in range(2000)], 1)}
    k.var(1, 7, SELECT, 'Фамилия', names, [('h', 1 + rnd.randrange(len(names))) for i in n])
    k.var(1, 11, REAL, 'Дата рождения', None, [('r', day(1930 + i % 60, 1 + i % 12, 1 + i % 28)) for i in n])
    k.var(1, 18, REAL, 'Год инсулинотерапии', None, [('r', float(60 + i % 40)) for i in n])
    k.var(1, 20, SELECT, 'Тип диабета', {1: '1 тип СД', 2: '2 тип СД'}, [('b', 1 + i % 2) for i in n])
    k.var(1, 21, WHOLE, 'Рост', None, [('h', 150 + i % 40) for i in n])
    k.var(1, 22, WHOLE, 'Вес', None, [('d', 50.0 + i % 60) for i in n])
    k.var(1, 23, WHOLE, 'Систолическое', None, [('h', 110 + i % 60) for i in n])
    k.var(1, 24, WHOLE, 'Диастолическое', None, [('h', 70 + i % 30) for i in n])
    k.var(1, 27, LIST, 'Таблетки', None, [('L', [1 + i % 2]) for i in n], flags=0x20000000, vector=5)
    k.var(5, 1, SELECT, 'Тип', {1: 'Сульфаниламиды 2-ой генерации', 2: 'Бигуаниды'}, [('b', 1), ('b', 2)])
    k.var(5, 2, SELECT, 'Название', {1: 'Манинил 5 мг', 2: 'Метформин'}, [('b', 1), ('b', 2)])
    k.var(5, 3, WHOLE, 'Доза за сутки', None, [('d', 2.5), ('w', 3)])
    k.var(1, 29, WHOLE, 'HbA1', None, [('d', 5.0 + (i % 50) / 10) for i in n])
    k.var(1, 37, LIST, 'Осложнения', None, [('L', [1 + i % 3]) for i in n], flags=0x20000000, vector=6)
    k.var(6, 1, SELECT, 'Вид', {1: 'Диабетическая ретинопатия', 2: 'Гипертония'}, [('b', 1), ('b', 2), ('b', 1)])
    k.var(6, 2, SELECT, 'Стадия', {1: 'непролиферативная стадия'}, [('b', 1), None, None])
    k.var(6, 3, WHOLE, 'Год', None, [('w', 98), None, ('w', 95)])
    k.var(1, 46, SELECT, 'Врач', {j: 'Врач %d' % j for j in range(1, 51)}, [('b', 1 + i % 50) for i in n])
    k.var(1, 47, SELECT, 'Телефон врача', {1: '22-33'}, [('b', 1) for i in n])
    k.var(10, 1, SELECT, 'Название', {1: 'Область'}, [('b', 1)])
    k.var(10, 2, REAL, 'Всего', None, [('r', 1200.0)])
    return k.build()


def many(cards):
    """`cards` cards whose every value follows from the card's index i (from
    0), so that a test can check any card. Register numbers, telephones and
    streets are different for each card, as in a real register, so their
    value lists are as long as the card list; the cells take every form and
    some are empty, so the chunk boundaries fall at varying byte offsets."""
    k = Ksd(cards)
    n = range(cards)
    k.var(1, 1, SELECT, 'Учреждение', {c: 'Больница %d' % c for c in range(1, 4)}, [('b', 1 + i % 3) for i in n])
    k.var(1, 3, REAL, 'Дата постановки', None, [('r', day(1990 + i % 11, 1 + i % 12, 1 + i % 28)) for i in n])
    k.var(1, 4, WHOLE, 'ОКПО', None, [None if i % 7 == 3 else ('w', 10000000 + i) for i in n])
    k.var(1, 6, SELECT, 'Номер в регистре', {i + 1: 'Р-%06d' % i for i in n}, [('w', i + 1) for i in n])
    k.var(1, 7, SELECT, 'Фамилия', {c: 'ФАМИЛИЯ%04d' % c for c in range(1, 5001)},
          [('h', 1 + i % 5000) for i in n])
    k.var(1, 11, REAL, 'Дата рождения', None, [('r', day(1930 + i % 60, 1 + i % 12, 1 + i % 28)) for i in n])
    k.var(1, 13, SELECT, 'Телефон', {i + 1: '8-912-%03d-%02d-%02d' % (i // 10000, i // 100 % 100, i % 100)
                                     for i in n}, [None if i % 11 == 5 else ('w', i + 1) for i in n])
    k.var(1, 17, SELECT, 'Улица, дом, корпус, квартира',
          {i + 1: 'Нижегородская обл., г. Арзамас, ул. Садовая, д. %d, корп. %d, кв. %d' % (i // 100, i % 3, i % 100)
           for i in n}, [('w', i + 1) for i in n])
    k.var(1, 18, REAL, 'Год инсулинотерапии', None, [None if i % 5 == 0 else ('r', float(60 + i % 40)) for i in n])
    k.var(1, 20, SELECT, 'Тип диабета', {1: '1 тип СД', 2: 'НТГ (нарушенная толерантность к глюкозе)'},
          [('b', 1 + i % 2) for i in n])
    k.var(1, 21, WHOLE, 'Рост', None, [None if i % 10 == 0 else ('h', 150 + i % 40) for i in n])
    k.var(1, 22, WHOLE, 'Вес', None, [None if i % 10 == 0 else ('d', float(50 + i % 60)) for i in n])
    k.var(1, 27, LIST, 'Таблетки', None, [('L', [1 + i % 2]) if i % 4 else ('Lb', []) for i in n],
          flags=0x20000000, vector=5)
    k.var(5, 1, SELECT, 'Тип', {1: 'Сульфаниламиды 2-ой генерации', 2: 'Бигуаниды'}, [('b', 1), ('b', 2)])
    k.var(5, 2, SELECT, 'Название', {1: 'Манинил 5 мг', 2: 'Метформин'}, [('b', 1), ('b', 2)])
    k.var(5, 3, WHOLE, 'Доза за сутки', None, [('d', 2.5), ('w', 3)])
    k.var(1, 46, SELECT, 'Врач', {j: 'Врач %d' % j for j in range(1, 51)}, [('b', 1 + i % 50) for i in n])
    k.var(1, 47, SELECT, 'Телефон врача', {1: '22-33'}, [('b', 1) for i in n])
    k.var(10, 1, SELECT, 'Название', {1: 'Область'}, [('b', 1)])
    k.var(10, 2, REAL, 'Всего', None, [('r', 1200.0)])
    return k.build()


def lone_surrogates():
    """The surnames of basic() with UTF-16 surrogates that have no pair (a
    high one inside the first, a low one after a whole pair in the second)."""
    k = Ksd(3)
    k.var(1, 7, SELECT, 'Фамилия', {1: 'ИВ\ud800АНОВ', 2: 'петрова\U0001F600\udc00'}, [('w', 1), ('h', 2), ('b', 1)])
    k.var(10, 2, REAL, 'Всего', None, [('r', 1200.0)])
    return k.build()


def patch(streams, name, offset, data):
    b = bytearray(streams[name])
    b[offset:offset + len(data)] = data
    streams[name] = bytes(b)


def damage(kind):
    s = basic()
    if kind == 'cut_chunk':
        s['$m1$v7$ch0'] = s['$m1$v7$ch0'][:-3]
    elif kind == 'lying_cell_count':
        patch(s, '$m1$v20$ch0', 0, word(1000))
    elif kind == 'lying_list_count':
        patch(s, '$m1$v45$ch0', 5, word(0x7fffffff))  # count word, tag, first list count
    elif kind == 'negative_list_count':
        patch(s, '$m1$v45$ch0', 5, word(-2))
    elif kind == 'string_past_end':
        patch(s, '$m1$v7$values', 9, word(10000))  # count, code, byte: the first text's length
    elif kind == 'odd_string_length':
        patch(s, '$m1$v7$values', 9, word(5))
    elif kind == 'negative_value_count':
        patch(s, '$m1$v7$values', 0, word(-1))
    elif kind == 'lying_value_count':
        patch(s, '$m1$v7$values', 0, word(50000))
    elif kind == 'cut_dictionary':
        s['$m1$dictionary'] = s['$m1$dictionary'][:-7]
    elif kind == 'lying_card_count':
        s['$matrices'] = s['$matrices'][:-4] + word(1000000)
    elif kind == 'negative_card_count':
        s['$matrices'] = s['$matrices'][:-4] + word(-5)
    elif kind == 'cut_header':
        s['$matrices'] = s['$matrices'][:-2]
    elif kind == 'unknown_tag':
        patch(s, '$m1$v21$ch0', 4, bytes([0x80 | 5]))
    elif kind == 'no_header':
        del s['$matrices']
    else:
        raise SystemExit('unknown fixture ' + kind)
    return s


DAMAGE = ['cut_chunk', 'lying_cell_count', 'lying_list_count', 'negative_list_count', 'string_past_end',
          'odd_string_length', 'negative_value_count', 'lying_value_count', 'cut_dictionary',
          'lying_card_count', 'negative_card_count', 'cut_header', 'unknown_tag', 'no_header']


def main():
    fixture, out = sys.argv[1], sys.argv[2]
    if fixture == 'basic':
        streams = basic()
    elif fixture == 'empty':
        streams = empty()
    elif fixture == 'lone_surrogates':
        streams = lone_surrogates()
    elif fixture == 'large':
        streams = large(int(sys.argv[3]) if len(sys.argv) > 3 else 40000)
    elif fixture == 'many':
        streams = many(int(sys.argv[3]))
    elif fixture == 'not_compound':
        with open(out, 'wb') as f:
            f.write(b'not a compound file at all' * 40)
        return
    else:
        streams = damage(fixture)
    ole_pack.write(streams, out)


if __name__ == '__main__':
    main()
