#!/usr/bin/env bash
# Runs bench/transfer-ratio.sh (one repetition) to each of its ends, each in
# a session of its own, and checks that nothing it started outlives it: the
# two hubsims, qxecho and a client that was running.
#   transfer_ratio_check.sh BUILD-DIR
# No figure is looked at.
set -u
build=$1
script="$(cd "$(dirname "$0")" && pwd)/transfer-ratio.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Pids of the processes of session $1 that still run (zombies have ended).
alive_in_session() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # After the name in brackets, which may hold blanks: state ppid pgrp session.
    read -r -a fields <<<"${line##*) }"
    [ "${fields[3]}" = "$1" ] && [ "${fields[0]}" != Z ] && echo "${stat//[^0-9]/}"
  done
}

# The pid of a running qxbench in session $1, once there is one.
await_qxbench() {
  local pid
  for _ in $(seq 6000); do
    for pid in $(alive_in_session "$1"); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = qxbench ] && { echo "$pid"; return 0; }
    done
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The state letter of process $1 (R, S, T, Z...); nothing once it is gone.
state_of() {
  local line fields
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  read -r -a fields <<<"${line##*) }"
  echo "${fields[0]}"
}

# Kills a running qxbench of session $1: stopped first, and killed only once
# it is seen stopped (a loaded machine may take a while to stop it). One that
# ends on its own before it stops (a short run) does not count: the next one
# is taken. False when none could be.
fail_a_client() {
  local bench state
  while bench=$(await_qxbench "$1"); do
    kill -STOP "$bench" 2>/dev/null
    for _ in $(seq 200); do
      state=$(state_of "$bench")
      case $state in
        T) kill -9 "$bench"; return 0 ;;
        Z | "") break ;;
      esac
      sleep 0.05
    done
  done
  return 1
}

failed=0
# how: end | failure | ctrl-c | kill; the status the script ends with.
check() {
  local how=$1 expected=$2
  # SIGINT as in a terminal: a background job would start with it ignored.
  setsid env --default-signal=INT "$script" --build "$build" --reps 1 --idle 1 >"$out" 2>&1 &
  local sid=$! # setsid runs the script itself: not a group leader here
  if [ "$how" = failure ]; then
    # A client that fails.
    if ! fail_a_client "$sid"; then
      echo "FAILED ($how): no qxbench could be killed"; cat "$out"; failed=1
    fi
  elif [ "$how" != end ]; then
    if ! await_qxbench "$sid" >/dev/null; then
      echo "FAILED ($how): qxbench never ran"; cat "$out"; failed=1
    else
      case $how in
        ctrl-c) kill -INT -- "-$sid" ;;      # to the whole group, as a terminal does
        kill) kill -TERM "$sid" ;;           # to the script alone
      esac
    fi
  fi
  local waited=0
  while kill -0 "$sid" 2>/dev/null && [ $waited -lt 6000 ]; do sleep 0.05; waited=$((waited + 1)); done
  if kill -0 "$sid" 2>/dev/null; then
    echo "FAILED ($how): the script still runs after 300 s"; failed=1
    kill -9 "$sid"
  fi
  wait "$sid"
  local status=$?
  [ "$status" = "$expected" ] || { echo "FAILED ($how): status $status, not $expected"; cat "$out"; failed=1; }
  local left
  left=$(alive_in_session "$sid")
  if [ -n "$left" ]; then
    echo "FAILED ($how): left running:"
    for pid in $left; do tr '\0' ' ' <"/proc/$pid/cmdline"; echo; done
    kill -9 $left 2>/dev/null
    failed=1
  else
    echo "ended by $how with status $status: nothing left running"
  fi
}

check end 0
check failure 1
check ctrl-c 130
check kill 143
[ $failed = 0 ] && echo "transfer-ratio.sh leaves nothing running"
exit $failed
