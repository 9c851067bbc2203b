#!/usr/bin/env python3
"""Fails unless the DLL exports exactly the names of the module definition
file (src/vesperline.def), each by name at its ordinal there (the eleven at 1
to 11 in byte order of the names, any later one at 12 and on in rising order;
an ordinal given to an export of another branch may be missing meanwhile),
and imports only system DLLs. The PE tables are read with pefile."""
import pathlib
import re
import sys

import pefile

DEF_FILE = pathlib.Path(__file__).resolve().parents[2] / "src" / "vesperline.def"
DEF_EXPORTS = [(name.encode(), int(ordinal))
               for name, ordinal in re.findall(r"^\s+(\w+)\s+@(\d+)\s*$", DEF_FILE.read_text(), re.M)]
FIRST_ELEVEN = 11
SYSTEM_DLLS = {"kernel32.dll", "rpcrt4.dll", "msvcrt.dll"}


def main(dll):
    failures = []
    names = [name for name, _ in DEF_EXPORTS]
    ordinals = [ordinal for _, ordinal in DEF_EXPORTS]
    if len(DEF_EXPORTS) < FIRST_ELEVEN or ordinals[:FIRST_ELEVEN] != list(range(1, FIRST_ELEVEN + 1)) or \
            ordinals != sorted(set(ordinals)) or names[:FIRST_ELEVEN] != sorted(names[:FIRST_ELEVEN]):
        failures.append(f"{DEF_FILE} does not list the eleven names in byte order at ordinals 1 to 11, "
                        "with any later ones at 12 and on")

    pe = pefile.PE(dll, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"],
                                           pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if exports is None:
        failures.append("no export table")
    else:
        found = sorted((symbol.ordinal, symbol.name) for symbol in exports.symbols)
        if found != sorted((ordinal, name) for name, ordinal in DEF_EXPORTS):
            failures.append(f"exports differ:\n  found    {found}\n  expected {sorted(DEF_EXPORTS)}")
        if exports.struct.NumberOfFunctions != ordinals[-1] or exports.struct.NumberOfNames != len(DEF_EXPORTS):
            failures.append(f"the export table holds {exports.struct.NumberOfFunctions} entries and "
                            f"{exports.struct.NumberOfNames} names, not {ordinals[-1]} and {len(DEF_EXPORTS)}")

    imports = {entry.dll.decode("latin-1").lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
    if not imports or not imports <= SYSTEM_DLLS:
        failures.append(f"imports {sorted(imports)}; only {sorted(SYSTEM_DLLS)} are allowed")

    for failure in failures:
        print(failure)
    if not failures:
        print(f"{len(DEF_EXPORTS)} exports by name at ordinals 1 to {ordinals[-1]}; imports {sorted(imports)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
