// The dial pad, the call screen and the incoming banner in Chromium against
// the bridge's test host: real call control behind the page, the fake SIP
// layer's far end moved by the host's controls.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';

import { join } from 'node:path';

import { axeFaults, launch, openPage, shotsDir, test } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const callState = (lib, id) => lib.eval((id) => state.calls[id] && state.calls[id].state, id);
const untilState = (lib, id, name) => lib.until(([id, name]) => state.calls[id] && state.calls[id].state === name, [id, name]);

// Types a number on the pad's keys and presses the call button; answers
// the call's identifier once the call screen shows it.
async function dialByKeys(lib, digits) {
  const { page } = lib;
  for (const d of digits) await page.click(`#keypad .key[data-key="${d}"]`);
  assert.equal(await page.inputValue('#dialInput'), digits);
  await page.click('#btnCall');
  const id = await (await lib.until(() => !document.getElementById('ovCall').hidden && state.activeCallId)).jsonValue();
  // The call's first event may show the call screen before the placing
  // answer comes back and clears the input.
  await lib.until(() => document.getElementById('dialInput').value === '');
  const { requests } = await lib.host.control('requests', { method: 'INVITE' });
  assert.equal(requests.length, 1);
  assert.equal(requests[0].callId, id);
  assert.match(requests[0].target, new RegExp(digits));
  return id;
}

// Far end rings and answers; the screen shows a running timer.
async function toEstablished(lib, id) {
  const { page } = lib;
  await lib.host.control('ringing', { callId: id });
  await untilState(lib, id, 'ringing');
  assert.equal(await page.textContent('#callStateChip'), await lib.eval(() => t('dock.ringing')));
  // While it rings the controls wait for the answer.
  assert.deepEqual(await lib.eval(() => ['cbMute', 'cbHold', 'cbDtmf'].map((i) => $(i).disabled)), [true, true, true]);
  await lib.host.control('answer', { callId: id });
  await untilState(lib, id, 'established');
  assert.equal(await page.textContent('#callStateChip'), await lib.eval(() => t('dock.inCall')));
  assert.equal(await lib.eval(() => $('cbDtmf').disabled), false);
  // The timer runs: it shows and moves past 00:00 by itself.
  await lib.until(() => $('callTimer').textContent === '00:01');
}

test('dial, ring, answer, hold, resume, keys, hang up', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  const id = await dialByKeys(lib, '6002');
  assert.equal(await callState(lib, id), 'dialing');
  await toEstablished(lib, id);

  await page.click('#cbHold');
  await untilState(lib, id, 'onHold');
  // The held mark comes with its own report, which may follow the state's.
  await lib.until(() => $('cbHold').getAttribute('aria-pressed') === 'true');
  assert.equal(await page.textContent('#callStateChip'), await lib.eval(() => t('dock.onHold')));
  assert.equal(await lib.eval(() => $('cbDtmf').disabled), true, 'no keys into a held call');
  await page.click('#cbHold');
  await untilState(lib, id, 'established');
  await lib.until(() => $('cbHold').getAttribute('aria-pressed') === 'false');
  assert.equal((await lib.host.control('requests', { method: 'REINVITE' })).requests.length, 2);

  await page.click('#cbMute');
  await lib.until((id) => state.calls[id].muted, id);
  assert.equal(await page.getAttribute('#cbMute use', 'href'), '#i-mic-off');

  // The key-pad sheet sends each key and logs what went.
  await page.click('#cbDtmf');
  await lib.until(() => !$('sheetDtmf').hidden);
  for (const d of ['1', '#', '5']) await page.click(`#dtmfPad .key[data-key="${d}"]`);
  await lib.until(() => $('dtmfLog').textContent === '1#5');
  await page.keyboard.press('Escape');
  assert.equal(await lib.eval(() => $('sheetDtmf').hidden), true, 'Esc closes the sheet before asking to hang up');
  assert.equal(await lib.eval(() => veilOpen($('confirmVeil'))), false);

  assert.equal(await lib.eval(() => $('callDevNote').hidden), true, 'devices present: nothing to say');
  await page.click('#btnHangup');
  await lib.until(() => document.getElementById('ovCall').hidden);
  assert.equal((await lib.host.control('requests', { method: 'BYE' })).requests.length, 1);
  assert.equal(await lib.eval(() => Object.keys(state.calls).length), 0);
  lib.noErrors(assert);
});

test('the far end hangs up an established call', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  // Without a microphone the call screen says so from the dialling on, and
  // follows the devices as they come and go.
  await lib.host.control('soundDevices', { capture: false });
  await page.fill('#dialInput', '(11) 6002-33.44');
  await page.press('#dialInput', 'Enter');
  const id = await (await lib.until(() => state.activeCallId)).jsonValue();
  const note = (text) => lib.until((text) => $('callDevNote').hidden === !text && $('callDevNote').textContent === text, text);
  await note('No microphone available: the other party cannot hear you');
  assert.equal(await callState(lib, id), 'dialing');
  assert.equal(await page.getAttribute('#callDevNote', 'role'), 'status');
  await lib.host.control('soundDevices', { capture: false, playback: false });
  await note('No microphone or speaker available: neither side can hear the other');
  await lib.host.control('soundDevices', { playback: false });
  await note('No speaker available: you cannot hear the call');
  await lib.host.control('soundDevices', { capture: false });
  await note('No microphone available: the other party cannot hear you');
  const { requests } = await lib.host.control('requests', { method: 'INVITE' });
  assert.match(requests[0].target, /1160023344/, 'brackets, blanks, dashes and dots are gone');
  await toEstablished(lib, id);
  await lib.host.control('soundDevices', {});
  await note('');
  await lib.host.control('hangup', { callId: id });
  await lib.until(() => $('ovCall').hidden);
  await lib.until(() => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent.includes('Call ended')));
  assert.equal(await lib.eval(() => $('callTimer').hidden), true);
  assert.equal((await lib.host.control('requests', { method: 'BYE' })).requests.length, 0, 'the page sends no BYE of its own');
  // A call ended on refused media says so; other failures keep their code.
  for (const [code, want] of [[488, 'Call ended: no common codec'], [503, 'Call ended: failed (503)']]) {
    await lib.eval(() => [...document.querySelectorAll('#toasts .toast')].forEach((e) => e.remove()));
    await lib.host.control('publish', { event: 'call:ended', payload: { callId: id, cause: 'failed', code, durationMs: 0 } });
    await lib.until((s) => [...document.querySelectorAll('#toasts .toast.warn')].some((e) => e.textContent === s), want);
  }
  lib.noErrors(assert);
});

