#!/usr/bin/env bash
# Runs a command (a GUI test binary) inside a display and a session bus of its own, so that a
# test never reaches the user's display or session bus, and tests that run side by side never
# see each other's application instance.
#
#   gui_session.sh PROGRAM [ARGS...]
#
# The outer call re-runs this script under dbus-run-session; inside, Xvfb is started with
# -displayfd, which picks a free display number itself and reports it once the server accepts
# connections (no race between tests that start together).
set -euo pipefail

if [ -z "${BRIM_GUI_SESSION_BUS:-}" ]; then
  export BRIM_GUI_SESSION_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
unset BRIM_GUI_SESSION_BUS

work=$(mktemp -d "${TMPDIR:-/tmp}/brim-gui-XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
if ! read -r display <"$work/display"; then
  echo "gui_session.sh: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$display"
export GDK_BACKEND=x11
unset WAYLAND_DISPLAY
# No accessibility bus and no desktop settings daemon in this session.
export NO_AT_BRIDGE=1
export GSETTINGS_BACKEND=memory
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"

status=0
"$@" || status=$?
exit "$status"
