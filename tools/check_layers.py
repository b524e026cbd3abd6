#!/usr/bin/env python3
"""Fails when a C++ file includes a folder above its own in the layers (ARCHITECTURE.md):
platform < dsp < fx < engine < voice < library, account, speech, desktop, community < app, frontend.
Folders of one rank may not include each other, except for the few uses listed here, so that a
new one is a decision, not an accident."""
import os
import re
import sys

RANK = {"platform": 0, "dsp": 1, "fx": 2, "engine": 3, "voice": 4, "library": 5, "account": 5,
        "speech": 5, "desktop": 5, "community": 5, "app": 6, "frontend": 6}
# Uses between folders of one rank (from -> to); keep this list short and acyclic.
SIDEWAYS = {("app", "frontend"), ("library", "account"), ("community", "library"), ("community", "account"),
            ("desktop", "speech"), ("speech", "library")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def main(root):
    bad = []
    for top in RANK:
        for base, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in ("web", "node_modules")]
            for f in files:
                if not f.endswith((".cpp", ".hpp", ".h", ".c")):
                    continue
                path = os.path.join(base, f)
                with open(path, errors="replace") as fh:
                    for n, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) not in RANK or m.group(1) == top:
                            continue
                        to = m.group(1)
                        up = RANK[to] > RANK[top]
                        side = RANK[to] == RANK[top] and (top, to) not in SIDEWAYS
                        if up or side:
                            bad.append(f"{os.path.relpath(path, root)}:{n}: includes {to}/ "
                                       f"({top} may not use {to})")
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} include(s) against the layers", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
