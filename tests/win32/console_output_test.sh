#!/usr/bin/env bash
# KeyferryServer.exe is a GUI program (no console window of its own), yet
# what it prints must reach whoever started it: a file or a pipe its
# standard handles were redirected to, cmd's, and a terminal's console.
# Whatever it prints is UTF-8 inside: it reaches a console as UTF-16 and a
# pipe in the ANSI code page, standard output and standard error alike
# (checked in a Chinese Windows, with the locales LOCALES holds).
# Runs in the booted Wine prefix of the Windows tests (wine-run.sh), with no
# server running there.
# Usage: console_output_test.sh WINE_RUN SERVER_EXE LOCALES
set -u
wine_run=${1:?usage: console_output_test.sh WINE_RUN SERVER_EXE}
server=${2:?}
locales=${3:?}
"$wine_run" --boot || exit 1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
usage_line='Usage: KeyferryServer [OPTION]...'
# A Linux path as cmd knows it: through drive Z:, which a Wine prefix maps
# to the root.
dos_path() {
  local path
  path=$(realpath -m "$1")
  printf 'Z:%s' "${path//\//\\}"
}
server_dos=$(dos_path "$server")

# check NAME EXPECTED_STATUS EXPECTED_FIRST_LINE COMMAND...: COMMAND's
# status and the first line of what it wrote to $work/out.
check() {
  local name=$1 want_status=$2 want_line=$3
  shift 3
  "$@"
  local status=$?
  local line
  IFS= read -r line <"$work/out"
  line=${line%$'\r'}
  [[ $status -eq $want_status ]] || fail "$name: exit status $status, not $want_status"
  if [[ $line == "$want_line" ]]; then
    echo "ok: $name"
  else
    fail "$name: the output begins with '$line', not '$want_line'"
  fi
}
to_file() { "$wine_run" "$server" "$@" >"$work/out"; }
to_pipe() {
  "$wine_run" "$server" "$@" | cat >"$work/out"
  return "${PIPESTATUS[0]}"
}
errors_to_pipe() {
  "$wine_run" "$server" "$@" 2>&1 >/dev/null | cat >"$work/out"
  return "${PIPESTATUS[0]}"
}
through_cmd() {
  "$wine_run" cmd /c "$server_dos" "$@" | cat >"$work/out"
  return "${PIPESTATUS[0]}"
}
redirected_by_cmd() {
  "$wine_run" cmd /c "$server_dos $* > $(dos_path "$work/out")"
}

check "--help to a file" 0 "$usage_line" to_file --help
check "--help to a pipe" 0 "$usage_line" to_pipe --help
check "--status to a pipe" 1 "stopped" to_pipe --status
check "--stop's error to a pipe" 1 "KeyferryServer: no server of this user is running" \
  errors_to_pipe --stop
check "a bad argument's error to a pipe" 2 "KeyferryServer: unknown option '--bogus'" \
  errors_to_pipe --bogus
check "--injector uinput is a bad command line on Windows" 2 \
  "KeyferryServer: unknown injector 'uinput' (use auto or log)" errors_to_pipe --injector uinput
check "--help through cmd /c" 0 "$usage_line" through_cmd --help
: >"$work/out"
check "--help redirected by cmd" 0 "$usage_line" redirected_by_cmd --help

# On a terminal Wine gives the program a console; each line must come as
# one piece (cursor escapes aside), not a character at a time.
script -qec "'$wine_run' '$server' --help" /dev/null >"$work/tty" </dev/null
status=$?
[[ $status -eq 0 ]] || fail "--help on a terminal: exit status $status"
if sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$work/tty" | grep -qxF -- "$usage_line"; then
  echo "ok: --help on a terminal"
else
  fail "--help on a terminal shows:"$'\n'"$(head -c 600 "$work/tty" | od -c | head -20)"
fi

# A Chinese folder in an error, in a Chinese Windows: to a pipe in code
# page 936 (GBK), on a terminal as the characters themselves.
chinese=(env LOCPATH="$locales" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8)
folder="$work/数据"
mkdir -p "$folder"
echo "not a scanner" >"$folder/TrustedScanners.txt"
said="KeyferryServer: $(dos_path "$folder")\\TrustedScanners.txt is damaged"
"${chinese[@]}" "$wine_run" "$server" --scanners --data-dir "$(dos_path "$folder")" 2>"$work/err" >/dev/null
status=$?
if [[ $status -eq 1 ]] && iconv -f GBK -t UTF-8 "$work/err" | grep -qF -- "$said"; then
  echo "ok: a Chinese folder to a pipe, in GBK"
else
  fail "a Chinese folder to a pipe (status $status):"$'\n'"$(od -c "$work/err" | head -8)"
fi
script -qec "$(printf '%q ' "${chinese[@]}" "$wine_run" "$server" --scanners --data-dir "$(dos_path "$folder")")" \
  /dev/null >"$work/tty" </dev/null
if sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$work/tty" | grep -qF -- "$said"; then
  echo "ok: a Chinese folder on a terminal"
else
  fail "a Chinese folder on a terminal shows:"$'\n'"$(head -c 600 "$work/tty" | od -c | head -20)"
fi

[[ $failures -eq 0 ]] && echo PASS || exit 1
