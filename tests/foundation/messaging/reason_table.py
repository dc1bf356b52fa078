#!/usr/bin/python3
"""Checks the reason table row by row.

  reason_table.py extract DOC KIND
      prints the rows (code, tab, text) of the reference table of KIND
      ("service" or "control") found in the document DOC
  reason_table.py program PROGRAM GOLDEN
      compares what PROGRAM prints (its reason_text of every code that has
      a text) with the golden copy GOLDEN
  reason_table.py reference GOLDEN DOC KIND
      compares the golden copy with the table extracted from DOC; skips
      (exit code 77) when DOC is absent
"""

import os
import subprocess
import sys

SKIP = 77

# The header row that opens each reference table.
HEADERS = {
    "service": "| code | text | reported by |",
    "control": "| code | text | severity |",
}


def extract(doc, kind):
    rows = []
    with open(doc, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = lines.index(HEADERS[kind])
    except ValueError:
        sys.exit(f"no reference table for {kind} in {doc}")
    for line in lines[start + 2:]:  # past the header and its rule
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        code, text = cells[0], cells[1]
        if not (text.startswith('"') and text.endswith('"')):
            sys.exit(f"row {code}: text is not quoted: {text}")
        rows.append((int(code), text[1:-1]))
    if not rows:
        sys.exit(f"the reference table for {kind} in {doc} is empty")
    return rows


def parse(text, origin):
    rows = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line:
            continue
        code, sep, rest = line.partition("\t")
        if not sep or not code.isdigit():
            sys.exit(f"{origin}:{n}: not a row: {line!r}")
        rows.append((int(code), rest))
    return rows


def compare(expected, actual, expected_name, actual_name):
    """Row by row; every difference is printed. True when equal."""
    ok = True
    exp = dict(expected)
    act = dict(actual)
    if len(exp) != len(expected):
        print(f"{expected_name}: a code appears twice")
        ok = False
    for code, text in expected:
        if code not in act:
            print(f"row {code}: missing from {actual_name} (expected {text!r})")
            ok = False
        elif act[code] != text:
            print(f"row {code}: {actual_name} has {act[code]!r}, {expected_name} has {text!r}")
            ok = False
    for code, text in actual:
        if code not in exp:
            print(f"row {code}: {actual_name} has an extra row {text!r}")
            ok = False
    if ok and [c for c, _ in expected] != [c for c, _ in actual]:
        print(f"rows are in a different order in {actual_name}")
        ok = False
    if ok:
        print(f"{len(expected)} rows: {actual_name} matches {expected_name}")
    return ok


def main(argv):
    if len(argv) == 4 and argv[1] == "extract":
        for code, text in extract(argv[2], argv[3]):
            print(f"{code}\t{text}")
        return 0
    if len(argv) == 4 and argv[1] == "program":
        out = subprocess.run([argv[2]], check=True, capture_output=True, text=True).stdout
        with open(argv[3], encoding="utf-8") as f:
            golden = parse(f.read(), argv[3])
        return 0 if compare(golden, parse(out, argv[2]), "the golden copy", "reason_text") else 1
    if len(argv) == 5 and argv[1] == "reference":
        golden_path, doc, kind = argv[2], argv[3], argv[4]
        if not os.path.isfile(doc):
            print(f"skipped: the reference document {doc} is not present here; "
                  f"the golden copy {os.path.basename(golden_path)} is checked on its own")
            return SKIP
        with open(golden_path, encoding="utf-8") as f:
            golden = parse(f.read(), golden_path)
        return 0 if compare(extract(doc, kind), golden, "the reference table", "the golden copy") else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
