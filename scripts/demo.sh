#!/usr/bin/env bash
# The main job: builds everything, makes the demo disk on first run and runs
# the headless iSCSI target on 127.0.0.1 in the foreground (Ctrl+C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
bash scripts/build.sh
bash scripts/mkdemo.sh demo
PORT=$(awk -F= 'tolower($1)=="port"{gsub(/\r/,"",$2); print $2}' demo/home/qv_game.ini | tail -n1)
PORT=${PORT:-3260}
IQN=iqn.2011-04.cn.qvshare:storage:demo
cat <<TXT

sharetgt serves demo/gamedisk.img as LUN 0 of $IQN on 127.0.0.1:$PORT.
From another terminal:
  iscsi-ls --url iscsi://127.0.0.1:$PORT                    # the target and its portal
  iscsi-inq iscsi://127.0.0.1:$PORT/$IQN/0                  # log in and ask the disk who it is
  qemu-img convert -O raw iscsi://127.0.0.1:$PORT/$IQN/0 /tmp/lun0.img
  mdir -i /tmp/lun0.img ::/                                 # the catalogue and files at its root
  $BUILD_DIR/server/sharetgt --home demo/home status       # service, disks, cache, clients
  $BUILD_DIR/server/sharetgt --home demo/home update       # fresh overlays for every client
  kill -HUP <pid>   (or: sharetgt --home demo/home reload)  # re-read settings, nobody is cut
Client writes land in demo/home/data/<client ip><lun>.dat; the image is never written.
One connection per client address: a newer login from the same address, once it has
succeeded, ends the older session (so iscsi-ls -s, which keeps its discovery session
open while it logs in, cannot work).
Stop with Ctrl+C (SIGINT) or SIGTERM.

TXT
exec "$BUILD_DIR/server/sharetgt" --home demo/home --headless
