#!/usr/bin/env python3
"""Fails unless the DLL exports exactly the names of the module definition
file (src/vesperline.def), by name: the first eleven with ordinals 1 to 11 in
byte order of their names, each later one with the next ordinal from 12; and
imports only system DLLs."""
import pathlib
import re
import subprocess
import sys

DEF_FILE = pathlib.Path(__file__).resolve().parents[2] / "src" / "vesperline.def"
DEF_EXPORTS = re.findall(r"^\s+(\w+)\s+@(\d+)\s*$", DEF_FILE.read_text(), re.M)
FIRST_ELEVEN = sorted(name.encode() for name, _ in DEF_EXPORTS[:11])
EXPORTS = FIRST_ELEVEN + [name.encode() for name, _ in DEF_EXPORTS[11:]]
SYSTEM_DLLS = {"kernel32.dll", "rpcrt4.dll", "msvcrt.dll"}


def main(objdump, dll):
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True).stdout.decode("latin-1")
    failures = []
    if len(EXPORTS) < 11 or [int(ordinal) for _, ordinal in DEF_EXPORTS] != list(range(1, len(EXPORTS) + 1)) or \
            [name.encode() for name, _ in DEF_EXPORTS] != EXPORTS:
        failures.append(f"{DEF_FILE} does not list eleven names in byte order with ordinals 1 to 11, "
                        "then the later ones from 12")

    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) != 2:
        failures.append("no export name table")
        names = []
    else:
        names = re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0], re.M)
    found = [(int(ordinal), name.encode()) for ordinal, name in names]
    # objdump lists each name with its ordinal less the ordinal base.
    base = re.search(r"^Ordinal Base\s+(\d+)", dump, re.M)
    base = int(base.group(1)) if base else 0
    found = [(ordinal + base, name) for ordinal, name in found]
    expected = [(i + 1, name) for i, name in enumerate(EXPORTS)]
    if sorted(found) != sorted(expected):
        failures.append(f"exports differ:\n  found    {found}\n  expected {expected}")
    entries = re.search(r"Number in:\s*\n\s*Export Address Table\s+([0-9a-fA-F]+)", dump)
    if entries and int(entries.group(1), 16) != len(EXPORTS):
        failures.append(f"export address table holds {int(entries.group(1), 16)} entries")

    imports = {m.lower() for m in re.findall(r"^\s*DLL Name:\s*(\S+)", dump, re.M)}
    if not imports or not imports <= SYSTEM_DLLS:
        failures.append(f"imports {sorted(imports)}; only {sorted(SYSTEM_DLLS)} are allowed")

    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(EXPORTS)} exports by name with ordinals 1 to {len(EXPORTS)}; imports {sorted(imports)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
