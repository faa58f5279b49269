#!/bin/sh
# Runs a command with a /tmp of its own (a private mount namespace), so that
# the fixed IPC paths of the programs it starts meet no other test's, and
# sets QX_PRIVATE_TMP for it. Where that cannot be had (not root), the
# command runs as it is and the tests that need it skip.
if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private sh -c \
    'mount -t tmpfs -o mode=1777 tmpfs /tmp && QX_PRIVATE_TMP=1 exec "$@"' sh "$@"
fi
exec "$@"
