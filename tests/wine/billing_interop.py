#!/usr/bin/env python3
"""The billing records file moves between the two systems: a file the
Windows build writes (SQLCipher for mingw, cmake/windows.cmake) opens with
Debian's sqlcipher on Linux with the same key and shows the same rows,
Chinese text included; a file Debian's sqlcipher makes on Linux with the
menu's own table opens in the Windows build with the same key. A wrong key
opens neither, and the Windows build keeps a file it cannot open whole, aside.
No OpenSSL configuration file is read on the way (it could load code).

    billing_interop.py --wine WINE_RUN --tool records_tool.exe --sqlcipher sqlcipher
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

ARGS = None


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def win_dir(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\") + "\\"


def tool(home, key, *args, env=None):
    r = subprocess.run([ARGS.wine, ARGS.tool, win_dir(home), key] + list(args), capture_output=True, timeout=120,
                       env=env)
    return r.returncode, r.stdout.decode("utf-8", errors="replace").replace("\r\n", "\n"), \
        r.stderr.decode("utf-8", errors="replace")


def linux_sql(path, key, sql):
    r = subprocess.run([ARGS.sqlcipher, path], input=("PRAGMA key = '%s';\n%s\n" % (key, sql)).encode(),
                       capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("utf-8", errors="replace"), r.stderr.decode("utf-8", errors="replace")


def run(tmp):
    # Windows -> Linux.
    win_home = os.path.join(tmp, "win-made")
    os.makedirs(win_home)
    rc, out, err = tool(win_home, "1234567", "write", "3725")
    check(rc == 0, "records_tool write: %d %s" % (rc, err))
    db = os.path.join(win_home, "data", "qvdata.dat")
    with open(db, "rb") as f:
        check(not f.read(16).startswith(b"SQLite format 3"), "the Windows build wrote the file in the clear")
    rc, out, err = linux_sql(db, "1234567", "SELECT mi, ustime, yesExited FROM JILU;")
    check(rc == 0 and out.strip() == "收银台-01|3725|1", "Linux reading the Windows file: %r %r" % (out, err))
    rc, out, err = linux_sql(db, "7654321", "SELECT count(*) FROM JILU;")
    check("file is encrypted or is not a database" in err, "Linux opened the Windows file with a wrong key")
    print("a file written by the Windows build reads on Linux with its key, and not with another")

    # Linux -> Windows, with the menu's own table statements.
    rc, schema, err = linux_sql(db, "1234567",
                                "SELECT sql || ';' FROM sqlite_master WHERE name IN ('JILU', 'JILU_IDX1');")
    check(rc == 0 and "CREATE TABLE" in schema, "reading the table statements: %r" % err)
    lin_home = os.path.join(tmp, "linux-made")
    os.makedirs(os.path.join(lin_home, "data"))
    ldb = os.path.join(lin_home, "data", "qvdata.dat")
    insert = ("INSERT INTO JILU (dates, timedu, ustime, sofei, rufei, xiji, feilu, sifei, wali, caho, lagtaozi, "
              "mi, yestongjied, yesExited) VALUES ('2026-01-02 10:00:00', '2026-01-02 11:00:00', 3600, 3, 10, 3, "
              "'100', 3, '2026-01-02', '', 0, '吧台-02', 0, 1);")
    rc, out, err = linux_sql(ldb, "7654321", schema + "\n" + insert)
    check(rc == 0 and not err.strip(), "making the file on Linux: %r" % err)
    rc, out, err = tool(lin_home, "7654321", "list")
    check(rc == 0 and out.strip() == "吧台-02|3600|2026-01-02|1", "Windows reading the Linux file: %r %r" % (out, err))
    with open(ldb, "rb") as f:
        before = f.read()
    rc, out, err = tool(lin_home, "1234567", "list")
    # A wrong key never reads the rows: the file is kept whole under another
    # name (qvdata.dat.bad-...) and the records go on in a new file.
    check("吧台-02" not in out, "the Windows build read the Linux file with a wrong key: %r" % out)
    data = os.path.join(lin_home, "data")
    kept = [os.path.join(data, n) for n in os.listdir(data) if n.startswith("qvdata.dat.bad-")]
    check(len(kept) == 1, "the file a wrong key cannot open was not kept aside: %r" % os.listdir(data))
    with open(kept[0], "rb") as f:
        check(f.read() == before, "the Windows build changed a file it could not open")
    os.replace(kept[0], ldb)
    print("a file made on Linux reads in the Windows build with its key; a wrong key keeps it whole aside")

    # No OpenSSL configuration is read: one that loads a provider module
    # (here one that does not exist, with its errors made fatal) changes
    # nothing. Where OpenSSL reads one, the records do not open.
    cnf = os.path.join(tmp, "evil.cnf")
    with open(cnf, "w") as f:
        f.write("config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = provs\n[provs]\nqv = qv_sect\n"
                "[qv_sect]\nmodule = %s\nactivate = 1\n" % (win_dir(tmp) + "qv-provider.dll"))
    env = dict(os.environ, OPENSSL_CONF=win_dir(tmp) + "evil.cnf")
    rc, out, err = tool(lin_home, "7654321", "list", env=env)
    check(rc == 0 and out.strip() == "吧台-02|3600|2026-01-02|1",
          "with OPENSSL_CONF set the records did not open: %r %r" % (out, err))
    print("an OpenSSL configuration offered by the environment is not read")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--sqlcipher", required=True)
    ARGS = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="qvinterop-")
    try:
        run(tmp)
        print("PASS")
        return 0
    except Exception as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
