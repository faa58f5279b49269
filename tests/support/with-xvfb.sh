#!/bin/sh
# with-xvfb.sh [--tray] command... : runs command on a private X server of its
# own (with --tray also a system tray, trayer, at the top left), then stops
# both and exits with the command's status. Xvfb picks a free display itself
# (-displayfd), so runs in parallel never share one.
set -eu
tray=0
if [ "${1:-}" = "--tray" ]; then tray=1; shift; fi
dir=$(mktemp -d)
xvfb=""
traypid=""
cleanup() {
  [ -n "$traypid" ] && kill "$traypid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$dir"
}
trap 'cleanup; exit 129' HUP
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

exec 3>"$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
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
