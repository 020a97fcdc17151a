#!/usr/bin/env python3
"""Every build setting of the program (a cached variable or an option named QEL_...) is named in
the README's settings list, so that nobody has to read the build files to learn what it does."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
readme = (root / "README.md").read_text(encoding="utf-8")
files = [root / "CMakeLists.txt", *sorted((root / "app").rglob("CMakeLists.txt")), *sorted((root / "cmake").glob("*.cmake"))]
setting = re.compile(r"^\s*(?:set\((QEL_[A-Z0-9_]+)\s.*\bCACHE\b|option\((QEL_[A-Z0-9_]+)\b)", re.M)
missing = []
for path in files:
    for match in setting.finditer(path.read_text(encoding="utf-8")):
        name = match.group(1) or match.group(2)
        if f"`{name}`" not in readme:
            missing.append(f"{path.relative_to(root)}: {name}")
for line in missing:
    print("not in the README's settings:", line)
sys.exit(1 if missing else 0)
