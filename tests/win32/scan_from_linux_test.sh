#!/usr/bin/env bash
# KeyferryServer.exe under Wine, scanned into from the Linux side: the Linux
# build's scanner simulator (keyferry-scan) sends every printable ASCII
# character over loopback, with Caps Lock off and then on, and the Win32
# scan target (scan_target.exe, an EDIT control under Wine) must show
# exactly that. ctest runs this on a display of its own (xvfb-run), with
# the Wine prefix named by KEYFERRY_WINEPREFIX; everything started here is
# ended on the way out.
# Usage: scan_from_linux_test.sh WINE_RUN SERVER_EXE TARGET_EXE KEYFERRY_SCAN
set -u
wine_run=${1:?usage: scan_from_linux_test.sh WINE_RUN SERVER_EXE TARGET_EXE KEYFERRY_SCAN}
server=${2:?} target=${3:?} scan=${4:?}
if [[ ! -x $scan ]]; then
  echo "FAIL: $scan is missing: build the Linux programs first (make build)" >&2
  exit 1
fi
"$wine_run" --boot || exit 1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
server_pid=
target_pid=
log=
finish() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    "$wine_run" "$server" --stop >/dev/null 2>&1
  fi
  if [[ -n $target_pid ]] && kill -0 "$target_pid" 2>/dev/null; then
    echo quit >&"${TARGET[1]}" 2>/dev/null
  fi
  "$wine_run" --end
  rm -f "$log"
}
trap finish EXIT

coproc TARGET { exec "$wine_run" "$target"; }
target_pid=$TARGET_PID
# One command to the scan target; its answer, without the line end.
ask() {
  printf '%s\n' "$1" >&"${TARGET[1]}"
  reply=
  IFS= read -r -t 60 reply <&"${TARGET[0]}" || { fail "no answer from the scan target to '$1'"; return 1; }
  reply=${reply%$'\r'}
}
IFS= read -r -t 120 ready <&"${TARGET[0]}"
if [[ ${ready%$'\r'} != ready ]]; then
  echo "FAIL: the scan target did not start: '$ready'" >&2
  exit 1
fi

# --verbose: a status line per scan, on the standard error it was given.
log=$(mktemp) || exit 1
"$wine_run" "$server" --verbose 2>"$log" &
server_pid=$!
up=
for _ in $(seq 300); do
  if (exec 3<>/dev/tcp/127.0.0.1/7757) 2>/dev/null; then up=1; break; fi
  sleep 0.1
done
[[ -n $up ]] || { echo "FAIL: KeyferryServer.exe did not listen on port 7757 within 30 s" >&2; exit 1; }

printable=
for ((c = 32; c < 127; c++)); do printable+=$(printf "\\$(printf %03o "$c")"); done
for caps in off on; do
  ask "caps $caps" && [[ $reply == ok ]] || { fail "Caps Lock $caps: $reply"; continue; }
  ask clear
  "$scan" --quiet --timeout 10000 "$printable" || fail "Caps Lock $caps: the scan got no receipt"
  ask "text ${#printable}"
  if [[ $reply != "$printable" ]]; then
    fail "Caps Lock $caps: the scan target shows"$'\n'"  '$reply'"$'\n'"instead of"$'\n'"  '$printable'"
  else
    echo "Caps Lock $caps: all ${#printable} printable ASCII characters arrived"
  fi
done
ask "caps off"
# Each status line: the frame's text (a backslash shows as \x5c), then what became of it.
scans=$(tr -d '\r' <"$log" | grep -cxF -- "97,97,81,${printable//\\/\\x5c} [typed]")
[[ $scans -eq 2 ]] || fail "--verbose wrote $scans status lines for the two scans:"$'\n'"$(cat "$log")"

"$wine_run" "$server" --stop || fail "KeyferryServer.exe --stop did not stop the server"
wait "$server_pid"
status=$?
server_pid=
[[ $status -eq 0 ]] || fail "the server ended with status $status"
echo quit >&"${TARGET[1]}"
wait "$target_pid"
status=$?
target_pid=
[[ $status -eq 0 ]] || fail "the scan target ended with status $status"
[[ $failures -eq 0 ]] && echo "PASS" || exit 1
