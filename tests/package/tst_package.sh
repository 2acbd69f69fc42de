#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks what it holds, unpacks
# it into a scratch root and runs the unpacked program's --version there.
# Usage: tst_package.sh BUILD_FOLDER VERSION
set -euo pipefail
build="$1"
version="$2"
id=io.github.korvane.Korvane

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB failed"; }
shopt -s nullglob
debs=("$scratch"/out/korvane_"$version"_*.deb)
((${#debs[@]} == 1)) || fail "expected one korvane_${version}_<arch>.deb, found: $(ls "$scratch/out")"
deb="${debs[0]}"
[[ "$(basename "$deb")" == "korvane_${version}_$(dpkg --print-architecture).deb" ]] ||
  fail "package named $(basename "$deb")"

dpkg-deb -c "$deb" >"$scratch/contents"
expected=(
  ./usr/bin/korvane
  ./usr/share/applications/$id.desktop
  ./usr/share/metainfo/$id.metainfo.xml
  ./usr/share/icons/hicolor/scalable/apps/$id.svg
  ./usr/share/doc/korvane/LICENSE
  ./usr/share/doc/korvane/copyright
  ./usr/share/korvane/logo.png
  ./usr/share/korvane/logo.ico
  ./usr/share/korvane/laptop.png
  ./usr/share/korvane/bieg_lewo.png
  ./usr/share/korvane/bieg_prawo.png
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("./usr/share/icons/hicolor/${size}x${size}/apps/$id.png")
done
for path in "${expected[@]}"; do
  grep -q " $path\$" "$scratch/contents" || fail "$path is not in the package"
done

depends="$(dpkg-deb -f "$deb" Depends)"
[[ "$depends" == *libqt6widgets6* && "$depends" == *libqt6bluetooth6* ]] ||
  fail "Depends misses the Qt 6 libraries: $depends"
[[ -n "$(dpkg-deb -f "$deb" Maintainer)" ]] || fail "no Maintainer"

dpkg -x "$deb" "$scratch/root"
grep -q "^License: GPL-3.0-or-later$" "$scratch/root/usr/share/doc/korvane/copyright" ||
  fail "the copyright file does not name GPL-3.0-or-later"
cmp -s "$scratch/root/usr/share/doc/korvane/LICENSE" /usr/share/common-licenses/GPL-3 ||
  fail "LICENSE is not the GPL 3 text"
desktop-file-validate "$scratch/root/usr/share/applications/$id.desktop"
appstreamcli validate --no-net "$scratch/root/usr/share/metainfo/$id.metainfo.xml" >/dev/null

# No display: --version must answer before any window is made.
printed="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$scratch/root/usr/bin/korvane" --version)"
[[ "$printed" == "korvane $version" ]] || fail "--version printed '$printed'"
echo "PASS $(basename "$deb"): ${#expected[@]} files checked, Depends: $depends"
