#!/usr/bin/env python3
"""Checks the include edges between the tree's layers.

platform/ (the stand-ins) includes nothing of foundation/, the subsystems'
folders or tools/; foundation/ includes no subsystem's code; a subsystem
(driver/, service/, webcontrol/, setup/, dormant/: one deliverable each)
includes no other subsystem's code. Its CMake files keep platform/ from
linking a foundation or service library (fnd_*, svc_*) too. Includes are
read from every #include line, and a relative one is resolved against the
including file's folder, so "../../foundation/x.h" counts as foundation/.

  check_layers.py [ROOT]      checks the tree at ROOT (default: QTEST_SOURCE_DIR
                              or the tree this script lives in); exit 1 and one
                              line per violation when the layers are crossed
  check_layers.py --self-test checks that a tree with violations fails and one
                              without passes
"""
import os
import re
import sys
import tempfile

SUBSYSTEMS = ("driver", "service", "webcontrol", "setup", "dormant")
# What each top folder may not include.
FORBIDDEN = {
    "platform": ("foundation",) + SUBSYSTEMS + ("tools",),
    "foundation": SUBSYSTEMS + ("tools",),
}
# The support libraries of dormant/ are part of the service's deliverable
# (vellsvc), beneath it: the service may include them, never the reverse.
ALLOWED = {"service": ("dormant",)}
for _s in SUBSYSTEMS:
    FORBIDDEN[_s] = tuple(o for o in SUBSYSTEMS if o != _s and o not in ALLOWED.get(_s, ())) + ("tools",)
# Libraries platform/ may not link (the foundation's and the service's); a
# source file's name (svc_state.cpp) is not a library.
# Folders of one subsystem that another carries in its own build, from the
# same sources (the adapter utility builds the service's device access; the
# web control its own build of the gateway trust store).
SHARED_SOURCES = {"setup": ("service/vnk/",), "webcontrol": ("service/trust/",)}
FORBIDDEN_LINKS = re.compile(r"\b(fnd|svc)_\w+\b(?!\.)")

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def top_folder(rel):
    return rel.split("/", 1)[0] if "/" in rel else ""


def resolve(root, including, name):
    """The include as a path relative to the root."""
    here = os.path.dirname(including)
    beside = os.path.normpath(os.path.join(here, name)).replace(os.sep, "/")
    if name.startswith(("./", "../")) or os.path.exists(os.path.join(root, beside)):
        return beside
    return os.path.normpath(name).replace(os.sep, "/")


def source_files(root, folder):
    base = os.path.join(root, folder)
    for dirpath, dirnames, filenames in os.walk(base):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for f in sorted(filenames):
            yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


def check(root):
    problems = []
    for folder, forbidden in sorted(FORBIDDEN.items()):
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        for rel in source_files(root, folder):
            path = os.path.join(root, rel)
            if rel.endswith(SOURCE_SUFFIXES):
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, rel, m.group(1))
                        if target.startswith(SHARED_SOURCES.get(folder, ())):
                            continue
                        if top_folder(target) in forbidden:
                            problems.append("%s:%d: %s/ includes %s" % (rel, n, folder, target))
            elif folder == "platform" and os.path.basename(rel) == "CMakeLists.txt":
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        code = line.split("#", 1)[0]
                        for m in FORBIDDEN_LINKS.finditer(code):
                            problems.append("%s:%d: platform/ links %s" % (rel, n, m.group(0)))
    return problems


def self_test():
    files = {
        # Allowed edges.
        "platform/a/a.cpp": '#include "platform/b/b.h"\n#include <cstdio>\n#include "a.h"\n',
        "platform/a/a.h": "#pragma once\n",
        "platform/b/b.h": "#pragma once\n",
        "platform/a/CMakeLists.txt": "quillan_library(plat_a SOURCES a.cpp DEPS plat_b)  # not fnd_x\n",
        "foundation/log/log.cpp": '#include "platform/a/a.h"\n',
        "service/x/x.cpp": '#include "foundation/log/log.h"\n#include "service/y/y.h"\n',
        "tools/t/t.cpp": '#include "service/x/x.h"\n',
        "tests/service/x_test.cpp": '#include "driver/d.h"\n',
        "service/m/main.cpp": '#include "dormant/q/q.h"\n',
        "platform/s/CMakeLists.txt": "quillan_library(plat_s SOURCES svc_state.cpp fnd_like.cpp DEPS plat_b)\n",
        "setup/v/v.cpp": '#include "service/vnk/vnk_dev.h"\n',
        # Violations, one a file.
        "platform/c/c.cpp": '#include "foundation/log/qxerror.h"\n',
        "platform/d/d.cpp": '  #  include <service/link/dorv.h>\n',
        "platform/e/e.cpp": '#include "../../foundation/data/zq_md.h"\n',
        "platform/f/CMakeLists.txt": "quillan_library(plat_f SOURCES f.cpp DEPS plat_error fnd_digest)\n",
        "foundation/os/os.cpp": '#include "service/shell/shell.h"\n',
        "service/z/z.cpp": '#include "driver/vnk/vnk.h"\n',
        "driver/vnk/vnk.cpp": '#include "service/tunnel/ssl_tunnel.h"\n',
        "webcontrol/w/w.cpp": '#include "setup/u/u.h"\n',
        "setup/u/u.cpp": '#include "dormant/q/q.h"\n',
        "setup/u/w.cpp": '#include "service/vnkx/x.h"\n',
        "dormant/q/q.cpp": '#include "webcontrol/w/w.h"\n',
        "dormant/r/r.cpp": '#include "service/x/x.h"\n',
        "platform/g/g.h": '#include "tools/qreg/qreg.h"\n',
    }
    expected = {
        "platform/c/c.cpp", "platform/d/d.cpp", "platform/e/e.cpp", "platform/f/CMakeLists.txt",
        "foundation/os/os.cpp", "service/z/z.cpp", "driver/vnk/vnk.cpp", "webcontrol/w/w.cpp",
        "setup/u/u.cpp", "setup/u/w.cpp", "dormant/q/q.cpp", "dormant/r/r.cpp", "platform/g/g.h",
    }
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        found = {p.split(":", 1)[0] for p in check(root)}
        ok = True
        for rel in sorted(expected - found):
            print("self-test: the violation in %s was not found" % rel)
            ok = False
        for rel in sorted(found - expected):
            print("self-test: %s was reported but is allowed" % rel)
            ok = False
        for rel in sorted(expected):
            os.remove(os.path.join(root, rel))
        clean = check(root)
        for p in clean:
            print("self-test: reported in a clean tree: %s" % p)
            ok = False
    print("self-test: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.environ.get(
        "QTEST_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    root = os.path.abspath(root)
    if not os.path.isdir(os.path.join(root, "platform")):
        print("check_layers: %s is not the source tree (no platform/)" % root)
        return 2
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print("check_layers: %d include edge(s) cross the layers" % len(problems))
        return 1
    print("check_layers: the layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
