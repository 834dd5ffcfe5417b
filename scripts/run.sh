#!/usr/bin/env bash
# Installs what is missing, builds Brimvellion and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

echo "Brimvellion: the desktop shell is not built yet; the libraries and tests are in build/."
