#!/usr/bin/python3
"""Register files for the context tests, built byte by byte from the layouts
of ks_layout and put into a compound file by `gsf createole`
(make_fixture.build), never by the data server's writer.

  context_fixture.py <name> <out>

Names:
  stored-contexts  the "small" register of make_fixture with three contexts
                   of matrix 1: 1 "@1 >= 0" as there; 2 "@9 > 0", whose
                   formula and stored link name variable 9, which matrix 1
                   does not have; 3 "@1 >= 0" stored without CMF_RECALCULATE,
                   in the current combination, with record words that claim
                   every record (and one word too many).
"""
import sys

import ks_layout as L
import make_fixture as F

CMF_AND, CMF_HIDE, CMF_RECALCULATE = 0x1, 0x4, 0x8


def stored_contexts():
    t = F.small_tree()
    t['m1context'] = L.context_stream([
        {'code': 1, 'name': 'Период', 'formula': '@1 >= 0', 'flags': CMF_RECALCULATE | CMF_HIDE,
         'links': [(1, 1)]},
        {'code': 2, 'name': 'Потерянный', 'formula': '@9 > 0', 'flags': CMF_RECALCULATE, 'links': [(1, 9)]},
        {'code': 3, 'name': 'Без пометки', 'formula': '@1 >= 0', 'flags': CMF_AND, 'comment': 'с битами',
         'words': [-1, 5], 'links': [(1, 1)]},
    ])
    t['m1v1/desc'] = L.desc_stream('Номер', L.T_LONG, 0, 3, users=2, contexts=[(1, 1), (1, 3)])
    return t


TREES = {'stored-contexts': stored_contexts}

if __name__ == '__main__':
    F.build(TREES[sys.argv[1]](), sys.argv[2])
