#!/usr/bin/env bash
# Runs every script of the conformance corpus through qxchai:
#   run-corpus.sh QXCHAI CORPUS_DIR
# An ordinary case passes when the script exits 0 and its output equals the
# .out file byte for byte. A case whose name contains _error_ passes when the
# script exits non-zero (not by the time-out) and its output begins with the
# .out file. Ends with "N passed, N failed"; exit status 1 on any failure.
set -u
qxchai=$(realpath "$1")
dir=$2
timeout_s=${QX_CORPUS_TIMEOUT:-60}
cd "$dir" || exit 2
passed=0
failed=0
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
for script in *.chai; do
  name=${script%.chai}
  expected=$name.out
  # No processor limit (a loaded sanitizer run goes past it): the time-out
  # alone bounds a script that never ends.
  timeout "$timeout_s" "$qxchai" --cpu-seconds 0 "$script" >"$actual" 2>/dev/null
  status=$?
  ok=0
  if [ ! -f "$expected" ]; then
    why="no $expected"
  elif [ "$status" -eq 124 ]; then
    why="timed out"
  elif [[ $name == *_error_* ]]; then
    size=$(stat -c %s "$expected")
    if [ "$status" -eq 0 ]; then
      why="exit status 0, expected an error"
    elif cmp -s -n "$size" "$expected" "$actual" && [ "$(stat -c %s "$actual")" -ge "$size" ]; then
      ok=1
    else
      why="output does not begin with $expected"
    fi
  elif [ "$status" -ne 0 ]; then
    why="exit status $status"
  elif cmp -s "$expected" "$actual"; then
    ok=1
  else
    why="output differs from $expected"
  fi
  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $script: $why"
    if [ -f "$expected" ]; then
      diff "$expected" "$actual" | head -20
    fi
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
