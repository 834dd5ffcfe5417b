// Many official MCP TypeScript SDK clients against one running agent endpoint at once.
//
//   node sdk_parallel_clients.mjs <mcp-connection.json> <clients> <tool>
//
// Each client connects as the agent bridge does (the connection file's url and bearer token;
// the SDK opens its GET event stream after `initialize`), lists the tools, calls `tool` without
// arguments and closes. Prints one JSON line: {"ok": n, "failed": m, "errors": [first few]}.
// Exits 0 when every client ran, whatever the outcome; 1 when it could not run at all.
import { readFileSync } from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

async function oneClient(connection, index, tool) {
  const transport = new StreamableHTTPClientTransport(new URL(connection.url), {
    requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
  });
  const client = new Client({ name: `parallel-${index}`, version: '1.0.0' });
  await client.connect(transport);
  await client.listTools();
  const result = await client.callTool({ name: tool });
  if (result.isError) throw new Error(`tool error: ${JSON.stringify(result)}`);
  await transport.terminateSession().catch(() => {});
  await client.close();
}

async function main() {
  const [connectionPath, countText, tool] = process.argv.slice(2);
  if (!connectionPath || !countText || !tool) {
    throw new Error('usage: sdk_parallel_clients.mjs <connection file> <clients> <tool>');
  }
  const connection = JSON.parse(readFileSync(connectionPath, 'utf8'));
  const count = Number(countText);
  const outcomes = await Promise.allSettled(
    Array.from({ length: count }, (_, index) => oneClient(connection, index, tool)),
  );
  const errors = outcomes.filter((o) => o.status === 'rejected').map((o) => `${o.reason}${o.reason?.cause ? ` (${o.reason.cause.code ?? o.reason.cause})` : ''}`);
  process.stdout.write(
    `${JSON.stringify({ ok: count - errors.length, failed: errors.length, errors: errors.slice(0, 5) })}\n`,
  );
}

main().then(
  () => process.exit(0),
  (error) => {
    process.stderr.write(`sdk_parallel_clients: ${error?.stack ?? error}\n`);
    process.exit(1);
  },
);
