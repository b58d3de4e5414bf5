// The running program's agent endpoint, seen by the MCP client and over the
// REST routes. TOVU_MCP_URL and TOVU_MCP_TOKEN come from the program's own
// snapshot; its settings allow outbound calls to 6002 only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const url = process.env.TOVU_MCP_URL;
const token = process.env.TOVU_MCP_TOKEN;
const api = new URL('/api/calls', url).toString();
const auth = { Authorization: `Bearer ${token}` };

// Without an audio engine in the program a call fails at once with this
// cause; what needs a placed call then waits for a build that has one.
const noEngine = /media engine is not wired/;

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

test('the MCP client places a call with vorsa_place_call', async (t) => {
  const { client, transport } = await connect(token);
  try {
    const { tools } = await client.listTools();
    assert.ok(tools.some((x) => x.name === 'vorsa_place_call'));
    const placed = await client.callTool({ name: 'vorsa_place_call', arguments: { target: '6002' } });
    if (placed.isError && noEngine.test(placed.content[0].text)) {
      t.skip('the program has no audio engine in this build');
      return;
    }
    assert.equal(placed.isError, undefined, placed.content?.[0]?.text);
    assert.match(placed.structuredContent.callId, /^[0-9A-Z]{26}$/);
    const callId = placed.structuredContent.callId;
    // No peer answers here: the call ends by the hang-up or by its own
    // failure, whichever comes first, and the event stream says so.
    const hung = await client.callTool({ name: 'vorsa_hangup_call', arguments: { callId } });
    if (hung.isError) assert.match(hung.content[0].text, /not found|state=terminated/, hung.content[0].text);
    let cursor = 0;
    const names = [];
    const deadline = Date.now() + 40000;
    while (!names.includes('call:ended') && Date.now() < deadline) {
      const polled = await client.callTool({ name: 'vorsa_poll_events', arguments: { sinceCursor: cursor } });
      assert.equal(polled.isError, undefined, polled.content?.[0]?.text);
      cursor = polled.structuredContent.cursor;
      for (const e of polled.structuredContent.events) if (e.callId === callId) names.push(e.name);
    }
    assert.ok(names.includes('call:ended'), JSON.stringify(names));
  } finally {
    await transport.terminateSession();
    await client.close();
  }
});

test('REST: POST /api/calls places a call and answers 201', async (t) => {
  const placed = await post('6002');
  const body = await placed.json();
  if (placed.status !== 201 && noEngine.test(JSON.stringify(body))) {
    t.skip('the program has no audio engine in this build');
    return;
  }
  assert.equal(placed.status, 201, JSON.stringify(body));
  assert.match(body.callId, /^[0-9A-Z]{26}$/);
});
