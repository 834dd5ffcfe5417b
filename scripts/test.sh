#!/usr/bin/env bash
# Installs what is missing, builds Brimvellion twice (the normal build in build/, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/) and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"

# Line tables are enough debug information for the tests' stack traces and build much faster.
cmake -S . -B build -G Ninja -DBRIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

cmake -S . -B build-asan -G Ninja -DBRIM_WERROR=ON -DBRIM_SANITIZE=ON -DBRIM_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" >/dev/null
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== tests: normal build =="
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== tests: sanitizer build =="
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
