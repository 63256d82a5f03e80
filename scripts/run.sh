#!/usr/bin/env bash
# The main job of `make run`. With a display: the setup dialog, whose Start
# button (开始工作) starts the server; that server keeps running after the
# dialog closes. Without one: the server in the foreground, printing the
# status of every frame, so that a scan from keyferry-scan shows at once,
# until Ctrl+C. A server of this user that already runs is named, with how
# to stop it. KEYFERRY_BIN names another directory of the programs (default:
# build/bin of this tree).
set -euo pipefail
bin="${KEYFERRY_BIN:-$(cd "$(dirname "$0")/.." && pwd)/build/bin}"
here="$bin"
[[ "$bin" == "$PWD"/* ]] && here="${bin#"$PWD"/}"
stop_hint="stop it with '$here/KeyferryServer --stop'"

running() { "$bin/KeyferryServer" --status >/dev/null 2>&1; }

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  if running; then
    echo "A KeyferryServer of yours is already running: the dialog shows it as started." >&2
  else
    echo "Opening the setup dialog; press 开始工作 (Start) there to start the server." >&2
  fi
  status=0
  "$bin/WlanSetupTool" "$@" || status=$?
  if running; then
    echo "KeyferryServer keeps running after the dialog; $stop_hint." >&2
  fi
  exit "$status"
fi

if running; then
  echo "A KeyferryServer of yours is already running (started from the setup dialog, at" >&2
  echo "login or by hand), so no second one is started. Send it a scan with" >&2
  echo "  $here/keyferry-scan 'hello world'" >&2
  echo "or $stop_hint and run 'make run' again." >&2
  exit 1
fi
injector=auto
if [[ ! -w /dev/uinput ]]; then
  # Neither a virtual keyboard nor an X display: show the key events instead.
  injector=log
  echo "No display and no /dev/uinput access: key events are printed instead of typed." >&2
fi
echo "KeyferryServer is listening on port 7757. Send a scan from another terminal:" >&2
echo "  $here/keyferry-scan 'hello world'" >&2
echo "Stop it with Ctrl+C or '$here/KeyferryServer --stop'." >&2
exec "$bin/KeyferryServer" --verbose --injector "$injector" "$@"
