#!/usr/bin/env node
// The Brimvellion agent bridge: relays an agent's MCP messages, one JSON message per line on
// standard input, to the MCP endpoint of the running Brimvellion application, and writes each
// answer as one line on standard output.
//
// The endpoint is the one `mcp-connection.json` in the application's data folder names
// ($XDG_DATA_HOME, else ~/.local/share, then com.brimvellion.desktop). The application writes a
// new file, with a new port and token, at every start; the bridge reads it again whenever the
// endpoint turns it away (404 unknown session, 401 old token, connection refused or reset),
// opens a new session with the agent's own `initialize` parameters and sends the message once
// more. A `tools/call` is sent once more only when it certainly did not run: its connection was
// refused, or the endpoint turned it away (401, 404) before doing anything; after a reset the
// agent gets an error instead, since the endpoint may have run it. While no running application
// is named, requests are answered with the JSON-RPC error -32000 "Brimvellion is not running";
// while a named one cannot be reached, with -32603. Notifications are dropped either way.
//
// The token goes only to http://127.0.0.1:<port>/mcp and is never written anywhere.
// Node.js 18 or newer; no dependencies.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const NOT_RUNNING_CODE = -32000;
const NOT_RUNNING_MESSAGE = 'Brimvellion is not running';
const ENDPOINT_ERROR_CODE = -32603;
const DELETE_TIMEOUT_MS = 1000;
// How long the bridge waits, once its input has closed, for the answers still on their way.
const PENDING_TIMEOUT_MS = 1000;
const TOKEN_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// Few sockets, so that one busy agent leaves the endpoint's connections to the others: tool calls
// take at most 8; every other request (initialize, ping, tools/list, notifications, the session's
// DELETE) goes through 2 more that tool calls never hold, so that it never waits behind slow
// calls. An idle socket is closed before the endpoint's own idle limit (60 s) would close it under
// a request.
const toolCallSockets = new http.Agent({
  keepAlive: true,
  maxSockets: 8,
  maxFreeSockets: 8,
  timeout: 30000,
});
const otherSockets = new http.Agent({
  keepAlive: true,
  maxSockets: 2,
  maxFreeSockets: 2,
  timeout: 30000,
});

// ---- The connection file -----------------------------------------------------------------------

