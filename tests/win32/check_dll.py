#!/usr/bin/python3
"""Checks of the built KestrovaSer.dll and what ships beside it.

    check_dll.py BUILD_DIR CHECK [--machine i386|x86_64] [--nm PATH]

BUILD_DIR is a Windows build directory holding KestrovaSer.dll, built for the
machine named (default i386, the 32-bit DLL); CHECK is one of exports,
imports, version, entry, package. The 32-bit and the 64-bit DLL must pass the
same checks: the same exports, imports, version record and entry routine;
only the names in the import library differ, as the calling conventions do.
Prints what it found and exits 1 on the first difference.
"""
import argparse
import os
import subprocess
import sys

import pefile

EXPORTS = {
    1: "SerialBusy",
    2: "IniComm",
    3: "IniComm2",
    4: "EndComm",
    5: "RecComm",
    6: "EnvComm",
}

# Argument bytes of each export: the decoration of its 32-bit stdcall symbol.
ARG_BYTES = {
    "SerialBusy": 4,
    "IniComm": 4,
    "IniComm2": 4,
    "EndComm": 0,
    "RecComm": 8,
    "EnvComm": 4,
}

# DLLs every Windows installation has (ws2_32.dll, Winsock, for the network
# ports); the runtime libraries of the compiler (libstdc++, libgcc,
# libwinpthread) are not among them.
RT_VERSION = 16
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "ntdll.dll", "advapi32.dll", "user32.dll", "ws2_32.dll"}

STRINGS = {
    "Comments": "",
    "CompanyName": "Kestrova",
    "FileDescription": "DLL de comunica\u00e7\u00e3o serial para Kestrova",
    "FileVersion": "4.1.0.0",
    "InternalName": "KestrovaSer",
    "LegalCopyright": "Copyright (C) 2026 Kestrova",
    "LegalTrademarks": "",
    "OriginalFilename": "",
    "PrivateBuild": "",
    "ProductName": "",
    "ProductVersion": "4.1.0.0",
    "SpecialBuild": "",
}

MACHINES = {"i386": 0x014C, "x86_64": 0x8664}
IMAGE_FILE_DLL = 0x2000
IMAGE_SCN_MEM_EXECUTE = 0x20000000
VFT_DLL = 2


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def load(build_dir, machine):
    path = os.path.join(build_dir, "KestrovaSer.dll")
    expect(os.path.isfile(path), f"{path} does not exist")
    pe = pefile.PE(path)
    expect(pe.FILE_HEADER.Machine == MACHINES[machine],
           f"machine 0x{pe.FILE_HEADER.Machine:04X}, not {machine}")
    expect(pe.FILE_HEADER.Characteristics & IMAGE_FILE_DLL, "the image is not marked as a DLL")
    return pe


def check_exports(pe, _args):
    expect(hasattr(pe, "DIRECTORY_ENTRY_EXPORT"), "no export table")
    table = pe.DIRECTORY_ENTRY_EXPORT
    expect(table.name == b"KestrovaSer.dll", f"export table names the DLL {table.name!r}")
    expect(table.struct.Base == 1, f"ordinal base {table.struct.Base}")
    found = {}
    addresses = set()
    for sym in table.symbols:
        name = sym.name.decode("ascii") if sym.name is not None else None
        print(f"  @{sym.ordinal} {name} rva 0x{sym.address:X}")
        expect(sym.forwarder is None, f"ordinal {sym.ordinal} is forwarded to {sym.forwarder!r}")
        expect(sym.ordinal not in found, f"ordinal {sym.ordinal} appears twice")
        found[sym.ordinal] = name
        addresses.add(sym.address)
        section = pe.get_section_by_rva(sym.address)
        expect(section is not None and section.Characteristics & IMAGE_SCN_MEM_EXECUTE,
               f"{name} does not point into code")
    expect(found == EXPORTS, f"exports {found}, expected {EXPORTS}")
    expect(len(addresses) == len(EXPORTS), "two exports share one address")


def check_imports(pe, _args):
    expect(hasattr(pe, "DIRECTORY_ENTRY_IMPORT"), "no import table")
    names = [entry.dll.decode("ascii") for entry in pe.DIRECTORY_ENTRY_IMPORT]
    print("  imports from: " + ", ".join(names))
    others = [n for n in names if n.lower() not in SYSTEM_DLLS]
    expect(not others, f"imports from DLLs that are not the system's: {others}")
    expect("kernel32.dll" in (n.lower() for n in names), "KERNEL32.dll is not imported")
    delay = getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])
    expect(not delay, "delay-loaded imports: " + ", ".join(e.dll.decode("ascii") for e in delay))


