#!/usr/bin/env bash
# Checks that the package build gives the same bytes every time: builds the
# .deb twice with dpkg-buildpackage from clones of HEAD, in different
# folders, a few seconds apart, in different time zones and under umask 022
# and 002, without the test run (nocheck), then a third time with it, in a
# third folder and time zone, and compares them: a build that configures
# and runs the suite must ship the same bytes as one that doesn't.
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

# build FOLDER TZ UMASK DEB_BUILD_OPTIONS: prints the path of the .deb made
build() {
  local dir=$work/$1/bytedump
  mkdir -p "$(dirname "$dir")"
  git clone -q "$top" "$dir"
  (
    cd "$dir"
    umask "$3"
    export TZ=$2 DEB_BUILD_OPTIONS=$4
    # As a build runs the suite: without CI's rule that every test must run.
    unset CI
    dpkg-buildpackage -us -uc -b >"$work/$1/build.log" 2>&1 || {
      tail -n 40 "$work/$1/build.log" >&2
      exit 1
    }
  )
  ls "$work/$1"/bytedump_*_amd64.deb
}

first=$(build a UTC 022 nocheck)
sleep 2
second=$(build elsewhere/b Pacific/Kiritimati 002 nocheck)
third=$(build with-tests/c America/St_Johns 022 "")
for other in "$second" "$third"; do
  if ! cmp "$first" "$other"; then
    echo "not reproducible: $first and $other differ"
    exit 1
  fi
done
echo "reproducible: $(sha256sum <"$first" | cut -c1-16)"
