#!/usr/bin/env python3
"""Fails when a source folder of the library includes a header from a folder
above it, or from outside the library, and when a tool includes a header of
the library's sources: a tool reaches the library through its exports (the
public headers) alone. LAYERS lists the folders from the top down; folders in
one row are siblings and include neither each other."""
import pathlib
import re
import sys

LAYERS = [
    ["api"],
    ["instance", "ops"],
    ["connection"],
    ["rpc"],
    ["platform"],
]
PUBLIC_HEADERS = {"vesperline.h"}

RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
# vexa-sim is no client of the library but the emulator's side: its services
# speak the wire form that the library's codec defines.
TOOL_EXCEPTIONS = {"sim": {"rpc/interfaces.h", "rpc/wire.h"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(root):
    src = pathlib.Path(root) / "src"
    failures = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in RANK:
            failures.append(f"{path}: folder {folder} has no place in the layers")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included in PUBLIC_HEADERS:
                continue
            target = included.split("/", 1)[0]
            if "/" not in included or target not in RANK:
                failures.append(f"{path}: includes {included}, which is not a header of the library")
            elif target != folder and RANK[target] <= RANK[folder]:
                failures.append(f"{path}: includes {included} from a folder at or above {folder}")
    tools = pathlib.Path(root) / "tools"
    for path in sorted(tools.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        allowed = TOOL_EXCEPTIONS.get(path.relative_to(tools).parts[0], set())
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included.split("/", 1)[0] in RANK and "/" in included and included not in allowed:
                failures.append(f"{path}: includes {included}, a header of the library's sources; "
                                "a tool reaches the library through its exports")
    for failure in failures:
        print(failure)
    if not failures:
        print("layers: " + " > ".join("/".join(folders) for folders in LAYERS) + "; tools use the exports")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
