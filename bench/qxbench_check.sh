#!/usr/bin/env bash
# Runs qxbench against the hubsim program: a few small rounds that must check
# out, then the ways a hub can go in the middle of a run, after each of which
# qxbench must end within a few seconds with the cause on standard error.
#   qxbench_check.sh HUBSIM QXBENCH
set -u
hubsim=$1
qxbench=$2
work=$(mktemp -d)
hub=
stop_hub() {
  [ -n "$hub" ] && { kill -9 "$hub" 2>/dev/null; wait "$hub" 2>/dev/null; }
  hub=
}
trap 'stop_hub; rm -rf "$work"' EXIT

# Starts hubsim with the given options; sets hub and port.
start_hub() {
  # Emptied here: the redirection below happens in the child, which may run
  # after the first look for the port, and the last hub's line must not count.
  : >"$work/hub.out"
  "$hubsim" --listen 127.0.0.1:0 --quiet "$@" >"$work/hub.out" 2>&1 &
  hub=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^hubsim listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/hub.out")
    [ -n "$port" ] && return 0
    kill -0 "$hub" 2>/dev/null || break
    sleep 0.05
  done
  echo "hubsim did not start:" >&2
  cat "$work/hub.out" >&2
  exit 1
}

fail() { echo "FAILED: $*" >&2; cat "$work/bench.err" >&2; exit 1; }

# Runs qxbench in the background until the hub goes (by $1, once the
# round trips have begun: killed, or its stream made corrupt); expects it to
# end non-zero with $2 on standard error, well before the client rig's step
# time-out (20 s) would have ended it. How long it took is a figure, not a
# check: the sanitizer build on a loaded machine takes seconds of processor
# time to tear down what a normal build does in milliseconds.
expect_cause() {
  local how=$1 cause=$2; shift 2
  : >"$work/bench.out" # as hub.out: the last run's device line must not count
  "$qxbench" --hub "127.0.0.1:$port" --transfers 100000000 --size 512 "$@" >"$work/bench.out" 2>"$work/bench.err" &
  local bench=$!
  for _ in $(seq 200); do
    grep -q '^device' "$work/bench.out" && break
    kill -0 "$bench" 2>/dev/null || break
    sleep 0.05
  done
  grep -q '^device' "$work/bench.out" || { kill -9 "$bench" 2>/dev/null; fail "qxbench did not reach its rounds ($how)"; }
  sleep 0.3
  case $how in
    kill) stop_hub ;;
    corrupt) kill -USR1 "$hub" ;;
  esac
  local start=$(date +%s%N)
  local waited=0
  while kill -0 "$bench" 2>/dev/null && [ $waited -lt 300 ]; do sleep 0.05; waited=$((waited + 1)); done
  if kill -0 "$bench" 2>/dev/null; then kill -9 "$bench"; fail "qxbench still runs 15 s after the hub went ($how)"; fi
  wait "$bench"; local rc=$?
  local took=$(( ($(date +%s%N) - start) / 1000000 ))
  [ $rc -ne 0 ] || fail "qxbench exited 0 after the hub went ($how)"
  grep -q "$cause" "$work/bench.err" || fail "no \"$cause\" on standard error ($how)"
  echo "hub gone by $how: qxbench ended in $took ms with \"$cause\""
  stop_hub
}

# A few rounds that check out, on the device asked for among others.
start_hub --devices hid,storage,loopback
"$qxbench" --hub "127.0.0.1:$port" --transfers 20 --size 4096 --device 1 || exit 1
stop_hub

start_hub --devices loopback
expect_cause kill "hub closed the connection"

start_hub --devices loopback
expect_cause corrupt "data stream corruption"

# A hub that goes in the middle of its answer to the device's first request
# (the port reset): qxbench ends with the closed connection as its cause,
# not with the time-out of the step it was in.
start_hub --devices loopback --cut-driver-path
start=$(date +%s%N)
"$qxbench" --hub "127.0.0.1:$port" --device 1 --transfers 1 >"$work/bench.out" 2>"$work/bench.err" &&
  fail "qxbench exited 0 against a hub that went during the enumeration"
took=$(( ($(date +%s%N) - start) / 1000000 ))
grep -q "hub closed the connection" "$work/bench.err" || fail "no \"hub closed the connection\" on standard error (enumeration)"
echo "hub gone during the enumeration: qxbench ended in $took ms with \"hub closed the connection\""
stop_hub
echo "qxbench checks passed"
