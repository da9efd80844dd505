"""Writes the dBase III tables of an older register with python3-dbf (an
independent writer) and, beside them, what the import must make of them.

  dbase_fixture.py <folder> <patients> [seed] [--no-expected]
  dbase_fixture.py <folder> junk      (text everywhere, no value a rule can use)
  dbase_fixture.py <folder> bench <patients>   (the benchmark's tables, no expected.tsv)

Tables (lower-case file names, text in CP866): tiv_wex (patients, 38
columns), objekt (institutions), tek_dan (rows per card and year), invalid
(disability), isxod_b (pregnancies), osl_sd (complications), medik (drugs).
The first patients carry the cases the import rules single out; the rest are
drawn from a seeded generator: about 3 current rows, 1.5 complications, 2
drug rows per patient, disability for a quarter of them and pregnancies for
one in twenty; a few rows belong to no card.

expected.tsv, computed here from the import rules independently of the
program:
  count <TAB> matrix <TAB> records the import adds to it
  card <TAB> n <TAB> field <TAB> value
Fields: "m1.<variable>" (dictionary texts by value for 1, 6, 7, 8, 13, 14,
15; codes for the other choices), "year" (the yearly record's observation
year), "link.<variable of matrix 2>" (its entries joined by ";", each the
values of the vector matrix's stored variables joined by "/", drug names as
texts, other choices as codes, several codes joined by "|").
"""
import datetime
import random
import sys

import dbf

DRUG_NAMES = [
    "Бутамид", "Буркарбан", "Диабинезе", "Инвенол", "Карбутамид", "Орабет", "Оранил", "Хлорпропамид",
    "Бетаназ", "Гилемал", "Глибенкламид", "Глибинез", "Глюренорм", "Даонил", "Диабетон", "Зуглюкон",
    "Манинил", "Минидиаб", "Предиан",
    "Адебит", "Буформин", "Буформин ретард", "Глибутид", "Глиформин", "Глюкофаг", "Глюкофаг ретард",
    "Метформин",
    "Актрапид", "Актрапид МС", "Актрапид НМ", "Актрапид НМ Пенфил", "Инсулин Б", "Инсулрап",
    "Инсулрап SPP", "Хоморап", "Хоморап 40", "Хоморап 100", "Хоморап Пенфил", "Хумулин R", "Хумулин S",
    "Эктрапид",
    "Актрафан НМ", "Актрафан НМ Пенфил", "Инсулин NPH Iletin", "Инсулонг", "Инсулонг SPP", "Ленте",
    "Ленте илетин 400 ед.", "Монотард НМ", "Монотард МС", "Протофан НМ", "Протофан НМ Пенфил",
    "Семиленте", "Семиленте МС", "Семиленте НМ", "Семилонг", "Хомолонг 40", "Хомофан", "Хумулин L",
    "Хумулин N", "Хумулин Н", "Ультраленте", "Ультраленте МС", "Ультратард НМ", "Хумулин ультраленте",
    "Ультралонг",
]
assert len(DRUG_NAMES) == 66

COMPLICATIONS = {10: (2, 1), 20: (5, 1), 21: (5, 8), 22: (5, 9), 23: (5, 10), 24: (5, 7), 30: (4, 1),
                 31: (4, 6), 43: (6, 11), 60: (8, 1), 70: (10, 1), 71: (10, 16), 72: (10, 17),
                 73: (10, 18), 90: (11, 1), 91: (11, 20), 92: (11, 21), 120: (13, 1), 130: (14, 1)}
for c in (40, 41, 42, 44, 45):
    COMPLICATIONS[c] = (6, 1)
for c in (50, 51, 52, 53):
    COMPLICATIONS[c] = (7, 1)
for c in (80, 81):
    COMPLICATIONS[c] = (9, 1)
for c in (100, 101):
    COMPLICATIONS[c] = (12, 1)

# Codes the standard register's dictionaries hold (a code outside them is
# refused by the data server and left out).
STAGES = set(range(3, 11)) | set(range(13, 31))
TABLET_TYPES = {1, 3, 4, 5}

DAY_ZERO = datetime.date(1800, 12, 28)


# --- The tables -----------------------------------------------------------

def filler(k):
    kinds = ['C(6)', 'N(5,0)', 'D', 'L', 'N(7,2)']
    return 'f%02d %s' % (k, kinds[k % len(kinds)])


