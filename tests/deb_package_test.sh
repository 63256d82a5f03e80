#!/usr/bin/env bash
# The Debian package on a clean Debian 12, as a user meets it: lintian finds
# nothing in it; in a fresh minbase root, `apt-get install ./keyferry_*.deb`
# brings the dependencies, the three programs run (a scan through the log
# injector, the dialog on a private Xvfb drawn with a CJK font, setting
# codes made by a user, the autostart entry turned on and off), the
# programs hold no path of the tree they were built in, the user unit
# passes systemd-analyze, the install set nothing up for the user, and
# `apt-get remove` takes every file of ours but the user's own.
#
# Usage: tests/deb_package_test.sh DEB CACHE_DIR
# (KF_DEB_TEST_SHOTS=DIR keeps the dialog's screenshots in DIR.)
# CACHE_DIR keeps the pristine root made by debootstrap (CACHE_DIR/root) and
# the .debs apt downloaded (CACHE_DIR/archives) between runs; each run works
# on a throw-away overlay over the root, so the root stays clean. Delete
# CACHE_DIR/root to have it made anew. KEYFERRY_DEBIAN_MIRROR overrides the
# mirror taken from the host's apt sources.
#
# Needs root (chroot, mounts), through sudo when not. Skips, saying why,
# when the Debian archive cannot be reached.
set -euo pipefail

