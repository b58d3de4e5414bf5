// tools/call of qiv_health through the official MCP client over TLS, as an
// agent makes it: p50 and p99 of 2,000 calls after 100 to warm up, and the
// connections the client opened for them.
//
//   node sdk_health.mjs [label=]<server program> ...
//
// Each program is the endpoint's test server (testserver --tls DIR); all
// serve the same minted identity, which the client trusts through
// NODE_EXTRA_CA_CERTS. The programs take turns, three rounds each, so that
// they are measured side by side under the same load.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import dc from 'node:diagnostics_channel';

const calls = 2000;
const warmup = 100;
const rounds = 3;

async function measure(program, dir) {
  const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
  const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
  let connections = 0;
  dc.subscribe('undici:client:connected', () => {
    connections++;
  });
  const server = spawn(program, ['--tls', dir], { stdio: ['pipe', 'pipe', 'ignore'] });
  const [line] = await once(createInterface({ input: server.stdout }), 'line');
  const info = JSON.parse(line);
  const client = new Client({ name: 'bench', version: '1' });
  const transport = new StreamableHTTPClientTransport(new URL(info.url), {
    requestInit: { headers: { Authorization: `Bearer ${info.token}` } },
  });
  await client.connect(transport);
  for (let i = 0; i < warmup; i++) await client.callTool({ name: 'qiv_health', arguments: {} });
  const before = connections;
  const ms = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await client.callTool({ name: 'qiv_health', arguments: {} });
    ms.push(performance.now() - t0);
  }
  const opened = connections - before;
  await client.close();
  server.stdin.end();
  await once(server, 'exit');
  ms.sort((a, b) => a - b);
  return { p50: ms[Math.floor(0.5 * (ms.length - 1))], p99: ms[Math.floor(0.99 * (ms.length - 1))], opened };
}

if (process.argv[2] === '--child') {
  console.log(JSON.stringify(await measure(process.argv[3], process.argv[4])));
  process.exit(0);
}

const programs = process.argv.slice(2).map((a, i) => {
  const eq = a.indexOf('=');
  return eq > 0 ? { label: a.slice(0, eq), path: a.slice(eq + 1) } : { label: `server${i + 1}`, path: a };
});
if (programs.length === 0) {
  console.error('usage: node sdk_health.mjs [label=]<server program> ...');
  process.exit(2);
}
const dir = mkdtempSync(join(tmpdir(), 'tovu-sdk-bench-'));
try {
  execFileSync(programs[0].path, ['--mint', dir]);
  const env = { ...process.env, NODE_EXTRA_CA_CERTS: join(dir, 'mcp-tls', 'cert.pem') };
  const results = new Map(programs.map((p) => [p.label, []]));
  for (let r = 0; r < rounds; r++) {
    for (const p of programs) {
      const out = execFileSync(process.execPath, [new URL(import.meta.url).pathname, '--child', p.path, dir], { env });
      results.get(p.label).push(JSON.parse(out));
    }
  }
  console.log(`tools/call qiv_health over TLS, ${calls} calls per round, ${rounds} rounds (median of rounds)`);
  for (const [label, rs] of results) {
    const median = (k) => rs.map((x) => x[k]).sort((a, b) => a - b)[Math.floor(rs.length / 2)];
    console.log(
      `${label.padEnd(10)} p50 ${median('p50').toFixed(3)} ms  p99 ${median('p99').toFixed(3)} ms  ` +
        `connections opened per ${calls} calls: ${median('opened')}`,
    );
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