test('Ctrl+M, Ctrl+H, Ctrl+R and Ctrl+T mute, hold, record and open the transfer sheet', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await lib.eval(() => { window.sameDocument = true; });
  const id = await establishedCall(lib, '6002');
  await page.keyboard.press('Control+m');
  await lib.until((id) => state.calls[id].muted && $('cbMute').getAttribute('aria-pressed') === 'true', id);
  await page.keyboard.press('Control+m');
  await lib.until((id) => !state.calls[id].muted, id);
  // Ctrl+R records and never reloads the page.
  await page.keyboard.press('Control+r');
  await lib.until((id) => state.recActiveCall === id && !$('recChip').hidden, id);
  assert.equal(await lib.eval(() => window.sameDocument), true);
  await page.keyboard.press('Control+h');
  await untilState(lib, id, 'onHold');
  assert.equal((await lib.host.control('requests', { method: 'REINVITE' })).requests.length, 1);
  await page.keyboard.press('Control+h');
  await untilState(lib, id, 'established');
  // From the dial pad the sheet brings its call screen back.
  await page.click('#cbAdd');
  await lib.until(() => $('ovCall').hidden);
  await page.keyboard.press('Control+t');
  await lib.until(() => !$('ovCall').hidden && !$('sheetXfer').hidden && document.activeElement === $('xferTarget'));
  lib.noErrors(assert);
});

// Presses Tab until the focus is on the element sel names; answers the
// number of presses (60 when it never got there).
async function tabsTo(lib, sel) {
  let n = 0;
  for (; n < 60; n++) {
    if (await lib.eval((s) => !!document.activeElement && document.activeElement.matches(s), sel)) break;
    await lib.page.keyboard.press('Tab');
  }
  return n;
}

// The tab stops outside the call screen and the banner, while they are up.
const stopsBehind = (lib) =>
  lib.eval(() =>
    [...document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
      .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0 && !el.closest('[inert]'))
      .filter((el) => !el.closest('#ovCall, #incBanner'))
      .map((el) => el.id || el.className),
  );

test('keyboard alone: dial, answer, hold, hang up and open the settings, counting Tabs', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await lib.until(() => document.activeElement === $('dialInput'));
  await page.keyboard.type('6002');
  await page.keyboard.press('Enter');
  const first = await (await lib.until(() => !$('ovCall').hidden && state.activeCallId)).jsonValue();
  // While it rings only hanging up is possible, and that is where the focus is.
  assert.equal(await tabsTo(lib, '#btnHangup'), 0, 'Tabs to hang up a dialled call');
  assert.deepEqual(await stopsBehind(lib), []);
  await lib.host.control('answer', { callId: first });
  await untilState(lib, first, 'established');

  // A second call rings: the banner takes the focus on Answer.
  await lib.host.control('ring', { from: 'sip:6003@pbx.test', fromDisplay: 'Beatriz' });
  await lib.until(() => !$('incBanner').hidden);
  assert.equal(await tabsTo(lib, '#btnAnswer'), 0, 'Tabs to answer');
  await page.keyboard.press('Enter');
  await lib.until(() => $('incBanner').hidden && liveCallIds().length === 2);
  const second = await lib.eval(() => state.activeCallId);
  await untilState(lib, second, 'established');
  assert.equal(await tabsTo(lib, '#cbMute'), 0, 'the focus is on the first control after answering');
  assert.deepEqual(await stopsBehind(lib), []);

  assert.equal(await tabsTo(lib, '#cbHold'), 1, 'Tabs to hold');
  await page.keyboard.press('Enter');
  await untilState(lib, second, 'onHold');
  // Transfer, record, (keys, off while held), add, hang up.
  assert.equal(await tabsTo(lib, '#btnHangup'), 4, 'Tabs from hold to hang up');
  await page.keyboard.press('Enter');
  await lib.until(() => liveCallIds().length === 1);
  assert.equal(await tabsTo(lib, '#btnHangup'), 0, 'the focus stays on hang up');
  await page.keyboard.press('Enter');
  await lib.until(() => $('ovCall').hidden && Object.keys(state.calls).length === 0);
  // The focus is back where it was before the first call.
  await lib.until(() => document.activeElement === $('dialInput'));

  // Keys, the pad's row, the tabs up to the settings.
  assert.equal(await tabsTo(lib, '.sp-tabbar .tab[data-route="#/settings/account"]'), 20, 'Tabs to the settings');
  await page.keyboard.press('Enter');
  await lib.until(() => location.hash === '#/settings/account' && !$('pane-account').hidden);
  lib.noErrors(assert);
});

test('a key pressed while the call screen is minimised goes into the dial input', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  const id = await dialByKeys(lib, '77');
  await lib.host.control('answer', { callId: id });
  await untilState(lib, id, 'established');
  await page.click('#cbAdd');
  await lib.until(() => $('ovCall').hidden && $('backToCall') && !$('backToCall').hidden);
  await page.click('#keypad .key[data-key="9"]');
  assert.equal(await page.inputValue('#dialInput'), '9');
  await page.click('#backToCall');
  await lib.until(() => !$('ovCall').hidden && $('backToCall').hidden);
  lib.noErrors(assert);
});

