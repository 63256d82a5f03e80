#!/usr/bin/env bash
# Builds the libraries the Windows programs and their tests link, for
# MinGW-w64, from Debian's own sources: GoogleTest from /usr/src/googletest
# (libgtest-dev), and pugixml, libexpat and libharu from their Debian source
# packages. All go into one prefix inside the cross build tree, which cmake/mingw-w64-x86_64-deps.cmake
# adds to the toolchain's search path. A library already in the prefix is not
# built again; delete the prefix to rebuild.
# Usage: scripts/build-mingw-deps.sh [BUILD_DIR]   (default: build-mingw)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build-mingw}
deps=$build_dir/mingw-deps
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mkdir -p "$deps" "$prefix"

configure_and_install() {  # SOURCE_DIR WORK_DIR [CMAKE_ARGS...]
  local src=$1 work=$2
  shift 2
  cmake -S "$src" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >"$work.log" 2>&1 ||
    { cat "$work.log" >&2; return 1; }
  cmake --build "$work" --target install -j "${JOBS:-3}" >>"$work.log" 2>&1 ||
    { tail -40 "$work.log" >&2; return 1; }
}

# apt-get source with a source list of its own (deb-src of the archive the
# host's apt uses, else Debian's) and package lists kept in the build tree:
# nothing is added to the machine's apt sources. Usage: apt_source PACKAGE DIR
apt_source() {
  local package=$1 dir=$2 apt site
  apt=$(realpath -m "$deps/apt")  # apt runs in DIR
  site=$(apt-get indextargets --format '$(RELEASE) $(SITE)' 'Created-By: Packages' 2>/dev/null |
    awk '$1 == "bookworm" { print $2; exit }')
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
  printf '%s\n' 'Types: deb-src' "URIs: ${site:-http://deb.debian.org/debian}" 'Suites: bookworm' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' >"$apt/keyferry.sources"
  local opts=(-o "Dir::Etc::SourceList=$apt/keyferry.sources" -o "Dir::Etc::SourceParts=$apt/parts"
              -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
  if ! compgen -G "$apt/lists/*_Sources*" >/dev/null; then
    apt-get "${opts[@]}" update -qq --error-on=any >"$apt/update.log" 2>&1 ||
      { cat "$apt/update.log" >&2; return 1; }
  fi
  (cd "$dir" && apt-get "${opts[@]}" source -qq "$package" >/dev/null 2>&1)
}

if [[ ! -f $prefix/lib/libgtest.a ]]; then
  echo "Building GoogleTest for MinGW-w64 into $prefix"
  [[ -f /usr/src/googletest/CMakeLists.txt ]] ||
    { echo "/usr/src/googletest is missing: apt-get install libgtest-dev libgmock-dev" >&2; exit 1; }
  # gtest_disable_pthreads: MinGW's GoogleTest uses Win32 threads itself.
  configure_and_install /usr/src/googletest "$deps/googletest-build" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
fi

if [[ ! -f $prefix/lib/libpugixml.a ]]; then
  echo "Building pugixml for MinGW-w64 into $prefix"
  rm -rf "$deps/pugixml-src"
  mkdir -p "$deps/pugixml-src"
  apt_source pugixml "$deps/pugixml-src" ||
    { echo "apt-get source pugixml failed (is the Debian archive reachable? dpkg-dev installed?)" >&2; exit 1; }
  src=$(find "$deps/pugixml-src" -mindepth 1 -maxdepth 1 -type d -name 'pugixml-*' | head -1)
  [[ -n $src ]] || { echo "apt-get source pugixml unpacked nothing" >&2; exit 1; }
  # wchar_t is UTF-16 on Windows, which is what the setup tool hands pugixml.
  configure_and_install "$src" "$deps/pugixml-build" -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF
fi

# libexpat, the settings file's well-formedness check, from its Debian source
# package like pugixml (with Debian's patches applied by apt-get source).
if [[ -z $(find "$prefix/lib/cmake" -maxdepth 2 -name expat-config.cmake 2>/dev/null) ]]; then
  echo "Building libexpat for MinGW-w64 into $prefix"
  rm -rf "$deps/expat-src"
  mkdir -p "$deps/expat-src"
  (cd "$deps/expat-src" && apt-get source -qq expat >/dev/null 2>&1) ||
    { echo "apt-get source expat failed: run scripts/install-deps.sh test" >&2; exit 1; }
  src=$(find "$deps/expat-src" -mindepth 1 -maxdepth 1 -type d -name 'expat-*' | head -1)
  [[ -n $src && -f $src/expat/CMakeLists.txt ]] || { echo "apt-get source expat unpacked nothing" >&2; exit 1; }
  # The library alone, static (its CMake config then gives users XML_STATIC).
  work=$deps/expat-build
  cmake -S "$src/expat" -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
    -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF >"$work.log" 2>&1 ||
    { cat "$work.log" >&2; exit 1; }
  # Debian's security patches test "#if XML_DTD == 1", as its autotools
  # build defines it; the CMake build defines XML_DTD empty.
  sed -i 's/^#define XML_DTD$/#define XML_DTD 1/' "$work/expat_config.h"
  cmake --build "$work" --target install -j "${JOBS:-3}" >>"$work.log" 2>&1 || { tail -40 "$work.log" >&2; exit 1; }
fi

# libharu, which writes the setup tool's printable sheet (PDF), from its
# Debian source package: static, without zlib and libpng (the sheet holds
# only rectangles and text, and is written uncompressed).
if [[ ! -f $prefix/lib/libhpdfs.a ]]; then
  echo "Building libharu for MinGW-w64 into $prefix"
  rm -rf "$deps/libharu-src"
  mkdir -p "$deps/libharu-src"
  # Where the archive lacks the Debian part of the source package, apt-get
  # source fails after fetching the upstream tarball; that tarball is used
  # once its checksum matches the one the package's .dsc names.
  apt_source libharu "$deps/libharu-src" || true
  src=$(find "$deps/libharu-src" -mindepth 1 -maxdepth 1 -type d -name 'libharu*' | head -1)
  if [[ -z $src ]]; then
    dsc=$(find "$deps/libharu-src" -maxdepth 1 -name 'libharu_*.dsc' | head -1)
    orig=$(find "$deps/libharu-src" -maxdepth 1 -name 'libharu_*.orig.tar.*' | head -1)
    [[ -n $dsc && -n $orig ]] ||
      { echo "apt-get source libharu failed: run scripts/install-deps.sh test" >&2; exit 1; }
    want=$(awk -v f="$(basename "$orig")" '/^Checksums-Sha256:/{s=1;next} /^[^ ]/{s=0} s && $3==f {print $1}' "$dsc")
    [[ -n $want && $(sha256sum "$orig" | cut -d' ' -f1) == "$want" ]] ||
      { echo "libharu's source tarball does not match its .dsc" >&2; exit 1; }
    tar -xf "$orig" -C "$deps/libharu-src"
    src=$(find "$deps/libharu-src" -mindepth 1 -maxdepth 1 -type d -name 'libharu*' | head -1)
  fi
  [[ -n $src ]] || { echo "apt-get source libharu unpacked nothing" >&2; exit 1; }
  configure_and_install "$src" "$deps/libharu-build" -DLIBHPDF_SHARED=OFF -DLIBHPDF_STATIC=ON \
    -DLIBHPDF_EXAMPLES=OFF -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON
fi
