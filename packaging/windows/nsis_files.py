#!/usr/bin/env python3
"""Writes the installer's file lists from a deployed folder's list
(build-mingw/deploy/<name>.files, one relative path a line): an include that
installs each file into $INSTDIR (subfolders kept) and one that removes
exactly those files and their subfolders again, nothing else.

    nsis_files.py LIST DEPLOY_DIR INSTALL_NSH UNINSTALL_NSH
"""
import os
import sys


def main():
    listing, deploy, out_install, out_uninstall = sys.argv[1:5]
    with open(listing) as f:
        files = [l.strip() for l in f if l.strip()]
    by_dir = {}
    for rel in files:
        by_dir.setdefault(os.path.dirname(rel), []).append(rel)
    inst = []
    for d in sorted(by_dir):
        inst.append('SetOutPath "$INSTDIR%s"' % ("\\" + d.replace("/", "\\") if d else ""))
        for rel in sorted(by_dir[d]):
            inst.append('File "%s"' % os.path.join(os.path.abspath(deploy), rel))
    inst.append('SetOutPath "$INSTDIR"')
    un = ['Delete /REBOOTOK "$INSTDIR\\%s"' % rel.replace("/", "\\") for rel in sorted(files)]
    for d in sorted((d for d in by_dir if d), key=lambda d: -d.count("/")):
        un.append('RMDir "$INSTDIR\\%s"' % d.replace("/", "\\"))
    for path, lines in ((out_install, inst), (out_uninstall, un)):
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