def check_version(pe, _args):
    expect(hasattr(pe, "VS_FIXEDFILEINFO"), "no version record")
    fixed = pe.VS_FIXEDFILEINFO[0]
    file_version = (fixed.FileVersionMS, fixed.FileVersionLS)
    product_version = (fixed.ProductVersionMS, fixed.ProductVersionLS)
    print(f"  fixed: file 0x{file_version[0]:08X}.{file_version[1]:08X}"
          f" product 0x{product_version[0]:08X}.{product_version[1]:08X} type {fixed.FileType}")
    expect(file_version == (0x00040001, 0), "FILEVERSION is not 4,1,0,0")
    expect(product_version == (0x00040001, 0), "PRODUCTVERSION is not 4,1,0,0")
    expect(fixed.FileType == VFT_DLL, f"file type {fixed.FileType}, not VFT_DLL")

    tables = []
    translations = []
    for info in pe.FileInfo:
        for entry in info:
            if entry.Key == b"StringFileInfo":
                tables.extend(entry.StringTable)
            elif entry.Key == b"VarFileInfo":
                translations.extend(var.entry.get(b"Translation") for var in entry.Var)
    expect(len(tables) == 1, f"{len(tables)} string tables, expected one")
    table = tables[0]
    expect(table.LangID == b"041604E4", f"string table {table.LangID!r}, expected 041604E4")
    # pefile hands the texts back as UTF-8 bytes.
    strings = {k.decode("utf-8"): v.decode("utf-8") for k, v in table.entries.items()}
    for key in sorted(strings):
        print(f"  {key} = {strings[key]!r}")
    expect(strings == STRINGS, f"string table {strings}, expected {STRINGS}")
    expect(translations == ["0x0416 0x04e4"], f"translations {translations}, expected 0x0416 0x04e4")

    # The resource itself is stored under the language its string table names,
    # Portuguese (Brazil), 0x0416.
    expect(hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"), "no resource directory")
    languages = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != RT_VERSION:
            continue
        for name in kind.directory.entries:
            languages.extend(lang.id for lang in name.directory.entries)
    print("  version resource languages: " + ", ".join(f"0x{lang:04X}" for lang in languages))
    expect(languages == [0x0416], f"version resource under {[hex(x) for x in languages]}, expected [0x416]")


def check_entry(pe, _args):
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    print(f"  entry point rva 0x{entry:X}")
    expect(entry != 0, "the DLL has no entry point, so its runtime is never set up")
    section = pe.get_section_by_rva(entry)
    expect(section is not None and section.Characteristics & IMAGE_SCN_MEM_EXECUTE,
           "the entry point does not lie in code")
    exported = {sym.address for sym in pe.DIRECTORY_ENTRY_EXPORT.symbols}
    expect(entry not in exported, "the entry point is one of the exported calls")


def import_symbols(machine, name):
    """The symbols a C host of the machine links a call of `name` against: the
    call and the import address. 32-bit: the decorated stdcall name; x64 has
    neither decoration nor a leading underscore."""
    if machine == "i386":
        symbol = f"_{name}@{ARG_BYTES[name]}"
        return symbol, f"__imp_{symbol}"
    return name, f"__imp_{name}"


def check_package(_pe, args):
    build_dir = args.build_dir
    for name in ("KestrovaSer.h", "KestrovaSer.def", "libKestrovaSer.a"):
        expect(os.path.isfile(os.path.join(build_dir, name)), f"{name} is not beside the DLL")
    if not args.nm:
        print("  no nm given: import library symbols not checked")
        return
    out = subprocess.run([args.nm, os.path.join(build_dir, "libKestrovaSer.a")],
                         check=True, capture_output=True, text=True).stdout
    defined = {line.split()[-1] for line in out.splitlines() if " T " in line or " I " in line}
    for name in ARG_BYTES:
        call, address = import_symbols(args.machine, name)
        for symbol in (call, address):
            expect(symbol in defined, f"import library lacks {symbol}")
        print(f"  {call} and {address}")


CHECKS = {
    "exports": check_exports,
    "imports": check_imports,
    "version": check_version,
    "entry": check_entry,
    "package": check_package,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--machine", choices=sorted(MACHINES), default="i386")
    parser.add_argument("--nm", default="")
    args = parser.parse_args()
    try:
        CHECKS[args.check](load(args.build_dir, args.machine), args)
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
