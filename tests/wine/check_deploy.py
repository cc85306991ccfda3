#!/usr/bin/python3
"""The deployed Windows folders (build-mingw/deploy/server, deploy/client) as
the installers pack them, checked from their bytes:

- each program is the kind of program it must be: sharetgt.exe a console
  program, sharetgtw.exe (the console window) and gamemenu.exe window
  programs (no console window beside them);
- each carries its manifest: the execution level it needs (the menu
  asInvoker, the console requireAdministrator, sharetgt.exe asInvoker), long
  paths, and for the window programs the Common Controls 6 dependency;
- the folder holds exactly what its programs need: every DLL any program,
  DLL or plugin there imports is there or is Windows' own, and no DLL is
  there that nothing imports; the Qt plugins and translations each program
  needs are there;
- no file names a folder of the build machine (source, build or cache
  folder, the toolchain's folders, home folders) or of the Linux
  installation.

    check_deploy.py --deploy DIR --forbid PATH [--forbid PATH ...]

Run with Debian's python3 (python3-pefile).
"""
import argparse
import os
import re
import sys

import pefile

SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3
RT_MANIFEST = 24
CC6 = re.compile(r'name="Microsoft\.Windows\.Common-Controls"\s+version="6\.0\.0\.0"')

# folder, program, subsystem, execution level, Common Controls 6
PROGRAMS = [
    ("server", "sharetgt.exe", SUBSYSTEM_CONSOLE, "asInvoker", False),
    ("server", "sharetgtw.exe", SUBSYSTEM_GUI, "requireAdministrator", True),
    ("client", "gamemenu.exe", SUBSYSTEM_GUI, "asInvoker", True),
]
# What each folder must carry beside the programs and their DLLs.
NEEDED = {
    "server": ["platforms/qwindows.dll", "styles/qwindowsvistastyle.dll", "translations/qtbase_zh_CN.qm"],
    "client": ["platforms/qwindows.dll", "styles/qwindowsvistastyle.dll", "imageformats/qjpeg.dll",
               "translations/qtbase_zh_CN.qm"],
}
WINE_SYSTEM_DIRS = ["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/wine/x86_64-windows"]

failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def system_dll(name):
    low = name.lower()
    if low.startswith(("api-ms-win-", "ext-ms-win-")):
        return True
    return any(os.path.exists(os.path.join(d, low)) for d in WINE_SYSTEM_DIRS)


def manifest_of(pe):
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return None
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if rtype.id != RT_MANIFEST:
            continue
        for rid in rtype.directory.entries:
            for lang in rid.directory.entries:
                d = lang.data.struct
                return pe.get_data(d.OffsetToData, d.Size).decode("utf-8", errors="replace")
    return None


def imports_of(pe):
    if not hasattr(pe, "DIRECTORY_ENTRY_IMPORT"):
        return []
    return [e.dll.decode() for e in pe.DIRECTORY_ENTRY_IMPORT]


def check_program(folder, name, subsystem, level, cc6):
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        fail("%s is not deployed" % path)
        return
    pe = pefile.PE(path, fast_load=False)
    if pe.OPTIONAL_HEADER.Subsystem != subsystem:
        fail("%s: subsystem %d, want %d" % (name, pe.OPTIONAL_HEADER.Subsystem, subsystem))
    m = manifest_of(pe)
    if m is None:
        fail("%s carries no manifest" % name)
        return
    got = re.search(r'requestedExecutionLevel\s+level="(\w+)"', m)
    if not got or got.group(1) != level:
        fail("%s: execution level %s, want %s" % (name, got.group(1) if got else "none", level))
    if not re.search(r"<longPathAware[^>]*>\s*true\s*</longPathAware>", m):
        fail("%s: not longPathAware" % name)
    if bool(CC6.search(m)) != cc6:
        fail("%s: Common Controls 6 dependency %s" % (name, "missing" if cc6 else "where none is wanted"))


def check_folder(folder, needed, forbid):
    files = []
    for root, _, names in os.walk(folder):
        for n in names:
            files.append(os.path.relpath(os.path.join(root, n), folder).replace(os.sep, "/"))
    present = {f.lower(): f for f in files}
    for n in needed:
        if n.lower() not in present:
            fail("%s: %s is missing" % (folder, n))
    binaries = [f for f in files if f.lower().endswith((".exe", ".dll"))]
    imported = set()
    for f in binaries:
        pe = pefile.PE(os.path.join(folder, f), fast_load=False)
        for dll in imports_of(pe):
            if system_dll(dll):
                continue
            imported.add(dll.lower())
            # Windows looks for a program's DLLs in the program's folder; a
            # plugin's imports too (Qt loads plugins with their folder's DLLs
            # resolved from the program folder).
            if dll.lower() not in present:
                fail("%s: %s imports %s, which is not there" % (folder, f, dll))
    for f in binaries:
        if "/" in f or not f.lower().endswith(".dll"):
            continue
        if f.lower() not in imported:
            fail("%s: %s is there but nothing imports it" % (folder, f))
    patterns = [p for p in forbid if p]
    # The build machine's toolchain and home folders, and the places of the
    # Linux installation (which mean nothing on Windows).
    patterns += ["/usr/x86_64-w64-mingw32", "/usr/lib/gcc/", "/usr/share/qt6", "/usr/include/",
                 "/usr/lib/x86_64-linux-gnu", "/root/", "/home/", "/tmp/",
                 "/etc/qvshare", "/lib/qvshare", "/log/qvshare"]
    for f in files:
        with open(os.path.join(folder, f), "rb") as fh:
            data = fh.read()
        for p in patterns:
            for enc in ("utf-8", "utf-16-le"):
                if p.encode(enc) in data:
                    fail("%s/%s names the build machine's %s" % (folder, f, p))
                    break


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--deploy", required=True)
    ap.add_argument("--forbid", action="append", default=[])
    a = ap.parse_args()
    for folder, name, subsystem, level, cc6 in PROGRAMS:
        check_program(os.path.join(a.deploy, folder), name, subsystem, level, cc6)
    for folder, needed in NEEDED.items():
        check_folder(os.path.join(a.deploy, folder), needed, a.forbid)
    if failures:
        print("%d problem(s)" % len(failures))
        return 1
    print("PASS: %s" % ", ".join(p[1] for p in PROGRAMS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
