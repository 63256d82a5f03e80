#!/usr/bin/env bash
# The Debian package builds the same, byte for byte, in another directory:
# nothing of the build tree's path or of the moment of the build gets into
# it (dpkg-buildflags maps the source path away, and file times come from
# debian/changelog).
# Usage: tests/deb_reproducible_test.sh DEB   (DEB as `make package` made it)
set -euo pipefail

[[ $# -eq 1 ]] || { echo "usage: $0 DEB" >&2; exit 2; }
deb=$(realpath "$1")
[[ -f $deb ]] || { echo "$0: no package at $1; run make package first" >&2; exit 1; }
root=$(cd "$(dirname "$0")/.." && pwd)
elsewhere=$(mktemp -d /tmp/keyferry-reproducible.XXXXXX)
trap 'rm -rf "$elsewhere"' EXIT

if ! again=$("$root/scripts/build-deb.sh" "$elsewhere/out" | tail -n 1); then
  echo "FAIL: the package did not build in $elsewhere"
  echo "deb-reproducible: 0 passed, 1 failed"
  exit 1
fi
if cmp -s "$deb" "$again"; then
  echo "ok: ${deb##*/} built in $elsewhere is the same, byte for byte"
  echo "deb-reproducible: 1 passed, 0 failed"
else
  echo "FAIL: ${deb##*/} built in $elsewhere differs:"
  diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$again") || true
  echo "deb-reproducible: 0 passed, 1 failed"
  exit 1
fi
