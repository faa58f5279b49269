#!/usr/bin/env bash
# Starts the hubsim program with a loopback device on a free port, runs
# qxbench against it for a few small rounds, and stops the hub again.
#   qxbench_check.sh HUBSIM QXBENCH
set -u
hubsim=$1
qxbench=$2
out=$(mktemp)
"$hubsim" --listen 127.0.0.1:0 --devices loopback --quiet >"$out" 2>&1 &
hub=$!
trap 'kill "$hub" 2>/dev/null; wait "$hub" 2>/dev/null; rm -f "$out"' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^hubsim listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$out")
  [ -n "$port" ] && break
  kill -0 "$hub" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "hubsim did not start:" >&2
  cat "$out" >&2
  exit 1
fi
"$qxbench" --hub "127.0.0.1:$port" --transfers 20 --size 4096
