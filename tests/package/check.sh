#!/usr/bin/env bash
# check.sh SOURCE BUILD WORK VERSION: packages BUILD's binaries with
# scripts/package, unpacks the .deb into a throwaway root under WORK and checks
# what a desktop install needs.
set -euo pipefail
src=$1 build=$2 work=$3 version=$4
fail() { echo "package check: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
"$src/scripts/package" --build-dir "$build" --output "$work/deb"
deb=$(ls "$work"/deb/velmora_*.deb)

# Control fields.
[ "$(dpkg-deb -f "$deb" Package)" = velmora ] || fail "Package is not velmora"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version $(dpkg-deb -f "$deb" Version) is not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong Architecture"
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "Depends is empty"

# Unpack into a throwaway root: no dpkg database, nothing touches the system.
root="$work/root"
dpkg-deb -x "$deb" "$root"

# Exactly these files, all under /usr: nothing from the build or the tests leaks in.
expected="./usr/bin/velmora-gui
./usr/bin/velmora-sim
./usr/share/applications/com.tarnwick.velmora.desktop
./usr/share/doc/velmora/changelog.gz
./usr/share/doc/velmora/copyright
./usr/share/doc/velmora/examples/config.example.toml
./usr/share/icons/hicolor/128x128/apps/com.tarnwick.velmora.png
./usr/share/icons/hicolor/256x256/apps/com.tarnwick.velmora.png
./usr/share/icons/hicolor/32x32/apps/com.tarnwick.velmora.png
./usr/share/icons/hicolor/scalable/apps/com.tarnwick.velmora.svg
./usr/share/man/man1/velmora-gui.1.gz
./usr/share/man/man1/velmora-sim.1.gz
./usr/share/metainfo/com.tarnwick.velmora.metainfo.xml"
actual=$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort)
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail "the package's files differ from the expected layout (< expected, > packaged)"
fi

# Depends names the package of every shared library the programs load directly.
owner_of() {  # the package that installed a library, under /lib or /usr/lib (merged /usr)
  local path
  for path in "$1" "$(realpath "$1")" "${1#/usr}" "/usr${1#/usr}"; do
    dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
# Package names only, alternatives included ("a (>= 1) | b, c" gives a, b, c).
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk 'NF {print $1}')
for bin in "$root"/usr/bin/*; do
  needed=$(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}')
  while read -r soname path; do
    grep -qxF "$soname" <<<"$needed" || continue
    owner=$(owner_of "$path") || fail "no package owns $path"
    grep -qxF "$owner" <<<"$depends_names" ||
      fail "$(basename "$bin") needs $soname from $owner, which Depends does not name: $depends"
  done < <(ldd "$bin" | awk '$2 == "=>" {print $1, $3}')
  ! ldd "$bin" | grep -q 'not found' || fail "$(basename "$bin"): $(ldd "$bin" | grep 'not found')"
done

# This Debian can satisfy Depends (a simulated install; nothing is changed).
apt-get install --simulate -q -o Debug::NoLocking=1 "$deb" >"$work/apt.log" 2>&1 || {
  cat "$work/apt.log" >&2; fail "apt cannot install the package here"; }

# The desktop entry and the AppStream metainfo as installed.
desktop="$root/usr/share/applications/com.tarnwick.velmora.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/com.tarnwick.velmora.metainfo.xml" ||
  fail "appstreamcli rejects the metainfo"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_name" ] || fail "the desktop entry starts $exec_name, which the package does not install"
icon=$(sed -n 's/^Icon=//p' "$desktop")
ls "$root"/usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null 2>&1 || fail "no hicolor icon named $icon"

# The installed programs start and answer --help.
help=$("$root/usr/bin/velmora-gui" --help) || fail "velmora-gui --help failed"
grep -q 'Tarnwick Trader GUI' <<<"$help" || fail "velmora-gui --help lacks the about text: $help"
grep -q -- '--debug' <<<"$help" || fail "velmora-gui --help lacks --debug: $help"
"$root/usr/bin/velmora-sim" --help | grep -q -- '--tws' || fail "velmora-sim --help failed"

# The man pages render without warnings.
for page in "$root"/usr/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

echo "package check: $(basename "$deb") passed"
