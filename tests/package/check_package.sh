#!/bin/sh
# The Debian package made from this build tree, checked as a user and the archive tools would:
# made by CPack, its dependencies computed, clean under lintian, unpacked into a scratch root, and
# the program started from there through its desktop entry under a virtual display.
# Usage: check_package.sh SOURCE_DIR BUILD_DIR WINDOW_DRIVER
set -eu
source=$1
build=$2
driver=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qf-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/quillfern-vault_*.deb)
dpkg-deb -I "$deb"

# The libraries the program links, as dpkg-shlibdeps found them.
depends=", $(dpkg-deb -f "$deb" Depends),"
for package in libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libsodium23 libargon2-1 libsqlite3-0 libssl3 libzip4; do
  case "$depends" in
    *", $package "* | *", $package,"*) ;;
    *) echo "Depends lacks $package"; exit 1 ;;
  esac
done

# Emoji in titles and names are drawn from a colour emoji font, which a fresh desktop may lack:
# the package recommends one, so that apt brings it along (it is not needed to run).
case ", $(dpkg-deb -f "$deb" Recommends)," in
  *", fonts-noto-color-emoji,"* | *", fonts-noto-color-emoji "*) ;;
  *) echo "Recommends lacks fonts-noto-color-emoji"; exit 1 ;;
esac

lintian --fail-on error "$deb"

# What `apt install ./quillfern-vault_*.deb` would do, without doing it: every dependency resolves.
apt-get install --simulate --no-install-recommends "$deb" >"$scratch/apt.log" 2>&1 &&
  grep -q '^Inst quillfern-vault ' "$scratch/apt.log" || { cat "$scratch/apt.log"; exit 1; }

root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/quillfern-vault usr/share/applications/org.quillfern.vault.desktop \
            usr/share/metainfo/org.quillfern.vault.metainfo.xml \
            usr/share/icons/hicolor/32x32/apps/org.quillfern.vault.png \
            usr/share/icons/hicolor/128x128/apps/org.quillfern.vault.png \
            usr/share/icons/hicolor/256x256/apps/org.quillfern.vault.png \
            usr/share/icons/hicolor/scalable/apps/org.quillfern.vault.svg; do
  [ -f "$root/$file" ] || { echo "the package lacks $file"; exit 1; }
done
desktop-file-validate "$root/usr/share/applications/org.quillfern.vault.desktop"
version=$(dpkg-deb -f "$deb" Version)
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/org.quillfern.vault.metainfo.xml" ||
  { echo "the metainfo names no release $version"; exit 1; }

# The program needs nothing of the checkout or the build: it names no path of either.
for tree in "$source" "$build"; do
  if grep -qF "$(cd "$tree" && pwd -P)" "$root/usr/bin/quillfern-vault"; then
    echo "the installed program names $tree"; exit 1
  fi
done
PATH="$root/usr/bin:$PATH" XDG_DATA_HOME="$scratch/data" \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$driver" "$root/usr/share/applications/org.quillfern.vault.desktop" "$root"
