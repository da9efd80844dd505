"""Packs a tree of streams into a compound file with `gsf createole` (an
independent writer), for the fixture writers of the formats that live in
compound files.

  write(tree, out): `tree` maps paths to bytes; a path names the storages
  from the root down and the stream last, joined by "/" ("Matrixes/A/Data",
  or just "$matrices" for a stream of the root). Elements are added in the
  order of their names.
"""
import os
import shutil
import subprocess
import tempfile


def write(tree, out):
    work = tempfile.mkdtemp(prefix='ole_pack_')
    try:
        root = os.path.join(work, 'root')
        os.makedirs(root)
        for path, data in tree.items():
            full = os.path.join(root, *path.split('/'))
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'wb') as f:
                f.write(data)
        tmp = os.path.join(work, 'out.cfb')
        entries = [os.path.join(root, e) for e in sorted(os.listdir(root))]
        subprocess.run(['gsf', 'createole', tmp] + entries, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copyfile(tmp, out)
    finally:
        shutil.rmtree(work)
