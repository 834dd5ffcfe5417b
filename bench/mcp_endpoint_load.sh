#!/usr/bin/env bash
# Load of the agent endpoint: wrk with 4 threads, 8 keep-alive connections and one MCP session
# per thread sends tools/call of get_active_project for 10 s (BRIM_LOAD_SECONDS), first to the
# command runner's endpoint (with a project open), then to a minimal server on the official MCP
# TypeScript SDK (bench/mcp_sdk_server.mjs). Prints calls per second and p50/p99 of both, and
# their ratio.
#
# Usage: bash bench/mcp_endpoint_load.sh [build folder, default build]
# Needs wrk, curl and node (scripts/install-deps.sh); installs the pinned SDK of tests/mcp when
# it is missing, as scripts/test.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
seconds=${BRIM_LOAD_SECONDS:-10}
runner_bin="$build/bin/brimvellion-commands"
[ -x "$runner_bin" ] || { echo "no $runner_bin: build first" >&2; exit 1; }
for tool in wrk curl node; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done
if [ ! -d tests/mcp/node_modules/@modelcontextprotocol/sdk ]; then
  (cd tests/mcp && npm ci --ignore-scripts --no-audit --no-fund)
fi

work=$(mktemp -d)
sdk_pid=""
cleanup() {
  if [ -n "${RUNNER_PID:-}" ]; then
    exec {RUNNER[1]}>&- 2>/dev/null || true
    wait "$RUNNER_PID" 2>/dev/null || true
  fi
  if [ -n "$sdk_pid" ]; then kill "$sdk_pid" 2>/dev/null || true; wait "$sdk_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Header files keep the token off every command line.
headers_for() {  # token -> file
  local file
  file=$(mktemp "$work/headers.XXXXXX")
  chmod 600 "$file"
  printf '%s\n' "Authorization: Bearer $1" "Content-Type: application/json" \
    "Accept: application/json, text/event-stream" >"$file"
  echo "$file"
}

# Opens one MCP session at `url` and prints its id.
open_session() {  # url headers-file
  local id
  id=$(curl -sS -D - -o /dev/null -H @"$2" \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"wrk-load","version":"1"}}}' \
    "$1" | tr -d '\r' | awk -F': ' 'tolower($1) == "mcp-session-id" { print $2 }')
  [ -n "$id" ] || { echo "no session from $1" >&2; exit 1; }
  curl -sS -o /dev/null -H @"$2" -H "Mcp-Session-Id: $id" -H "MCP-Protocol-Version: 2025-06-18" \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$1"
  echo "$id"
}

# Runs wrk against `url` with four fresh sessions; prints wrk's RESULT line.
load() {  # url token
  local headers sessions=""
  headers=$(headers_for "$2")
  for _ in 1 2 3 4; do sessions+="$(open_session "$1" "$headers"),"; done
  MCP_TOKEN="$2" MCP_SESSIONS="$sessions" \
    wrk -t4 -c8 -d"${seconds}s" --latency -s bench/mcp_load.lua "$1" | grep '^RESULT'
}

# The program: the command runner with the endpoint, held open as a coprocess with a project open.
home="$work/home"
mkdir -p "$home/projects"
coproc RUNNER { HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  exec "$runner_bin" --mcp-endpoint 2>"$work/runner-stderr.txt"; }
printf '%s\n' "{\"id\":1,\"cmd\":\"create_project\",\"args\":{\"parentDir\":\"$home/projects\",\"name\":\"Load project\"}}" >&"${RUNNER[1]}"
# Events come before the reply.
while IFS= read -r reply <&"${RUNNER[0]}"; do
  case "$reply" in '{"id":1,'*) break ;; esac
done
case "$reply" in '{"id":1,"ok"'*) ;; *) echo "create_project: $reply" >&2; exit 1 ;; esac
connection="$home/.local/share/com.brimvellion.desktop/mcp-connection.json"
port=$(node -e 'process.stdout.write(String(JSON.parse(require("fs").readFileSync(process.argv[1])).port))' "$connection")
token=$(node -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1])).token)' "$connection")
ours=$(load "http://127.0.0.1:$port/mcp" "$token")

sdk_token=$(node -e 'process.stdout.write(require("crypto").randomUUID())')
exec {sdk_out}< <(MCP_TOKEN="$sdk_token" exec node bench/mcp_sdk_server.mjs)
sdk_pid=$!
IFS= read -r sdk_port <&"$sdk_out"
theirs=$(load "http://127.0.0.1:$sdk_port/mcp" "$sdk_token")

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
printf '%-28s %12s %10s %10s %8s\n' "server" "calls/s" "p50 ms" "p99 ms" "failed"
printf '%-28s %12s %10s %10s %8s\n' "Brimvellion endpoint" "$(field calls_per_s "$ours")" \
  "$(field p50_ms "$ours")" "$(field p99_ms "$ours")" "$(field failed "$ours")"
printf '%-28s %12s %10s %10s %8s\n' "MCP TypeScript SDK (Node)" "$(field calls_per_s "$theirs")" \
  "$(field p50_ms "$theirs")" "$(field p99_ms "$theirs")" "$(field failed "$theirs")"
awk -v a="$(field calls_per_s "$ours")" -v b="$(field calls_per_s "$theirs")" \
  'BEGIN { if (b > 0) printf "ratio: %.1fx the SDK server'"'"'s calls per second\n", a / b }'
