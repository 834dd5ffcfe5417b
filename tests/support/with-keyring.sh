#!/usr/bin/env bash
# Runs a command (a whole test binary) with a Secret Service of its own, so that a test never
# reaches the developer's keyring or session bus:
#
#   with-keyring.sh PROGRAM [ARGS...]
#
# The program gets a temporary HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR, a
# session bus of its own (dbus-run-session), and on it an unlocked gnome-keyring-daemon serving
# only the Secret Service. BRIM_KEYRING_SESSION=1 tells the tests that they run inside it.
set -euo pipefail

if [ -z "${BRIM_KEYRING_BUS:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/brim-keyring-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/data" "$work/config"
  mkdir -m 0700 "$work/runtime"
  status=0
  HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
    XDG_RUNTIME_DIR="$work/runtime" BRIM_KEYRING_BUS=1 \
    dbus-run-session -- "$0" "$@" || status=$?
  exit "$status"
fi
unset BRIM_KEYRING_BUS

keyring_pid=""
cleanup() {
  if [ -n "$keyring_pid" ]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The password only unlocks this throw-away keyring, which lives in the temporary home.
printf '%s' "brim-test-keyring" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$XDG_RUNTIME_DIR/keyring.log" 2>&1 &
keyring_pid=$!

has_secret_service() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q "boolean true"
}
for _ in $(seq 1 100); do
  has_secret_service && break
  if ! kill -0 "$keyring_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! has_secret_service; then
  echo "with-keyring.sh: gnome-keyring-daemon did not start:" >&2
  cat "$XDG_RUNTIME_DIR/keyring.log" >&2
  exit 1
fi

export BRIM_KEYRING_SESSION=1
status=0
"$@" || status=$?
exit "$status"
