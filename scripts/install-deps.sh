#!/usr/bin/env bash
# Installs every Debian package that building and testing Brimvellion needs.
# Non-interactive and idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the native side
  libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev libicu-dev libfmt-dev libzip-dev
  libglib2.0-dev libcurl4-openssl-dev ca-certificates
  # HTTP fakes of the maker's service in tests; the curl and unzip programs for benchmark baselines
  libcpp-httplib-dev zlib1g-dev curl unzip
  # the desktop window: GTK, WebKitGTK, the embedded front-end's compression, the media plug-ins
  # the web view plays video and audio with (-bad and -libav for H.264 and AAC)
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # the X error handler (Xlib), and the SVG loader of the window's embedded icon
  libx11-dev librsvg2-common
  # the agent endpoint's HTTP server (Boost.Beast and Asio, headers only)
  libboost1.81-dev
  # the updater's signature check (Ed25519, BLAKE2b)
  libsodium-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # desktop integration: the link handler's desktop entry
  xdg-utils desktop-file-utils
  # the desktop's secret store (the refresh token of the signed-in account)
  libsecret-1-dev
  # the window's tests: their own display and session bus; the keyring tests: their own Secret
  # Service, and secret-tool to look at what was stored
  xvfb xauth dbus gnome-keyring libsecret-tools
  # the window's tests: a real click of the user, through the display server
  xdotool
  # xprop: the window's class and icon as other clients see them
  x11-utils
  # throwaway update-signing keys and signatures in the updater's tests
  minisign
  # the agent endpoint's load benchmark
  wrk
  # the Gallery search benchmark's project set-up through the command runner
  python3
)

# Node.js and npm run the official MCP client against the agent endpoint in the tests. A Node
# with its own npm may already be installed, and Debian's npm package conflicts with it.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
