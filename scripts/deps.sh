#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing, the demo and fuzzing need,
# one list per purpose. Silent and quick when everything is already there.
set -euo pipefail

# Compiling the program.
KORVANE_BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-connectivity-dev libgl-dev
  libxcb1-dev libxss-dev
)

# Running it with its look and Qt's own texts in Polish (the Qt libraries come
# with the build packages).
KORVANE_RUNTIME_PACKAGES=(
  qt6-translations-l10n
  fonts-noto-core fonts-noto-color-emoji
  libxss1
)

# The tests: private buses with mocked BlueZ and desktop peers, an X server
# with a tray, screenshots, the install tree's validators, the package tools
# (lintian, and man-db to read the manual page) and mingw-w64 to check that the
# Windows files compile.
KORVANE_TEST_PACKAGES=(
  dbus dbus-daemon python3 python3-dbus python3-dbusmock python3-gi
  xvfb xauth trayer x11-utils xdotool imagemagick
  desktop-file-utils appstream dpkg-dev file lintian man-db
  g++-mingw-w64-x86-64-posix
)

# Also for the tests: the real screen lockers the lock is tried against, without
# what they only recommend (mate-screensaver's would bring a whole MATE desktop,
# some 300 packages). Debian 12's cinnamon-screensaver does not start without
# cinnamon-common and the two gir packages, which its package does not name;
# GNOME Shell's screensaver proxy runs under gjs.
KORVANE_TEST_LOCKER_PACKAGES=(
  mate-screensaver xscreensaver gnome-screensaver i3lock xss-lock sway swayidle swaylock grim
  cinnamon-screensaver cinnamon-common gir1.2-cvc-1.0 gir1.2-caribou-1.0
  gnome-shell gjs
)


# scripts/demo: a private bus with BlueZ and a screen locker mocked on it.
KORVANE_DEMO_PACKAGES=(
  dbus-daemon python3 python3-dbus python3-dbusmock
)

# scripts/bench: the peer the program is measured against, a Python script
# following the device through BlueZ as the program does.
KORVANE_BENCH_PACKAGES=(
  python3-bleak
)

# The fuzz preset: clang and its runtime libraries (libFuzzer).
KORVANE_FUZZ_PACKAGES=(
  clang libclang-rt-14-dev
)

# Usage: korvane_install_deps PURPOSE...   (build, runtime, test, demo, bench, fuzz)
korvane_install_deps() {
  local wanted=()
  local wanted_bare=()
  local purpose
  for purpose in "$@"; do
    case "$purpose" in
      build) wanted+=("${KORVANE_BUILD_PACKAGES[@]}") ;;
      runtime) wanted+=("${KORVANE_RUNTIME_PACKAGES[@]}") ;;
      test)
        wanted+=("${KORVANE_TEST_PACKAGES[@]}")
        wanted_bare+=("${KORVANE_TEST_LOCKER_PACKAGES[@]}")
        ;;
      demo) wanted+=("${KORVANE_DEMO_PACKAGES[@]}") ;;
      bench) wanted+=("${KORVANE_BENCH_PACKAGES[@]}") ;;
      fuzz) wanted+=("${KORVANE_FUZZ_PACKAGES[@]}") ;;
      *) echo "korvane_install_deps: unknown purpose '$purpose'" >&2; return 2 ;;
    esac
  done
  local missing=()
  local missing_bare=()
  local package
  for package in "${wanted[@]}"; do
    if [[ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != "installed" ]]; then
      missing+=("$package")
    fi
  done
  for package in "${wanted_bare[@]}"; do
    if [[ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != "installed" ]]; then
      missing_bare+=("$package")
    fi
  done
  if ((${#missing[@]} + ${#missing_bare[@]} == 0)); then
    return 0
  fi
  echo "Installing missing Debian packages: ${missing[*]} ${missing_bare[*]}"
  local sudo=()
  if [[ "$(id -u)" != 0 ]]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  if ((${#missing[@]} > 0)); then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  if ((${#missing_bare[@]} > 0)); then
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
      "${missing_bare[@]}" >/dev/null
  fi
}

# Usage: korvane_build PRESET [TARGET...]   (every target of the preset when none is named)
korvane_build() {
  local preset="$1"
  shift
  local targets=()
  if (($# > 0)); then
    targets=(--target "$@")
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)" "${targets[@]}"
}