// While a call runs, the figures come every second, the timer ticks twice
// a second and a snapshot comes every 4 s: of all that, only the timer's
// text changes, so only it is written (every write makes the embedded
// browser lay out and paint again).
test('a steady call writes only what changes: the timer once a second, nothing for the same figures or snapshots, nothing on the root at its end', async (t) => {
  const lib = await openPage(t, browser, {
    beforeGoto: async ({ page }) => {
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
    },
  });
  const { page } = lib;
  await page.fill('#dialInput', '6002');
  await page.click('#btnCall');
  const id = await (await lib.until(() => state.activeCallId)).jsonValue();
  await lib.host.control('answer', { callId: id });
  await untilState(lib, id, 'established');
  const quality = { callId: id, jitterMs: 1, lossPct: 0, rttMs: 1, mos: 4.2, secure: true };
  await lib.eval(() => {
    window.figuresHeard = 0;
    onWire('call:qualityStats', () => window.figuresHeard++);
  });
  await lib.host.control('publish', { event: 'call:qualityStats', payload: quality });
  await lib.until(() => $('mosLabel').textContent === 'MOS 4.2');
  // The answer's toast and first snapshot go by first.
  await page.clock.runFor(6000);
  await lib.until(() => document.querySelectorAll('#toasts .toast').length === 0 && snapshotApplied === snapshotPulls);

  await lib.eval(() => {
    window.writes = [];
    new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        window.writes.push([el.closest('[id]')?.id ?? el.tagName, r.type, r.attributeName ?? '']);
      }
    }).observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const pulls = await lib.eval(() => snapshotPulls);
  for (let s = 1; s <= 8; s++) {
    await lib.host.control('publish', { event: 'call:qualityStats', payload: quality });
    await lib.until((n) => window.figuresHeard === n, s + 1);
    await page.clock.runFor(1000);
  }
  await lib.until((n) => snapshotPulls >= n + 2 && snapshotApplied === snapshotPulls, pulls);
  const writes = await lib.eval(() => window.writes);
  assert.deepEqual(
    writes.filter(([id]) => id !== 'callTimer'),
    [],
    'nothing but the timer is written',
  );
  assert.equal(writes.length, 8, 'the timer, once a second');

  // An event the host has since gone back on, whose own event was lost:
  // the next poll still puts the page right.
  const label = await lib.eval(() => $('regLabel').textContent);
  await lib.eval(() => dispatchWire('account:registrationChanged', { accountId: state.defaultAccountId, code: 503, reason: 'Lost' }));
  assert.notEqual(await lib.eval(() => $('regLabel').textContent), label);
  await page.clock.runFor(4000);
  await lib.until((text) => $('regLabel').textContent === text, label);

  // The call's end and its toast place the toasts and their lane on the
  // elements that use them: a write to the root's style would make the web
  // view style the whole page again, and the real window keeps memory each
  // time.
  await lib.eval(() => hangupActive());
  await lib.until(() => !hasCalls() && document.querySelectorAll('#toasts .toast').length > 0);
  assert.equal(await lib.eval(() => document.documentElement.getAttribute('style')), null);
  assert.ok(await lib.eval(() => parseFloat($('spViews').style.marginBottom) > 0), 'the views give the toast a lane');
  lib.noErrors(assert);
});

test('a second call shows two cards; choosing the held one resumes it', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  const first = await dialByKeys(lib, '71');
  await lib.host.control('answer', { callId: first });
  await untilState(lib, first, 'established');
  await page.click('#cbAdd');
  await lib.until(() => $('ovCall').hidden);
  await page.fill('#dialInput', '72');
  await page.click('#btnCall');
  const second = await (await lib.until((f) => state.activeCallId !== f && state.activeCallId, first)).jsonValue();
  await lib.host.control('answer', { callId: second });
  await untilState(lib, second, 'established');
  await untilState(lib, first, 'onHold');
  await lib.until(() => document.querySelectorAll('#multiCalls .call-card').length === 2);
  assert.equal(await page.getAttribute('#multiCalls .call-card.current', 'data-call-id'), second);
  await page.click(`#multiCalls .call-card[data-call-id="${first}"]`);
  await untilState(lib, first, 'established');
  await lib.until((f) => state.activeCallId === f && $('multiCalls').querySelector('.current').dataset.callId === f, first);
  lib.noErrors(assert);
});

test('pasting cleans the text: a number keeps its plus and digits, a SIP address its dots and dashes', async (t) => {
  const lib = await openPage(t, browser);
  const pasted = (text) =>
    lib.eval((text) => {
      const input = $('dialInput');
      input.value = 'old';
      const data = new DataTransfer();
      data.setData('text/plain', text);
      input.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      return input.value;
    }, text);
  for (const [text, want] of [
    ['  TEL:+55 (11) 3456-7890 ', '+551134567890'],
    ['sip: ana.lima-2@pbx.example.com ', 'sip:ana.lima-2@pbx.example.com'],
    ['201.5', '2015'],
  ]) {
    assert.equal(await pasted(text), want, text);
  }
  lib.noErrors(assert);
});

test('an empty dial input places nothing and says so', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'es-ES' } });
  await lib.page.click('#btnCall');
  await lib.until(() => document.querySelector('#toasts .toast.warn'));
  assert.equal(await lib.page.textContent('#toasts .toast.warn'), 'Escribe un número primero');
  assert.equal((await lib.host.control('requests', { method: 'INVITE' })).requests.length, 0);
  lib.noErrors(assert);
});

