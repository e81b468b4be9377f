#!/usr/bin/env bash
# `cmake --install` into a fresh prefix: the program, its desktop entry (valid, naming the installed
# program and icon) and the icon as SVG and PNG sizes, each in its standard place.
# Usage: install_check.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d /tmp/varbo-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
[[ -x $prefix/bin/varbo ]] || fail "no executable bin/varbo"
[[ $("$prefix/bin/varbo" --version) == "2.0" ]] || fail "the installed program does not run"

desktop=$prefix/share/applications/varbo.desktop
[[ -f $desktop ]] || fail "no share/applications/varbo.desktop"
command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (desktop-file-utils)"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects varbo.desktop"
grep -qx 'Exec=varbo' "$desktop" || fail "Exec does not name the installed program"
grep -qx 'Icon=varbo' "$desktop" || fail "Icon does not name the installed icon"

svg=$prefix/share/icons/hicolor/scalable/apps/varbo.svg
[[ -f $svg ]] || fail "no scalable icon"
grep -q '<svg' "$svg" || fail "the scalable icon is not SVG"
for size in 16 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/varbo.png
  [[ -f $png ]] || fail "no ${size}x${size} icon"
  # The PNG signature, then the IHDR chunk's width and height (big-endian) at bytes 16 to 23.
  read -r signature < <(head -c 8 "$png" | od -An -tx1 | tr -d ' \n'; echo)
  [[ $signature == 89504e470d0a1a0a ]] || fail "${size}x${size} icon is not a PNG"
  read -r width height < <(od -An -j16 -N8 -tu1 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [[ $width == "$size" && $height == "$size" ]] || fail "${size}x${size} icon is ${width}x${height}"
done
echo "installed and valid under $prefix"