usage() { echo "usage: $0 DEB CACHE_DIR" >&2; exit 2; }
[[ $# -eq 2 ]] || usage
deb=$(realpath "$1")
cache=$(realpath -m "$2")
[[ -f $deb ]] || { echo "$0: no package at $1; run make package first" >&2; exit 1; }

summary() { echo "deb-package: $1 passed, $2 failed, $3 skipped"; }
skip() {
  echo "SKIP: $*"
  summary 0 0 1
  exit 0
}

if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || skip "needs root for chroot and mounts, and sudo is not available"
  exec sudo --preserve-env=KEYFERRY_DEBIAN_MIRROR,KF_DEB_TEST_SHOTS "$0" "$@"
fi
for tool in debootstrap wget chroot unshare setpriv Xvfb xdotool xwd man lexgrog desktop-file-validate \
            lintian strings; do
  command -v "$tool" >/dev/null ||
    { echo "$0: $tool is missing; run scripts/install-deps.sh test" >&2; exit 1; }
done

suite=bookworm
# The archive the host's apt uses (a local mirror or proxy included), else
# Debian's own; the same for the security archive.
host_site() {
  apt-get indextargets --format '$(RELEASE) $(SITE)' 'Created-By: Packages' 2>/dev/null |
    awk -v release="$1" '$1 == release { print $2; exit }'
}
mirror=${KEYFERRY_DEBIAN_MIRROR:-$(host_site "$suite")}
mirror=${mirror:-http://deb.debian.org/debian}
security=$(host_site "$suite-security")
security=${security:-http://deb.debian.org/debian-security}

# Why the archive cannot be reached, or nothing when it can.
archive_unreachable() {
  local why
  if ! why=$(wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/$suite/Release" 2>&1); then
    echo "cannot reach the Debian archive at $mirror (wget: ${why:-no answer})"
  fi
}

root=$cache/root
archives=$cache/archives
mkdir -p "$cache" "$archives/partial"
# One run at a time on a cache: they would share the root being made and
# apt's archive lock.
if [[ ${KF_DEB_TEST_INSIDE:-} != 1 ]]; then
  exec 9>"$cache/lock"
  flock 9
fi

if [[ ! -x $root/usr/bin/apt-get ]]; then
  why=$(archive_unreachable)
  [[ -z $why ]] || skip "$why"
  echo "Making a Debian 12 minbase root in $root (debootstrap from $mirror)"
  rm -rf "$root.partial" "$root"
  started=$SECONDS
  # In a private mount namespace: debootstrap mounts /proc and /sys in the
  # new root, and an interrupted run must not leave them mounted.
  if ! unshare --mount --propagation private \
      debootstrap --variant=minbase "$suite" "$root.partial" "$mirror" \
      >"$cache/debootstrap.log" 2>&1; then
    why=$(archive_unreachable)
    [[ -z $why ]] || skip "$why"
    tail -n 20 "$cache/debootstrap.log" >&2
    echo "$0: debootstrap failed; its log is $cache/debootstrap.log" >&2
    exit 1
  fi
  cat >"$root.partial/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security $suite-security main
EOF
  # The package lists of all three, so that each run only refreshes them.
  cp -L /etc/resolv.conf "$root.partial/etc/resolv.conf"
  if ! chroot "$root.partial" apt-get update -qq --error-on=any >"$cache/update.log" 2>&1; then
    why=$(archive_unreachable)
    [[ -z $why ]] || skip "$why"
    cat "$cache/update.log" >&2
    echo "$0: apt-get update failed in the new root" >&2
    exit 1
  fi
  # apt in the root keeps nothing it downloads: the archive cache is the
  # one in CACHE_DIR, mounted over it in each run.
  rm -f "$root.partial"/var/cache/apt/archives/*.deb
  mv "$root.partial" "$root"
  echo "Made the root in $((SECONDS - started)) s"
fi

# Each run: a new overlay on the root, in private mount and PID namespaces,
# so that the mounts and every process started in the root end with the
# test whatever happens.
if [[ ${KF_DEB_TEST_INSIDE:-} != 1 ]]; then
  rm -rf "$cache"/run.*  # what a killed run left; runs take the lock first
  run=$(mktemp -d "$cache/run.XXXXXX")
  trap 'rm -rf "$run"' EXIT
  KF_DEB_TEST_INSIDE=1 KF_DEB_TEST_RUN=$run \
    unshare --mount --pid --fork --kill-child --propagation private "$BASH" "$0" "$deb" "$cache"
  exit 0
fi

# ---- inside the namespaces ------------------------------------------------
# The first process of a PID namespace gets from outside only the signals it
# has a handler for: Ctrl+C ends the test after the step under way. (Its
# message to the test's own standard error, fd 3: the trap may run while a
# step's output goes to a log.)
exec 3>&2
trap 'echo "deb-package: interrupted" >&3; exit 130' INT TERM
run=$KF_DEB_TEST_RUN
passed=0
failed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*" >&2; failed=$((failed + 1)); }
check() {  # check DESCRIPTION COMMAND...: passes when COMMAND succeeds
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

r=$run/root
mkdir -p "$run/upper" "$run/work" "$r"
if ! mount -t overlay overlay -o "lowerdir=$root,upperdir=$run/upper,workdir=$run/work" "$r" 2>/dev/null; then
  rmdir "$r"
  cp -a "$root" "$r"  # a file system without overlay: a copy, slower
fi
mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
mount --bind "$archives" "$r/var/cache/apt/archives"
cp -L /etc/resolv.conf "$r/etc/resolv.conf"

# in_root COMMAND...: COMMAND in the root with a clean environment, as root.
# as_user COMMAND...: the same as the test's user. With exec_=exec before
# either, the shell becomes COMMAND: `exec_=exec as_user PROGRAM &` makes $!
# the program's own process.
in_root() {
  ${exec_:-} chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
user=kfuser
as_user() {
  in_root setpriv --reuid="$user" --regid="$user" --init-groups \
    /usr/bin/env HOME="/home/$user" USER="$user" XDG_RUNTIME_DIR="/run/user/$uid" "$@"
}

if ! in_root apt-get update -qq --error-on=any >"$run/update.log" 2>&1; then
  why=$(archive_unreachable)
  [[ -z $why ]] || skip "$why"
  cat "$run/update.log" >&2
  fail "apt-get update in the root"
fi

version=$(dpkg-deb -f "$deb" Version)
pkg=$(dpkg-deb -f "$deb" Package)

# --- lintian: no error, no warning ------------------------------------------
# (As an unprivileged user: lintian warns about running as root.)
cp "$deb" "$run/lintian.deb"
chmod 644 "$run/lintian.deb"
chmod 755 "$run"
lintian_rc=0
tags=$(cd /tmp && setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env HOME=/nonexistent lintian --fail-on error,warning --tag-display-limit 0 "$run/lintian.deb" 2>&1) ||
  lintian_rc=$?
check "lintian finds no error and no warning${tags:+: $tags}" \
  test "$lintian_rc" = 0 -a -z "$(grep -E '^[EW]: ' <<<"$tags")"
cp "$deb" "$r/tmp/"
cp -a "$r/etc" "$run/etc-before"

# --- install: the dependencies come from the archive -----------------------
# Without the recommended packages: what Depends names must be enough.
if in_root apt-get install -y -q --no-install-recommends "/tmp/${deb##*/}" >"$run/install.log" 2>&1; then
  ok "apt-get install ./${deb##*/} ($(grep -c '^Setting up' "$run/install.log") packages set up)"
else
  cat "$run/install.log" >&2
  fail "apt-get install ./${deb##*/}"
  summary "$passed" "$failed" 0
  exit 1
fi
check "the package is installed" \
  test "$(in_root dpkg-query -W -f='${db:Status-Abbrev}' "$pkg")" = "ii "
in_root dpkg-query -L "$pkg" >"$run/files"

expected=(
  /usr/bin/KeyferryServer /usr/bin/WlanSetupTool /usr/bin/keyferry-scan
  /usr/lib/udev/rules.d/60-keyferry-uinput.rules /usr/lib/modules-load.d/keyferry.conf
  /usr/lib/systemd/user/keyferry-server.service
  /usr/share/applications/keyferry-setup.desktop
  /usr/share/icons/hicolor/scalable/apps/keyferry.svg
  /usr/share/keyferry/setup-guide.html
  /usr/share/doc/keyferry/copyright /usr/share/doc/keyferry/changelog.gz
  /usr/share/doc/keyferry/setup-guide.md /usr/share/doc/keyferry/wire-format.md
  /usr/share/doc/keyferry/settings-file.md /usr/share/doc/keyferry/setting-codes.md
  /usr/share/man/man1/KeyferryServer.1.gz /usr/share/man/man1/WlanSetupTool.1.gz
  /usr/share/man/man1/keyferry-scan.1.gz
)
missing=()
for path in "${expected[@]}"; do
  grep -qxF "$path" "$run/files" && [[ -e $r$path ]] || missing+=("$path")
done
check "installed files (${#expected[@]} expected${missing:+; missing: ${missing[*]}})" \
  test ${#missing[@]} -eq 0

# Reproducible: the programs hold no path of the tree they were built in
# (this source tree, the copy `make package` builds in, or debhelper's
# build directory).
tree=$(cd "$(dirname "$0")/.." && pwd)
built_in=$(for program in KeyferryServer WlanSetupTool keyferry-scan; do
  strings "$r/usr/bin/$program" | grep -F -e "$tree" -e "${deb%/*}" -e obj-x86_64-linux-gnu |
    sed "s|^|$program: |" | head -n 3 || true
done)
check "the programs hold no build tree's path${built_in:+: $built_in}" test -z "$built_in"

# The page the guide link opens (found from /usr/bin), one a browser shows.
guide=$r/usr/share/keyferry/setup-guide.html
is_page() { grep -q '^<meta charset="utf-8">$' "$1" && grep -q '^<h2>' "$1"; }
check "the guide is an HTML page in UTF-8 with its headings" is_page "$guide"

unresolved=$(in_root sh -c 'ldd /usr/bin/KeyferryServer /usr/bin/WlanSetupTool /usr/bin/keyferry-scan' |
  grep 'not found' || true)
check "every library the programs link is there${unresolved:+: $unresolved}" test -z "$unresolved"

desktop=$r/usr/share/applications/keyferry-setup.desktop
icon=$(sed -n 's/^Icon=//p' "$desktop")
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
check "the menu entry's icon ($icon) and program ($exec_name) are installed" \
  test -e "$r/usr/share/icons/hicolor/scalable/apps/$icon.svg" -a -x "$r/usr/bin/$exec_name"
hints=$(desktop-file-validate "$desktop" 2>&1) || true
check "desktop-file-validate finds nothing in the menu entry${hints:+: $hints}" test -z "$hints"
unit=$r/usr/lib/systemd/user/keyferry-server.service
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
check "the user unit starts the installed server ($exec_start)" test -x "$r$exec_start"
# Without /dev/uinput the installed server's advice names the rule the
# package installed, not a step of the source tree. (Where the device is
# there, root would open it: the check is left out.)
if [[ ! -e /dev/uinput ]]; then
  in_root KeyferryServer --injector uinput --port 17757 >"$run/uinput.log" 2>&1 || true
  what="without /dev/uinput the server names the installed udev rule"
  if grep -qF "/usr/lib/udev/rules.d/60-keyferry-uinput.rules gives /dev/uinput to the user of the active local session" "$run/uinput.log"; then
    ok "$what"
  else
    cat "$run/uinput.log" >&2
    fail "$what"
  fi
fi

# --- nothing set up behind the user's back ---------------------------------
# The postinst applies the udev rule where udev runs; here, in a chroot,
# it does nothing (the install above succeeded).
changed=$(cd "$run" && for f in passwd group shadow gshadow; do
  cmp -s "etc-before/$f" "root/etc/$f" || echo "/etc/$f"
done)
check "users and groups untouched${changed:+: $changed changed}" test -z "$changed"
enabled=$(find "$r/etc" -iname '*keyferry*' -o -name 'uinput.conf' | sed "s|^$r||")
check "nothing of ours in /etc (the user unit stays disabled)${enabled:+: $enabled}" \
  test -z "$enabled"
rule=$r/usr/lib/udev/rules.d/60-keyferry-uinput.rules
check "the udev rule gives /dev/uinput to the seat's user (uaccess), to no group" \
  test "$(grep -v '^#' "$rule" | grep -c 'TAG+="uaccess"')" = 1 -a -z "$(grep -v '^#' "$rule" | grep GROUP)"
check "uinput is loaded at boot" test "$(grep -v '^#' "$r/usr/lib/modules-load.d/keyferry.conf")" = uinput

# --- the programs ------------------------------------------------------------
check "KeyferryServer --version" \
  test "$(in_root KeyferryServer --version)" = "KeyferryServer $version"
help=$(in_root WlanSetupTool --help) || help=
check "WlanSetupTool --help" test "${help%%$'\n'*}" = "Usage: WlanSetupTool [--data-dir DIR]"
for program in KeyferryServer WlanSetupTool keyferry-scan; do
  in_root "$program" --help >"$run/help-$program" || true
done

in_root useradd --create-home --shell /bin/sh "$user"
uid=$(in_root id -u "$user")
install -d -m 700 -o "$uid" -g "$uid" "$r/run/user/$uid"

# The programs that listen run in a network of their own, so that port 7757
# and the X display of the host stay free for others.
export r user uid run
export -f in_root as_user
in_own_network() { unshare --net "$BASH" -c 'ip link set lo up && "$@"' _ "$@"; }

# A scan through the log injector: the server prints the key events it
# would press, the simulator the receipt.
scan() {
  as_user KeyferryServer --injector log --verbose >"$run/server.log" 2>&1 &
  # Listening once port 7757 (1E4D) shows in the LISTEN state (0A).
  for _ in $(seq 100); do
    grep -q ":1E4D 00000000:0000 0A" /proc/net/tcp && break
    sleep 0.1
  done
  as_user keyferry-scan "Hi 1" 2>&1
  echo "scan exit status $?"
  as_user KeyferryServer --stop 2>&1
  echo "stop exit status $?"
  wait
}
export -f scan
scan_out=$(in_own_network scan) || true
expected_scan='sent 06 02 48 69 20 31, receipt "1"
scan exit status 0
stop exit status 0'
check "keyferry-scan gets its receipt and --stop ends the server" \
  test "$scan_out" = "$expected_scan"
events=$(grep -E '^(down|up) ' "$run/server.log" | tr '\n' ' ')
check "the server presses the scan's keys (H i space 1)" test "$events" = \
  "down 0x10 extended down 0x48 up 0x48 up 0x10 extended down 0x49 up 0x49 down 0x20 extended up 0x20 extended down 0x31 up 0x31 "
[[ $scan_out == "$expected_scan" ]] || { echo "$scan_out"; cat "$run/server.log"; } >&2

# The user makes setting codes: these are the user's own files, which a
# removal must leave alone.
codes=$(echo 'correct-horse' |
  as_user WlanSetupTool --generate --ip 192.168.1.20 --ssid HomeNet --password-stdin 2>&1) ||
  codes="failed: $codes"
check "WlanSetupTool --generate makes three codes" \
  test "$(grep -c '\.bmp$' <<<"$codes")" = 3
[[ $codes != failed* ]] || echo "$codes" >&2

# The dialog opens on an X server with what Depends brought (the Qt
# platform plugin is not a linked library), with the version in its
# caption, and ends on SIGTERM. The X server runs in this test's network
# namespace, and the client in the root reaches it through its abstract
# socket, so nothing is mounted: the tree may lie anywhere, /tmp included.
# Xvfb picks a display that is free on the host.
#
# Its texts are Chinese: drawn with the CJK font that Depends brought, the
# dialog differs from the same dialog drawn with every CJK font hidden from
# fontconfig, which can only draw boxes for them. (Without a CJK font the
# two are the same picture; a blinking cursor changes a few pixels.)
cat >"$r/tmp/no-cjk-fonts.conf" <<'CONF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include ignore_missing="no">/etc/fonts/fonts.conf</include>
  <selectfont><rejectfont>
    <glob>/usr/share/fonts/opentype/noto/*CJK*</glob>
    <glob>/usr/share/fonts/truetype/wqy/*</glob>
  </rejectfont></selectfont>
</fontconfig>
CONF
chmod 644 "$r/tmp/no-cjk-fonts.conf"
dialog() {
  local display="" xvfb pid window rc=0 round
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$run/display" \
    >"$run/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    display=$(head -n 1 "$run/display" 2>/dev/null) && [[ -n $display ]] && break
    sleep 0.1
  done
  [[ -n $display ]] || { echo "Xvfb did not start"; kill "$xvfb" 2>/dev/null; return; }
  for round in cjk boxes; do
    local fonts=()
    [[ $round == boxes ]] && fonts=(FONTCONFIG_FILE=/tmp/no-cjk-fonts.conf)
    # A Chinese user's dialog: in any other language it speaks English, which
    # any font draws.
    exec_=exec as_user DISPLAY=":$display" LC_ALL=zh_CN.UTF-8 LANG=zh_CN.UTF-8 "${fonts[@]}" WlanSetupTool \
      >"$run/dialog-$round.log" 2>&1 &
    pid=$!
    window=$(DISPLAY=":$display" timeout 20 xdotool search --sync --onlyvisible --name KX57 2>/dev/null | head -n 1)
    if [[ -n $window ]]; then
      [[ $round == cjk ]] && DISPLAY=":$display" xdotool getwindowname "$window" >"$run/caption"
      sleep 1  # drawn
      xwd -root -silent -display ":$display" >"$run/shot-$round.xwd"
      kill -TERM "$pid"
      rc=0
      wait "$pid" || rc=$?
      echo "$round: exit status $rc"
    else
      echo "$round: no dialog window within 20 s"
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  kill -TERM "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  return 0
}
export -f dialog
dialog_out=$(in_own_network dialog) || true
expected_dialog=$'cjk: exit status 0\nboxes: exit status 0'
check "the setup dialog opens on X11 and ends on SIGTERM (${dialog_out//$'\n'/, })" \
  test "$dialog_out" = "$expected_dialog"
[[ $dialog_out == "$expected_dialog" ]] || cat "$run"/dialog-*.log >&2
caption=$(cat "$run/caption" 2>/dev/null || true)
check "the dialog's caption carries the package's version ($caption)" \
  test "${caption% v${version%%-*}}" != "$caption" -a -n "$caption"
differing=$({ cmp -l "$run/shot-cjk.xwd" "$run/shot-boxes.xwd" 2>/dev/null || true; } | wc -l)
# KF_DEB_TEST_SHOTS=DIR keeps the two pictures (X window dumps) for a look.
if [[ -n ${KF_DEB_TEST_SHOTS:-} ]]; then cp "$run"/shot-*.xwd "$KF_DEB_TEST_SHOTS"/; fi
check "the dialog draws its Chinese texts, not boxes ($differing bytes differ from the boxes)" \
  test "$differing" -gt 2000

# --- start at login ----------------------------------------------------------
# The XDG autostart entry, off until the user turns it on.
autostart=/home/$user/.config/autostart/keyferry-server.desktop
check "no autostart entry until the user asks" test ! -e "$r$autostart"
on_out=$(as_user WlanSetupTool --autostart on 2>&1) || on_out="failed: $on_out"
hints=$(desktop-file-validate "$r$autostart" 2>&1) || hints=${hints:-invalid}
check "--autostart on writes an entry that desktop-file-validate accepts ($on_out)${hints:+: $hints}" \
  test -z "$hints" -a "$(sed -n 's/^Exec=//p' "$r$autostart")" = '"/usr/bin/KeyferryServer"'
off_out=$(as_user WlanSetupTool --autostart off 2>&1) || off_out="failed: $off_out"
check "--autostart off removes it ($off_out)" test ! -e "$r$autostart"

# The user unit, as the user's systemd would load it (systemd comes into
# the root for this; Depends does not need it).
if in_root apt-get install -y -q --no-install-recommends systemd >"$run/systemd.log" 2>&1; then
  verify=$(as_user systemd-analyze verify --user --man=no /usr/lib/systemd/user/keyferry-server.service 2>&1) ||
    verify="exit status $?: $verify"
  check "systemd-analyze verify finds nothing in the user unit${verify:+: $verify}" test -z "$verify"
  # The check sees faults: a misspelt setting is one.
  sed 's/^RestartPreventExitStatus=/RestartPreventExitStatu=/' "$unit" >"$r/tmp/misspelt.service"
  verify=$(as_user systemd-analyze verify --user --man=no /tmp/misspelt.service 2>&1) || true
  check "systemd-analyze verify names a misspelt setting" grep -q 'RestartPreventExitStatu' <<<"$verify"
else
  cat "$run/systemd.log" >&2
  fail "apt-get install systemd in the root"
fi
# What the unit starts, while a server (started from the dialog, say)
# already runs: it ends at once with the status the unit does not restart.
prevent=$(sed -n 's/^RestartPreventExitStatus=//p' "$unit")
second() {
  as_user KeyferryServer --injector log >/dev/null 2>&1 &
  for _ in $(seq 100); do
    grep -q ":1E4D 00000000:0000 0A" /proc/net/tcp && break
    sleep 0.1
  done
  local rc=0
  # shellcheck disable=SC2086  # the unit's command line, split as systemd does here
  as_user $unit_exec >/dev/null 2>&1 || rc=$?
  echo "$rc"
  as_user KeyferryServer --stop >/dev/null 2>&1
  wait
}
export -f second
unit_exec=$(sed -n 's/^ExecStart=//p' "$unit")
export unit_exec
second_rc=$(in_own_network second) || true
check "a second server ends with status $second_rc, which the unit does not restart (RestartPreventExitStatus=$prevent)" \
  test "$second_rc" = 3 -a "$prevent" = 3

# --- remove: nothing of ours stays but the user's files -------------------
if in_root apt-get remove -y -q "$pkg" >"$run/remove.log" 2>&1; then
  ok "apt-get remove $pkg"
else
  cat "$run/remove.log" >&2
  fail "apt-get remove $pkg"
fi
status=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null || true)
check "the package is gone, no configuration files kept (${status:-forgotten})" \
  test -z "${status// /}" -o "$status" = "un "
left=()
while read -r path; do
  [[ $path == /. ]] && continue
  [[ -e $r$path && ! -d $r$path ]] && left+=("$path")
done <"$run/files"
mapfile -t -O ${#left[@]} left < <(cd "$r" && find . -xdev \( -path ./home -o -path ./proc -o -path ./tmp -o -path ./run/user \
    -o -path ./var/cache/apt -o -path ./var/lib/dpkg -o -path ./var/log \) -prune -o \
    \( -iname '*keyferry*' -o -name 'WlanSetupTool*' -o -name '*KX57*' \) -print | sed 's/^\.//')
check "no file of ours left${left:+: ${left[*]}}" test ${#left[@]} -eq 0
user_files=$(cd "$r/home/$user" && find .config/keyferry .cache/keyferry -type f 2>/dev/null | sort | tr '\n' ' ')
check "the user's settings and codes stay (${user_files:-none})" \
  grep -q 'VR30WlanConfig.xml' <<<"$user_files"

# --- what installing the builds' dependencies does to a machine -----------
# scripts/install-deps.sh installs with a policy-rc.d that lets no service
# start, and then has scripts/keep-services-off.sh disable what the
# packages enabled: here NetworkManager (which the tests need, and run
# privately), whose package enables its service for the next boot.
cp "$tree/scripts/keep-services-off.sh" "$r/tmp/"
links() { in_root find /etc/systemd/system /etc/systemd/user /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d \
  /etc/rc4.d /etc/rc5.d /etc/rc6.d /etc/rcS.d -type l 2>/dev/null | sort || true; }
links >"$run/links-before"
printf '#!/bin/sh\nexit 101\n' >"$r/usr/sbin/policy-rc.d"
chmod 755 "$r/usr/sbin/policy-rc.d"
if in_root apt-get install -y -q --no-install-recommends network-manager >"$run/nm.log" 2>&1; then
  rm -f "$r/usr/sbin/policy-rc.d"
  links >"$run/links-installed"
  enabled_by_install=$(comm -13 "$run/links-before" "$run/links-installed" | tr '\n' ' ')
  disabled=$(in_root /tmp/keep-services-off.sh <"$run/links-before" 2>&1) || disabled="failed: $disabled"
  links >"$run/links-after"
  # What starts a service: systemd's links, and System V's start links (its
  # K links stop one).
  still_on=$(comm -13 "$run/links-before" "$run/links-after" | grep -v '^/etc/rc[0-6S]\.d/K' | tr '\n' ' ' || true)
  state=$(in_root systemctl is-enabled NetworkManager.service 2>&1 || true)
  check "the services a dependency enabled (${enabled_by_install:-none}) are disabled again (${disabled//$'\n'/; })${still_on:+; still on: $still_on}" \
    test -n "$enabled_by_install" -a -z "$still_on" -a "$state" = disabled
  running=$(in_root sh -c 'for p in /proc/[0-9]*; do cat "$p/comm" 2>/dev/null; done' | grep -x NetworkManager || true)
  check "NetworkManager was not started" test -z "$running"
else
  rm -f "$r/usr/sbin/policy-rc.d"
  cat "$run/nm.log" >&2
  fail "apt-get install network-manager in the root"
fi

# --- the man pages, read on the host's man ----------------------------------
for page in KeyferryServer WlanSetupTool keyferry-scan; do
  file=$run/man/$page.1.gz
  mkdir -p "$run/man"
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/man/man1/$page.1.gz" >"$file"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
  whatis=$(lexgrog "$file" 2>&1 || true)
  check "man page of $page: no warnings${warnings:+ ($warnings)}, a NAME line (${whatis#*: })" \
    test -z "$warnings" -a "${whatis#*: \"$page - }" != "$whatis"
  # Wide enough that no option is broken across lines.
  text=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$file" 2>/dev/null | col -b)
  undocumented=()
  for option in $(grep -o -- '--[a-z][a-z-]*' "$run/help-$page" | sort -u); do
    grep -qe "$option" <<<"$text" || undocumented+=("$option")
  done
  check "man page of $page: every option of the installed program's --help${undocumented:+; missing: ${undocumented[*]}}" \
    test ${#undocumented[@]} -eq 0 -a -s "$run/help-$page"
done

summary "$passed" "$failed" 0
[[ $failed -eq 0 ]]
