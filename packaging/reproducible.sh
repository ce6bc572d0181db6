#!/usr/bin/env bash
# Checks that the package build gives the same bytes every time: builds the
# .deb twice with dpkg-buildpackage from clones of HEAD, in different
# folders, a few seconds apart, in different time zones and under umask 022
# and 002, and compares them. The test run is left out (nocheck): it changes
# nothing that is shipped.
#
#   packaging/reproducible.sh
set -euo pipefail
top=$(git rev-parse --show-toplevel)
# File times newer than the changelog's date are clamped to it and older ones
# kept, so a date still to come makes two builds differ: say so plainly.
stamp=$(dpkg-parsechangelog -l "$top/debian/changelog" -STimestamp)
if [ "$stamp" -gt "$(date +%s)" ]; then
  echo "debian/changelog's top entry is dated in the future: $(date -u -d "@$stamp")" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build FOLDER TZ UMASK: prints the path of the .deb made
build() {
  local dir=$work/$1/bytedump
  mkdir -p "$(dirname "$dir")"
  git clone -q "$top" "$dir"
  (
    cd "$dir"
    umask "$3"
    export TZ=$2 DEB_BUILD_OPTIONS=nocheck
    dpkg-buildpackage -us -uc -b >"$work/$1/build.log" 2>&1 || {
      tail -n 40 "$work/$1/build.log" >&2
      exit 1
    }
  )
  ls "$work/$1"/bytedump_*_amd64.deb
}

first=$(build a UTC 022)
sleep 2
second=$(build elsewhere/b Pacific/Kiritimati 002)
if ! cmp "$first" "$second"; then
  echo "not reproducible: $first and $second differ"
  exit 1
fi
echo "reproducible: $(sha256sum <"$first" | cut -c1-16)"
