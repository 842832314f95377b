#!/usr/bin/env bash
# Joins the arm64 and x86_64 builds of Tallowin.app into one app, checks that it runs on
# any Mac from macOS 11 on, signs it and packs it into a zip that keeps its links and modes.
#
#   packaging/mac/package.sh ARM64_APP X86_64_APP OUT_DIR
#
# Signing: with DEVELOPER_ID set (the name of a "Developer ID Application" identity in the
# keychain) the app gets that signature, the hardened runtime and a secure timestamp, and
# with NOTARY_APPLE_ID, NOTARY_TEAM_ID and NOTARY_PASSWORD (an app-specific password) also
# Apple's notarization, stapled to the app. Without DEVELOPER_ID it is signed ad hoc: it
# runs, but macOS forgets its Accessibility permission at every update and Gatekeeper
# blocks a downloaded copy (README, "Signing").
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: packaging/mac/package.sh ARM64_APP X86_64_APP OUT_DIR" >&2; exit 2; }
arm=$1 x86=$2 out=$3
min=11.0
app="$out/Tallowin.app"
rm -rf "$app"
mkdir -p "$out"
ditto "$arm" "$app"

# Every Mach-O file of the app: one file of both architectures.
while IFS= read -r -d '' f; do
  rel=${f#"$arm"/}
  if file -b "$f" | grep -q 'Mach-O'; then
    [ -f "$x86/$rel" ] || { echo "package.sh: $rel is missing from the x86_64 build" >&2; exit 1; }
    lipo -create "$f" "$x86/$rel" -output "$app/$rel"
  fi
done < <(find "$arm" -type f -print0)

status=0
exe="$app/Contents/MacOS/Tallowin"
archs=$(lipo -archs "$exe")
for a in arm64 x86_64; do
  case " $archs " in *" $a "*) ;; *) echo "package.sh: $exe lacks $a (has: $archs)" >&2; status=1 ;; esac
done
# Only the system's own libraries: anything else (Homebrew's /opt/homebrew, /usr/local, a
# build folder) is missing on users' Macs.
for a in arm64 x86_64; do
  while read -r lib _; do
    case "$lib" in
      /usr/lib/* | /System/*) ;;
      *) echo "package.sh: $a links $lib, which users' Macs do not have" >&2; status=1 ;;
    esac
  done < <(otool -arch "$a" -L "$exe" | tail -n +2)
  got=$(vtool -arch "$a" -show-build "$exe" | awk '$1 == "minos" { print $2; exit }')
  [ "$got" = "$min" ] || { echo "package.sh: $a needs macOS $got, not $min" >&2; status=1; }
done
plist="$app/Contents/Info.plist"
plutil -lint "$plist"
want=$(/usr/libexec/PlistBuddy -c 'Print :LSMinimumSystemVersion' "$plist")
[ "$want" = "$min" ] || { echo "package.sh: Info.plist promises macOS $want, the binary $min" >&2; status=1; }
((status == 0)) || exit 1

if [ -n "${DEVELOPER_ID:-}" ]; then
  codesign --force --options runtime --timestamp --sign "$DEVELOPER_ID" "$app"
else
  echo "package.sh: no DEVELOPER_ID: signing ad hoc (the Accessibility permission will not survive an update)" >&2
  codesign --force --sign - "$app"
fi
codesign --verify --strict --verbose=2 "$app"

zip="$out/Tallowin.zip"
rm -f "$zip"
ditto -c -k --keepParent "$app" "$zip"
if [ -n "${DEVELOPER_ID:-}" ] && [ -n "${NOTARY_APPLE_ID:-}" ] && [ -n "${NOTARY_TEAM_ID:-}" ] &&
   [ -n "${NOTARY_PASSWORD:-}" ]; then
  notary=(--apple-id "$NOTARY_APPLE_ID" --team-id "$NOTARY_TEAM_ID" --password "$NOTARY_PASSWORD")
  # notarytool exits 0 for a finished submission whatever its verdict (Invalid, Rejected):
  # only "Accepted" goes on, and the service's log, which names every problem, is printed.
  result=$(xcrun notarytool submit "$zip" "${notary[@]}" --wait --output-format json)
  echo "$result"
  id=$(plutil -extract id raw -o - - <<<"$result")
  verdict=$(plutil -extract status raw -o - - <<<"$result")
  xcrun notarytool log "$id" "${notary[@]}" || echo "package.sh: the notarization log of $id could not be read" >&2
  [ "$verdict" = Accepted ] || { echo "package.sh: notarization $id: $verdict, not Accepted" >&2; exit 1; }
  xcrun stapler staple "$app"
  rm -f "$zip"
  ditto -c -k --keepParent "$app" "$zip"
  spctl --assess --type execute --verbose=2 "$app"
fi
echo "package.sh: $zip"
