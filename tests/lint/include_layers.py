#!/usr/bin/env python3
"""Fails when a source of app/ includes a header of a layer above its own.

The layers are the folders of app/, bottom to top; a folder may include its own headers and those
of the folders below it. A folder that is not listed is an error too, so a new folder gets its
place in the order before it gets code.
"""
import re
import sys
from pathlib import Path

LAYERS = ["models", "base", "crypto",
          # self-contained parts that need no more than the three layers below them
          "tags", "voice", "export",
          "storage", "net", "api", "e2ee", "data", "desktop", "media", "core",
          "theme", "widgets", "history_view", "islands", "shell", "screens"]
# Folders beside the layers that some layer may use: the channel codec (desktop and up).
OUTSIDE = {"method_codec.h": "desktop"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def rank(folder):
    return LAYERS.index(folder) if folder in LAYERS else None


def main(root):
    app = Path(root) / "app"
    problems = []
    for path in sorted(app.rglob("*")):
        if path.suffix not in (".h", ".cpp") or "assets" in path.parts:
            continue
        own = path.relative_to(app).parts[0]
        own_rank = rank(own)
        if own_rank is None:
            problems.append(f"{path.relative_to(root)}: folder '{own}' is not a layer")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            head = included.split("/")[0]
            if "/" not in included:
                needed = OUTSIDE.get(included)
                if needed is not None and own_rank < rank(needed):
                    problems.append(f"{path.relative_to(root)}: includes {included}, which only '{needed}' and up may use")
                continue
            their_rank = rank(head)
            if their_rank is None:
                continue  # a header of the build (generated) or of a library
            if their_rank > own_rank:
                problems.append(f"{path.relative_to(root)}: '{own}' includes {included} of the higher layer '{head}'")
    for p in problems:
        print(p)
    print(f"include_layers: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
