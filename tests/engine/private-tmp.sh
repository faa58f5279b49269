#!/bin/sh
# Runs a command with a /tmp of its own (a private mount namespace) and a
# loopback network of its own, so that the fixed IPC paths and ports of the
# programs it starts (reverse listeners, X servers' abstract sockets) meet
# no other test's, and sets QX_PRIVATE_TMP for it. Where that cannot be had
# (not root), the command runs as it is and the tests that need it skip.
# A checkout, build or program that lives under /tmp stays where it is: its
# top folder there is bound back over the fresh /tmp.
if [ "$(id -u)" = 0 ] && unshare -m -n --propagation private true 2>/dev/null; then
  keep=""
  for path in "$(pwd -P)" "$(cd "$(dirname "$0")" && pwd -P)" "$@"; do
    case $path in
      /tmp/?*)
        rest=${path#/tmp/}
        top=${rest%%/*}
        [ -e "/tmp/$top" ] || continue
        case " $keep " in *" $top "*) ;; *) keep="$keep $top" ;; esac ;;
    esac
  done
  QX_KEEP_TMP=$keep exec unshare -m -n --propagation private sh -c '
    ip link set lo up || exit 1
    exec 3</tmp
    mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1
    # An X server here takes display 0, as does every one in a namespace of
    # its own, and compiles its keymap to /var/lib/xkb/server-0.xkm: X
    # servers started together wrote over one keymap ("Failed to compile
    # keymap").
    if [ -d /var/lib/xkb ]; then mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb || exit 1; fi
    for top in $QX_KEEP_TMP; do
      if [ -d "/proc/self/fd/3/$top" ]; then mkdir "/tmp/$top"; else : >"/tmp/$top"; fi
      mount --no-canonicalize --bind "/proc/self/fd/3/$top" "/tmp/$top" || exit 1
    done
    exec 3<&-
    unset QX_KEEP_TMP
    QX_PRIVATE_TMP=1 exec "$@"' sh "$@"
fi
exec "$@"
