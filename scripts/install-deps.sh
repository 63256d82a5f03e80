#!/usr/bin/env bash
# Installs the Debian packages Keyferry needs that are missing, with sudo
# when not root. Usage: scripts/install-deps.sh build|test|all
set -euo pipefail

build_pkgs=(cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
            libx11-dev libxtst-dev libxkbcommon-dev libpugixml-dev libsodium-dev libnm-dev
            qt6-base-dev fonts-noto-cjk libzxing-dev libexpat1-dev)
# (The build includes the tests, so the independent barcode reader and the
# XML parser they judge by are among the build packages.) The end-to-end
# tests and benchmarks (Xvfb, the zint command line to compare our Code 128
# symbols with, the locale sources to compile a GBK locale from, a private
# NetworkManager), the
# sanitizer and fuzz builds, and the cross build.
test_pkgs=(xvfb xauth xdotool x11-utils iproute2 clang libclang-rt-14-dev
           zint locales network-manager dbus g++-mingw-w64-x86-64-posix)

case "${1:-all}" in
  build) wanted=("${build_pkgs[@]}") ;;
  test|all) wanted=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  *) echo "usage: $0 build|test|all" >&2; exit 2 ;;
esac

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing Debian packages: ${missing[*]}"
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
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