for (const [name, button, method, code] of [
  ['answer', '#btnAnswer', 'RESPOND', 200],
  ['decline', '#btnDecline', 'RESPOND', 486],
]) {
  test(`incoming call: ${name} from the banner`, async (t) => {
    const lib = await openPage(t, browser);
    const { page } = lib;
    const rung = await lib.host.control('ring', { from: 'sip:6002@pbx.test', fromDisplay: 'Ana Lima' });
    await lib.until(() => !$('incBanner').hidden);
    assert.equal(await page.textContent('#incName'), 'Ana Lima');
    assert.equal(await page.textContent('#incNum'), '6002');
    assert.equal(await lib.eval(() => $('ovCall').hidden), true, 'a ringing call is no card of the call screen');
    await page.click(button);
    await lib.until(() => $('incBanner').hidden);
    const { requests } = await lib.host.control('requests', { method });
    assert.ok(requests.some((r) => r.code === code), JSON.stringify(requests));
    if (code === 200) {
      await untilState(lib, rung.callId, 'established');
      await lib.until(() => !$('ovCall').hidden && !$('callTimer').hidden);
      assert.equal(await page.textContent('#callName'), 'Ana Lima');
    } else {
      await lib.until((id) => !state.calls[id], rung.callId);
      assert.equal(await lib.eval(() => $('ovCall').hidden), true);
    }
    lib.noErrors(assert);
  });
}

test('axe finds nothing serious on the live call screen, its key pad and the banner', async (t) => {
  const lib = await openPage(t, browser);
  const faults = [];
  for (const theme of ['dark', 'light']) {
    await lib.eval((th) => applyUiPrefs({ theme: th }), theme);
    const id = await (async () => {
      await lib.page.fill('#dialInput', '6002');
      await lib.page.click('#btnCall');
      return (await lib.until(() => state.activeCallId)).jsonValue();
    })();
    await lib.host.control('answer', { callId: id });
    await untilState(lib, id, 'established');
    for (const f of await axeFaults(lib)) faults.push(`${theme} call screen ${f}`);
    await lib.page.click('#cbDtmf');
    for (const f of await axeFaults(lib)) faults.push(`${theme} key pad ${f}`);
    await lib.page.click('#dtmfClose');
    await lib.page.click('#btnHangup');
    await lib.until(() => $('ovCall').hidden);
    const rung = await lib.host.control('ring', { from: 'sip:6003@pbx.test', fromDisplay: 'Bia Souza' });
    await lib.until(() => !$('incBanner').hidden);
    for (const f of await axeFaults(lib)) faults.push(`${theme} banner ${f}`);
    await lib.page.click('#btnDecline');
    await lib.until((id) => !state.calls[id], rung.callId);
  }
  assert.deepEqual(faults, []);
  lib.noErrors(assert);
});

test('quality figures, the lock and the recording chip follow the events', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  await lib.page.fill('#dialInput', '6002');
  await lib.page.click('#btnCall');
  const id = await (await lib.until(() => state.activeCallId)).jsonValue();
  assert.equal(await lib.eval(() => $('qBars').hidden), true, 'no figures yet');
  await lib.host.control('answer', { callId: id });
  await untilState(lib, id, 'established');
  const shown = () => lib.eval(() => [$('qBars').className, $('mosLabel').textContent, $('secLock').hidden]);
  for (const [payload, want] of [
    [{ mos: 4.2, secure: true }, ['q-bars', 'MOS 4.2', false]],
    [{ mos: 3.44, secure: false }, ['q-bars mid', 'MOS 3.4', true]],
    [{ mos: 2.96, secure: false }, ['q-bars bad', 'MOS 3.0', true]],
    [{ mos: 4, secure: true }, ['q-bars', 'MOS 4.0', false]],
  ]) {
    await lib.host.control('publish', { event: 'call:qualityStats', payload: { callId: id, jitterMs: 1, lossPct: 0, rttMs: 1, ...payload } });
    await lib.until((mos) => $('mosLabel').textContent === mos, want[1]);
    assert.deepEqual(await shown(), want, JSON.stringify(payload));
  }

  await lib.host.control('publish', { event: 'call:recordingStarted', payload: { callId: id, recordingId: 'R1' } });
  await lib.until(() => !$('recChip').hidden);
  assert.equal(await lib.page.getAttribute('#cbRec', 'aria-pressed'), 'true');
  await lib.host.control('publish', { event: 'call:recordingStopped', payload: { callId: id, recordingId: 'R1', durationMs: 65000 } });
  await lib.until(() => $('recChip').hidden);
  await lib.until(() => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent.startsWith('Recording saved (01:05)')));
  lib.noErrors(assert);
});

test('declining with a quick reply rejects the call first, then sends the reply', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  const rung = await lib.host.control('ring', { from: 'sip:6002@pbx.test', fromDisplay: 'Ana Lima' });
  await lib.until(() => !$('incBanner').hidden);
  await page.click('#btnDeclineMsg');
  assert.equal(await page.getAttribute('#btnDeclineMsg', 'aria-expanded'), 'true');
  assert.deepEqual(await lib.eval(() => [...document.querySelectorAll('#incReplies [role="menuitem"]')].map((e) => e.textContent)),
    ['I am on another call, I will call you back.', 'I cannot talk right now. Can you send a message?', 'One moment, I will call you shortly.']);
  // Esc closes the menu only; the call still rings.
  await page.keyboard.press('Escape');
  assert.equal(await lib.eval(() => $('incReplies').hidden && !$('incBanner').hidden), true);
  assert.equal(await page.getAttribute('#btnDeclineMsg', 'aria-expanded'), 'false');

  // The reply leaves after the 486, as a MESSAGE from the account that rang.
  await lib.eval(() => {
    window.rpcSeen = [];
    const real = rpc;
    rpc = (name, ...args) => {
      window.rpcSeen.push([name, ...args]);
      return real(name, ...args);
    };
  });
  await page.click('#btnDeclineMsg');
  await page.click('#incReplies [role="menuitem"]:nth-child(3)');
  await lib.until(() => [...document.querySelectorAll('#toasts .toast.ok')].some((e) => e.textContent.includes('Message sent to \u20686002\u2069')));
  assert.equal(await lib.eval(() => $('incBanner').hidden), true);
  const { requests } = await lib.host.control('requests', { method: 'RESPOND' });
  assert.deepEqual(requests.map((r) => r.code), [486]);
  assert.deepEqual(await lib.eval(() => window.rpcSeen.filter((c) => c[0] !== 'Snapshot')), [
    ['RejectCall', rung.callId, 486],
    ['ChatSend', lib.accountId, '6002', 'One moment, I will call you shortly.'],
  ]);
  const messages = (await lib.host.control('requests', { method: 'MESSAGE' })).requests;
  assert.equal(messages.length, 1);
  assert.match(messages[0].target, /6002/);
  assert.equal(messages[0].body, 'One moment, I will call you shortly.');
  assert.equal(messages[0].accountId, lib.accountId);
  await lib.until((id) => !state.calls[id], rung.callId);
  lib.noErrors(assert);
});

