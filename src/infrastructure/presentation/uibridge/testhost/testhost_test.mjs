// The test host answering scripted conversations: the page-side script it
// serves, the call flows the page's browser tests drive, events injected
// into the bus, and a session log free of secrets.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import vm from 'node:vm';

import { TestHost } from './client.mjs';

async function started(t, options) {
  const host = await TestHost.start(options);
  t.after(() => host.stopCleanly());
  await host.control('startup');
  return host;
}

async function withAccount(host) {
  const { accountId } = await host.control('addAccount', {
    label: 'Office', user: '6001', server: 'pbx.test', password: 'pw6001', default: true,
  });
  return accountId;
}

async function callsOf(host) {
  const snap = await host.call('Snapshot');
  assert.equal(snap.ok, true);
  return snap.data.calls;
}

async function stateOf(host, callId) {
  const call = (await callsOf(host)).find((c) => c.callId === callId);
  return call ? call.state : 'gone';
}

test('serves the page-side script made from the operation table', async (t) => {
  const host = await started(t);
  assert.equal(host.ready.operations, 113);
  const asset = await host.asset('/uibridge-shim.js');
  assert.equal(asset.status, 200);
  assert.match(asset.contentType, /javascript/);
  const script = asset.body.toString('utf8');
  if (process.env.UIBRIDGE_SHIM && existsSync(process.env.UIBRIDGE_SHIM)) {
    assert.equal(readFileSync(process.env.UIBRIDGE_SHIM, 'utf8'), script, 'the build-time script is the same');
  }
  assert.equal((await host.asset('/nope.js')).status, 404);

  // The script over the host, as a front end installs it.
  const win = {};
  win.__uibridgeCall = (op, argsJson) => host.call(op, ...JSON.parse(argsJson));
  vm.runInNewContext(script, { window: win, console });
  const { App, on, __emit } = win.uibridge;
  assert.equal(Object.keys(App).length, 113);
  for (const hook of ['Startup', 'Quit', 'BringToFront', 'OnRegistrationStateChanged', 'SetMCPRuntime']) {
    assert.equal(typeof App[hook], 'undefined', `${hook} is not reachable`);
  }
  assert.equal((await App.Snapshot()).ok, true);
  await assert.rejects(App.HoldCall(5), /argument 1: want string, got number/);

  const seen = [];
  on('call:ended', () => { throw new Error('a broken handler'); });
  const off = on('call:ended', (p) => seen.push(p.callId));
  __emit('call:ended', { callId: 'c1' });
  off();
  __emit('call:ended', { callId: 'c2' });
  assert.deepEqual(seen, ['c1']);
});

test('dial, 180, 200, hold, resume, transfer and hang-up', async (t) => {
  const host = await started(t);
  const accountId = await withAccount(host);
  await host.control('registration', { accountId, registered: true, expiresInSec: 300 });
  const reg = await host.waitEvent('account:registrationChanged', (p) => p.registered);
  assert.equal(reg.code, 200);

  const placed = await host.call('PlaceCall', '', '6002', 'dialer-button');
  assert.equal(placed.ok, true, JSON.stringify(placed));
  const { callId } = placed.data;
  const created = await host.waitEvent('call:created', (p) => p.callId === callId);
  assert.equal(created.direction, 'outbound');
  assert.equal(await stateOf(host, callId), 'dialing');
  const [invite] = (await host.control('requests', { method: 'INVITE' })).requests;
  assert.equal(invite.target, 'sip:6002@pbx.test');
  assert.equal(invite.callId, callId);

  await host.control('ringing', { callId });
  await host.waitEvent('call:ringing', (p) => p.callId === callId);
  assert.equal(await stateOf(host, callId), 'proceeding');
  await host.control('answer', { callId });
  await host.waitEvent('call:answered', (p) => p.callId === callId);
  assert.equal(await stateOf(host, callId), 'established');

  assert.deepEqual(await host.call('HoldCall', callId), { ok: true });
  await host.waitEvent('call:held', (p) => p.callId === callId);
  assert.equal(await stateOf(host, callId), 'onHold');
  assert.deepEqual(await host.call('ResumeCall', callId), { ok: true });
  await host.waitEvent('call:resumed', (p) => p.callId === callId);

  assert.deepEqual(await host.call('BlindTransfer', callId, '6003'), { ok: true });
  const transferring = await host.waitEvent('call:transferring', (p) => p.callId === callId);
  assert.equal(transferring.target, 'sip:6003@pbx.test');
  const [refer] = (await host.control('requests', { method: 'REFER' })).requests;
  assert.equal(refer.target, 'sip:6003@pbx.test');
  await host.control('referProgress', { callId, code: 180 });
  assert.equal((await host.waitEvent('call:transferProgress', (p) => p.callId === callId)).code, 180);

  assert.deepEqual(await host.call('HangupCall', callId), { ok: true });
  const ended = await host.waitEvent('call:ended', (p) => p.callId === callId);
  assert.equal(ended.cause, 'normal');
  const entry = await host.waitEvent('history:appended', (p) => p.callId === callId);
  assert.equal(entry.result, 'answered');
  assert.deepEqual(await callsOf(host), []);
  assert.deepEqual((await host.control('requests')).requests.map((r) => r.method),
    ['REGISTER', 'SUBSCRIBE', 'INVITE', 'REINVITE', 'REINVITE', 'REFER', 'BYE']);
});

