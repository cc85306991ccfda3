#!/usr/bin/env python3
"""Writes the hand-made seeds of the configuration and catalogue targets:
qv_game.ini files as the server writes them (GBK with CR LF, and one in
UTF-8 with a byte order mark), framed the way each target reads its input."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "corpus")

SERVER = """[liptahs]
lipaths=D:\\temp
[srvesw]
cahesize=512
[gamemi]
dirpami=E:\\
[shuben]
a0=游戏盘;E:\\;1;0;游戏共享;
a1=网游;F:\\;0;0;;
[pagea]
a0=传奇;E:\\网游\\传奇\\mir.exe;-fast;;网络游戏;
a1=CS;E:\\单机\\cs\\hl.exe;-game cstrike;E:\\tools\\pre.bat;单机游戏;
a2=QQ;E:\\聊天\\QQ.exe;;;聊天工具;
[gamepage]
a0=网络游戏
a1=单机游戏
a2=聊天工具
[drivemap]
E=/dev/sdb1;/mnt/games;
[iscsi]
target_iqn=iqn.2011-04.cn.qvshare:storage:
port=3260
"""

CLIENT = """[sysset]
yesjisi=1
dixian=0
autoexec=1
yespass=1
pass=0a1b2c3d
bordbmp=
[gamemi]
dirpami=C:\\
[pagea]
a0=本地游戏;C:\\Games\\x.exe;;;休闲;
[gamepage]
a0=休闲
"""


def esc(b):
    return b.replace(b"\\", b"\\\\") + b"\\n"


def write(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def gbk(text):
    return text.replace("\n", "\r\n").encode("gbk")


def main():
    head = b"".join(esc(x) for x in (b"srvesw", b"cahesize", b"256", b"disk", b"E:\\", b"1", b"0", b"remark"))
    write("fuzz_config", "server-gbk", head + gbk(SERVER) + b"\x00")
    write("fuzz_config", "client-gbk", head + gbk(CLIENT) + b"\x00")
    write("fuzz_config", "server-utf8-bom",
          head + b"\xef\xbb\xbf" + SERVER.replace("\n", "\r\n").encode() + b"\x01")
    # catalogue: drive D carries the server's copy, E a second copy, the menu folder its own file
    write("fuzz_catalogue", "server-copies",
          esc(gbk(SERVER.replace("dirpami=E:\\", "dirpami=E:\\"))) + esc(gbk(SERVER)) + gbk(CLIENT) + b"\x00")
    write("fuzz_catalogue", "mapped-drive",
          esc(gbk(SERVER)) + esc(b"") + gbk(CLIENT) + b"\x00")


if __name__ == "__main__":
    main()