// Places a call from the dial input and lets the far end answer it.
async function establishedCall(lib, number) {
  await lib.page.fill('#dialInput', number);
  await lib.page.click('#btnCall');
  const id = await (await lib.until((n) => {
    const id = state.activeCallId;
    return id && state.peers[id] && state.peers[id].num === n && id;
  }, number)).jsonValue();
  await lib.host.control('answer', { callId: id });
  await untilState(lib, id, 'established');
  return id;
}

const toastShown = (lib, text) => lib.until((s) => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent.includes(s)), text);

test('blind transfer: the sheet asks for a target, the REFER names it, the call ends as transferred', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  const id = await establishedCall(lib, '6002');
  await page.click('#cbXfer');
  await lib.until(() => !$('sheetXfer').hidden && document.activeElement === $('xferTarget'));
  assert.equal(await page.getAttribute('#xferTabBlind', 'aria-pressed'), 'true');
  assert.equal(await page.textContent('#xferGo'), 'Transfer now');
  await page.click('#xferGo');
  await toastShown(lib, 'Enter where to transfer to');
  assert.equal((await lib.host.control('requests', { method: 'REFER' })).requests.length, 0);

  await page.fill('#xferTarget', '60-07');
  await page.click('#xferGo');
  await lib.until(() => $('sheetXfer').hidden);
  const { requests } = await lib.host.control('requests', { method: 'REFER' });
  assert.equal(requests.length, 1);
  assert.equal(requests[0].callId, id);
  assert.match(requests[0].target, /6007/);
  assert.equal(requests[0].replaces, undefined, 'a blind transfer replaces nothing');
  await untilState(lib, id, 'transferring');
  await lib.host.control('referProgress', { callId: id, code: 200 });
  await lib.until(() => $('ovCall').hidden);
  await toastShown(lib, 'Call ended: transferred');
  lib.noErrors(assert);
});

test('attended transfer: consult the target, then complete with a REFER that replaces the consultation', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  const primary = await establishedCall(lib, '6002');
  await page.click('#cbXfer');
  await page.click('#xferTabAtt');
  assert.equal(await page.textContent('#xferGo'), 'Consult first');
  await page.fill('#xferTarget', '6007');
  await page.click('#xferGo');
  const consult = await (await lib.until((p) => state.consult && state.consult.consultId !== p && state.consult.consultId, primary)).jsonValue();
  await lib.until(() => $('sheetXfer').hidden);
  const invites = (await lib.host.control('requests', { method: 'INVITE' })).requests;
  assert.equal(invites.length, 2);
  assert.equal(invites[1].callId, consult);
  assert.match(invites[1].target, /6007/);
  await lib.host.control('answer', { callId: consult });
  await untilState(lib, consult, 'established');
  await untilState(lib, primary, 'onHold');

  // The sheet comes back in attended mode, ready to complete.
  await page.click('#cbXfer');
  await lib.until(() => !$('sheetXfer').hidden);
  assert.equal(await page.getAttribute('#xferTabAtt', 'aria-pressed'), 'true');
  assert.equal(await page.textContent('#xferGo'), 'Complete');
  assert.equal(await lib.eval(() => $('xferTarget').disabled), true);
  await page.click('#xferGo');
  await toastShown(lib, 'Completing the transfer');
  const refers = (await lib.host.control('requests', { method: 'REFER' })).requests;
  assert.equal(refers.length, 1);
  assert.equal(refers[0].callId, primary, 'the REFER goes on the first call');
  assert.match(refers[0].target, /6007/);
  assert.ok(refers[0].replaces, 'and replaces the consultation dialog');
  assert.equal(await lib.eval(() => state.consult), null);
  lib.noErrors(assert);
});

test('a failed transfer puts the call back and says why', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const id = await establishedCall(lib, '6002');
  await lib.page.click('#cbXfer');
  await lib.page.fill('#xferTarget', '6007');
  await lib.page.press('#xferTarget', 'Enter');
  await untilState(lib, id, 'transferring');
  await lib.host.control('referProgress', { callId: id, code: 603 });
  await untilState(lib, id, 'established');
  await toastShown(lib, 'The transfer failed (603)');
  lib.noErrors(assert);
});

test('two calls joined: the held one is resumed and both cards say joined', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  const first = await establishedCall(lib, '6002');
  assert.equal(await lib.eval(() => $('cbJoin').hidden), true, 'nothing to join with one call');
  await page.click('#cbAdd');
  const second = await establishedCall(lib, '6003');
  await untilState(lib, first, 'onHold');
  await lib.until(() => !$('cbJoin').hidden && !$('cbJoin').disabled);
  const reinvites = (await lib.host.control('requests', { method: 'REINVITE' })).requests.length;
  await page.click('#cbJoin');
  await untilState(lib, first, 'established');
  await lib.until(() => [...document.querySelectorAll('#multiCalls .call-card .chip')].every((c) => c.textContent === 'Joined'));
  assert.ok(lib.forwarded.includes('call:joined'));
  const after = (await lib.host.control('requests', { method: 'REINVITE' })).requests;
  assert.ok(after.length > reinvites && after.slice(reinvites).some((r) => r.callId === first), 'the held call was resumed');
  assert.equal(await lib.eval(() => $('cbJoin').disabled), true, 'joined calls cannot be joined again');
  assert.ok(second);
  lib.noErrors(assert);
});

// The policies as the program's snapshot reports them.
const snapPolicies = async (lib) => (await lib.host.call('Snapshot')).data.policies;

