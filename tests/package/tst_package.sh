#!/usr/bin/env bash
# Builds the Debian package from a build folder, checks what it holds and what
# lintian finds in it, unpacks it into a scratch root and runs the unpacked
# program's --version there, and compares its --help with its manual page.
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
  ./usr/share/doc/korvane/changelog.gz
  ./usr/share/man/man1/korvane.1.gz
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

gunzip -c "$scratch/root/usr/share/doc/korvane/changelog.gz" >"$scratch/changelog"
changelog_version="$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)"
[[ "$changelog_version" == "$version" ]] || fail "the changelog's latest entry is $changelog_version"

# No error and no warning. The informational tags kept, each for its reason:
#   extra-license-file: the licence's text stays beside the copyright file, where
#     the About window points and where an install outside Debian
#     (cmake --install) has it too.
kept_info=(extra-license-file)
lintian --display-info "$deb" >"$scratch/lintian" 2>&1 || true
while read -r severity _ tag _; do
  case "$severity" in
    E: | W:) fail "lintian: $(cat "$scratch/lintian")" ;;
    I:) [[ " ${kept_info[*]} " == *" $tag "* ]] || fail "lintian: an informational tag not kept on purpose: $tag" ;;
  esac
done <"$scratch/lintian"
grep -q "^[EWIPXOCN]: " "$scratch/lintian" || [[ ! -s "$scratch/lintian" ]] ||
  fail "lintian did not run: $(cat "$scratch/lintian")"

program="$scratch/root/usr/bin/korvane"
# No display: --version must answer before any window is made.
printed="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --version)"
[[ "$printed" == "korvane $version" ]] || fail "--version printed '$printed'"

# The manual page lists the options --help lists, in its order, with the same
# argument names: each option's line in --help ("  --settings-dir <FOLDER>  text")
# against the lines that begin an option in the page's options section.
help_options="$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" --help |
  sed -n 's/^  \(-[^ ].*\)$/\1/p' | sed 's/  .*//; s/[<>]//g')"
page_options="$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$scratch/root/usr/share/man/man1/korvane.1.gz" 2>/dev/null |
  sed 's/.\x08//g' | awk '/^OPCJE$/ { inside = 1; next } /^[^ ]/ { inside = 0 } inside && /^       -/' |
  sed 's/^ *//')"
[[ -n "$help_options" ]] || fail "no options found in --help"
[[ "$help_options" == "$page_options" ]] ||
  fail "the manual page's options differ from --help's:"$'\n'"--help:"$'\n'"$help_options"$'\n'"korvane.1:"$'\n'"$page_options"
echo "PASS $(basename "$deb"): ${#expected[@]} files checked, lintian clean, the manual page's" \
  "$(wc -l <<<"$help_options") options as --help's, Depends: $depends"
