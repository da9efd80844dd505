#!/usr/bin/python3
"""Builds register files byte by byte from the layouts of ks_layout (never
with the data server's writer), puts them into a compound file with
`gsf createole` (an independent writer), and writes it to <out>.

  make_fixture.py <name> <out>
  make_fixture.py --unrenamed <name> <out>   (RENAMED: before the renames)

Names: "small" (the reference register described below), "empty" (no
matrices), and damaged variants of "small" (see DAMAGE and RENAMED).
"""
import os
import struct
import sys

import ks_layout as L

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'platform', 'storage',
                                'tests', 'scripts'))
import ole_pack  # noqa: E402

M_VECTOR, M_UNIQUE, M_FULL = 1, 2, 4
VF_FULL_LOADING, VF_FROM_VECTOR = 0x100, 0x200


def small_tree():
    """Matrix 1 "Пациенты": 3 records; variables 1 long, 2 double, 3 date,
    4 string, 5 vector (to matrix 2, back link 2 there), 6 dictionary of
    strings; partition 1; one stored context. Matrix 2 "Годы": the vector
    matrix, 2 records; variables 1 long, 2 back link; a partition in the
    older layout. Four properties; a "templates" stream."""
    t = {}
    t['dataset'] = L.dataset_stream(0, 'KS5.0', 'Тестовый регистр', 3, [1, 2], [(1, 5, 2)])
    t['property'] = L.property_stream([('Пользователь0', L.VT_BSTR, 'Иванов'), ('Счёт', L.VT_I4, 5),
                                       ('Доля', L.VT_R8, 0.25), ('Флаг', L.VT_BOOL, -1)])
    t['templates'] = L.i4(0) + L.i4(0) + L.i4(0)
    t['m1'] = L.matrix_stream('Пациенты', 0, 3, [1, 2, 3, 4, 5, 6], partitions=[
        (1, L.partition_record('Лист', 0, [(1, 0), (2, 4), (7, 2)], [], {5: [(2, 1)]}))])
    t['m1context'] = L.context_stream([{'code': 1, 'name': 'Период наблюдения: 2020 - 2023', 'formula': '@1 >= 0',
                                        'flags': 0x8 | 0x4, 'comment': None, 'links': [(1, 1)]}])
    t['m1v1/desc'] = L.desc_stream('Номер', L.T_LONG, 0, 3, users=1, contexts=[(1, 1)])
    t['m1v1/data'] = L.data_stream(L.T_LONG, [7, None, -1])
    t['m1v2/desc'] = L.desc_stream('Вес', L.T_DOUBLE, 0, 3, comment='кг', flags_ex=0x40)
    t['m1v2/data'] = L.data_stream(L.T_DOUBLE, [70.5, ('missing', 80.0), None])
    t['m1v3/desc'] = L.desc_stream('Дата', L.T_DATE, 0, 3)
    t['m1v3/data'] = L.data_stream(L.T_DATE, [36526.0, None, 45000.25])
    t['m1v4/desc'] = L.desc_stream('ФИО', L.T_STRING, 0, 3)
    t['m1v4/data'] = L.data_stream(L.T_STRING, ['Иванов', None, ''])
    t['m1v4/ind'] = L.ind_stream([0, 0, 0])
    t['m1v5/desc'] = L.desc_stream('Годы', L.T_VECTOR | L.T_LONG, 0, 3, backlink=2)
    t['m1v5/data'] = L.data_stream(L.T_LONG, [1, 2, None])
    t['m1v6/desc'] = L.desc_stream('Пол', L.T_SELECT | L.T_STRING, 0, 3, values=2)
    t['m1v6/values'] = L.values_stream([(1, 1, None, L.VT_BSTR, 'М'), (2, 1, None, L.VT_BSTR, 'Ж')])
    t['m1v6/data'] = L.data_stream(L.T_SELECT, [1, 2, 1])
    t['m2'] = L.matrix_stream('Годы', M_VECTOR | M_FULL, 2, [1, 2], counters=[1, 1], partitions=[
        (1, L.partition_record_old('Год', 0, [1, -2], [3]))])
    t['m2v1/desc'] = L.desc_stream('Год', L.T_LONG, VF_FULL_LOADING | VF_FROM_VECTOR, 2)
    t['m2v1/data'] = L.data_stream(L.T_LONG, [2020, 2021])
    t['m2v2/desc'] = L.desc_stream('Пациенты', L.T_BACKLINK | L.T_LONG, VF_FULL_LOADING | VF_FROM_VECTOR, 2)
    t['m2v2/data'] = L.data_stream(L.T_LONG, [1, 2])
    return t