test('each policy control changes the policy and the snapshot shows it', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  // The chips are drawn into the calls settings' lists.
  await lib.eval(() => go('#/settings/calls'));
  await lib.host.call('BlockNumber', '6099');
  await lib.host.call('SetIntercom', true, ['a.test', 'b.test'], false);
  await lib.until(() => $('blkList').children.length === 1 && $('icDomainList').children.length === 2);

  // Each row: what, the act, the policy's path, what it becomes, the button and glyph it shows.
  const at = (p, path) => path.split('.').reduce((o, k) => o[k], p);
  for (const [what, act, path, want, glyph] of [
    ['do-not-disturb on', () => page.click('#btnDnd'), 'dnd', 'reject486', ['#btnDnd', '#i-bell-off', 'true']],
    ['do-not-disturb off', () => page.click('#btnDnd'), 'dnd', 'off', ['#btnDnd', '#i-bell', 'false']],
    // Any other mode counts as on: the button turns it off.
    ['decline603 then the button', async () => {
      await lib.host.call('SetDnd', 'decline603');
      await lib.until(() => state.policies.dnd === 'decline603' && $('btnDnd').getAttribute('aria-pressed') === 'true');
      await page.click('#btnDnd');
    }, 'dnd', 'off', ['#btnDnd', '#i-bell', 'false']],
    ['auto-answer on', () => page.click('#btnAa'), 'autoAnswer', true, ['#btnAa', '#i-auto-answer', 'true']],
    ['auto-answer off', () => page.click('#btnAa'), 'autoAnswer', false, ['#btnAa', '#i-call-in', 'false']],
    ['unblock a number', () => page.click('#blkList button[aria-label="Unblock 6099"]'), 'blocked', [], null],
    ['remove a trusted domain', () => page.click('#icDomainList button[aria-label="Remove a.test"]'), 'intercom.trustedDomains', ['b.test'], null],
  ]) {
    await act();
    await lib.until(([path, want]) => JSON.stringify(path.split('.').reduce((o, k) => o[k], state.policies)) === want, [path, JSON.stringify(want)]);
    assert.deepEqual(at(await snapPolicies(lib), path), want, what);
    if (glyph) {
      const [btn, href, pressed] = glyph;
      assert.equal(await page.getAttribute(`${btn} use`, 'href'), href, what);
      assert.equal(await page.getAttribute(btn, 'aria-pressed'), pressed, what);
    }
  }
  assert.deepEqual(await lib.eval(() => [...$('icDomainList').querySelectorAll('.chip > span')].map((s) => s.textContent)), ['b.test']);
  lib.noErrors(assert);
});

test('the account pill follows the registration; reconnect asks the program and the line coming back is said', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  const pill = () => lib.eval(() => [$('regDot').className, $('regLabel').textContent, $('acctPillState').textContent, $('btnReconnect').hidden]);
  const server = await lib.eval((id) => accountById(id).registrar, lib.accountId);
  for (const [outcome, want] of [
    [{ registered: false, code: 404, reason: 'Not Found' }, ['dot bad', 'Failed (404)', 'The server refused the registration: 404 Not Found', false]],
    // Refused credentials and a silent server are said in words.
    [
      { registered: false, code: 403, reason: 'Forbidden', retryInSec: 30 },
      ['dot bad', 'Sign-in refused', 'The server refused the user name or password (403). Click to correct the account.', false],
    ],
    [{ registered: false, retryInSec: 1, noResponse: true }, ['dot bad', 'No response', `The server ${server} is not responding; trying again`, false]],
    [{ registered: false, retryInSec: 30 }, ['dot warn', 'Reconnecting…', 'The line dropped; trying again', false]],
    // A 200 that carries its code is a success, never a failure.
    [{ registered: true, code: 200, expiresInSec: 3600 }, ['dot ok', 'Online', null, true]],
  ]) {
    await lib.host.control('registration', { accountId: lib.accountId, ...outcome });
    await lib.until(([dot, word]) => $('regDot').className === dot && $('regLabel').textContent === word, want);
    const got = await pill();
    if (want[2] === null) {
      assert.match(got[2], /^Line registered until /, JSON.stringify(outcome));
      want[2] = got[2];
    }
    assert.deepEqual(got, want, JSON.stringify(outcome));
  }
  await lib.until(() => $('ariaLive').textContent.startsWith('Line registered'));

  await lib.host.control('registration', { accountId: lib.accountId, registered: false, code: 503, reason: 'Unavailable' });
  await lib.until(() => !$('btnReconnect').hidden);
  const before = (await lib.host.control('requests', { method: 'REGISTER' })).requests.length;
  await page.click('#btnReconnect');
  await toastShown(lib, 'Reconnecting the line…');
  await lib.until(() => !$('btnReconnect').disabled && state.reconnectAsked);
  assert.ok((await lib.host.control('requests', { method: 'REGISTER' })).requests.length > before, 'the line registers again');
  await lib.host.control('registration', { accountId: lib.accountId, registered: true });
  await lib.until(() => $('regDot').className === 'dot ok' && !state.reconnectAsked);
  assert.equal(await lib.eval(() => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent.includes('Reconnecting the line'))), false, 'the reconnecting toast is gone');
  await page.click('#acctPill');
  await lib.until(() => location.hash === '#/settings/account');
  lib.noErrors(assert);
});

