#!/usr/bin/env bash
# Installs what is missing, builds Brimvellion, registers it as the handler of brimvellion://
# links (so sign-in links from the browser reach it) and starts it. Arguments are passed on.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

# The desktop entry names this build's executable. Installing it again replaces it, so running
# this script twice leaves one entry and one handler.
executable="$PWD/build/bin/brimvellion"
# Exec= of the desktop entry format: the path in double quotes with \ " ` $ escaped, then every
# backslash doubled once more by the format's string rule.
quoted=$(printf '%s' "$executable" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
entry_dir=$(mktemp -d)
trap 'rm -rf "$entry_dir"' EXIT
shopt -u patsub_replacement 2>/dev/null || true
template=$(<data/com.brimvellion.desktop.desktop.in)
printf '%s\n' "${template//@EXEC@/\"$quoted\"}" >"$entry_dir/com.brimvellion.desktop.desktop"
mkdir -p "$applications"
desktop-file-install --dir="$applications" --rebuild-mime-info-cache \
  "$entry_dir/com.brimvellion.desktop.desktop"
xdg-mime default com.brimvellion.desktop.desktop x-scheme-handler/brimvellion
# The icon the entry and the window name.
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
mkdir -p "$icons"
cp data/com.brimvellion.desktop.svg "$icons/com.brimvellion.desktop.svg"
gtk-update-icon-cache -q -t "${icons%/scalable/apps}" 2>/dev/null || true
rm -rf "$entry_dir"
trap - EXIT

exec "$executable" "$@"
