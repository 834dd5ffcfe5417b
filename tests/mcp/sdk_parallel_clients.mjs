// Many official MCP TypeScript SDK clients against one running agent endpoint at once.
//
//   node sdk_parallel_clients.mjs <mcp-connection.json> <clients> <tool> [once]
//
// Each client connects as the agent bridge does (the connection file's url and bearer token;
// the SDK opens its GET event stream after `initialize`), lists the tools, calls `tool` without
// arguments, ends its session with DELETE and closes. A client whose connection was closed before
// any answer (the endpoint, at its connection limit, may close a connection that has not shown its
// token yet: nothing on it ran) starts again, at most 5 times in all, and a failed DELETE is
// passed over; with `once`, as a new user's agent does, neither: either one fails the client.
// Prints one JSON line: {"ok": n, "failed": m, "restarts": r, "ms": from the clients' start to the
// last one's end, "openFilesErrors": failures that name "Too many open files", "errors": [first
// few]}. Exits 0 when every client ran, whatever the outcome; 1 when it could not run at all.
import { readFileSync } from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

async function oneClient(connection, index, tool, once) {
  const transport = new StreamableHTTPClientTransport(new URL(connection.url), {
    requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
  });
  const client = new Client({ name: `parallel-${index}`, version: '1.0.0' });
  try {
    await client.connect(transport);
    await client.listTools();
    const result = await client.callTool({ name: tool });
    if (result.isError) throw new Error(`tool error: ${JSON.stringify(result)}`);
    const ended = transport.terminateSession();
    await (once ? ended : ended.catch(() => {}));
  } finally {
    // A client that failed lets go of its event stream too before it starts again.
    await client.close().catch(() => {});
  }
}

let restarts = 0;

async function clientStartingAgain(connection, index, tool, once) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await oneClient(connection, index, tool, once);
    } catch (error) {
      const closedUnanswered = error?.cause?.code === 'UND_ERR_SOCKET';
      if (once || !closedUnanswered || attempt >= 5) throw error;
      ++restarts;
    }
  }
}

async function main() {
  const [connectionPath, countText, tool, mode] = process.argv.slice(2);
  if (!connectionPath || !countText || !tool || (mode !== undefined && mode !== 'once')) {
    throw new Error('usage: sdk_parallel_clients.mjs <connection file> <clients> <tool> [once]');
  }
  const once = mode === 'once';
  const connection = JSON.parse(readFileSync(connectionPath, 'utf8'));
  const count = Number(countText);
  const started = performance.now();
  const outcomes = await Promise.allSettled(
    Array.from({ length: count }, (_, index) => clientStartingAgain(connection, index, tool, once)),
  );
  const ms = Math.round(performance.now() - started);
  const errors = outcomes.filter((o) => o.status === 'rejected').map((o) => `${o.reason}${o.reason?.cause ? ` (${o.reason.cause.code ?? o.reason.cause})` : ''}`);
  process.stdout.write(
    `${JSON.stringify({
      ok: count - errors.length,
      failed: errors.length,
      restarts,
      ms,
      openFilesErrors: errors.filter((e) => e.includes('Too many open files')).length,
      errors: errors.slice(0, 5),
    })}\n`,
  );
}

main().then(
  () => process.exit(0),
  (error) => {
    process.stderr.write(`sdk_parallel_clients: ${error?.stack ?? error}\n`);
    process.exit(1);
  },
);
