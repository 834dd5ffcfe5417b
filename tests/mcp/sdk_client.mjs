// Drives a running agent endpoint with the official MCP TypeScript SDK client.
//
//   node sdk_client.mjs <mcp-connection.json> '<plan JSON>'
//
// The plan names what the host test prepared: {"skillKey", "sourcePath", "capability",
// "provider", "values"}. The script connects the way the agent bridge does (the connection file's
// url and bearer token), then prints one JSON line per check on standard output:
//   {"check": "initialize", ...}, {"check": "tools", "tools": [...]}, then one
//   {"check": <label>, "tool": <name>, "result": <CallToolResult>} per tool call, or
//   {"check": <label>, "tool": <name>, "rpcError": {"code", "message"}} when the call was refused.
// The host test judges the lines; this script only reports what the SDK handed it. It exits 0
// when every step ran, whatever the answers were, and 1 (with the reason on standard error) when
// it could not run.
import { readFileSync } from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { CallToolResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

function emit(line) {
  process.stdout.write(`${JSON.stringify(line)}\n`);
}

async function main() {
  const [connectionPath, planText] = process.argv.slice(2);
  if (!connectionPath) throw new Error('usage: sdk_client.mjs <connection file> [plan JSON]');
  const connection = JSON.parse(readFileSync(connectionPath, 'utf8'));
  const plan = planText ? JSON.parse(planText) : {};

  const transport = new StreamableHTTPClientTransport(new URL(connection.url), {
    requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
  });
  const client = new Client({ name: 'brimvellion-sdk-check', version: '1.0.0' });
  await client.connect(transport);
  emit({
    check: 'initialize',
    protocolVersion: transport.protocolVersion ?? null,
    capabilities: client.getServerCapabilities() ?? null,
    instructions: client.getInstructions() ?? null,
  });

  const listed = await client.listTools({ cursor: 'ignored' });
  emit({ check: 'tools', tools: listed.tools, nextCursor: listed.nextCursor ?? null });

  // One call through the SDK's own request path; `args` may be anything, even a non-object.
  async function call(label, tool, args) {
    const params = { name: tool };
    if (args !== undefined) params.arguments = args;
    try {
      const result = await client.request({ method: 'tools/call', params }, CallToolResultSchema);
      emit({ check: label, tool, result });
      return result;
    } catch (error) {
      if (!(error instanceof McpError)) throw error;
      // The SDK prefixes the message with "MCP error {code}: "; the server's own text follows.
      const prefix = `MCP error ${error.code}: `;
      const message = error.message.startsWith(prefix)
        ? error.message.slice(prefix.length)
        : error.message;
      emit({ check: label, tool, rpcError: { code: error.code, message } });
      return null;
    }
  }
  const value = (result) => (result && !result.isError ? result.structuredContent : {});

  // Projects.
  await call('no project yet', 'get_active_project');
  const created = value(
    await call('create project', 'create_project', { name: 'Agent Board', request_id: 'sdk-1' }),
  );
  const projectId = created.projectId ?? '';
  await call('list projects', 'list_projects', {});
  await call('open project', 'open_project', { project_id: projectId });
  await call('unregistered project', 'open_project', { project_id: '/nowhere/at/all' });
  await call('active project', 'get_active_project', { ignored: [1, 2] });

  // Graph.
  const text = value(
    await call('create node', 'create_node', {
      project_id: projectId,
      node_type: 'text',
      content: 'a lighthouse at dusk',
      x: 10,
      y: -3,
    }),
  ).node ?? {};
  await call('bad node type', 'create_node', { project_id: projectId, node_type: 'Text' });
  await call('update node', 'update_node', {
    project_id: projectId,
    node_id: text.id,
    title: 'Prompt',
  });
  const imported = value(
    await call('import file', 'import_file', {
      project_id: projectId,
      source_path: plan.sourcePath ?? '',
    }),
  ).node ?? {};
  await call('gallery', 'set_gallery_membership', {
    project_id: projectId,
    node_ids: [text.id, text.id],
    in_gallery: true,
  });
  await call('graph', 'list_project_graph', { project_id: '' });
  await call('search', 'search_assets', { text: 'LIGHTHOUSE' });
  await call('search limit', 'search_assets', { limit: 0 });
  await call('export', 'export_project', { project_id: projectId });
  await call('delete node', 'delete_node', { project_id: projectId, node_id: imported.id });

  // Skills.
  await call('list skills', 'list_skills');
  await call('read skill', 'read_skill', { skill_key: plan.skillKey ?? '' });
  await call('read skill without key', 'read_skill', {});
  await call('unknown skill', 'read_skill', { skill_key: 'nobody/none:none', path: null });

  // Generation.
  await call('catalog', 'get_catalog', { ignored: true });
  const request = {
    project_id: projectId,
    capability: plan.capability ?? '',
    provider: plan.provider ?? '',
    inputs: [[text.id, 'prompt']],
    values: plan.values ?? {},
  };
  await call('estimate', 'estimate_generation', request);
  await call('generate', 'generate_on_node', request);
  await call('generate without fields', 'generate_on_node', {});

  // Refusals that are protocol errors, not tool results.
  await call('unknown tool', 'List_skills');
  await call('array arguments', 'read_skill', ['x']);

  await transport.terminateSession().catch(() => {});
  await client.close();
}

main().then(
  () => process.exit(0),
  (error) => {
    process.stderr.write(`sdk_client: ${error?.stack ?? error}\n`);
    process.exit(1);
  },
);
