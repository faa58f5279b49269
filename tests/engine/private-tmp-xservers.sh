#!/bin/sh
# X servers started together, each in a /tmp of its own (private-tmp.sh),
# all take display 0: each must still compile a keymap of its own, else its
# program gets no keyboard and a GUI test fails by chance.
# Usage: private-tmp-xservers.sh COUNT
set -u
here=$(cd "$(dirname "$0")" && pwd -P)
count=${1:-24}
if [ "$(id -u)" != 0 ] || ! command -v Xvfb >/dev/null; then
  echo "needs root and Xvfb"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
i=0
while [ "$i" -lt "$count" ]; do
  # Each server writes its log outside its private /tmp; it is stopped once
  # it has said its display, by which time its keymap has been compiled.
  "$here/private-tmp.sh" sh -c '
    exec 3>/tmp/display
    Xvfb -displayfd 3 -screen 0 64x64x24 -nolisten tcp >"$1" 2>&1 &
    server=$!
    exec 3>&-
    n=0
    while [ ! -s /tmp/display ] && [ "$n" -lt 400 ]; do sleep 0.05; n=$((n + 1)); done
    kill "$server" 2>/dev/null
    wait "$server"
    [ -s /tmp/display ] || echo "no display" >>"$1"' sh "$dir/server-$i.log" &
  i=$((i + 1))
done
wait
failed=$(grep -l -e "Failed to compile keymap" -e "no display" "$dir"/server-*.log | wc -l)
echo "$failed of $count X servers started together failed"
if [ "$failed" -ne 0 ]; then
  sed -n '1,20p' "$(grep -l -e "Failed to compile keymap" -e "no display" "$dir"/server-*.log | head -1)"
  exit 1
fi
