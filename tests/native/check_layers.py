#!/usr/bin/env python3
"""Fails when a source folder of the library includes a header from a folder
above it, or from outside the library. LAYERS lists the folders from the top
down; folders in one row are siblings and include neither each other."""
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
    for failure in failures:
        print(failure)
    if not failures:
        print("layers: " + " > ".join("/".join(folders) for folders in LAYERS))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
