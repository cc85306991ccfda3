#!/usr/bin/env bash
# Makes the demo under demo/ (or $1): a small FAT32 disk image with a game
# catalogue and a few files at its root, made with mkfs.fat and mtools (no
# mounting, no root), and a server home folder whose qv_game.ini shares the
# image as drive D: on 127.0.0.1. Existing files are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
DEMO=${1:-demo}
IMG="$DEMO/gamedisk.img"
HOME_DIR="$DEMO/home"
PORT=${QV_DEMO_PORT:-3260}
mkdir -p "$DEMO" "$HOME_DIR"
DEMO_ABS=$(cd "$DEMO" && pwd)

# Writes stdin (UTF-8) to $1 in GBK with CR LF line ends, the server's code page.
to_gbk() { sed 's/$/\r/' | iconv -f UTF-8 -t GBK > "$1"; }

if [ ! -f "$IMG" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # 40 MiB: above the FAT32 minimum with 512-byte sectors and one sector per cluster.
  mkfs.fat -F 32 -s 1 -n GAMEDISK -C "$IMG.tmp" 40960 >/dev/null
  to_gbk "$work/qv_game.ini" <<'INI'
[gamemi]
dirpami=D:\
[pagea]
a0=扫雷;D:\games\mine\mine.exe;;;休闲游戏;
a1=纸牌;D:\games\cards\cards.exe;-fullscreen;;休闲游戏;
a2=赛车;D:\games\race\race.exe;;D:\games\race\setup.bat;竞速游戏;
[gamepage]
a0=休闲游戏
a1=竞速游戏
INI
  printf 'Demo game disk for the LAN game share.\r\n' > "$work/readme.txt"
  for g in mine cards race; do printf 'MZ demo %s\r\n' "$g" > "$work/$g.exe"; done
  printf '@echo off\r\necho setting up\r\n' > "$work/setup.bat"
  export MTOOLS_SKIP_CHECK=1
  mcopy -i "$IMG.tmp" "$work/qv_game.ini" "$work/readme.txt" ::/
  mmd -i "$IMG.tmp" ::/games ::/games/mine ::/games/cards ::/games/race
  mcopy -i "$IMG.tmp" "$work/mine.exe" ::/games/mine/
  mcopy -i "$IMG.tmp" "$work/cards.exe" ::/games/cards/
  mcopy -i "$IMG.tmp" "$work/race.exe" "$work/setup.bat" ::/games/race/
  mv "$IMG.tmp" "$IMG"
  echo "made $IMG"
fi

if [ ! -f "$HOME_DIR/qv_game.ini" ]; then
  to_gbk "$HOME_DIR/qv_game.ini" <<INI
[srvesw]
cahesize=64
[shuben]
a0=游戏盘;D:\\;1;0;游戏共享;
[drivemap]
D=$DEMO_ABS/gamedisk.img;;
[iscsi]
target_iqn=iqn.2011-04.cn.qvshare:storage:demo
listen=127.0.0.1
port=$PORT
INI
  # The file may later hold CHAP secrets: keep it private from the start.
  chmod 600 "$HOME_DIR/qv_game.ini"
  echo "made $HOME_DIR/qv_game.ini"
fi
