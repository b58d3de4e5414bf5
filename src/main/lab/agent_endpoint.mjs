// The running program's agent endpoint, seen by the MCP client and over the
// REST routes. TOVU_MCP_URL and TOVU_MCP_TOKEN come from the program's own
// snapshot; its settings allow outbound calls to 6002 only. TOVU_MCP_PEER
// is a peer that answers one call and takes the caller's BYE.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = process.env.TOVU_MCP_URL;
const token = process.env.TOVU_MCP_TOKEN;
const api = new URL('/api/calls', url).toString();
const auth = { Authorization: `Bearer ${token}` };

// A peer that answers, inside the allow-list (its user part is 6002).
const peer = process.env.TOVU_MCP_PEER;

async function connect(bearer) {
  const client = new Client({ name: 'tovu-program-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  await client.connect(transport);
  return { client, transport };
}

const post = (target, headers = auth) =>
  fetch(api, {
    method: 'POST',
    headers: { ...headers, 'Content-Type': 'application/json' },
    body: JSON.stringify({ accountId: '', target, withVideo: false }),
  });

test('the allow-list refuses a target outside it, over MCP and REST', async () => {
  const { client, transport } = await connect(token);
  try {
    const refused = await client.callTool({ name: 'vorsa_place_call', arguments: { target: '7001' } });
    assert.equal(refused.isError, true);
    assert.equal(JSON.parse(refused.content[0].text).code, 'CONFIRM_REQUIRED');
  } finally {
    await transport.terminateSession();
    await client.close();
  }
  const rest = await post('7001');
  assert.equal(rest.status, 403);
  assert.equal((await rest.json()).code, 'CONFIRM_REQUIRED');
});

test('a wrong or missing token is refused', async () => {
  await assert.rejects(connect('not-the-token'), /401|unauthorized/i);
  assert.equal((await post('6002', {})).status, 401);
});

// The endpoint offers no push: the client polls, with a short pause so as
// not to spin, until the event comes or the overall deadline passes.
async function pollUntil(client, callId, name, state) {
  const deadline = Date.now() + 40000;
  while (!state.names.includes(name) && Date.now() < deadline) {
    const polled = await client.callTool({ name: 'vorsa_poll_events', arguments: { sinceCursor: state.cursor } });
    assert.equal(polled.isError, undefined, polled.content?.[0]?.text);
    state.cursor = polled.structuredContent.cursor;
    for (const e of polled.structuredContent.events) if (e.callId === callId) state.names.push(e.name);
    if (!state.names.includes(name)) await new Promise((r) => setTimeout(r, 50));
  }
  assert.ok(state.names.includes(name), `${name} not in ${JSON.stringify(state.names)}`);
}

test('the MCP client places a call with vorsa_place_call, sees it answered, hangs it up and sees it end', async () => {
  const { client, transport } = await connect(token);
  try {
    const { tools } = await client.listTools();
    assert.ok(tools.some((x) => x.name === 'vorsa_place_call'));
    const placed = await client.callTool({ name: 'vorsa_place_call', arguments: { target: peer } });
    assert.equal(placed.isError, undefined, placed.content?.[0]?.text);
    assert.match(placed.structuredContent.callId, /^[0-9A-Z]{26}$/);
    const callId = placed.structuredContent.callId;
    const state = { cursor: 0, names: [] };
    await pollUntil(client, callId, 'call:answered', state);
    const hung = await client.callTool({ name: 'vorsa_hangup_call', arguments: { callId } });
    assert.equal(hung.isError, undefined, hung.content?.[0]?.text);
    await pollUntil(client, callId, 'call:ended', state);
    assert.ok(state.names.indexOf('call:answered') < state.names.indexOf('call:ended'), JSON.stringify(state.names));
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('REST: POST /api/calls places a call and answers 201', async () => {
  const placed = await post('6002');
  const body = await placed.json();
  assert.equal(placed.status, 201, JSON.stringify(body));
  assert.match(body.callId, /^[0-9A-Z]{26}$/);
});