test('voicemail: the badge counts new messages per account and the button dials the mailbox', async (t) => {
  const lib = await openPage(t, browser, {
    context: { locale: 'en-US' },
    account: false,
    async beforeGoto(lib) {
      const { accountId } = await lib.host.control('addAccount', { label: 'Office', user: '6001', server: 'pbx.test', password: 'pw', voicemailNumber: '*97', default: true });
      lib.accountId = accountId;
    },
  });
  const { page } = lib;
  assert.equal(await lib.eval(() => $('vmBadge').hidden), true);
  await lib.host.control('mwi', { accountId: lib.accountId, waiting: true, newCount: 3, oldCount: 1 });
  await lib.until(() => !$('vmBadge').hidden && $('vmBadge').textContent === '3');
  assert.equal(await page.getAttribute('#btnVm', 'data-tip'), 'Voicemail: 3 new, 1 old');
  await toastShown(lib, '3 new voicemail messages');
  // The count is said, and the button's name holds what its badge shows.
  assert.equal(await page.textContent('#ariaLive'), '3 new voicemail messages');
  assert.equal(await page.getAttribute('#btnVm', 'aria-label'), 'Listen to voicemail: 3 new');
  await page.click('#btnVm');
  await toastShown(lib, 'Calling voicemail');
  const invites = (await lib.host.control('requests', { method: 'INVITE' })).requests;
  assert.equal(invites.length, 1);
  assert.match(invites[0].target, /\*97/);
  lib.noErrors(assert);
});

test('screenshots of the call screen, its transfer sheet and the banner, each in both themes; axe on the sheet', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'es-ES' } });
  const { page } = lib;
  const dir = shotsDir();
  // The theme is saved too: the snapshot polled during calls brings back the stored one.
  const setTheme = async (theme) => {
    await lib.host.call('SaveUiPrefs', theme, 'ok', 'auto');
    await lib.eval((th) => applyUiPrefs({ theme: th }), theme);
  };
  const shoot = async (name) => {
    for (const theme of ['dark', 'light']) {
      await setTheme(theme);
      await page.screenshot({ path: join(dir, `${name}-${theme}.png`), animations: 'disabled' });
    }
  };
  const rung = await lib.host.control('ring', { from: 'sip:6003@pbx.test', fromDisplay: 'Bia Souza' });
  await lib.until(() => !$('incBanner').hidden);
  await page.click('#btnDeclineMsg');
  await shoot('banner');
  await page.keyboard.press('Escape');
  await page.click('#btnDecline');
  await lib.until((id) => !state.calls[id], rung.callId);

  const first = await establishedCall(lib, '6002');
  await lib.host.control('publish', { event: 'call:qualityStats', payload: { callId: first, mos: 4.3, secure: true, jitterMs: 1, lossPct: 0, rttMs: 1 } });
  await page.click('#cbAdd');
  await establishedCall(lib, '6004');
  await lib.until(() => document.querySelectorAll('#multiCalls .call-card').length === 2);
  await shoot('callscreen');
  await page.click('#cbXfer');
  await page.click('#xferTabAtt');
  await page.fill('#xferTarget', '6007');
  const faults = [];
  for (const theme of ['dark', 'light']) {
    await setTheme(theme);
    for (const f of await axeFaults(lib)) faults.push(`${theme} transfer sheet ${f}`);
  }
  assert.deepEqual(faults, []);
  await shoot('callscreen-transfer');
  lib.noErrors(assert);
});

test('a call a policy refused is toasted with the reason', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  for (const [payload, want] of [
    // The caller and the target stand in isolates of their own.
    [{ why: 'blocked', code: 603 }, 'Call from \u2068Ana Lima\u2069: blocked number'],
    [{ why: 'dnd', code: 486 }, 'Call from \u2068Ana Lima\u2069: do not disturb (486)'],
    [{ why: 'forward', target: 'sip:6010@pbx.test' }, 'Call from \u2068Ana Lima\u2069: forwarded to \u20686010\u2069'],
    [{ why: 'busy-forward', target: 'sip:6011@pbx.test' }, 'Call from \u2068Ana Lima\u2069: busy, forwarded to \u20686011\u2069'],
    [{ why: 'intercom', code: 480 }, 'Call from \u2068Ana Lima\u2069: refused (480)'],
    [{ why: 'blocked', peerDisplay: '' }, 'Call from \u20686002\u2069: blocked number'],
  ]) {
    await lib.eval(() => [...document.querySelectorAll('#toasts .toast')].forEach((e) => e.remove()));
    await lib.host.control('publish', { event: 'call:rejectedByPolicy', payload: { peer: 'sip:6002@pbx.test', peerDisplay: 'Ana Lima', ...payload } });
    await lib.until((s) => [...document.querySelectorAll('#toasts .toast.warn')].some((e) => e.textContent.includes(s)), want);
    assert.equal(await lib.eval(() => $('ariaLive').textContent.trim()), want);
  }
  lib.noErrors(assert);
});

// Whether the characters of `word` in el's text are laid out left to right.
const readsLeftToRight = (lib, sel, word) =>
  lib.eval(([sel, word]) => {
    const el = document.querySelector(sel);
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const at = n.data.indexOf(word);
      if (at < 0) continue;
      const x = (i) => {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        return r.getBoundingClientRect().left;
      };
      return x(at) < x(at + word.length - 1);
    }
    return null;
  }, [sel, word]);

test('text from the network cannot disguise itself or reorder the page around it', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  // A caller whose name and number carry a right-to-left override.
  await lib.host.control('ring', { from: 'sip:\u202e6003@pbx.test', fromDisplay: '\u202emoc.knab@troppus' });
  await lib.until(() => !$('incBanner').hidden);
  assert.deepEqual(await lib.eval(() => [$('incName').textContent, $('incNum').textContent]), ['moc.knab@troppus', '6003']);
  await lib.host.control('cancel', { callId: await lib.eval(() => state.incoming.callId) });
  // The missed call's row: the number, then the page's own words in order.
  await lib.page.click('.tab[data-route="#/history"]');
  await lib.until(() => document.querySelectorAll('#histList .hist-row').length === 1);
  assert.equal(await lib.eval(() => $('histList').querySelector('.row-title').textContent), 'moc.knab@troppus');
  assert.equal(await readsLeftToRight(lib, '#histList .row-sub', 'missed'), true);
  // A sentence naming the caller keeps its own words in order.
  await lib.host.control('publish', { event: 'call:rejectedByPolicy', payload: { peer: 'sip:6004@pbx.test', peerDisplay: 'Ana\u202e', why: 'blocked' } });
  await lib.until(() => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent.includes('Ana')));
  assert.equal(await readsLeftToRight(lib, '#toasts .toast:last-child', 'blocked number'), true);
  lib.noErrors(assert);
});