TIV_FIELDS = {1: 'kod N(8,0)', 2: 'fam C(30)', 3: 'im C(20)', 4: 'otch C(20)', 8: 'pol N(2,0)',
              10: 'dr N(6,0)', 13: 'greg N(4,0)', 14: 'dsnat N(6,0)', 15: 'prsnat N(2,0)',
              17: 'prsm N(2,0)', 18: 'spz N(2,0)', 19: 'isti N(2,0)', 20: 'gdiag N(4,0)',
              22: 'gins N(4,0)', 36: 'okpo N(8,0)', 38: 'adres C(120)'}
TIV_SPEC = '; '.join(TIV_FIELDS.get(k, filler(k)) for k in range(1, 39))
TIV_NAMES = {k: v.split()[0] for k, v in TIV_FIELDS.items()}


def table(folder, name, fields):
    t = dbf.Table(folder + '/' + name + '.dbf', fields, dbf_type='db3', codepage='cp866')
    t.open(dbf.READ_WRITE)
    return t


def clean(d):
    return {k: v for k, v in d.items() if v is not None}


def make(folder, n, seed):
    rnd = random.Random(seed)
    patients, institutions, current, disability, pregnancy, complications, drugs = [], [], [], [], [], [], []

    okpos = [10000000 + 7 * k for k in range(1, 21)]
    for k, okpo in enumerate(okpos):
        # The first row of an institution may lack its name; the next one gives it.
        institutions.append((k + 1, okpo, 'x', 'y', None if k % 5 == 0 else 'Больница %d' % (k + 1)))
        if k % 5 == 0:
            institutions.append((k + 100, okpo, 'x', 'y', 'Поликлиника %d' % (k + 1)))
    institutions.append((999, okpos[3], 'x', 'y', 'Второе имя'))  # not the first row: ignored

    surnames = ['ИВАНОВ', 'петрова', 'СидОров', 'кузнецов-ЛЕБЕДЕВ', 'ёлкин', 'Smith', 'о.генри']
    firsts = ['ИВАН', 'мария', 'Пётр', 'анна']
    streets = ['ул. ленина', 'пр.мира', 'садовая', 'ул.  горького', 'ПЕР. тихий']
    places = ['москва', 'г.тула', 'П. ОЗЁРНЫЙ', 'с.березовка', 'тверь']

    # The cases the rules single out come first.
    special = [
        dict(fam='ИВАНОВ', im='ИВАН', otch='ИВАНОВИЧ', pol=1, dr=1, greg=1985, dsnat=73000, prsnat=1,
             prsm=4, spz=9, isti=3, gdiag=1984, gins=1986, okpo=okpos[0],
             adres='123456*москва*северный*москва*ленина*5*2*17*123-45-67*'),
        dict(fam='петрова', im='мария', pol=2, dr=60000, greg=1990, dsnat=70000, prsnat=9, prsm=0, spz=2,
             isti=7, gdiag=0, okpo=okpos[1], adres='654321*г.москва*р-н*г.москва*ул. ленина*10* *  *'),
        dict(fam='сидоров', im='пётр', pol=3, dr=65000, greg=0, adres='москва ленина 5', prsnat=0, prsm=6,
             okpo=12345),
        dict(fam='кузнецов', pol=0, greg=2001, adres='111111*тула*центр*тула*мира*1*2*3*999', isti=5),
        dict(fam='пустой', pol=2, greg=1999),
    ]
    for i in range(1, n + 1):
        key = 1000 + i * 3
        if i <= len(special):
            p = dict(special[i - 1])
        else:
            street = rnd.choice(streets)
            adres = '%06d*%s*%s*%s*%s*%d*%s*%s*%s' % (
                rnd.randint(100000, 999999), rnd.choice(places), 'район %d' % rnd.randint(1, 9),
                rnd.choice(places), street, rnd.randint(1, 200), rnd.choice(['', '2', ' 3 ']),
                rnd.choice(['', str(rnd.randint(1, 300))]), rnd.choice(['', '2-22-33', '8 812 000-11-22']))
            if rnd.random() < 0.7:
                adres += '*'
            p = dict(fam=rnd.choice(surnames), im=rnd.choice(firsts), otch=rnd.choice([None, 'петрович']),
                     pol=rnd.choice([1, 2, 2, 0]), dr=rnd.randint(40000, 75000),
                     greg=rnd.choice([0, rnd.randint(1970, 2000)]),
                     dsnat=rnd.choice([None, None, rnd.randint(70000, 73000)]),
                     prsnat=rnd.choice([None, 0, 1, 2, 3, 4, 7]), prsm=rnd.choice([None, 1, 4, 5, 6, 9]),
                     spz=rnd.choice([None, 1, 3, 4, 8]), isti=rnd.choice([None, 1, 2, 4, 6]),
                     gdiag=rnd.choice([0, rnd.randint(1950, 2000)]), gins=rnd.choice([None, 0, 1990]),
                     okpo=rnd.choice(okpos + [None, 55555555]), adres=adres)
        p['kod'] = key
        patients.append(p)

        if i == 1:
            current += [(key, 1999, 'a', 1, 2, 1, 170.5, 80.25, 2), (key, 2000, 'b', 0, 0, 2, 171, 79, 3)]
            disability += [(key, 1998, 1, 6), (key, 1999, 4, None), (key, 0, None, 2)]
            complications += [(key, 1999, 0, 43), (key, 2000, 0, 46), (key, 2000, 0, 21), (key, 2001, 0, 10)]
            drugs += [(key, 1999, 1, 11, 2.5), (key, 2000, 2, 20, None), (key, 1999, 5, 60, 24),
                      (key, 1999, 4, 70, 12.25), (key, 1999, 3, 30, 1)]
            pregnancy += [(key, 1999, 3)]
            continue
        if i == 5:
            continue  # a card without rows anywhere
        for k in range(rnd.choice([0, 1, 2, 3, 3, 4, 5])):
            current.append((key, 1995 + k, 'r', 0, 0, rnd.randint(1, 5), rnd.choice([None, 150 + k, 160.5]),
                            rnd.choice([None, 60, 72.5]), rnd.choice([None, 1, 2, 3])))
        if rnd.random() < 0.25:
            for _ in range(rnd.randint(1, 2)):
                disability.append((key, rnd.choice([0, 1996, 1997]), rnd.choice([None, 1, 2, 3, 4, 5]),
                                   rnd.choice([None, 1, 3, 6, 7, 8, 9])))
        for _ in range(rnd.choice([0, 1, 1, 2, 3])):
            complications.append((key, rnd.choice([1995, 1996, 0]), 0,
                                  rnd.choice(list(COMPLICATIONS) + [46, 99])))
        for _ in range(rnd.choice([0, 1, 2, 2, 3, 4])):
            drugs.append((key, rnd.choice([1995, 1996]), rnd.choice([0, 1, 2, 3, 4, 5, 6, 7]),
                          rnd.randint(1, 70), rnd.choice([None, 1, 2.5, 10, 24])))
        if rnd.random() < 0.05:
            pregnancy.append((key, 1996, rnd.randint(1, 8)))
    # Rows of no card.
    current.append((7, 1999, 'z', 0, 0, 1, 180, 90, 1))
    drugs.append((7, 1999, 1, 1, 1))

    t = table(folder, 'tiv_wex', TIV_SPEC)
    for p in patients:
        t.append(clean({TIV_NAMES[k]: p.get(TIV_NAMES[k]) for k in TIV_FIELDS}))
    t.close()
    write(folder, 'objekt', 'num N(4,0); okpo N(8,0); a C(4); b C(4); name C(60)', institutions)
    write(folder, 'tek_dan', 'kod N(8,0); god N(4,0); a C(2); b N(3,0); c N(3,0); tip N(2,0); rost N(6,1); '
          'ves N(6,2); dieta N(2,0)', current)
    write(folder, 'invalid', 'kod N(8,0); god N(4,0); gr N(2,0); pr N(2,0)', disability)
    write(folder, 'isxod_b', 'kod N(8,0); god N(4,0); isx N(2,0)', pregnancy)
    write(folder, 'osl_sd', 'kod N(8,0); god N(4,0); x N(2,0); osl N(4,0)', complications)
    write(folder, 'medik', 'kod N(8,0); god N(4,0); tip N(2,0); prep N(3,0); doza N(7,2)', drugs)
    return patients, institutions, current, disability, pregnancy, complications, drugs


