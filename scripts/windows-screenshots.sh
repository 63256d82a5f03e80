#!/usr/bin/env bash
# The Windows half of `make screenshots`: the Win32 setup dialog, the viewer
# and a message box as WlanSetupTool.exe shows them under Wine, drawn by Wine
# itself (no window manager) on a private X server, in PNG files.
# Usage: scripts/windows-screenshots.sh BUILD_MINGW OUT_DIR
# The dialogs speak the user's UI language: Chinese in OUT_DIR, from a
# zh_CN.UTF-8 locale (Wine shows Chinese only in a Chinese locale with a CJK
# font, Noto CJK, which the build installs), and English in OUT_DIR/english,
# from en_US.UTF-8. Both locales are compiled with localedef into a private
# directory for the run (Debian installs none), and the pictures come from a
# fresh prefix of their own (BUILD_MINGW/wineprefix-shot, a copy of the
# cross build's template prefix), removed when all were taken.
set -euo pipefail
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
tool="$build/tools/screenshot_tool_win32.exe"
[[ -x "$build/wine-run.sh" && -f "$tool" ]] || {
  echo "windows-screenshots.sh: $tool is missing; run make cross first" >&2
  exit 1
}
locales="$(mktemp -d /tmp/kf-shot-locales-XXXXXX)"
trap 'rm -rf "$locales"' EXIT
# localedef warns with status 1 and still writes the locale.
for language in zh_CN en_US; do
  localedef -i "$language" -f UTF-8 "$locales/$language.UTF-8" >/dev/null 2>&1 || true
  if [[ ! -f "$locales/$language.UTF-8/LC_CTYPE" ]]; then
    echo "windows-screenshots.sh: localedef could not make $language.UTF-8 (is the locales package installed?)" >&2
    exit 1
  fi
done
mkdir -p "$out/english"
# Wine draws its title bars' buttons with Marlett, which this Debian Wine
# (fonts-wine) ships but does not load unless it lies in the prefix's Fonts
# folder. The output folder as Wine names it: Z: is the root.
marlett=/usr/share/wine/fonts/marlett.ttf
shoot() {
  local locale=$1 dir=$2
  xvfb-run -a -s "-noreset -screen 0 1280x1024x24" \
    env LOCPATH="$locales" LANG="$locale" LC_ALL="$locale" \
        KEYFERRY_WINEPREFIX="$build/wineprefix-shot" KEYFERRY_WINE_UNMANAGED=1 \
        sh -c '"$1" --fresh || exit 1
               fonts="$KEYFERRY_WINEPREFIX/drive_c/windows/Fonts"
               if [ -f "$2" ] && [ ! -f "$fonts/marlett.ttf" ]; then cp "$2" "$fonts/"; fi
               # Right after the first boot Wine may still be registering its
               # imaging component (REGDB_E_CLASSNOTREG): one more try later.
               "$1" "$3" "$4" || { sleep 5; "$1" "$3" "$4"; }; status=$?
               if [ $status -eq 0 ]; then "$1" --remove; else "$1" --end; fi
               exit $status' shot "$build/wine-run.sh" "$marlett" "$tool" "Z:${dir//\//\\}"
}
shoot zh_CN.UTF-8 "$out"
shoot en_US.UTF-8 "$out/english"
