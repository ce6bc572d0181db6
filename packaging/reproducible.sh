#!/usr/bin/env bash
# Checks that the package build gives the same bytes every time: builds the
# .deb twice from clones of HEAD, in different folders, a few seconds apart,
# in different time zones and under umask 022 and 002, and compares them.
# Done once with the project's own flags (the README's commands) and once
# with a distribution's (dpkg-buildflags, with debug information).
#
#   packaging/reproducible.sh
set -euo pipefail
top=$(git rev-parse --show-toplevel)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# build FOLDER TZ UMASK FLAGS: prints the path of the .deb made
build() {
  local dir=$work/$1
  mkdir -p "$(dirname "$dir")"
  git clone -q "$top" "$dir"
  (
    cd "$dir"
    umask "$3"
    export TZ=$2
    if [ "$4" = distribution ]; then
      eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
    fi
    cmake --preset release >/dev/null
    cmake --build --preset release >/dev/null
    cd build/release && cpack -G DEB >/dev/null 2>&1
  )
  ls "$dir"/build/release/bytedump_*.deb
}

for flags in project distribution; do
  first=$(build "$flags/a" UTC 022 "$flags")
  sleep 2
  second=$(build "$flags/elsewhere/b" Pacific/Kiritimati 002 "$flags")
  if ! cmp "$first" "$second"; then
    echo "not reproducible ($flags flags): $first and $second differ"
    exit 1
  fi
  echo "reproducible ($flags flags): $(sha256sum <"$first" | cut -c1-16)"
done
