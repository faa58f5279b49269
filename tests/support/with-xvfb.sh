#!/bin/sh
# with-xvfb.sh [--tray] [--wm] command... : runs command on a private X server
# of its own (with --tray also a system tray, trayer, at the top left; with
# --wm a window manager, openbox, so that windows get title bars and can be
# minimised), then stops them all and exits with the command's status. Xvfb
# picks a free display itself (-displayfd), so runs in parallel never share one.
set -eu
tray=0
wm=0
while :; do
  case "${1:-}" in
    --tray) tray=1; shift ;;
    --wm) wm=1; shift ;;
    *) break ;;
  esac
done
dir=$(mktemp -d)
xvfb=""
traypid=""
wmpid=""
cleanup() {
  [ -n "$traypid" ] && kill "$traypid" 2>/dev/null
  [ -n "$wmpid" ] && kill "$wmpid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap 'cleanup; exit 129' HUP
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

exec 3>"$dir/display"
# Without GLX, GTK does not load the software OpenGL driver (and LLVM) to
# rank visuals in every window process: a third of a short test's time.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -extension GLX >"$dir/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
i=0
while [ ! -s "$dir/display" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
if [ ! -s "$dir/display" ]; then
  echo "with-xvfb.sh: Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  cleanup
  exit 1
fi
DISPLAY=:$(cat "$dir/display")
export DISPLAY
if [ $wm = 1 ]; then
  # openbox runs its start-up command once it manages the screen.
  openbox --sm-disable --startup "touch $dir/wm-ready" >"$dir/openbox.log" 2>&1 &
  wmpid=$!
  i=0
  while [ ! -e "$dir/wm-ready" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  if [ ! -e "$dir/wm-ready" ]; then
    echo "with-xvfb.sh: openbox did not start:" >&2
    cat "$dir/openbox.log" >&2
    cleanup
    exit 1
  fi
fi
if [ $tray = 1 ]; then
  # Tests wait for the tray themselves (wxTaskBarIcon::IsAvailable).
  trayer --edge top --align left --height 24 --widthtype pixel --width 64 --SetDockType true \
    >"$dir/trayer.log" 2>&1 &
  traypid=$!
fi
set +e
"$@"
rc=$?
cleanup
exit $rc
