// The baseline of the agent endpoint's load benchmark: a minimal MCP server on the official
// TypeScript SDK (from tests/mcp/node_modules), streamable HTTP with JSON answers and one session
// per initialize, behind the same bearer check, with a `get_active_project` tool that answers a
// fixed project of the size ours answers.
//
// Usage: MCP_TOKEN=... node bench/mcp_sdk_server.mjs  (prints the port it listens on)
import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';
import http from 'node:http';

const require = createRequire(new URL('../tests/mcp/package.json', import.meta.url));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');

const token = process.env.MCP_TOKEN;
const project = {
  path: '/tmp/brim-bench/Load project',
  name: 'Load project',
  viewport: { x: 0, y: 0, zoom: 1 },
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
  creationRequestId: null,
  schemaVersion: 1,
};

function newServer() {
  const server = new McpServer({ name: 'sdk-baseline', version: '1.0.0' });
  server.registerTool('get_active_project', { description: 'The open project.' }, async () => ({
    content: [{ type: 'text', text: JSON.stringify({ project }) }],
    structuredContent: { project },
  }));
  return server;
}

const transports = new Map();

const httpServer = http.createServer((req, res) => {
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401).end();
    return;
  }
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', async () => {
    let body;
    if (chunks.length > 0) {
      try {
        body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        res.writeHead(400).end();
        return;
      }
    }
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (!transport) {
      if (sessionId || !body || body.method !== 'initialize') {
        res.writeHead(sessionId ? 404 : 400).end();
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => transports.delete(transport.sessionId);
      await newServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
});

httpServer.keepAliveTimeout = 60_000;
httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
