#!/usr/bin/env bash
# Installs what is missing, builds Brimvellion three times (the normal build in build/, an
# AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/, and a ThreadSanitizer build
# in build-tsan/ of the threaded core's and agent endpoint's tests only) and runs every test of each.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The official MCP client for the agent endpoint's SDK test, installed from the committed lock
# file; skipped when the lock file has not changed since the last install.
mcp_lock_sum=$(sha256sum tests/mcp/package-lock.json | cut -d' ' -f1)
if [ "$(cat tests/mcp/node_modules/.brim-lock-sum 2>/dev/null || true)" != "$mcp_lock_sum" ]; then
  (cd tests/mcp && npm ci --ignore-scripts --no-audit --no-fund)
  echo "$mcp_lock_sum" >tests/mcp/node_modules/.brim-lock-sum
fi

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"

# Line tables are enough debug information for the tests' stack traces and build much faster.
cmake -S . -B build -G Ninja -DBRIM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$jobs"

cmake -S . -B build-asan -G Ninja -DBRIM_WERROR=ON -DBRIM_SANITIZE=ON -DBRIM_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" >/dev/null
cmake --build build-asan -j "$jobs"

# ThreadSanitizer: only the targets it runs (cmake/tsan.cmake); -O1 keeps it fast enough.
cmake -S . -B build-tsan -G Ninja -DBRIM_WERROR=ON -DBRIM_TSAN=ON -DBRIM_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
cmake --build build-tsan -j "$jobs" --target desktop_core_tests mcp_endpoint_tests

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== tests: normal build =="
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== tests: sanitizer build =="
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "== tests: thread sanitizer build =="
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs"
