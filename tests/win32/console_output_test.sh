#!/usr/bin/env bash
# KeyferryServer.exe is a GUI program (no console window of its own), yet
# what it prints must reach whoever started it: a file or a pipe its
# standard handles were redirected to, cmd's, and a terminal's console.
# Runs in the booted Wine prefix of the Windows tests (wine-run.sh), with no
# server running there.
# Usage: console_output_test.sh WINE_RUN SERVER_EXE
set -u
wine_run=${1:?usage: console_output_test.sh WINE_RUN SERVER_EXE}
server=${2:?}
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

[[ $failures -eq 0 ]] && echo PASS || exit 1