def write(folder, name, fields, rows):
    t = table(folder, name, fields)
    names = [f.split()[0] for f in fields.split(';')]
    for r in rows:
        t.append(clean(dict(zip(names, r))))
    t.close()


# --- What the import makes of them -----------------------------------------

def num(x):
    x = float(x)
    return str(int(x)) if x.is_integer() else repr(x)


def rint(x):
    return int(round(x))  # half to even, as the data server rounds


def day(d):
    return d.strftime('%d.%m.%Y')


def year_date(y):
    return day(datetime.date(y, 1, 1)) if y and 1 <= y <= 9999 else None


def day_number(n):
    if not n:
        return None
    return day(DAY_ZERO + datetime.timedelta(days=n))


def capitalize(s):
    if not s:
        return s
    out = list(s[0].upper() + s[1:].lower())
    dot = s.find('.')
    if 0 <= dot < len(s) - 1:
        nxt = dot + 1
        if out[nxt] == ' ':
            nxt += 1
        if nxt < len(out):
            out[nxt] = out[nxt].upper()
    return ''.join(out)


def leading_whole(s):
    s = s.lstrip(' \t')
    sign = 1
    if s[:1] in '+-' and s[:1]:
        sign = -1 if s[0] == '-' else 1
        s = s[1:]
    digits = ''
    for ch in s:
        if not ch.isdigit():
            break
        digits += ch
    return sign * int(digits) if digits else 0


