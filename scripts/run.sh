#!/usr/bin/env bash
# The main job of `make run`. With a display: the setup dialog, from which
# the server is started. Without one: the server in the foreground, printing
# the status of every frame, so that a scan from keyferry-scan shows at once.
set -euo pipefail
bin="$(cd "$(dirname "$0")/../build/bin" && pwd)"
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec "$bin/WlanSetupTool" "$@"
fi
injector=auto
if [[ ! -w /dev/uinput ]]; then
  # Neither a virtual keyboard nor an X display: show the key events instead.
  injector=log
  echo "No display and no /dev/uinput access: key events are printed instead of typed." >&2
fi
echo "KeyferryServer is listening on port 7757. Send a scan from another terminal:" >&2
echo "  build/bin/keyferry-scan 'hello world'" >&2
echo "Stop it with Ctrl+C or 'build/bin/KeyferryServer --stop'." >&2
exec "$bin/KeyferryServer" --verbose --injector "$injector" "$@"
