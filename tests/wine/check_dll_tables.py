#!/usr/bin/env python3
"""Fails unless the DLL exports exactly the eleven names, by name, with
ordinals 1 to 11 in byte order of the names, and imports only system DLLs."""
import re
import subprocess
import sys

EXPORTS = sorted([
    b"vexa_capture_display", b"vexa_connect", b"vexa_disconnect", b"vexa_get_display_id",
    b"vexa_input_event_finger_touch_down", b"vexa_input_event_finger_touch_up",
    b"vexa_input_event_key_down", b"vexa_input_event_key_up", b"vexa_input_event_touch_down",
    b"vexa_input_event_touch_up", b"vexa_input_text",
])
SYSTEM_DLLS = {"kernel32.dll", "rpcrt4.dll", "msvcrt.dll"}


def main(objdump, dll):
    dump = subprocess.run([objdump, "-p", dll], check=True, capture_output=True).stdout.decode("latin-1")
    failures = []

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
    if sorted(found) != expected:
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
