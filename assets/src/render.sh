#!/usr/bin/env bash
# Renders the hand-drawn SVG sources beside this script into the images the program loads from
# assets/. The rendered files are committed, so only someone changing the artwork needs the tools.
set -euo pipefail

src_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out_dir="$(dirname "$src_dir")"

ensure_tool() {
  local tool="$1" package="$2"
  if command -v "$tool" >/dev/null; then
    return 0
  fi
  echo "Installing $package for $tool"
  local sudo=()
  if [[ "$(id -u)" != 0 ]]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$package" >/dev/null
}

ensure_tool rsvg-convert librsvg2-bin
ensure_tool convert imagemagick

# Leaves out ImageMagick's time stamps, so rendering unchanged sources gives identical files.
no_dates=(-define png:exclude-chunks=date,time)

render() {
  local svg="$1" size="$2" png="$3"
  rsvg-convert --width "$size" --height "$size" "$src_dir/$svg" --output "$png"
}

render logo.svg 256 "$out_dir/logo.png"
render laptop.svg 64 "$out_dir/laptop.png"
render walker.svg 64 "$out_dir/bieg_lewo.png"
convert "$out_dir/bieg_lewo.png" -flop "${no_dates[@]}" "PNG32:$out_dir/bieg_prawo.png"

# Every icon size is rendered from the vector source rather than scaled down from 256 px,
# so the small sizes stay sharp.
ico_work="$(mktemp -d)"
trap 'rm -rf "$ico_work"' EXIT
ico_frames=()
for size in 16 24 32 48 64 128 256; do
  render logo.svg "$size" "$ico_work/logo-$size.png"
  ico_frames+=("$ico_work/logo-$size.png")
done
convert "${ico_frames[@]}" "$out_dir/logo.ico"

# The desktop's icon theme sizes, installed under share/icons/hicolor.
icon_id=io.github.korvane.Korvane
for size in 16 22 24 32 48 64 128 256; do
  icon_dir="$out_dir/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$icon_dir"
  render logo.svg "$size" "$icon_dir/$icon_id.png"
done

echo "Rendered logo.png, logo.ico, laptop.png, bieg_lewo.png, bieg_prawo.png and the theme icons into $out_dir"