test('a snapshot pulled before a call rang does not take the new call away', async (t) => {
  const lib = await openPage(t, browser);
  // The next snapshot answers only once the call has rung.
  await lib.eval(() => {
    const real = rpc;
    let release;
    window.snapHeld = new Promise((r) => (release = r));
    window.releaseSnap = release;
    rpc = async (name, ...args) => {
      const res = await real(name, ...args);
      if (name === 'Snapshot' && window.snapHeld) {
        const held = window.snapHeld;
        window.snapHeld = null;
        window.snapTaken = true;
        await held;
      }
      return res;
    };
    window.pulled = pullSnapshot();
  });
  await lib.until(() => window.snapTaken);
  const rung = await lib.host.control('ring', { from: 'sip:6003@pbx.test', fromDisplay: 'Bia Souza' });
  await lib.until(() => !$('incBanner').hidden);
  await lib.eval(async () => {
    window.releaseSnap();
    await window.pulled;
  });
  assert.deepEqual(await lib.eval((id) => [!!state.calls[id], $('incBanner').hidden], rung.callId), [true, false]);
  // The next snapshot lists the call, and a later end still removes it.
  await lib.host.control('cancel', { callId: rung.callId });
  await lib.until((id) => !state.calls[id] && $('incBanner').hidden, rung.callId);
  lib.noErrors(assert);
});

test('a snapshot pulled before a call ended does not bring it back', async (t) => {
  const lib = await openPage(t, browser);
  const rung = await lib.host.control('ring', { from: 'sip:6003@pbx.test', fromDisplay: 'Bia Souza' });
  await lib.until(() => !$('incBanner').hidden);
  // From here each snapshot's answer waits until the test lets it through.
  await lib.eval(() => {
    const real = rpc;
    window.heldSnaps = [];
    rpc = async (name, ...args) => {
      const res = await real(name, ...args);
      if (name === 'Snapshot') await new Promise((release) => window.heldSnaps.push(release));
      return res;
    };
    window.pulled = pullSnapshot();
  });
  await lib.until(() => window.heldSnaps.length === 1);
  // The end's own pull is held too, so the older answer comes first.
  await lib.host.control('cancel', { callId: rung.callId });
  await lib.until((id) => !state.calls[id] && $('incBanner').hidden && window.heldSnaps.length === 2, rung.callId);
  const shown = (id) => [!!state.calls[id], $('incBanner').hidden, state.activeCallId];
  await lib.eval(async () => {
    window.heldSnaps[0]();
    await window.pulled;
  });
  assert.deepEqual(await lib.eval(shown, rung.callId), [false, true, null], 'the older answer still listed the call');
  await lib.eval(() => window.heldSnaps[1]());
  await lib.until(() => snapshotApplied === snapshotPulls);
  assert.deepEqual(await lib.eval(shown, rung.callId), [false, true, null]);
  lib.noErrors(assert);
});

// Calls placed and ended one after another leave nothing behind in the
// page: no call, peer or figures kept for them (the figures swept just
// before a call ended may arrive after its end), and no nodes or listeners
// piling up with the number of calls (counted by the browser after a
// collection, detached nodes included).
test('calls placed and ended one after another leave nothing behind', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const cdp = await lib.context.newCDPSession(lib.page);
  const domCounters = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return cdp.send('Memory.getDOMCounters');
  };
  await lib.eval(() => {
    window.figuresSeen = 0;
    onWire('call:qualityStats', () => (window.figuresSeen += 1));
    // Each call is a history row, which the list draws up to its bound: a
    // filter that shows none of them keeps that growth out of the count.
    setHistFilter('missed');
  });
  const figures = (id) =>
    lib.host.control('publish', { event: 'call:qualityStats', payload: { callId: id, mos: 4.1, jitterMs: 1, lossPct: 0, rttMs: 1 } });
  const oneCall = async (n) => {
    // Typed and clicked in the page: the driver's own input actions each
    // keep a node of theirs alive, which the count below would see.
    await lib.eval(() => {
      $('dialInput').value = '6002';
      $('btnCall').click();
    });
    const id = await (await lib.until((n) => Object.keys(state.calls).length === 1 && window.figuresSeen === 2 * n && state.activeCallId, n)).jsonValue();
    await lib.host.control('answer', { callId: id });
    await untilState(lib, id, 'established');
    await figures(id);
    await lib.host.control('hangup', { callId: id });
    await lib.until((id) => !state.calls[id] && $('ovCall').hidden, id);
    await figures(id);
    await lib.until((n) => window.figuresSeen === 2 * n + 2, n);
  };
  const warmUp = 3, calls = 23;
  for (let n = 0; n < warmUp; n++) await oneCall(n);
  const before = await domCounters();
  for (let n = warmUp; n < calls; n++) await oneCall(n);
  await lib.until(() => snapshotApplied === snapshotPulls);  // the pull each end makes
  const held = await lib.eval(() => ({
    calls: Object.keys(state.calls).length,
    peers: Object.keys(state.peers).length,
    quality: Object.keys(state.quality).length,
    joined: Object.keys(joinedWith).length,
    active: state.activeCallId,
    incoming: state.incoming,
  }));
  assert.deepEqual(held, { calls: 0, peers: 0, quality: 0, joined: 0, active: null, incoming: null });
  // A toast may or may not still be up at either count: room for a few
  // nodes, far less than a node per call.
  const after = await domCounters();
  assert.ok(after.nodes - before.nodes < calls - warmUp, `nodes ${before.nodes} -> ${after.nodes}`);
  assert.ok(after.jsEventListeners <= before.jsEventListeners, `listeners ${before.jsEventListeners} -> ${after.jsEventListeners}`);
  assert.equal(after.documents, before.documents);
  lib.noErrors(assert);
});