def multi_tree():
    """Matrix 1, 3 records: variable 1 a multi-valued dictionary of strings
    (codes 2 and 5; empty; 7), variable 2 a string."""
    t = {}
    t['dataset'] = L.dataset_stream(0, 'KS5.0', None, 0, [1], [])
    t['m1'] = L.matrix_stream('M', 0, 3, [1, 2])
    kind = L.T_SELECT | L.T_MULTI | L.T_STRING
    t['m1v1/desc'] = L.desc_stream('Осложнения', kind, 0, 3, values=3)
    t['m1v1/values'] = L.values_stream([(2, 0, None, L.VT_BSTR, 'А'), (5, 0, None, L.VT_BSTR, 'Б'),
                                        (7, 0, None, L.VT_BSTR, 'В')])
    t['m1v1/data'] = L.data_stream(kind, [[2, 5], None, [7]])
    t['m1v1/ind'] = L.ind_stream([0, 0, 0])
    t['m1v2/desc'] = L.desc_stream('Текст', L.T_STRING, 0, 3)
    t['m1v2/data'] = L.data_stream(L.T_STRING, ['a', 'bb', None])
    t['m1v2/ind'] = L.ind_stream([0, 0, 0])
    return t


def blocks_tree(boot=2):
    """A register with block size `boot`: matrix 1 of 5 records; variable 1 a
    string (texts r1 .. r5, record 3 empty), variable 2 a multi-valued long
    ([1 2], -, [3], [4 5 6], [7]), variable 3 a long (10 .. 50). "ind" of the
    variable-record streams in the rebuilt form for `boot`."""
    texts = ['r1', 'r22', None, 'r4444', 'r5']
    multi = [[1, 2], None, [3], [4, 5, 6], [7]]
    t = {}
    t['dataset'] = L.dataset_stream(boot, 'KS5.0', 'Блоки', 0, [1], [])
    t['m1'] = L.matrix_stream('M', 0, 5, [1, 2, 3])
    t['m1v1/desc'] = L.desc_stream('Текст', L.T_STRING, 0, 5)
    t['m1v1/data'] = L.data_stream(L.T_STRING, texts)
    t['m1v1/ind'] = L.ind_stream(rebuilt_ind(L.T_STRING, texts, boot))
    t['m1v2/desc'] = L.desc_stream('Коды', L.T_LONG | L.T_MULTI, 0, 5)
    t['m1v2/data'] = L.data_stream(L.T_LONG | L.T_MULTI, multi)
    t['m1v2/ind'] = L.ind_stream(rebuilt_ind(L.T_LONG | L.T_MULTI, multi, boot))
    t['m1v3/desc'] = L.desc_stream('Число', L.T_LONG, 0, 5)
    t['m1v3/data'] = L.data_stream(L.T_LONG, [10, 20, 30, 40, 50])
    return t


def rebuilt_ind(vtype, cells, boot):
    """The rebuilt "ind": the offsets of records k * boot + 1, the length of
    the data when boot divides the record count, two zero entries."""
    if boot <= 0:
        return [0, 0, 0]
    offsets, pos = [], 0
    for i, c in enumerate(cells):
        if i % boot == 0:
            offsets.append(pos)
        pos += len(L.data_stream(vtype, [c]))
    if len(cells) % boot == 0:
        offsets.append(pos if cells else 0)
    return offsets + [0, 0]


def dictionary_tree(entries, cells, boot=2):
    """Matrix 1 with one multi-valued dictionary variable of strings whose
    dictionary is `entries` ((code, text)) and whose records hold `cells`."""
    kind = L.T_SELECT | L.T_MULTI | L.T_STRING
    t = {}
    t['dataset'] = L.dataset_stream(boot, 'KS5.0', None, 0, [1], [])
    t['m1'] = L.matrix_stream('M', 0, len(cells), [1])
    t['m1v1/desc'] = L.desc_stream('Словарь', kind, 0, len(cells), values=len(entries))
    t['m1v1/values'] = L.values_stream([(c, 0, None, L.VT_BSTR, v) for c, v in entries])
    t['m1v1/data'] = L.data_stream(kind, cells)
    t['m1v1/ind'] = L.ind_stream(rebuilt_ind(kind, cells, boot))
    return t


