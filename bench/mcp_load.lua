-- wrk script for the agent endpoint's load benchmark (bench/mcp_endpoint_load.sh): every request
-- is a tools/call of get_active_project inside one of the MCP sessions made before wrk started.
--
-- Environment: MCP_TOKEN (the bearer token) and MCP_SESSIONS (session ids separated by commas,
-- one per wrk thread).

local token = os.getenv("MCP_TOKEN")
local sessions = {}
for id in string.gmatch(os.getenv("MCP_SESSIONS") or "", "[^,]+") do
  sessions[#sessions + 1] = id
end

local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("session", sessions[(counter - 1) % #sessions + 1])
  table.insert(threads, thread)
end

local body = '{"jsonrpc":"2.0","id":1,"method":"tools/call",'
  .. '"params":{"name":"get_active_project","arguments":{}}}'
local prepared
failures = 0

function init(args)
  prepared = wrk.format("POST", "/mcp", {
    ["Authorization"] = "Bearer " .. token,
    ["Content-Type"] = "application/json",
    ["Accept"] = "application/json, text/event-stream",
    ["Mcp-Session-Id"] = session,
    ["MCP-Protocol-Version"] = "2025-06-18",
  }, body)
end

function request()
  return prepared
end

-- An answer counts only when it is a JSON-RPC result of a call that did not fail.
function response(status, headers, answer)
  if status ~= 200 or not string.find(answer, '"result"', 1, true)
      or string.find(answer, '"isError":true', 1, true) then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  local failed = 0
  for _, thread in ipairs(threads) do
    failed = failed + thread:get("failures")
  end
  local seconds = summary.duration / 1e6
  io.write(string.format("RESULT calls=%d calls_per_s=%.0f p50_ms=%.3f p99_ms=%.3f failed=%d\n",
    summary.requests, summary.requests / seconds, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, failed))
end