def address(text, card):
    if not text:
        return
    pieces = text.split('*')
    if len(pieces) == 1:  # no separator: no field at all, postal code 0
        pieces = []
    field = lambda k: pieces[k - 1] if k <= len(pieces) else ''
    card['m1.11'] = str(leading_whole(field(1)))
    street = field(5)
    for k, label in ((6, ', д.'), (7, ', кор.'), (8, ', кв.')):
        part = field(k).strip(' \t')
        if part:
            street += label + part
    if len(pieces) > 9:
        phone = pieces[8].replace('-', '').replace(' ', '')
        if phone:
            card['m1.12'] = phone
    for code, value in ((13, field(2)), (15, field(3)), (14, field(4)), (16, street)):
        if value:
            card['m1.%d' % code] = capitalize(value)


def entry(rec, codes):
    def one(v):
        if v is None:
            return ''
        if isinstance(v, list):
            return '|'.join(one(x) for x in v)
        return v if isinstance(v, str) else num(v)
    return '/'.join(one(rec.get(c)) for c in codes)


def expected(tables):
    patients, institutions, current, disability, pregnancy, complications, drugs = tables
    names = {}
    for r in institutions:
        if r[4] and r[1] not in names:
            names[r[1]] = r[4]
    by = lambda rows: {k: [r for r in rows if r[0] == k] for k in {r[0] for r in rows}}
    cur, dis, preg, comp, med = by(current), by(disability), by(pregnancy), by(complications), by(drugs)
    counts = {m: 0 for m in (1, 2, 4, 7, 8, 9, 12, 13, 14, 15)}
    shared = {7: set(), 12: set(), 14: set(), 15: set()}
    cards = []
    codes = {3: (1, 2, 3), 6: (1, 2), 7: (1, 2), 8: (1, 2), 11: (1, 2, 3, 4, 5), 12: (1, 2, 3, 4),
             13: (1, 2, 3, 4, 5), 14: (1, 2, 3, 4, 5)}
    matrix_of = {3: 4, 6: 7, 7: 8, 8: 9, 11: 12, 12: 13, 13: 14, 14: 15}

    for p in patients:
        card = {}
        counts[1] += 1
        counts[2] += 1
        key = p['kod']
        okpo = p.get('okpo')
        if okpo is not None:
            card['m1.2'] = str(okpo)
            if okpo in names:
                card['m1.1'] = names[okpo]
        if p.get('greg'):
            card['m1.4'] = year_date(p['greg'])
        card['m1.5'] = str(key)
        for code, f in ((6, 'fam'), (7, 'im'), (8, 'otch')):
            if p.get(f):
                card['m1.%d' % code] = capitalize(p[f])
        if p.get('pol') is not None:
            card['m1.9'] = '1' if p['pol'] == 1 else '2'
        for code, f in ((10, 'dr'), (19, 'dsnat')):
            d = day_number(p.get(f))
            if d:
                card['m1.%d' % code] = d
        address(p.get('adres'), card)
        for code, f in ((17, 'gdiag'), (18, 'gins')):
            if p.get(f):
                card['m1.%d' % code] = str(p[f])
        v = p.get('prsnat')
        if v:
            card['m1.20'] = str(v if 1 <= v <= 4 else 5)
            if v == 1 and 'm1.19' in card:
                card['m1.21'] = card['m1.19']
        v = p.get('prsm')
        if v:
            card['m1.22'] = str(v if 1 <= v <= 3 else v + 1 if 4 <= v <= 6 else 8)
        v = p.get('spz')
        if v:
            card['m1.23'] = str(v if 1 <= v <= 4 else 5)
        v = p.get('isti')
        if v and 1 <= v <= 4:
            card['m1.24'] = str(v)

        links = {k: [] for k in codes}

        def attach(link, rec):
            rec = {k: (list(v) if isinstance(v, list) else v) for k, v in rec.items() if v is not None}
            if not rec:
                return
            e = entry(rec, codes[link])
            m = matrix_of[link]
            if m in shared:
                if e in links[link]:
                    return
                if e not in shared[m]:
                    shared[m].add(e)
                    counts[m] += 1
            else:
                counts[m] += 1
            links[link].append(e)

        for k, r in enumerate(cur.get(key, [])):
            _, y, _, _, _, tip, rost, ves, dieta = r
            d = year_date(y)
            if y:
                card['year'] = str(y)
            attach(3, {1: d, 2: None if rost is None else rint(rost), 3: None if ves is None else rint(ves)})
            if k == 0:
                for pr in preg.get(key, []):
                    attach(6, {1: year_date(pr[1]), 2: [pr[2]] if 1 <= pr[2] <= 8 else None})
            attach(7, {1: d, 2: tip})
            attach(8, {1: d, 2: dieta})
            if k:
                continue
            rec = {}
            for _, gy, gr, cause in dis.get(key, []):
                if gy:
                    rec[4] = gy
                    rec[1] = year_date(gy)
                if gr is not None:
                    rec[2] = {1: 3, 2: 4, 3: 5, 4: 2}.get(gr, 1)
                if cause is not None:
                    c = cause if 1 <= cause <= 5 else {6: 7, 7: 8, 8: 6}.get(cause, 8)
                    rec.setdefault(3, [])
                    if c not in rec[3]:
                        rec[3].append(c)
                attach(11, rec)
            rec = {}
            for _, cy, _, code in comp.get(key, []):
                if cy:
                    rec[4] = cy
                    rec[1] = year_date(cy)
                rec.pop(2, None)
                rec.pop(3, None)
                if code not in COMPLICATIONS:
                    continue
                kind, stage = COMPLICATIONS[code]
                rec[2] = kind
                if stage in STAGES:
                    rec[3] = stage
                attach(12, rec)
            tablet = {}
            for _, my, tip, code, dose in med.get(key, []):
                if tip is None:
                    continue
                tab = tip <= 3
                rec = tablet if tab else {}
                if year_date(my):
                    rec[1] = year_date(my)
                if tab:
                    t = 1 if tip == 2 else tip
                    if t in TABLET_TYPES:
                        rec[2] = t
                elif 4 <= tip <= 6:
                    rec[2] = tip - 2
                if code is not None and ((tab and 1 <= code <= 27) or (not tab and 28 <= code <= 66)):
                    rec[3] = DRUG_NAMES[code - 1]
                if dose is not None:
                    rec[4] = dose
                attach(13 if tab else 14, rec)
        for link, es in links.items():
            if es:
                card['link.%d' % link] = ';'.join(es)
        cards.append(card)
    return counts, cards


