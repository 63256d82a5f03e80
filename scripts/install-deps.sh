#!/usr/bin/env bash
# Installs the Debian packages Keyferry needs that are missing, with sudo
# when not root. Usage: scripts/install-deps.sh build|test|all
set -euo pipefail

build_pkgs=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
            libx11-dev libxtst-dev libxkbcommon-dev libxkbcommon-x11-dev libx11-xcb-dev libpugixml-dev libsodium-dev libnm-dev
            qt6-base-dev fonts-noto-cjk libzxing-dev libexpat1-dev dpkg-dev file)
# (The build includes the tests, so the independent barcode reader and the
# XML parser they judge by are among the build packages; `make package` needs
# dpkg-shlibdeps from dpkg-dev, and file.) The end-to-end tests and
# benchmarks (Xvfb, setxkbmap for the keyboard layouts they type on, the zint
# command line to compare our Code 128 symbols with, the locale sources to
# compile a GBK locale from, a private NetworkManager), the sanitizer and
# fuzz builds, the cross build with Wine (and Wine's own fonts, whose
# symbols draw its title bars' buttons in the screenshots) and its installer
# (NSIS), and the package test (a clean Debian 12 root from debootstrap; man
# to read the pages, desktop-file-validate for the menu entry).
test_pkgs=(xvfb xauth xdotool x11-utils x11-xkb-utils iproute2 clang libclang-rt-14-dev
           zint locales network-manager dbus g++-mingw-w64-x86-64-posix wine wine64 fonts-wine dpkg-dev
           debootstrap wget util-linux man-db desktop-file-utils nsis)

case "${1:-all}" in
  build) wanted=("${build_pkgs[@]}") ;;
  test|all) wanted=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 build|test|all" >&2; exit 2 ;;
esac

# The cross build compiles pugixml for Windows from Debian's source package
# (scripts/build-mingw-deps.sh), which `apt-get source` fetches only with a
# deb-src entry for bookworm main.
deb_src_list=/etc/apt/sources.list.d/keyferry-deb-src.sources
need_deb_src=0
if [[ "${1:-all}" != build ]] &&
   ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_deb_src=1
fi

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 && $need_deb_src -eq 0 ]] && exit 0

[[ ${#missing[@]} -gt 0 ]] && echo "Installing missing Debian packages: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "These packages are missing and sudo is not available: ${missing[*]}" >&2
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if [[ $need_deb_src -eq 1 ]]; then
  echo "Adding a deb-src entry for bookworm main: $deb_src_list"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    "${sudo[@]}" tee "$deb_src_list" >/dev/null
fi
# The tests start NetworkManager and D-Bus privately; installing them must
# not start them as system services. policy-rc.d tells the package scripts
# not to start any service during this install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  own_policy=1
fi
cleanup() { if [[ $own_policy -eq 1 ]]; then "${sudo[@]}" rm -f "$policy"; fi; }
trap cleanup EXIT
"${sudo[@]}" apt-get update -qq
if [[ ${#missing[@]} -gt 0 ]]; then
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
