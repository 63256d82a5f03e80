#!/usr/bin/env bash
# Installs the Debian packages Keyferry needs that are missing, with sudo
# when not root. Usage: scripts/install-deps.sh build|package|test|all
#   build    what `make build` needs (and `make run`)
#   package  what `make package` needs: the build dependencies of
#            debian/control, and dpkg-buildpackage (dpkg-dev)
#   test     all of the above and what the tests need (`make test`)
# Nothing it installs changes how the machine boots: every service or timer
# that the install enables is disabled again and stopped (the tests start
# their own NetworkManager and D-Bus privately), and no apt source is added
# (scripts/build-mingw-deps.sh fetches Debian's sources with a source list
# of its own).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_pkgs=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
            libx11-dev libxtst-dev libxkbcommon-dev libxkbcommon-x11-dev libx11-xcb-dev libxcb-xkb-dev libpugixml-dev
            libsodium-dev libnm-dev qt6-base-dev qt6-l10n-tools fonts-noto-cjk libhpdf-dev libzxing-dev
            libexpat1-dev cmark dpkg-dev file)
# (The build includes the tests, so the independent barcode reader and the
# XML parser they judge by are among the build packages; cmark renders the
# guide the dialog opens; lrelease, which compiles the dialogs' English
# translation, comes with qt6-l10n-tools.) The package: debhelper and the
# rest of debian/control's Build-Depends, through apt-get build-dep. The
# end-to-end tests and benchmarks (Xvfb, setxkbmap for the keyboard layouts
# they type on, the zint command line to compare our Code 128 symbols with,
# the locale sources to compile a GBK locale from, a private NetworkManager,
# poppler's pdftoppm that renders the printable sheet for the barcode
# reader), the sanitizer and fuzz builds, the cross build with Wine (and
# Wine's own fonts, whose symbols draw its title bars' buttons in the
# screenshots) and its installer (NSIS), and the package test (a clean
# Debian 12 root from debootstrap; man to read the pages,
# desktop-file-validate for the menu and autostart entries, systemd-analyze
# for the user unit, lintian, xwd for the dialog's screenshot).
package_pkgs=(dpkg-dev build-essential)
test_pkgs=(xvfb xauth xdotool x11-utils x11-xkb-utils x11-apps iproute2 clang libclang-rt-14-dev
           zint locales network-manager dbus g++-mingw-w64-x86-64-posix wine wine64 fonts-wine dpkg-dev
           debootstrap wget util-linux man-db desktop-file-utils systemd lintian nsis poppler-utils)

mode=${1:-all}
case "$mode" in
  build) wanted=("${build_pkgs[@]}") ;;
  package) wanted=("${package_pkgs[@]}") ;;
  test|all) wanted=("${build_pkgs[@]}" "${package_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 build|package|test|all" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$pkg")
done
# debian/control's build dependencies, as dpkg-buildpackage checks them.
need_build_dep=0
if [[ $mode != build ]] &&
   ! { command -v dpkg-checkbuilddeps >/dev/null && (cd "$root" && dpkg-checkbuilddeps) 2>/dev/null; }; then
  need_build_dep=1
fi
[[ ${#missing[@]} -eq 0 && $need_build_dep -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "Debian packages are missing and sudo is not available: ${missing[*]:-} ${need_build_dep:+(and the build dependencies of debian/control)}" >&2
  echo "Install them as root: scripts/install-deps.sh $mode" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive

# Services the install enables: the links in systemd's and System V's
# directories under /etc that were not there before.
enabled_links() {
  find /etc/systemd/system /etc/systemd/user /etc/rc[0-6S].d -type l 2>/dev/null | sort
}
links_before=$(enabled_links)

# policy-rc.d tells the package scripts not to start any service during
# this install; what they enable is disabled afterwards.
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
  echo "Installing missing Debian packages: ${missing[*]}"
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if [[ $need_build_dep -eq 1 ]]; then
  echo "Installing the build dependencies of debian/control"
  (cd "$root" && "${sudo[@]}" apt-get build-dep -y -qq --no-install-recommends ./)
fi

"${sudo[@]}" "$root/scripts/keep-services-off.sh" <<<"$links_before"
