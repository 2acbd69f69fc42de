#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Silent and quick when everything is already there.
set -euo pipefail

KORVANE_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-connectivity-dev qt6-translations-l10n libgl-dev
  dbus dbus-daemon python3 python3-dbus python3-dbusmock python3-gi
  libxcb1-dev
  xvfb xauth trayer x11-utils xdotool imagemagick
  fonts-noto-core fonts-noto-color-emoji
  clang libclang-rt-14-dev
)

korvane_install_deps() {
  local missing=()
  local package
  for package in "${KORVANE_PACKAGES[@]}"; do
    if [[ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != "installed" ]]; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  echo "Installing missing Debian packages: ${missing[*]}"
  local sudo=()
  if [[ "$(id -u)" != 0 ]]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
}

korvane_build() {
  local preset="$1"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
}