def junk(folder):
    """Tables whose every column is text, holding values no rule can use."""
    values = ['abc', '-5', '99999999999', '1e300', '12,5', '', '*', '0', '-0', '2147483648', '1985']
    fields = lambda n: '; '.join('c%02d C(20)' % k for k in range(1, n + 1))
    for name, columns in (('tiv_wex', 38), ('tek_dan', 9), ('invalid', 4), ('isxod_b', 5), ('osl_sd', 4),
                          ('medik', 5), ('objekt', 5)):
        t = table(folder, name, fields(columns))
        for r in range(len(values)):
            row = {'c%02d' % k: values[(r + k) % len(values)] for k in range(2, columns + 1)}
            row['c01'] = '7'  # one key for every row: every row belongs to every card
            t.append(row)
        t.close()


def bench(folder, n, seed):
    """The benchmark's tables: per patient exactly 3 current rows, 2 drug
    rows, 1.5 complication rows, a quarter of a disability row and a
    twentieth of a pregnancy row (40,000 patients: 120,000, 80,000, 60,000,
    10,000 and 2,000 rows)."""
    rnd = random.Random(seed)
    streets = ['ул. ленина', 'пр.мира', 'садовая', 'ул. горького', 'пер. тихий']
    places = ['москва', 'г.тула', 'тверь', 'с.березовка', 'п. озёрный']
    surnames = ['иванов', 'петрова', 'сидоров', 'кузнецов', 'смирнова', 'попов', 'васильева', 'соколов']
    t = table(folder, 'tiv_wex', TIV_SPEC)
    for i in range(1, n + 1):
        p = dict(kod=i, fam='%s%d' % (rnd.choice(surnames), i % 997), im=rnd.choice(['иван', 'мария', 'пётр']),
                 otch='петрович', pol=rnd.choice([1, 2]), dr=rnd.randint(40000, 75000),
                 greg=rnd.randint(1970, 2000), gdiag=rnd.randint(1950, 2000), okpo=10000007 + 7 * (i % 20),
                 prsnat=rnd.choice([0, 0, 0, 1, 2]), dsnat=rnd.randint(70000, 73000),
                 adres='%06d*%s*район %d*%s*%s*%d*%s*%d*2-22-%02d*' % (
                     rnd.randint(100000, 999999), rnd.choice(places), i % 30, rnd.choice(places),
                     rnd.choice(streets), i % 200, rnd.choice(['', '2']), i % 300, i % 100))
        t.append(clean({TIV_NAMES[k]: p.get(TIV_NAMES[k]) for k in TIV_FIELDS}))
    t.close()
    write(folder, 'objekt', 'num N(4,0); okpo N(8,0); a C(4); b C(4); name C(60)',
          [(k, 10000007 + 7 * k, 'x', 'y', 'Больница %d' % k) for k in range(20)])
    write(folder, 'tek_dan', 'kod N(8,0); god N(4,0); a C(2); b N(3,0); c N(3,0); tip N(2,0); rost N(6,1); '
          'ves N(6,2); dieta N(2,0)',
          [(i, 1996 + k, 'r', 0, 0, rnd.randint(1, 5), rnd.randint(150, 190), rnd.randint(50, 110),
            rnd.randint(1, 3)) for i in range(1, n + 1) for k in range(3)])
    write(folder, 'medik', 'kod N(8,0); god N(4,0); tip N(2,0); prep N(3,0); doza N(7,2)',
          [(i, 1996 + k, rnd.randint(1, 6), rnd.randint(1, 66), rnd.choice([1, 2.5, 10, 24]))
           for i in range(1, n + 1) for k in range(2)])
    codes = list(COMPLICATIONS)
    write(folder, 'osl_sd', 'kod N(8,0); god N(4,0); x N(2,0); osl N(4,0)',
          [(1 + r * 2 // 3, rnd.choice([1996, 1997, 1998]), 0, rnd.choice(codes)) for r in range(n * 3 // 2)])
    write(folder, 'invalid', 'kod N(8,0); god N(4,0); gr N(2,0); pr N(2,0)',
          [(1 + r * 4, rnd.choice([1996, 1997]), rnd.randint(1, 4), rnd.randint(1, 8)) for r in range(n // 4)])
    write(folder, 'isxod_b', 'kod N(8,0); god N(4,0); isx N(2,0)',
          [(1 + r * 20, 1997, rnd.randint(1, 8)) for r in range(n // 20)])


def main():
    folder = sys.argv[1]
    if sys.argv[2] == 'junk':
        junk(folder)
        return
    if sys.argv[2] == 'bench':
        bench(folder, int(sys.argv[3]), 1)
        return
    n = int(sys.argv[2])
    seed = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else 1
    tables = make(folder, n, seed)
    if '--no-expected' in sys.argv:
        return
    counts, cards = expected(tables)
    with open(folder + '/expected.tsv', 'w', encoding='utf-8') as out:
        for m, c in sorted(counts.items()):
            out.write('count\t%d\t%d\n' % (m, c))
        for i, card in enumerate(cards, 1):
            for field, value in sorted(card.items()):
                out.write('card\t%d\t%s\t%s\n' % (i, field, value))


if __name__ == '__main__':
    main()
