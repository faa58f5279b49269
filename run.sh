#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it with the given
# arguments.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
# Configured once: afterwards the build re-runs CMake itself when a CMake
# file has changed. A configure costs seconds (the wxWidgets look-ups).
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --parallel "$(nproc)" --target qxcl

exec build/qxcl "$@"
