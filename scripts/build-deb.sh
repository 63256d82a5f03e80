#!/usr/bin/env bash
# Builds the Debian package the way Debian does (dpkg-buildpackage -b -us
# -uc, debhelper, debian/) on a copy of the source tree in BUILD_DIR/deb,
# so that the tree itself gets nothing of debhelper's and the results do
# not land beside it. The package ends up as BUILD_DIR/keyferry_VERSION_amd64.deb;
# BUILD_DIR/deb keeps the rest (the .changes, .buildinfo, the debug symbols'
# package, the build's log). Needs the build dependencies of debian/control
# (scripts/install-deps.sh package installs them).
# Usage: scripts/build-deb.sh [BUILD_DIR]   (default: build)
# DEB_BUILD_OPTIONS is passed on (parallel=4: four compilers at a time).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build}")
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
project=$(grep -o 'project(Keyferry VERSION [0-9.]*' "$root/CMakeLists.txt" | cut -d' ' -f3)
if [[ ${version%-*} != "$project" ]]; then
  echo "$0: debian/changelog says $version, CMakeLists.txt $project: add a changelog entry (dch -v $project)" >&2
  exit 1
fi
work=$out/deb
src=$work/keyferry-$version

rm -rf "$work"
mkdir -p "$src"
# The sources without the build trees (BUILD_DIR among them) and the
# version control.
excludes=(--exclude-vcs --exclude=./build --exclude='./build-*' --exclude=./.cache
          --exclude=./compile_commands.json)
[[ $out == "$root"/* ]] && excludes+=(--exclude="./${out#"$root"/}")
tar -C "$root" "${excludes[@]}" -cf - . | tar -C "$src" -xf -
# All cores, unless DEB_BUILD_OPTIONS says how many (parallel=N).
jobs=()
[[ ${DEB_BUILD_OPTIONS:-} == *parallel=* ]] || jobs=(-J"$(nproc)")
(cd "$src" && dpkg-buildpackage -b -us -uc "${jobs[@]}") >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; echo "$0: dpkg-buildpackage failed; its log is $work/build.log" >&2; exit 1; }
deb=keyferry_${version}_${arch}.deb
cp "$work/$deb" "$out/$deb"
rm -rf "$src"  # the copy and its build tree (over 100 MB)
echo "$out/$deb"