test('incoming calls: answered, declined, given up by the caller and hung up by the far end', async (t) => {
  const host = await started(t);
  await withAccount(host);

  const mark = host.log.length;
  const first = await host.control('ring', { from: 'sip:6009@pbx.test', fromDisplay: 'Carol' });
  assert.equal(first.action, 'ring');
  const created = await host.waitEvent('call:created', (p) => p.callId === first.callId);
  assert.equal(created.peerDisplay, 'Carol');
  // The account's own events travel the bus and may arrive late: left out.
  assert.deepEqual(host.log.slice(mark).filter((l) => !l.startsWith('event account:')).slice(0, 5),
    ['window unminimise', 'window show', 'window keepAbove', 'window keepAboveOff', 'event call:created'],
    'the window comes to the front before the page hears of the call');
  assert.equal(await stateOf(host, first.callId), 'incomingRinging');
  assert.deepEqual(await host.call('AnswerCall', first.callId), { ok: true });
  await host.waitEvent('call:answered', (p) => p.callId === first.callId);
  await host.control('hangup', { callId: first.callId });
  assert.equal((await host.waitEvent('call:ended', (p) => p.callId === first.callId)).cause, 'normal');

  const second = await host.control('ring', { from: 'sip:6010@pbx.test' });
  assert.deepEqual(await host.call('RejectCall', second.callId, 486), { ok: true });
  assert.equal((await host.waitEvent('call:ended', (p) => p.callId === second.callId)).cause, 'declined');
  const responses = (await host.control('requests', { method: 'RESPOND' })).requests;
  assert.deepEqual(responses.slice(-1).map((r) => [r.code, r.reason]), [[486, 'Busy Here']]);

  const third = await host.control('ring', { from: 'sip:6011@pbx.test' });
  await host.control('cancel', { callId: third.callId });
  assert.equal((await host.waitEvent('call:ended', (p) => p.callId === third.callId)).cause, 'canceled');
  assert.equal((await host.waitEvent('history:appended', (p) => p.callId === third.callId)).result, 'missed');
  assert.deepEqual(await callsOf(host), []);
});

test('registration outcomes and voicemail reach the snapshot', async (t) => {
  const host = await started(t);
  const accountId = await withAccount(host);
  await host.control('registration', { accountId, registered: false, code: 403, reason: 'Forbidden', retryInSec: 30 });
  const failed = await host.waitEvent('account:registrationChanged', (p) => p.code === 403);
  assert.deepEqual([failed.registered, failed.retrying], [false, true]);
  await host.waitEvent('account:registrationFailed', (p) => p.code === 403);
  await host.control('mwi', { accountId, waiting: true, newCount: 2, oldCount: 5 });
  await host.waitEvent('voicemail:changed', (p) => p.accountId === accountId);

  const snap = (await host.call('Snapshot')).data;
  assert.equal(snap.account, 'Office');
  assert.equal(snap.registration.reason, 'Forbidden');
  assert.deepEqual(snap.voicemail, { waiting: true, newCount: 2, oldCount: 5 });
  assert.deepEqual(snap.meetmeRooms, [{ code: '800', name: 'Sala de conferência' }]);
});

