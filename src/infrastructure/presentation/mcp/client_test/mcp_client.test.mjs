// The agent endpoint seen by the official MCP client: it validates every
// structured result against the tool's output schema, so drift fails here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dc from 'node:diagnostics_channel';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const serverPath = process.env.TOVU_MCP_TESTSERVER;
const tlsDir = process.env.TOVU_MCP_TLS_DIR; // set: the server serves HTTPS with the identity there
let server;
let info;

before(async () => {
  assert.ok(serverPath, 'TOVU_MCP_TESTSERVER names the test server');
  server = spawn(serverPath, tlsDir ? ['--tls', tlsDir] : [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await once(createInterface({ input: server.stdout }), 'line');
  info = JSON.parse(line);
});

after(async () => {
  server.stdin.end(); // the server stops when its input ends
  const [code] = await once(server, 'exit');
  assert.equal(code, 0);
});

function connectTo(token) {
  const client = new Client({ name: 'tovu-endpoint-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(info.url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  return { client, transport };
}

test('the url has the scheme of the transport', () => {
  assert.match(info.url, tlsDir ? /^https:\/\/127\.0\.0\.1:\d+\/mcp$/ : /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
});

test('connects with the token, lists, calls and ends the session', async () => {
  const { client, transport } = connectTo(info.token);
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, 'qiv-tovu-platform');
  assert.ok(transport.sessionId, 'the server named a session');

  const { tools } = await client.listTools();
  assert.equal(tools.length, 28);
  assert.deepEqual(tools.slice(0, 2).map((t) => t.name), ['qiv_health', 'vorsa_place_call']);
  assert.deepEqual(tools.find((t) => t.name === 'vorsa_list_calls').annotations, { readOnlyHint: true });

  const health = await client.callTool({ name: 'qiv_health', arguments: {} });
  assert.deepEqual(health.structuredContent, { ok: true, name: 'qiv-tovu-platform', version: '0.0.0-test' });

  const calls = await client.callTool({ name: 'vorsa_list_calls', arguments: {} });
  assert.deepEqual(calls.structuredContent, { calls: [] });

  const events = await client.callTool({ name: 'vorsa_poll_events' });
  assert.equal(events.isError, undefined);
  assert.ok(Array.isArray(events.structuredContent.events));

  const missing = await client.callTool({ name: 'vorsa_get_call', arguments: { callId: '01KA0000000000000000000000' } });
  assert.equal(missing.isError, true);
  assert.equal(JSON.parse(missing.content[0].text).code, 'CALL_NOT_FOUND');

  const invalid = await client.callTool({ name: 'vorsa_answer_call', arguments: {} });
  assert.equal(invalid.isError, true);
  assert.match(invalid.content[0].text, /^validating "arguments": /);

  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  await client.close();
});

test('calls reuse the kept connection', async () => {
  let opened = 0;
  const count = () => {
    opened++;
  };
  const { client, transport } = connectTo(info.token);
  await client.connect(transport);
  dc.subscribe('undici:client:connected', count);
  try {
    for (let i = 0; i < 20; i++) await client.callTool({ name: 'qiv_health', arguments: {} });
  } finally {
    dc.unsubscribe('undici:client:connected', count);
    await transport.terminateSession();
    await client.close();
  }
  // Over TLS a new connection is a handshake per call. The client's pool may
  // dispatch a call before it has taken back the connection the last answer
  // came on (seen on a loaded machine), and then alternates between two kept
  // connections; a handshake per call would open twenty.
  assert.ok(opened <= 2, `${opened} connections for 20 calls`);
});

test('a wrong token is refused', async () => {
  const { client, transport } = connectTo('not-the-token');
  await assert.rejects(client.connect(transport), /401|unauthorized/i);
});
