#!/usr/bin/env bash
# Checks the packages `./dev package` wrote to build/packages/, as a user gets
# them:
#   the .deb   installs with dpkg -i; netmodel --version; the man pages name
#              every command of netmodel --help; a scripted trainer session
#              through the installed launcher in a fresh folder (examples
#              copied in, a model trained and saved) and netmodel info on the
#              model; the package is removed again unless it was installed
#              before.
#   the .zip   unpacks; nettrainer.exe trains and saves under Wine in the
#              unpacked folder; netmodel.exe reads the model; both carry the
#              version resource (tools/package_check_zip.py).
# Needs root (or sudo) for dpkg, and wine64 and python3 for the zip.
#   tools/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "package-check: $*" >&2
  exit 1
}
as_root() {
  if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

version=$(sed -n 's/^project(nettrainer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
deb="build/packages/nettrainer_${version}_amd64.deb"
zip="build/packages/nettrainer-${version}-windows-x64.zip"
[ -f "$deb" ] || fail "$deb not found (run ./dev package)"
[ -f "$zip" ] || fail "$zip not found (run ./dev package)"

work="$(mktemp -d)"
installed_before=no
dpkg -s nettrainer >/dev/null 2>&1 && installed_before=yes
cleanup() {
  rm -rf "$work"
  if [ "$installed_before" = no ]; then as_root dpkg -r nettrainer >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

echo "== $deb"
as_root dpkg -i "$deb" >/dev/null
[ "$(dpkg-query -W -f '${Version}' nettrainer)" = "$version" ] || fail "dpkg does not list nettrainer $version"
[ "$(command -v netmodel)" = /usr/bin/netmodel ] || fail "netmodel is not on the PATH as /usr/bin/netmodel"
[ "$(command -v nettrainer)" = /usr/bin/nettrainer ] || fail "nettrainer is not on the PATH as /usr/bin/nettrainer"
[ "$(netmodel --version)" = "netmodel $version" ] || fail "netmodel --version says '$(netmodel --version)'"
[ "$(nettrainer --version)" = "nettrainer $version" ] || fail "nettrainer --version says '$(nettrainer --version)'"

# The man page was written from --help: every command it lists is there.
page="$(zcat /usr/share/man/man1/netmodel.1.gz)"
for command in $(netmodel --help | sed -n 's/^  \([-a-z]\+\) .*/\1/p'); do
  grep -q -- "^\.B[I]* ${command//-/\\\\-}\b" <<<"$page" || fail "the man page lacks '$command'"
done
zcat /usr/share/man/man1/nettrainer.1.gz | grep -q '^\.SH FILES' || fail "no nettrainer man page"

# A fresh folder (with a space in its name) gets the examples and the trainer's
# copy; '5' picks the sixth example (sine.wav), Enter the default size, '2'
# trains 100 epochs, 's' saves under the name that follows, one key ends it.
folder="$work/my waveforms"
status=0
printf '5\n2slead.net\nx' | nettrainer "$folder" >"$work/run1.txt" 2>&1 || status=$?
[ $status -eq 0 ] || { cat "$work/run1.txt"; fail "the trainer run ended with status $status"; }
[ "$(ls "$folder"/*.wav | wc -l)" -eq 8 ] || fail "the examples were not copied into $folder"
cmp -s /usr/lib/nettrainer/nettrainer "$folder/nettrainer" || fail "no copy of the trainer in $folder"
grep -q "5) sine.wav" "$work/run1.txt" || { cat "$work/run1.txt"; fail "the menu does not list the examples"; }
grep -qF "$folder/lead.net" "$work/run1.txt" || { cat "$work/run1.txt"; fail "the save names another path"; }
[ "$(stat -c %s "$folder/lead.net")" -eq 705 ] || fail "lead.net is not an 8x8x8 model"
netmodel info "$folder/lead.net" | grep -q '^Checks: all passed$' || fail "netmodel rejects the saved model"
netmodel compare "$folder/lead.net" "$folder/sine.wav" >/dev/null || fail "netmodel compare failed"

# A folder that holds WAV files gets no examples again; 'q' quits at once.
rm "$folder/sine.wav"
status=0
printf '0\nqx' | nettrainer "$folder" >"$work/run2.txt" 2>&1 || status=$?
[ $status -eq 0 ] || { cat "$work/run2.txt"; fail "the second run ended with status $status"; }
[ ! -e "$folder/sine.wav" ] || fail "the examples were copied into a folder that had WAV files"
echo "deb: installed, netmodel $version, a model trained and saved in '$folder' through the launcher"

echo "== $zip"
WINE64=$(command -v wine64 2>/dev/null || true)
[ -n "$WINE64" ] || [ ! -x /usr/lib/wine/wine64 ] || WINE64=/usr/lib/wine/wine64
[ -n "$WINE64" ] || fail "wine64 not found (apt-get install wine wine64)"
mkdir -p build/windows-cross
python3 tools/package_check_zip.py "$zip" "$version" "$work/zip" "$WINE64" "$PWD/build/windows-cross/wineprefix"
echo "package-check: both packages work"
