#!/usr/bin/env python3
"""Puts Windows programs into a folder with exactly what they need to run there.

What windeployqt does, for a cross-build: the programs, the DLLs they import
(followed through every DLL and plugin taken, found in the Qt and mingw
runtime folders), the Qt plugins named (platforms/qwindows.dll, ...) and Qt's
Chinese translations. The folder is emptied first, so nothing of an earlier
run stays. Every file is stripped of symbols and debug sections: no path of
the build machine goes along. Imports that are Windows' own (found among
Wine's system DLLs, or API sets) are left to the system; any other import that
cannot be found is an error, so a folder is never shipped half complete.

  windeploy.py --dest DIR --exe A.exe [--exe B.exe] --search DIR [--search DIR]
               [--plugins QT_PLUGIN_DIR --plugin platforms/qwindows ...]
               [--translations DIR --translation qtbase_zh_CN] [--objdump X] [--strip X]
               [--manifest FILE]

--manifest writes the list of files put into DIR (relative, sorted).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

# Windows' own DLLs when Wine's are not on the build machine to tell.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "d3d9.dll",
    "d3d11.dll", "dwmapi.dll", "dwrite.dll", "dxgi.dll", "gdi32.dll", "imm32.dll", "iphlpapi.dll",
    "kernel32.dll", "msvcrt.dll", "netapi32.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll",
    "secur32.dll", "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll",
    "userenv.dll", "uxtheme.dll", "version.dll", "winmm.dll", "ws2_32.dll", "wtsapi32.dll",
    "authz.dll", "dnsapi.dll", "mpr.dll", "ncrypt.dll", "winspool.drv", "wldap32.dll",
}
WINE_SYSTEM_DIRS = ["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/wine/x86_64-windows"]


def is_system_dll(name):
    low = name.lower()
    if low.startswith("api-ms-win-") or low.startswith("ext-ms-win-"):
        return True
    for d in WINE_SYSTEM_DIRS:
        if os.path.isdir(d):
            return os.path.exists(os.path.join(d, low))
    return low in SYSTEM_DLLS


def imports(objdump, path):
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"^\s*DLL Name: (\S+)", out, re.M)


def find_in(dirs, name):
    for d in dirs:
        for entry in os.listdir(d):
            if entry.lower() == name.lower():
                return os.path.join(d, entry)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dest", required=True)
    ap.add_argument("--exe", action="append", default=[])
    ap.add_argument("--search", action="append", default=[])
    ap.add_argument("--plugins")
    ap.add_argument("--plugin", action="append", default=[])
    ap.add_argument("--translations")
    ap.add_argument("--translation", action="append", default=[])
    ap.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    ap.add_argument("--strip", default="x86_64-w64-mingw32-strip")
    ap.add_argument("--manifest")
    a = ap.parse_args()

    dest = os.path.abspath(a.dest)
    if os.path.isdir(dest):
        shutil.rmtree(dest)
    os.makedirs(dest)
    search = [d for d in a.search if os.path.isdir(d)]

    placed = []  # (source, relative destination)
    for exe in a.exe:
        placed.append((exe, os.path.basename(exe)))
    for p in a.plugin:
        if not a.plugins:
            sys.exit("windeploy: --plugin needs --plugins")
        src = os.path.join(a.plugins, p + ".dll")
        if not os.path.isfile(src):
            sys.exit(f"windeploy: no Qt plugin {src}")
        placed.append((src, p + ".dll"))
    for t in a.translation:
        src = os.path.join(a.translations or "", t + ".qm")
        if not os.path.isfile(src):
            sys.exit(f"windeploy: no translation {src}")
        placed.append((src, os.path.join("translations", t + ".qm")))

    # The DLL closure of every program and plugin placed.
    taken = {}
    todo = [src for src, rel in placed if rel.endswith((".exe", ".dll"))]
    missing = []
    while todo:
        binary = todo.pop()
        for name in imports(a.objdump, binary):
            key = name.lower()
            if key in taken or is_system_dll(name):
                continue
            src = find_in(search, name)
            if not src:
                missing.append(f"{name} (imported by {os.path.basename(binary)})")
                taken[key] = None
                continue
            taken[key] = src
            todo.append(src)
    if missing:
        sys.exit("windeploy: cannot find " + ", ".join(sorted(missing)))
    for key, src in sorted(taken.items()):
        placed.append((src, os.path.basename(src)))

    for src, rel in placed:
        out = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        shutil.copyfile(src, out)
        if rel.endswith((".exe", ".dll")):
            subprocess.run([a.strip, "--strip-all", out], check=True)
    if a.manifest:
        with open(a.manifest, "w") as f:
            for _, rel in sorted(placed, key=lambda x: x[1]):
                f.write(rel.replace(os.sep, "/") + "\n")


if __name__ == "__main__":
    main()
