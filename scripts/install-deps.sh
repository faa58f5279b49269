#!/usr/bin/env bash
# Installs, through apt, every Debian package that the build, the tests and CI
# need. Idempotent: when everything is present it only runs dpkg-query once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libwxgtk3.2-dev
  libmbedtls-dev liblz4-dev libtinyxml2-dev
  libgtest-dev libgmock-dev
  openssl xvfb xauth
  trayer   # a real system tray inside the private X server of the tray tests
  fonts-wqy-microhei  # Chinese glyphs: the GUI tests measure and photograph every language
  openbox  # a window manager for the GUI tests of title bars and minimised windows
  libx11-dev  # the program test looks for the pop-up menus of qxcl on its X server
  locales  # definitions from which the tests compile their own locales
  clang libclang-rt-14-dev
  lld  # links the test programs in a fraction of the default linker's time
  libavahi-compat-libdnssd-dev
  libdbus-1-dev  # sleep and wake notifications from logind
  avahi-daemon avahi-utils dbus-daemon dbus-bin iproute2 util-linux
  procps  # ps: the elevation test looks at the parent of a fake pkexec
)

# One dpkg-query for all of them: run.sh calls this before every start.
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# The DNS-SD test runs a daemon of its own; installing avahi-daemon must not
# start the system's one. Where no start policy exists, deny starts while
# installing (the Debian way) and remove the policy again afterwards.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '$SUDO rm -f "$policy"' EXIT
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