function connectionFilePath() {
  const data = process.env.XDG_DATA_HOME;
  const base =
    data && path.isAbsolute(data) ? data : path.join(os.homedir(), '.local', 'share');
  return path.join(base, 'com.brimvellion.desktop', 'mcp-connection.json');
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// The endpoint the file names, or null when there is none to use: no file, a file that is not
// the application's, an address other than this machine's loopback, or a process that is gone.
function readConnection() {
  let info;
  try {
    info = JSON.parse(fs.readFileSync(connectionFilePath(), 'utf8'));
  } catch {
    return null;
  }
  if (!info || typeof info !== 'object') return null;
  const { url, token, port, pid } = info;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  if (url !== `http://127.0.0.1:${port}/mcp`) return null;
  if (typeof token !== 'string' || !TOKEN_PATTERN.test(token)) return null;
  if (Number.isInteger(pid) && pid > 0 && !processAlive(pid)) return null;
  return { port, token };
}

// ---- HTTP --------------------------------------------------------------------------------------

// One exchange with the endpoint: resolves with {status, headers, body}, or rejects with the
// socket's error (error.code ECONNREFUSED, ECONNRESET, ...).
function post(
  connection,
  session,
  body,
  { method = 'POST', timeoutMs = 0, agent = otherSockets } = {},
) {
  return new Promise((resolve, reject) => {
    const headers = {
      Authorization: `Bearer ${connection.token}`,
      Accept: 'application/json, text/event-stream',
    };
    if (method === 'POST') {
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    if (session.id) headers['Mcp-Session-Id'] = session.id;
    if (session.protocolVersion) headers['MCP-Protocol-Version'] = session.protocolVersion;
    const request = http.request(
      { host: '127.0.0.1', port: connection.port, path: '/mcp', method, headers, agent },
      (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () =>
          resolve({
            status: response.statusCode,
            headers: response.headers,
            body: Buffer.concat(chunks).toString('utf8'),
          }),
        );
        response.on('error', reject);
      },
    );
    request.on('error', reject);
    if (timeoutMs > 0) {
      request.setTimeout(timeoutMs, () => request.destroy(new Error('timed out')));
    }
    if (method === 'POST') request.end(body);
    else request.end();
  });
}

// The JSON-RPC messages of an answer, each as {message, line}: one JSON body, or the data of each
// server-sent event. `line` is the endpoint's own text on one line (a line break in JSON text is
// white space), so ids and numbers reach the agent exactly as the endpoint wrote them.
function answerMessages(reply) {
  const type = String(reply.headers['content-type'] || '');
  const texts = [];
  if (type.includes('text/event-stream')) {
    for (const event of reply.body.split(/\r?\n\r?\n/)) {
      const data = event
        .split(/\r?\n/)
        .filter((line) => line.startsWith('data:'))
        .map((line) => line.slice(5).replace(/^ /, ''));
      if (data.length > 0) texts.push(data.join('\n'));
    }
  } else if (reply.body.trim() !== '') {
    texts.push(reply.body);
  }
  const messages = [];
  for (const text of texts) {
    try {
      messages.push({ message: JSON.parse(text), line: text.replace(/[\r\n]+/g, ' ').trim() });
    } catch {
      // Not JSON: nothing an agent could read.
    }
  }
  return messages;
}

// ---- The relay ---------------------------------------------------------------------------------

function writeLine(line) {
  process.stdout.write(`${line}\n`);
}

function writeMessage(message) {
  writeLine(JSON.stringify(message));
}

function errorAnswer(id, code, message) {
  return { jsonrpc: '2.0', id, error: { code, message } };
}

// A failure of the bridge's own making, told to the agent as it is (error.code EBRIDGE).
function bridgeError(message) {
  return Object.assign(new Error(message), { code: 'EBRIDGE' });
}

// What an agent's request is answered when no exchange with the endpoint succeeded: "not running"
// only when no running application is named (error.code ENOENT).
function failureAnswer(id, { error, mayHaveRun }) {
  if (error.code === 'ENOENT') return errorAnswer(id, NOT_RUNNING_CODE, NOT_RUNNING_MESSAGE);
  if (error.code === 'EBRIDGE') return errorAnswer(id, ENDPOINT_ERROR_CODE, error.message);
  let text = `Brimvellion did not answer (${error.code || error.message})`;
  if (mayHaveRun) text += '; the call may have run, so it was not sent again';
  return errorAnswer(id, ENDPOINT_ERROR_CODE, text);
}

function isRequest(message) {
  return (
    message !== null &&
    typeof message === 'object' &&
    !Array.isArray(message) &&
    typeof message.method === 'string' &&
    'id' in message
  );
}

function isToolCall(message) {
  return isRequest(message) && message.method === 'tools/call';
}

// A failure after which the endpoint is asked again with a fresh session.
function isTurnedAway(outcome) {
  if (outcome.error) return ['ECONNREFUSED', 'ECONNRESET', 'EPIPE'].includes(outcome.error.code);
  return outcome.reply.status === 404 || outcome.reply.status === 401;
}

// A failure that certainly did no work: nothing was connected, or the endpoint turned the request
// away before reading what it asked. A reset or a broken pipe may come after the endpoint began.
function certainlyNotRun(outcome) {
  if (outcome.error) return outcome.error.code === 'ECONNREFUSED';
  return outcome.reply.status === 404 || outcome.reply.status === 401;
}

function noEndpoint() {
  return Object.assign(new Error('no endpoint'), { code: 'ENOENT' });
}

class Bridge {
  constructor() {
    this.connection = readConnection();
    // The session: its id and protocol version, and a number that changes with every new one.
    this.session = { id: null, protocolVersion: null, generation: 0 };
    this.initializeParams = null;
    this.renewal = null;
    // Why the last renewal found no session: an error for failureAnswer.
    this.renewalFailure = null;
    this.opening = null;
    this.nextRenewalId = 1;
  }

  // `toolCall`: the message is a tools/call, which goes through the tool calls' sockets.
  async send(body, session = this.session, toolCall = false) {
    if (!this.connection) return { error: noEndpoint() };
    const agent = toolCall ? toolCallSockets : otherSockets;
    try {
      return { reply: await post(this.connection, session, body, { agent }) };
    } catch (error) {
      return { error };
    }
  }

  // True when the agent has initialized but the bridge holds no session for it: a session without
  // an id counts as none (the endpoint would refuse every request in it).
  needsSession() {
    return this.initializeParams !== null && !this.session.id;
  }

  // Reads the connection file again and, when the agent has initialized, opens a new session
  // with its parameters (the answer is swallowed) and announces it initialized. One renewal at a
  // time: callers that saw the same session fail share it. A renewal that opens no session leaves
  // the bridge without one, so the next request tries again; `renewalFailure` says why.
  renew(failedGeneration) {
    if (this.renewal) return this.renewal;
    if (this.session.generation !== failedGeneration) return Promise.resolve();
    this.renewal = (async () => {
      this.connection = readConnection();
      const fresh = { id: null, protocolVersion: null, generation: failedGeneration + 1 };
      this.renewalFailure = this.connection ? null : noEndpoint();
      if (this.connection && this.initializeParams) {
        const initialize = JSON.stringify({
          jsonrpc: '2.0',
          id: `brimvellion-bridge-${this.nextRenewalId++}`,
          method: 'initialize',
          params: this.initializeParams,
        });
        const outcome = await this.send(initialize, fresh);
        if (outcome.error) {
          this.renewalFailure = outcome.error;
        } else if (outcome.reply.status !== 200) {
          this.renewalFailure = bridgeError(`Brimvellion answered HTTP ${outcome.reply.status}`);
        } else {
          this.adoptSession(fresh, outcome.reply);
          if (fresh.id) {
            const initialized = JSON.stringify({
              jsonrpc: '2.0',
              method: 'notifications/initialized',
            });
            await this.send(initialized, fresh);
            fresh.announced = true;
          } else {
            this.renewalFailure = bridgeError('Brimvellion opened no session');
          }
        }
      }
      this.session = fresh;
    })().finally(() => {
      this.renewal = null;
    });
    return this.renewal;
  }

  adoptSession(session, reply) {
    const id = reply.headers['mcp-session-id'];
    if (typeof id === 'string' && id !== '') session.id = id;
    for (const { message } of answerMessages(reply)) {
      const version = message && message.result && message.result.protocolVersion;
      if (typeof version === 'string') session.protocolVersion = version;
    }
  }

  async relay(line) {
    let message = null;
    try {
      message = JSON.parse(line);
    } catch {
      // Sent on as it is: the endpoint answers what it cannot read.
    }
    const request = isRequest(message);
    const id = request ? message.id : null;
    const outcome =
      request && message.method === 'initialize'
        ? await this.relayInitialize(line, message)
        : await this.relayInSession(line, message);
    if (!outcome) return;

    if (outcome.error) {
      if (request || message === null) writeMessage(failureAnswer(id, outcome));
      return;
    }
    const { reply } = outcome;
    if (reply.status === 202) return;
    const answers = answerMessages(reply);
    for (const answer of answers) writeLine(answer.line);
    if (answers.length === 0 && (request || message === null)) {
      writeMessage(errorAnswer(id, ENDPOINT_ERROR_CODE, `Brimvellion answered HTTP ${reply.status}`));
    }
  }

  // The agent's own initialize opens a new session on the endpoint the file names now; its
  // parameters are kept for the sessions the bridge opens later on the agent's behalf.
  relayInitialize(line, message) {
    const opening = this.openSession(line, message);
    this.opening = opening;
    opening.finally(() => {
      if (this.opening === opening) this.opening = null;
    });
    return opening;
  }

  async openSession(line, message) {
    this.initializeParams = message.params === undefined ? {} : message.params;
    if (this.renewal) await this.renewal;
    this.connection = readConnection();
    const fresh = { id: null, protocolVersion: null, generation: this.session.generation + 1 };
    let outcome = await this.send(line, fresh);
    if (isTurnedAway(outcome)) {
      this.connection = readConnection();
      outcome = await this.send(line, fresh);
    }
    if (outcome.reply && outcome.reply.status === 200) {
      this.adoptSession(fresh, outcome.reply);
      this.session = fresh;
    }
    return outcome;
  }

  // Everything else goes into the current session, renewed once when the endpoint turns it away
  // (a tools/call only when it certainly did not run). Nothing is answered (undefined) for a
  // notifications/initialized that a renewal has sent.
  async relayInSession(line, message) {
    // What follows an initialize belongs to the session it opens.
    if (this.opening) await this.opening.catch(() => {});
    if (this.renewal) await this.renewal;
    if (!this.connection || this.needsSession()) {
      const failure = await this.renewedSession(this.session.generation, message);
      if (failure !== null) return failure;
    }
    const generation = this.session.generation;
    const toolCall = isToolCall(message);
    const outcome = await this.send(line, this.session, toolCall);
    if (!isTurnedAway(outcome)) return outcome;
    if (toolCall && !certainlyNotRun(outcome)) {
      return outcome.error ? { error: outcome.error, mayHaveRun: true } : outcome;
    }
    const failure = await this.renewedSession(generation, message);
    if (failure !== null) return failure;
    return this.send(line, this.session, toolCall);
  }

  // Renews the session that `generation` names. Answers null when the message is to go into the
  // session there is now, undefined when nothing is to be sent or answered, or the outcome to
  // answer when there is no session to send it in.
  async renewedSession(generation, message) {
    await this.renew(generation);
    if (this.needsSession()) return { error: this.renewalFailure || noEndpoint() };
    if (message && message.method === 'notifications/initialized' && this.session.announced) {
      return undefined;
    }
    return null;
  }

  // Ends the session on the endpoint, waiting at most a second.
  async close() {
    if (!this.connection || !this.session.id) return;
    try {
      await post(this.connection, this.session, '', { method: 'DELETE', timeoutMs: DELETE_TIMEOUT_MS });
    } catch {
      // Best effort: the endpoint expires idle sessions anyway.
    }
  }
}

function main() {
  const bridge = new Bridge();
  const pending = new Set();
  process.stdout.on('error', () => process.exit(0));

  const input = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  input.on('line', (line) => {
    if (line.trim() === '') return;
    const relayed = bridge.relay(line).catch(() => {});
    pending.add(relayed);
    relayed.finally(() => pending.delete(relayed));
  });
  input.on('close', async () => {
    // An answer the endpoint holds back must not keep the bridge alive.
    let waited;
    await Promise.race([
      Promise.allSettled([...pending]),
      new Promise((resolve) => {
        waited = setTimeout(resolve, PENDING_TIMEOUT_MS);
      }),
    ]);
    clearTimeout(waited);
    const timer = setTimeout(() => process.exit(0), DELETE_TIMEOUT_MS + 200);
    await bridge.close();
    clearTimeout(timer);
    toolCallSockets.destroy();
    otherSockets.destroy();
    process.exit(0);
  });
}

main();
