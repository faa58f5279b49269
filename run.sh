#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the given
# arguments.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"

if [ -x build/qxcl ]; then
  exec build/qxcl "$@"
fi
echo "qxcl: the program's entry (desktop window, console and service forms) is not built yet." >&2
echo "What exists so far is the libraries and their tests: run ./test.sh." >&2
exit 2
