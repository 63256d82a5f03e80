#!/usr/bin/env bash
# Disables and stops the services that a package install has just enabled,
# so that installing what Keyferry's builds and tests need leaves the
# machine booting as before. Standard input: the links under
# /etc/systemd/system, /etc/systemd/user and /etc/rc?.d from before the
# install, one a line (find ... -type l | sort, as scripts/install-deps.sh
# takes them); every unit or init script with a link that is new is
# disabled the way the package scripts themselves record it
# (deb-systemd-helper, update-rc.d), so that an upgrade keeps it disabled,
# and stopped when systemd runs. Prints what it disabled. Run as root.
set -euo pipefail

before=$(cat)
now=$(find /etc/systemd/system /etc/systemd/user /etc/rc[0-6S].d -type l 2>/dev/null | sort)
new=$(comm -13 <(printf '%s\n' "$before" | sed '/^$/d') <(printf '%s\n' "$now" | sed '/^$/d'))
[[ -n $new ]] || exit 0

# A unit that had a link before was enabled before: it is left as it is.
declare -A had=()
while read -r link; do
  [[ -n $link ]] && had[$(basename "$(readlink "$link" 2>/dev/null || echo "$link")")]=1
done <<<"$before"

declare -A system_units=() user_units=() scripts=()
while read -r link; do
  case $link in
    /etc/systemd/system/*)
      # A unit wanted by a target (its .wants/ link) or an alias of it:
      # disabling the unit the link leads to removes both.
      target=$(readlink "$link")
      system_units[$(basename "$target")]=1 ;;
    /etc/systemd/user/*)
      user_units[$(basename "$(readlink "$link")")]=1 ;;
    /etc/rc*.d/S[0-9][0-9]*)  # a start link; K links stop
      name=$(basename "$link")
      scripts[${name:3}]=1 ;;
  esac
done <<<"$new"

systemd_runs=0
[[ -d /run/systemd/system ]] && systemd_runs=1
for unit in "${!system_units[@]}"; do
  [[ $unit == *.* && -z ${had[$unit]:-} ]] || continue
  [[ $systemd_runs -eq 1 ]] && systemctl stop "$unit" 2>/dev/null || true
  deb-systemd-helper disable "$unit" >/dev/null 2>&1 || true
  # What deb-systemd-helper did not make (a link of the unit's own
  # [Install] section that it has no record of) goes too.
  find /etc/systemd/system -type l -lname "*/$unit" -delete 2>/dev/null || true
  echo "Disabled $unit, which a package installed for Keyferry's builds or tests enabled"
done
for unit in "${!user_units[@]}"; do
  [[ $unit == *.* && -z ${had[$unit]:-} ]] || continue
  deb-systemd-helper --user disable "$unit" >/dev/null 2>&1 || true
  find /etc/systemd/user -type l -lname "*/$unit" -delete 2>/dev/null || true
  echo "Disabled the user unit $unit for every user, which a package installed for Keyferry's builds or tests enabled"
done
for script in "${!scripts[@]}"; do
  # A service systemd runs through its own unit was handled above; this is
  # for init scripts, and for System V init.
  [[ -e /etc/init.d/$script && -z ${had[$script]:-} ]] || continue
  # One that systemd never runs (its unit masked, a link to /dev/null) is
  # left as it is.
  masked=0
  for dir in /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system; do
    [[ $(readlink "$dir/$script.service" 2>/dev/null) == /dev/null ]] && masked=1
  done
  [[ $masked -eq 1 ]] && continue
  [[ $systemd_runs -eq 1 ]] && systemctl stop "$script" 2>/dev/null || true
  [[ $systemd_runs -eq 1 ]] || /etc/init.d/"$script" stop >/dev/null 2>&1 || true
  update-rc.d "$script" disable >/dev/null 2>&1 || true
  echo "Disabled the init script $script, which a package installed for Keyferry's builds or tests enabled"
done
exit 0