def values_tree(values, vtype=L.T_SELECT | L.T_STRING, count=None):
    """Matrix 1 with one dictionary variable and 2 records (codes 1 and 2);
    `values` are raw "values" entries (code, flags, formula, vt, value)."""
    t = {}
    t['dataset'] = L.dataset_stream(0, 'KS5.0', None, 0, [1], [])
    t['m1'] = L.matrix_stream('M', 0, 2, [1])
    t['m1v1/desc'] = L.desc_stream('Словарь', vtype, 0, 2, values=len(values) if count is None else count)
    t['m1v1/values'] = L.values_stream(values)
    t['m1v1/data'] = L.data_stream(L.T_SELECT, [1, 2])
    return t


def shared_tree(counters, fixed=None):
    """Matrix 1 "Карты": 3 records; variable 5 refers to matrix 2 (records
    2, 2, none). Matrix 2 "Виды": a vector matrix of shared records
    (MF_UNIQUE_RECORD), 3 records holding 10, 20, 30, with the given stored
    counters and fixed-record block (None: none)."""
    t = {}
    t['dataset'] = L.dataset_stream(0, 'KS5.0', 'Общие записи', 0, [1, 2], [(1, 5, 2)])
    t['m1'] = L.matrix_stream('Карты', 0, 3, [5])
    t['m1v5/desc'] = L.desc_stream('Вид', L.T_VECTOR | L.T_LONG, 0, 3)
    t['m1v5/data'] = L.data_stream(L.T_LONG, [2, 2, None])
    t['m2'] = L.matrix_stream('Виды', M_VECTOR | M_UNIQUE | M_FULL, 3, [1], counters=counters, fixed=fixed)
    t['m2v1/desc'] = L.desc_stream('Код', L.T_LONG, VF_FULL_LOADING | VF_FROM_VECTOR, 3)
    t['m2v1/data'] = L.data_stream(L.T_LONG, [10, 20, 30])
    return t


def cut(data, at):
    return data[:at]


