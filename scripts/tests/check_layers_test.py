#!/usr/bin/python3
"""scripts/check-layers on small trees: a downward include passes, an upward
include, an include between folders of one line and an unlisted folder fail
with the file and line named; a root without a "## Layers" section is
skipped."""

import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "check-layers")

README = """# Server

## Layers
Top first. A file may include headers of its own folder and of folders on lower lines; folders on one line do not include each other.
- `top`
- `left`, `right`
- `base`

## Folders
- `notes` is not a layer
"""


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def run(repo):
    r = subprocess.run([sys.executable, SCRIPT, repo], capture_output=True, text=True)
    return r.returncode, r.stdout


def make_tree(repo):
    write(repo, "data_server/README.md", README)
    write(repo, "data_server/src/top/a.cpp", '#include "left/l.h"\n#include "base/b.h"\n#include <vector>\n')
    write(repo, "data_server/src/left/l.h", '#pragma once\n#include "base/b.h"\n#include "left/other.h"\n')
    write(repo, "data_server/src/right/r.cpp", '#include "base/b.h"\n#include "elsewhere/x.h"\n')
    write(repo, "data_server/src/base/b.h", "#pragma once\n")
    write(repo, "data_server/src/base/tests/b_test.cpp", '#include "base/b.h"\n')
    write(repo, "data_server/src/main.cpp", '#include "top/a.h"\n')
    write(repo, "app/README.md", "# App\nno layers yet\n")
    write(repo, "app/x/x.cpp", '#include "y/y.h"\n')


failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


with tempfile.TemporaryDirectory() as repo:
    make_tree(repo)
    code, out = run(repo)
    expect(code == 0, f"clean tree fails: {out}")
    expect(out.strip() == "check-layers: 6 files, no upward include", f"clean tree says: {out!r}")

    cases = [
        ("data_server/src/base/b.h", '#pragma once\n\n#include "top/a.h"\n', "data_server/src/base/b.h:3:"),
        ("data_server/src/base/tests/b_test.cpp", '#include "left/l.h"\n', "data_server/src/base/tests/b_test.cpp:1:"),
        ("data_server/src/left/l.h", '#pragma once\n#include "right/r.h"\n', "data_server/src/left/l.h:2:"),
        ("data_server/src/stray/s.cpp", "int s;\n", "data_server/src/stray"),
    ]
    for rel, text, where in cases:
        path = os.path.join(repo, rel)
        before = open(path).read() if os.path.exists(path) else None
        write(repo, rel, text)
        code, out = run(repo)
        expect(code == 1, f"{rel}: exit {code}, expected 1")
        expect(where in out, f"{rel}: {where!r} not named in {out!r}")
        if before is None:
            os.remove(path)
        else:
            write(repo, rel, before)

    # Once app lists its layers it is checked as well.
    write(repo, "app/README.md", "# App\n\n## Layers\nTop first.\n- `y`\n- `x`\n")
    code, out = run(repo)
    expect(code == 1 and "app/x/x.cpp:1:" in out, f"app upward include not found: {out!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("check-layers self-test passed")