test('events published elsewhere in the program reach the page', async (t) => {
  const host = await started(t);
  const from = host.events.length;
  await host.control('publish', { event: 'message:received', payload: { accountId: 'A1', peer: 'sip:6002@pbx.test', messageId: 'M1', body: '<b>hi</b>' } });
  await host.control('publish', { event: 'contact:deleted', payload: { contactId: 'K1' } });
  await host.control('publish', { event: 'history:appended', payload: { id: 'H1', callId: 'C1', peer: '6002', result: 'missed' } });
  await host.control('uc', { type: 'queue', message: 'joined', level: 'info' });
  await host.control('deviceChange');
  await host.control('secondInstance', { args: ['tel:+5511999'] });

  assert.equal((await host.waitEvent('message:received', () => true, { from })).body, '<b>hi</b>');
  assert.deepEqual(await host.waitEvent('contact:changed', () => true, { from }), { op: 'delete', contactId: 'K1' });
  assert.equal((await host.waitEvent('history:appended', () => true, { from })).metadata, null);
  assert.deepEqual((await host.waitEvent('uc:event', () => true, { from })).actions, []);
  await host.waitEvent('device:listChanged', () => true, { from });
  assert.deepEqual(await host.waitEvent('dial:prefill', () => true, { from }), { target: '+5511999' });
  const snap = (await host.call('Snapshot')).data;
  assert.deepEqual([snap.historyRev, snap.chatRev], [1, 1]);
  await assert.rejects(host.control('publish', { event: 'call:nothing' }), /cannot publish/);
});

test('calls that cannot be made are rejected; the call log reads the host database', async (t) => {
  const host = await started(t);
  await assert.rejects(host.call('Startup'), /unknown operation/);
  await assert.rejects(host.call('HoldCall', 'a', 'b'), /too many arguments/);
  await assert.rejects(host.call('SetAutoAnswer', 'yes'), /argument 1: want boolean, got string/);
  assert.deepEqual(await host.call('SetDnd'), { ok: true }, 'a missing argument is its zero value');
  assert.deepEqual(await host.call('HistoryList'), { ok: true, data: { entries: [], rev: 0 } });
  const failed = await host.call('HoldCall', 'no-such-call');
  assert.equal(failed.error.code, 'CALL_HOLD_FAILED');
});

test('passwords and the agent token never reach the session log', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'uibridge-log-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const logPath = join(dir, 'session.log');
  const password = 'Pw-only-in-the-form-93';
  const token = 'tok-9c2f4e1a7b3d5f6e8a0b1c2d3e4f5a6b7c8d9e0f1a2';
  const host = await started(t, { args: ['--debug', '--log', logPath] });
  const accountId = await withAccount(host);
  await host.call('SaveAccount', '', 'Office', '6001', 'pbx.test', '', '', '', 'udp', 300, 30, '', password);
  await assert.rejects(host.call('HoldCall', { password }), /want string/);
  await host.control('mcpRuntime', { endpoint: 'http://127.0.0.1:8766/mcp', token });
  assert.equal((await host.call('Snapshot')).data.mcp.token, token);
  await host.control('registration', { accountId, registered: true, expiresInSec: 300 });
  await host.call('PlaceCall', '', '6002', 'dialer-key');
  await host.stop();

  const log = readFileSync(logPath, 'utf8');
  assert.match(log, /call placed/, 'the log was written');
  assert.equal(log.includes(password), false, 'no password in the log');
  assert.equal(log.includes('pw6001'), false, 'no stored password in the log');
  assert.equal(log.includes(token), false, 'no token in the log');
});

test('the address book and the profile go through the dialog answers the test sets', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'uibridge-files-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const host = await started(t);
  await withAccount(host);
  const saved = await host.call('ContactSave', '', {
    name: 'Ana Souza', methods: [{ kind: 'tel', value: '+5511987654321', primary: true }],
  });
  assert.equal(saved.ok, true);

  await host.control('dialog', { save: join(dir, 'agenda') });
  assert.deepEqual(await host.call('ContactsExport'), { ok: true, data: { file: 'agenda.vcf', format: 'vcard', count: 1 } });
  assert.match((await host.control('dialog')).proposedName, /^tovu-phone-contacts-\d{8}\.vcf$/);
  await host.call('ContactDelete', saved.data.id);

  await host.control('dialog', { open: join(dir, 'agenda.vcf') });
  const preview = await host.call('ContactsImportOpen');
  assert.equal(preview.data.new, 1);
  assert.equal((await host.call('ContactsImportApply', 'merge')).data.created, 1);
  assert.equal((await host.call('ContactsList', '98765', '', false)).data.total, 1);

  await host.control('dialog', { save: join(dir, 'perfil') });
  const exported = await host.call('ProfileExport');
  assert.equal(exported.data.file, 'perfil.json');
  assert.equal(exported.data.accounts, 1);
  await host.control('dialog', { open: '' });
  assert.deepEqual(await host.call('ProfileImportOpen'), { ok: true, data: { canceled: true } });
});