# Damaged variants of "small": each is a change of its tree.
DAMAGE = {
    # A stream that ends inside a structure.
    'short-m1': lambda t: t.update({'m1': cut(t['m1'], 30)}),
    'short-dataset': lambda t: t.update({'dataset': cut(t['dataset'], 40)}),
    'short-desc': lambda t: t.update({'m1v2/desc': cut(t['m1v2/desc'], 20)}),
    'short-data': lambda t: t.update({'m1v4/data': cut(t['m1v4/data'], 8)}),
    'short-property': lambda t: t.update({'property': cut(t['property'], 50)}),
    # Counts and lengths far beyond the bytes there are.
    'huge-matrix-count': lambda t: t.update({'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 2], [])[:0] +
                                             L.i4(0) + L.bstr('KS5.0') + L.bstr('x') + L.i4(0x7fffffff) + L.i4(0)}),
    'huge-variable-count': lambda t: t.update({'m1': L.bstr('Пациенты') + L.i4(0) + L.i4(3) + L.i4(0x40000000) + L.i4(0)}),
    'huge-records': lambda t: t.update({'m1': L.matrix_stream('Пациенты', 0, 0x7fffffff, [1]),
                                        'm1v1/desc': L.desc_stream('Номер', L.T_LONG, 0, 0x7fffffff)}),
    'huge-string': lambda t: t.update({'dataset': L.i4(0) + L.i4(0x7ffffffe) + b'ab'}),
    'odd-string': lambda t: t.update({'dataset': L.i4(0) + L.i4(7) + b'abcdefg' + b'\0' * 40}),
    'negative-count': lambda t: t.update({'property': L.i4(-5)}),
    'huge-property-count': lambda t: t.update({'property': L.i4(0x10000000) + L.bstr('a')}),
    'huge-partition-count': lambda t: t.update({'m2': L.matrix_stream('Годы', M_VECTOR | M_FULL, 2, [1, 2],
                                                                      counters=[1, 1])[:-4] + L.i4(0x10000000)}),
    'huge-context-count': lambda t: t.update({'m1context': L.i4(0x10000000)}),
    'huge-list': lambda t: t.update({'m1v1/desc': L.desc_stream('Номер', L.T_LONG, 0, 3)[:-12] + L.i4(0x7fffffff)}),
    # Inconsistent structures.
    'record-mismatch': lambda t: t.update({'m1v3/desc': L.desc_stream('Дата', L.T_DATE, 0, 2),
                                           'm1v3/data': L.data_stream(L.T_DATE, [1.0, 2.0])}),
    'missing-data': lambda t: t.pop('m1v2/data'),
    'missing-matrix': lambda t: t.pop('m2'),
    'missing-variable': lambda t: [t.pop(k) for k in list(t) if k.startswith('m1v3/')],
    'repeated-matrix': lambda t: t.update({'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 1], [])}),
    'repeated-variable': lambda t: t.update({'m1': L.matrix_stream('Пациенты', 0, 3, [1, 1])}),
    'zero-variable-code': lambda t: t.update({'m1': L.matrix_stream('Пациенты', 0, 3, [0])}),
    'broken-link': lambda t: t.update({'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 2], [(1, 9, 2)])}),
    'link-to-missing-matrix': lambda t: t.update({'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 2], [(1, 5, 7)])}),
    'link-to-plain-matrix': lambda t: t.update({'m2': L.matrix_stream('Годы', M_FULL, 2, [1, 2])}),
    'vector-without-link': lambda t: t.update({'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 2], [])}),
    'link-cycle': lambda t: t.update({
        'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 2], [(1, 5, 2), (2, 3, 1)]),
        'm1': L.matrix_stream('Пациенты', M_VECTOR, 3, [1, 2, 3, 4, 5, 6], counters=[1, 0, 0]),
        'm2': L.matrix_stream('Годы', M_VECTOR | M_FULL, 2, [1, 2, 3], counters=[1, 1]),
        'm2v3/desc': L.desc_stream('Назад', L.T_VECTOR | L.T_LONG, 0, 2),
        'm2v3/data': L.data_stream(L.T_LONG, [1, None])}),
    # Counts of the variables' streams beyond the bytes there are.
    'huge-values-count': lambda t: t.update({'m1v6/desc': L.desc_stream('Пол', L.T_SELECT | L.T_STRING, 0, 3,
                                                                        values=0x10000000)}),
    'short-values': lambda t: t.update({'m1v6/values': cut(t['m1v6/values'], 20)}),
    'huge-element-count': lambda t: t.update({
        'm1v7/desc': L.desc_stream('Коды', L.T_LONG | L.T_MULTI, 0, 3),
        'm1v7/data': L.byte(0) + L.i4(0x20000000) + L.i4(1) + L.byte(1) + L.byte(1),
        'm1': L.matrix_stream('Пациенты', 0, 3, [1, 2, 3, 4, 5, 6, 7])}),
    'string-beyond-data': lambda t: t.update({'m1v4/data': L.byte(0) + L.i4(0x7ffffffe) + b'ab'}),
    'records-beyond-data': lambda t: t.update({'m1v1/data': L.data_stream(L.T_LONG, [7, None])}),
    'bad-variant': lambda t: t.update({'property': L.i4(1) + L.bstr('a') + b'\x03\x20' + L.bstr('12')}),
    'repeated-context': lambda t: t.update({'m1context': L.context_stream([
        {'code': 1, 'name': 'a', 'formula': 'b', 'flags': 0}, {'code': 1, 'name': 'a', 'formula': 'b', 'flags': 0}])}),
    'missing-templates': lambda t: t.pop('templates'),
    # References past the records of the matrix they point into.
    'vector-beyond-records': lambda t: t.update({'m1v5/data': L.data_stream(L.T_LONG, [1, 9, None])}),
    'backlink-beyond-records': lambda t: t.update({'m2v2/data': L.data_stream(L.T_LONG, [1, 7])}),
    # Record counts that no stored data back: a matrix without variables, and
    # one with a computed variable only.
    'records-without-variables': lambda t: t.update({
        'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 2, 3], [(1, 5, 2)]),
        'm3': L.matrix_stream('Пусто', 0, 0x7fffffff, [])}),
    'records-computed-only': lambda t: t.update({
        'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 2, 3], [(1, 5, 2)]),
        'm3': L.matrix_stream('Расчёт', 0, 0x7fffffff, [1]),
        'm3v1/desc': L.desc_stream('Два', L.T_LONG | L.T_FUNCTION, 0, 0, formula='2')}),
    # One record past the count that a matrix without variables may claim.
    'records-past-unbacked-limit': lambda t: t.update(unbacked_matrix(L.MAX_UNBACKED_RECORDS + 1)),
}


def unbacked_matrix(records):
    """Matrix 3 of "small", without variables, claiming `records` records."""
    return {'dataset': L.dataset_stream(0, 'KS5.0', 'x', 3, [1, 2, 3], [(1, 5, 2)]),
            'm3': L.matrix_stream('Пусто', 0, records, [])}


# Damaged variants of "small" whose elements clash by name, which no writer
# makes: a change of the tree, then elements renamed in the packed file
# ((path, new name)), so that a storage holds two elements of one name (as
# the compound file format compares names: by length, then upper-cased) or a
# name the format forbids.
RENAMED = {
    # Two context streams for matrix 2, none for matrix 1.
    'clash-context-streams': (lambda t: t.update({'m2context': L.context_stream([
        {'code': 1, 'name': 'Поздние', 'formula': '@1 > 2020', 'flags': 0}])}), [('m1context', 'm2context')]),
    # Two storages that nothing refers to.
    'clash-storages': (lambda t: t.update({'x1/a': b'a', 'x2/b': b'b'}), [('x2', 'x1')]),
    # A damaged stream under the name of a good one.
    'clash-damaged-data': (lambda t: t.update({'m1v4/datb': cut(t['m1v4/data'], 8)}), [('m1v4/datb', 'data')]),
    # Names apart only by the case of their letters.
    'clash-case': (lambda t: t.update({'PROPERTZ': t['property']}), [('PROPERTZ', 'PROPERTY')]),
    # A name with a character that names may not hold.
    'forbidden-name': (lambda t: t.update({'xyz': b'x'}), [('xyz', 'x/z')]),
}


def build(tree, out):
    ole_pack.write(tree, out)


def rename_elements(path, renames):
    """Renames elements of a compound file in place: only the name and the
    name length of each directory entry change, never the tree. `renames`
    holds (path of the element, new name)."""
    data = bytearray(open(path, 'rb').read())
    ss = 1 << struct.unpack_from('<H', data, 30)[0]
    nfat, first_dir = struct.unpack_from('<II', data, 44)
    assert nfat <= 109, 'a file this small needs no DIFAT sector'

    def sector(s):
        return data[(s + 1) * ss:(s + 2) * ss]

    fat = []
    for i in range(nfat):
        fat += struct.unpack('<%dI' % (ss // 4), sector(struct.unpack_from('<I', data, 76 + 4 * i)[0]))
    dir_sectors, s = [], first_dir
    while s != 0xFFFFFFFE:
        dir_sectors.append(s)
        s = fat[s]
    per = ss // 128

    def offset(sid):
        return (dir_sectors[sid // per] + 1) * ss + (sid % per) * 128

    def name(sid):
        n = struct.unpack_from('<H', data, offset(sid) + 64)[0]
        return bytes(data[offset(sid):offset(sid) + max(n - 2, 0)]).decode('utf-16-le')

    def kids(sid):
        found, pending = [], [struct.unpack_from('<I', data, offset(sid) + 76)[0]]
        while pending:
            k = pending.pop()
            if k == 0xFFFFFFFF:
                continue
            found.append(k)
            pending += list(struct.unpack_from('<II', data, offset(k) + 68))
        return found

    for element, new in renames:
        sid = 0
        for part in element.split('/'):
            sid = next(k for k in kids(sid) if name(k) == part)
        at = offset(sid)
        encoded = new.encode('utf-16-le')
        data[at:at + 64] = encoded + bytes(64 - len(encoded))
        struct.pack_into('<H', data, at + 64, len(encoded) + 2)
    with open(path, 'wb') as f:
        f.write(data)


# Registers with blocks and dictionaries (tests of the variables' storage).
FIXTURES = {
    'blocks': lambda: blocks_tree(2),
    # "ind" written for another block size: the reader rebuilds it.
    'blocks-wrong-ind': lambda: dict(blocks_tree(2), **{
        'm1v1/ind': L.ind_stream([0, 12, 0, 0]), 'm1v2/ind': L.ind_stream([0, 5, 9, 0])}),
    # A record in block 2 whose string length is odd: found when read.
    # "small" with reference counters that do not count the references: one
    # at the largest I4, one 0 for a record that is referred to.
    'counters-wrong': lambda: dict(small_tree(), **{
        'm2': L.matrix_stream('Годы', M_VECTOR | M_FULL, 2, [1, 2], counters=[0x7fffffff, 0], partitions=[
            (1, L.partition_record_old('Год', 0, [1, -2], [3]))])}),
    'blocks-damaged-record': lambda: dict(blocks_tree(2), **{
        'm1v1/data': L.data_stream(L.T_STRING, ['r1', 'r22', None, 'r4444'])
        + L.byte(0) + L.i4(7) + b'abcdefg'}),
    # 4 records with B = 2: entry 2 after the last block holds 0 (accepted).
    'blocks-zero-tail': lambda: dict(blocks_tree(2), **{
        'm1': L.matrix_stream('M', 0, 4, [1]),
        'm1v1/desc': L.desc_stream('Текст', L.T_STRING, 0, 4),
        'm1v1/data': L.data_stream(L.T_STRING, ['a', 'bb', 'ccc', 'dddd']),
        'm1v1/ind': L.ind_stream([0, 20, 0, 0, 0])}),
    'dict-a': lambda: dictionary_tree([(1, 'Альфа'), (2, 'Бета'), (3, 'Гамма')],
                                      [[1], [2, 3], None, [3], [1, 2, 3]]),
    # The same texts numbered otherwise, one new text, more records.
    'dict-b': lambda: dictionary_tree([(1, 'Гамма'), (2, 'Дельта'), (5, 'Альфа'), (7, 'Бета')],
                                      [[5], [7, 1], [2], None, [1, 5], [2, 7]]),
    # The same as dict-b with block size 3.
    'dict-b3': lambda: dictionary_tree([(1, 'Гамма'), (2, 'Дельта'), (5, 'Альфа'), (7, 'Бета')],
                                       [[5], [7, 1], [2], None, [1, 5], [2, 7]], boot=3),
    # Matrix 1 of "small" with two partitions in the older layout, the first
    # with an attached list (vector variable 5: partition 1 of matrix 2).
    'older-partitions': lambda: dict(small_tree(), **{
        'm1': L.matrix_stream('Пациенты', 0, 3, [1, 2, 3, 4, 5, 6], partitions=[
            (1, L.partition_record_old('Лист', 0, [1, 5], [], {5: [(2, 1)]})),
            (2, L.partition_record_old('Второй', 0, [4, 6]))])}),
    # Properties of types written as their text: null (any text stands for
    # it) and decimals, one of them a text that is no number.
    'odd-properties': lambda: dict(small_tree(), **{'property': L.property_stream([
        ('Пусто', 1, 'Null'), ('Пусто2', 1, None), ('Сумма', 14, '12,5'), ('Малое', 14, '-0.000123'),
        ('Степень', 14, '1,5E+3'), ('Не число', 14, 'abc'), ('Счёт', L.VT_I4, 5)])}),
    # Shared records with the fixed marks in each stored form: the block
    # after the content; the old mark 0x40000000 in the counters (record 3
    # is not fixed); counters as the layout has them and no marks at all.
    'shared-block': lambda: shared_tree([0, 2, 0], fixed=[1, 2]),
    'shared-old-mark': lambda: shared_tree([0x40000000, 0x40000000 | 2, 0]),
    'shared-layout': lambda: shared_tree([0, 2, 0]),
    # A repeated code, a code 0 and an empty value do not fail the load.
    # "small" with matrix 3 without variables, at the largest record count
    # such a matrix may claim.
    'records-at-unbacked-limit': lambda: dict(small_tree(), **unbacked_matrix(L.MAX_UNBACKED_RECORDS)),
    'values-bad-entries': lambda: values_tree([(1, 0, None, L.VT_BSTR, 'a'), (1, 0, None, L.VT_BSTR, 'b'),
                                               (0, 0, None, L.VT_BSTR, 'c'), (2, 0, None, L.VT_EMPTY, None)]),
}


def main(name, out, renamed=True):
    if name == 'not-compound':
        with open(out, 'w') as f:
            f.write('just text, not a register\n')
        return
    if name == 'empty':
        build({'dataset': L.dataset_stream(0, 'KS5.0', None, 0, [], [])}, out)
        return
    if name == 'multi':
        build(multi_tree(), out)
        return
    if name in FIXTURES:
        build(FIXTURES[name](), out)
        return
    if name in RENAMED:
        change, renames = RENAMED[name]
        tree = small_tree()
        if change:
            change(tree)
        build(tree, out)
        if renamed:
            rename_elements(out, renames)
        return
    tree = small_tree()
    if name != 'small':
        DAMAGE[name](tree)
    build(tree, out)


if __name__ == '__main__':
    if len(sys.argv) == 2 and sys.argv[1] == '--list-damage':
        print('\n'.join(sorted(DAMAGE) + sorted(RENAMED)))
        sys.exit(0)
    if len(sys.argv) == 4 and sys.argv[1] == '--unrenamed':
        main(sys.argv[2], sys.argv[3], renamed=False)
        sys.exit(0)
    main(sys.argv[1], sys.argv[2])
