#!/usr/bin/python3
"""Writes 4.0-format register files byte by byte from the layout (archive
forms: 16-bit counts escaping to 32 bits, texts with 1-, 2- or 4-byte length
prefixes in code page 1251 or, after 0xFF 0xFFFE, UTF-16), packed into a
compound file by `gsf createole` (an independent writer).

usage: pernix40_fixture.py <fixture> <out>
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'platform', 'storage',
                                'tests', 'scripts'))
import ole_pack  # noqa: E402


def count(n):
    return struct.pack('<H', n) if n < 0xFFFF else b'\xff\xff' + struct.pack('<I', n)


def text(s):
    b = s.encode('cp1251')
    if len(b) < 0xFF:
        return bytes([len(b)]) + b
    return b'\xff' + struct.pack('<H', len(b)) + b


def wide(s):
    return b'\xff\xfe\xff' + bytes([len(s)]) + s.encode('utf-16-le')


def i32(v):
    return struct.pack('<i', v)


def matrix_data(name, code, comment, records, name_form=text):
    return name_form(name) + i32(code) + text(comment) + i32(records)


def var_data(name, code, vtype, comment, name_form=text):
    return name_form(name) + i32(code) + struct.pack('<H', vtype) + i32(77) + text('x') + text(comment)


def values(entries, trailing=True):
    out = count(len(entries))
    for code, t, formula in entries:
        out += i32(code) + text(t) + text(formula) + (i32(0) if trailing else b'')
    return out


def cells(vtype, items, n=None):
    out = count(len(items) if n is None else n)
    for state, v in items:
        out += bytes([state])
        if vtype == 1:
            out += i32(v)
        elif vtype == 2:
            out += count(len(v)) + b''.join(i32(c) for c in v)
        elif vtype == 3:
            out += struct.pack('<d', v)
        elif vtype == 4:
            out += i32(0) + struct.pack('<d', v)
    return out


def variable(tree, base, data, vals, cell_bytes):
    tree[base + '/Data'] = data
    tree[base + '/Values/Values'] = vals
    tree[base + '/Cells/Cells'] = cell_bytes


def basic():
    t = {'Contents': b''}
    m = 'Matrixes/A'
    t[m + '/Data'] = matrix_data('Пациенты', 1, 'Карты', 3)
    variable(t, m + '/Variables/s', var_data('Пол', 1, 1, 'пол пациента'),
             values([(1, 'Мужской', ''), (2, 'Женский', '')]), cells(1, [(1, 1), (1, 2), (0, 1)]))
    variable(t, m + '/Variables/m', var_data('Осложнения', 2, 2, '', name_form=wide),
             values([(3, 'Ретинопатия', ''), (5, 'Нефропатия', ''), (7, 'Стопа', '@1{1}')], trailing=False),
             cells(2, [(1, [3, 5, 7]), (0, []), (1, [5])]))
    variable(t, m + '/Variables/n', var_data('Вес', 3, 3, ''), values([]),
             cells(3, [(1, 1.5), (1, 2.5), (0, 9.0), (1, 99.0)]))
    variable(t, m + '/Variables/d', var_data('Дата', 4, 4, ''), values([]),
             cells(4, [(1, 36526.0), (1, 36527.5)]))
    variable(t, m + '/Variables/c', var_data('\x03Contexts', 1, 2, ''),
             values([(1, 'Универсальный (вся выборка)', ';')]), cells(2, []))
    t['Matrixes/B/Data'] = matrix_data('Пустая', 5, '', 10)
    t['Matrixes/B/Variables/Empty'] = b''  # gsf makes an empty stream, not a storage: passed over
    return t


def damage(kind):
    t = basic()
    v = 'Matrixes/A/Variables/'
    if kind == 'cut_cells':
        t[v + 'n/Cells/Cells'] = t[v + 'n/Cells/Cells'][:-3]
    elif kind == 'lying_cell_count':
        t[v + 'n/Cells/Cells'] = count(0x7fffffff) + t[v + 'n/Cells/Cells'][2:]
    elif kind == 'multi_count_past_end':
        t[v + 'm/Cells/Cells'] = cells(2, [(1, [3])])[:3] + b'\x40\x00' + i32(3)
    elif kind == 'text_past_end':
        t['Matrixes/A/Data'] = b'\xff\x00\x10' + t['Matrixes/A/Data'][1:]
    elif kind == 'lying_record_count':
        t['Matrixes/A/Data'] = matrix_data('Пациенты', 1, 'Карты', 0x7fffffff)
    elif kind == 'negative_record_count':
        t['Matrixes/A/Data'] = matrix_data('Пациенты', 1, 'Карты', -3)
    elif kind == 'missing_cells':
        del t[v + 'n/Cells/Cells']
        t[v + 'n/Other'] = b'x'
    elif kind == 'type8_with_cells':
        t[v + 'n/Data'] = var_data('Вес', 3, 8, '')
    elif kind == 'values_in_neither_layout':
        t[v + 's/Values/Values'] = values([(1, 'Мужской', '')]) + b'\x01'
    elif kind == 'zero_code':
        # "Мужской" under code 0, so that the cells read Мужской/Женский/Мужской.
        t[v + 's/Values/Values'] = values([(0, 'Мужской', ''), (1, 'Женский', '')])
        t[v + 's/Cells/Cells'] = cells(1, [(1, 0), (1, 1), (1, 0)])
    elif kind == 'bytes_after_cells':
        t[v + 's/Cells/Cells'] += b'\x00'
    else:
        raise SystemExit('unknown fixture ' + kind)
    return t


def duplicate_text():
    """Two codes of one text in a dictionary: cells of either code hold it."""
    t = basic()
    v = 'Matrixes/A/Variables/'
    t[v + 's/Values/Values'] = values([(1, 'Мужской', ''), (2, 'Женский', ''), (4, 'Мужской', '')])
    t[v + 's/Cells/Cells'] = cells(1, [(1, 4), (1, 2), (1, 1)])
    t[v + 'm/Values/Values'] = values([(3, 'Ретинопатия', ''), (5, 'Нефропатия', ''), (7, 'Ретинопатия', '')])
    t[v + 'm/Cells/Cells'] = cells(2, [(1, [5, 7]), (0, []), (1, [7])])
    return t


def main():
    fixture, out = sys.argv[1], sys.argv[2]
    if fixture == 'basic':
        tree = basic()
    elif fixture == 'duplicate_text':
        tree = duplicate_text()
    elif fixture == 'empty':
        tree = {'Contents': b'abc'}
    elif fixture == 'not_compound':
        with open(out, 'wb') as f:
            f.write(b'plain bytes' * 100)
        return
    else:
        tree = damage(fixture)
    ole_pack.write(tree, out)


if __name__ == '__main__':
    main()
