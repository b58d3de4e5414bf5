// The call history and the conversations in Chromium against the bridge's
// test host: real calls and the real call log behind the history, the
// fake SIP layer's MESSAGE side behind the conversations.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';

import { axeFaults, launch, openPage, test } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const rows = (lib) => lib.eval(() => [...document.querySelectorAll('#histList .hist-row .row-title')].map((e) => e.textContent));
const toastShown = (lib, text) => lib.until((s) => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent.includes(s)), text);

// Places a call to 6002 from the dial pad and has the host answer it; the
// call's id once the page shows it established.
async function answeredCallTo6002(lib) {
  await lib.page.fill('#dialInput', '6002');
  await lib.page.click('#btnCall');
  const id = await (await lib.until(() => state.activeCallId)).jsonValue();
  await lib.host.control('answer', { callId: id });
  await lib.until((id) => state.calls[id] && state.calls[id].state === 'established', id);
  return id;
}

test('a finished call joins the history without quality figures or key timeline; deleting removes it', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  const id = await answeredCallTo6002(lib);
  await page.click('#cbDtmf');
  for (const d of ['1', '5']) await page.click(`#dtmfPad .key[data-key="${d}"]`);
  await lib.until(() => $('dtmfLog').textContent === '15');
  await lib.host.control('dtmf', { callId: id, digit: '9' });
  await page.click('#dtmfClose');
  const rev = await lib.eval(() => state.historyRev);
  await page.click('#btnHangup');
  await lib.until(() => $('ovCall').hidden);

  await lib.until((rev) => state.history.length === 1 && state.historyRev === rev + 1, rev);
  await page.click('.tab[data-route="#/history"]');
  assert.deepEqual(await rows(lib), ['6002']);
  assert.match(await page.textContent('#histList .row-sub'), /^answered · \d\d:\d\d · /);
  // The program logged the keys; the page shows a past call's quality and
  // keys nowhere: the row offers its actions and nothing more.
  const callId = await lib.eval(() => state.history[0].callId);
  assert.deepEqual(
    (await lib.host.call('CallDtmf', callId)).data.entries.map((d) => [d.digit, d.direction]),
    [['1', 'sent'], ['5', 'sent'], ['9', 'received']],
  );
  assert.deepEqual(
    await lib.eval(() => [...document.querySelectorAll('#histList .hist-item button')].map((b) => b.getAttribute('aria-label'))),
    ['Call back', 'Message', 'Add contact', 'Delete'],
  );
  assert.equal(await lib.eval(() => document.querySelector('#histList .hist-item').children.length), 1);
  assert.deepEqual(await axeFaults(lib), []);

  // A click on the row fills the dial pad without calling.
  await page.click('#histList .hist-row .row-main');
  await lib.until(() => location.hash === '#/dialpad');
  assert.equal(await page.inputValue('#dialInput'), '6002');
  assert.equal((await lib.host.control('requests', { method: 'INVITE' })).requests.length, 1);

  await page.click('.tab[data-route="#/history"]');
  await page.click('#histList button[aria-label="Delete"]');
  await lib.until(() => state.history.length === 0 && $('histList').textContent === 'No calls yet');
  assert.deepEqual((await lib.host.call('HistoryList')).data.entries, []);
  lib.noErrors(assert);
});

test('history filters, the missed badge, and the absent duration mark', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  await page.click('.tab[data-route="#/history"]');
  await lib.until(() => $('histList').textContent === 'No calls yet');
  await page.click('#histChips [data-hf="missed"]');
  assert.equal(await page.textContent('#histList'), 'No calls match this filter');
  await page.click('#histChips [data-hf="all"]');
  await page.click('.tab[data-route="#/dialpad"]');
  const entries = [
    { id: 'h1', startedAt: '2026-12-01T10:00:01Z', direction: 'inbound', peer: 'sip:6101@pbx.test', peerDisplay: 'Ana', result: 'answered', durationMs: 65000 },
    { id: 'h2', startedAt: '2026-12-01T10:00:02Z', direction: 'outbound', peer: 'sip:6102@pbx.test', result: 'busy' },
    { id: 'h3', startedAt: '2026-12-01T10:00:03Z', direction: 'inbound', peer: 'sip:6103@pbx.test', peerDisplay: 'Caio', result: 'declined' },
    { id: 'h4', startedAt: '2026-12-01T10:00:04Z', direction: 'inbound', peer: 'sip:6104@pbx.test', peerDisplay: 'Duda', result: 'missed' },
  ];
  for (const e of entries) await lib.host.control('callLog', { entry: { accountId: lib.accountId, ...e } });
  await lib.until(() => state.history.length === 4 && !$('missedBadge').hidden);
  assert.equal(await page.textContent('#missedBadge'), '1', 'one missed call while the history was not shown');

  await page.click('.tab[data-route="#/history"]');
  await lib.until(() => $('missedBadge').hidden);
  for (const [filter, want] of [
    ['missed', ['Duda']],
    ['received', ['Duda', 'Caio', 'Ana']],
    ['dialed', ['6102']],
    ['all', ['Duda', 'Caio', '6102', 'Ana']],
  ]) {
    await page.click(`#histChips [data-hf="${filter}"]`);
    assert.deepEqual(await rows(lib), want, filter);
    assert.equal(await page.getAttribute(`#histChips [data-hf="${filter}"]`, 'aria-pressed'), 'true');
  }
  const subs = await lib.eval(() => [...document.querySelectorAll('#histList .row-sub')].map((e) => [e.textContent, !!e.querySelector('.absent')]));
  assert.match(subs[3][0], /^6101 · answered · 01:05 · /);
  assert.equal(subs[3][1], false);
  assert.match(subs[2][0], /^busy · - · /, 'no duration: the absent mark follows the result');
  assert.equal(subs[2][1], true);
  assert.equal(await lib.eval(() => $('histList').querySelector('.row-title.miss').textContent), 'Duda');

  // A missed call while the history shows raises no badge.
  await lib.host.control('callLog', { entry: { id: 'h5', direction: 'inbound', peer: 'sip:6105@pbx.test', result: 'missed' } });
  await lib.until(() => state.history.length === 5);
  assert.equal(await lib.eval(() => $('missedBadge').hidden), true);
  lib.noErrors(assert);
});

// Opening the view lays out a screenful before its first frame and the
// rest of the rows right after it; each kind of row glyph is one picture
// that every row shares.
test('the history keeps 512 entries and draws 120: a screenful first when it opens, then the rest', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await page.click('.tab[data-route="#/history"]');
  await lib.eval(() => {
    for (let i = 0; i < 600; i++) {
      dispatchWire('history:appended', { id: 'e' + i, direction: 'outbound', peer: 'sip:' + (7000 + i) + '@pbx.test', result: 'answered', durationMs: 1000 });
    }
  });
  assert.deepEqual(await lib.eval(() => [state.history.length, document.querySelectorAll('#histList .hist-row').length, state.history[0].id, state.history[511].id]), [512, 120, 'e599', 'e88']);
  await lib.eval(() => {
    window.displayedRows = () => [...document.querySelectorAll('#histList .hist-item')].filter((el) => el.checkVisibility()).length;
    window.firstFrameRows = null;
    hook('route', (view) => {
      if (view === 'history') requestAnimationFrame(() => (window.firstFrameRows = displayedRows()));
    });
  });
  await lib.until(() => displayedRows() === 120);

  await page.click('.tab[data-route="#/dialpad"]');
  await page.click('.tab[data-route="#/history"]');
  await lib.until(() => window.firstFrameRows !== null);
  const firstFrame = await lib.eval(() => window.firstFrameRows);
  assert.ok(firstFrame >= 760 / 56 && firstFrame <= 20, `a screenful of rows in the first frame, not ${firstFrame}`);
  await lib.until(() => displayedRows() === 120);
  await lib.eval(() => document.querySelector('#histList .hist-item:last-child').scrollIntoView());
  assert.equal(await lib.eval(() => document.querySelector('#histList .hist-item:last-child').checkVisibility()), true);

  const glyphs = await lib.eval(async () => {
    const list = $('histList');
    const pictures = new Set([...list.querySelectorAll('.gl')].map((el) => getComputedStyle(el).getPropertyValue('--glyph').trim()));
    const widths = await Promise.all(
      [...pictures].map(
        (url) =>
          new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve(img.naturalWidth);
            img.onerror = () => resolve(0);
            img.src = /^url\("(.*)"\)$/.exec(url)[1];
          }),
      ),
    );
    const first = list.querySelector('.hist-row');
    return {
      inlinePictures: list.querySelectorAll('svg').length,
      pictures: pictures.size,
      loaded: widths.every((w) => w > 0),
      sized: [...first.querySelectorAll('.gl')].every((el) => el.getBoundingClientRect().width > 0),
    };
  });
  // An outbound row: its direction, call back, message, add contact, delete.
  assert.deepEqual(glyphs, { inlinePictures: 0, pictures: 5, loaded: true, sized: true });
  // In forced colours a glyph takes the system's colour of what holds it.
  await page.emulateMedia({ forcedColors: 'active' });
  const colours = await lib.eval(() =>
    [...document.querySelector('#histList .hist-row').querySelectorAll('.gl')].map((el) => [
      getComputedStyle(el).backgroundColor,
      getComputedStyle(el.closest('button') || el.parentElement).color,
    ]),
  );
  for (const [glyph, holder] of colours) assert.equal(glyph, holder);
  lib.noErrors(assert);
});

// What a call leaves behind in the history: its own row and nothing else.
// The rows already drawn stay the same elements, the row pushed past the
// 120 drawn leaves the page, and the page holds no row it does not draw.
test('a call adds its row, keeps the rows drawn before and holds no row it no longer draws', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  const cdp = await lib.context.newCDPSession(page);
  // Listeners of elements gone from the page count until they are collected.
  const listeners = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Memory.getDOMCounters')).jsEventListeners;
  };
  await page.click('.tab[data-route="#/history"]');
  // Through the program's own log: the snapshot after the call compares the page's
  // history revision with it.
  for (let i = 0; i < 121; i++) {
    const entry = { id: 'k' + i, startedAt: '2026-12-01T10:00:00Z', direction: 'inbound', peer: 'sip:' + (7000 + i) + '@pbx.test', result: 'missed' };
    await lib.host.control('callLog', { entry });
  }
  await lib.until(() => state.history.length === 121 && document.querySelectorAll('#histList .hist-item').length === 120);
  await lib.eval(() => {
    window.keptRows = [...document.querySelectorAll('#histList .hist-item')];
  });
  // One call placed and ended from the page, with everything that follows
  // its end (the entry, the snapshot, the redraws) taken in.
  await page.click('.tab[data-route="#/dialpad"]');
  const before = await listeners();
  const id = await answeredCallTo6002(lib);
  await page.click('#btnHangup');
  await lib.until(() => state.history.length === 122 && Object.keys(state.calls).length === 0 && snapshotApplied === snapshotPulls);
  await lib.until(() => document.querySelector('#histList .hist-row .row-title').textContent === '6002');

  const after = await lib.eval(() => {
    const items = [...document.querySelectorAll('#histList .hist-item')];
    const drawnIds = items.map((el) => el.dataset.id);
    const found = {
      items: items.length,
      keptInPlace: keptRows.slice(0, 119).every((el, i) => items[i + 1] === el),
      pushedOutGone: !keptRows[119].isConnected,
      held: [...histDrawn.keys()].sort().join() === drawnIds.sort().join(),
      calls: [Object.keys(state.calls).length, Object.keys(state.peers).length, Object.keys(state.quality).length],
    };
    keptRows.length = 119; // the test's own hold on the row pushed out
    return found;
  });
  assert.deepEqual(after, { items: 120, keptInPlace: true, pushedOutGone: true, held: true, calls: [0, 0, 0] });
  assert.equal(await listeners(), before, 'the new row brings the listeners of the row it pushed out, nothing more');

  await page.click('.tab[data-route="#/history"]');
  // A filter that shows nothing holds nothing; back to all, every row is drawn again.
  await page.click('#histChips [data-hf="dialed"]');
  assert.deepEqual(await lib.eval(() => [document.querySelectorAll('#histList .hist-item').length, histDrawn.size]), [1, 1]);
  await page.click('#histChips [data-hf="all"]');
  assert.deepEqual(await lib.eval(() => [document.querySelectorAll('#histList .hist-item').length, histDrawn.size]), [120, 120]);
  // A language change writes every row anew.
  await lib.eval(() => applyLanguage('es-ES'));
  await lib.until(() => document.documentElement.lang === 'es-ES');
  assert.equal(await lib.eval(() => document.querySelectorAll('#histList .hist-row .row-sub')[1].textContent.includes(t('result.missed'))), true);
  lib.noErrors(assert);
});

const bubbles = (lib) =>
  lib.eval(() => [...document.querySelectorAll('#threadBody .bubble')].map((b) => [b.className, b.querySelector('.bubble-text').textContent, b.querySelector('.tick')?.textContent ?? '']));

test('conversations: open by address, send, delivery marks, a failed message and its resend', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  await page.click('.tab[data-route="#/messages"]');
  await lib.until(() => $('convoList').textContent === 'No conversations yet');
  // A SIP address opens the conversation under its user part.
  await page.fill('#convoNewPeer', 'sip:6002@pbx.test');
  await page.press('#convoNewPeer', 'Enter');
  await lib.until(() => !$('threadWrap').hidden && document.activeElement === $('composerInput'));
  assert.equal(await lib.eval(() => state.chat.open), `${lib.accountId}|6002`);
  assert.deepEqual(await lib.eval(() => [$('threadName').textContent, $('threadNum').textContent, $('threadBody').textContent]), ['6002', '6002', 'No messages yet']);

  await page.fill('#composerInput', '  Hello Ana  ');
  await page.press('#composerInput', 'Enter');
  await lib.until(() => document.querySelector('#threadBody .bubble .tick-ok'));
  assert.deepEqual(await bubbles(lib), [['bubble out', 'Hello Ana', 'Sent']]);
  assert.equal(await page.inputValue('#composerInput'), '');
  let sent = (await lib.host.control('requests', { method: 'MESSAGE' })).requests;
  assert.deepEqual(sent.map((r) => [r.accountId, r.body]), [[lib.accountId, 'Hello Ana']]);
  assert.match(sent[0].target, /6002/);

  // Shift+Enter makes a new line; the far end refuses the message.
  await lib.host.control('messageResult', { code: 488, reason: 'Not Acceptable Here' });
  await page.type('#composerInput', 'one');
  await page.keyboard.down('Shift');
  await page.keyboard.press('Enter');
  await page.keyboard.up('Shift');
  await page.type('#composerInput', 'two');
  await page.click('#composerSend');
  await lib.until(() => document.querySelector('#threadBody .bubble.fail .tick-fail'));
  assert.deepEqual((await bubbles(lib))[1], ['bubble out fail', 'one\ntwo', 'Not sent (488)']);

  await lib.host.control('messageResult', { code: 200 });
  await page.click('#threadBody .bubble.fail .resend');
  await lib.until(() => document.querySelectorAll('#threadBody .bubble .tick-ok').length === 2);
  assert.deepEqual((await bubbles(lib))[2], ['bubble out', 'one\ntwo', 'Sent']);
  sent = (await lib.host.control('requests', { method: 'MESSAGE' })).requests;
  assert.deepEqual(sent.map((r) => r.body), ['Hello Ana', 'one\ntwo', 'one\ntwo']);

  // Back (Esc) shows the list, newest first, with the last text.
  await page.keyboard.press('Escape');
  await lib.until(() => $('threadWrap').hidden && !$('convoListWrap').hidden);
  assert.equal(await page.textContent('#convoList .convo-row .row-sub'), 'one\ntwo');
  lib.noErrors(assert);
});

test('conversations: inbound messages raise the unread count; opening the thread marks it read', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  for (const body of ['Hi', 'Are you there?']) await lib.host.control('message', { from: 'sip:6003@pbx.test', body });
  await lib.until(() => !$('unreadBadge').hidden && $('unreadBadge').textContent === '2');
  await toastShown(lib, 'Message from \u20686003\u2069');

  assert.equal((await lib.host.call('ChatThread', '', '6003')).data.unread, 2);
  await page.click('.tab[data-route="#/messages"]');
  assert.equal(await page.textContent('#convoList .convo-row .badge'), '2');
  assert.equal(await page.textContent('#convoList .convo-row .row-sub'), 'Are you there?');
  await page.click('#convoList .convo-row');
  await lib.until(() => document.querySelectorAll('#threadBody .bubble.in').length === 2);
  await lib.until(() => $('unreadBadge').hidden);
  // The page does not wait for the mark; the program says when it is kept.
  await lib.host.waitEvent('message:conversationRead', (p) => p.peer === '6003');
  assert.equal((await lib.host.call('ChatThread', '', '6003')).data.unread, 0);
  assert.deepEqual(await bubbles(lib), [['bubble in', 'Hi', ''], ['bubble in', 'Are you there?', '']]);

  // While the thread shows, a new message joins it and stays read.
  await lib.host.control('message', { from: 'sip:6003@pbx.test', body: 'Third' });
  await lib.until(() => document.querySelectorAll('#threadBody .bubble.in').length === 3);
  assert.equal(await lib.eval(() => $('unreadBadge').hidden), true);
  // Another peer's message counts and toasts, even with this thread open.
  await lib.host.control('message', { from: 'sip:6004@pbx.test', body: 'Hey' });
  await lib.until(() => $('unreadBadge').textContent === '1');
  await toastShown(lib, 'Message from \u20686004\u2069');
  assert.deepEqual(await axeFaults(lib), []);
  await page.click('#threadBack');
  assert.deepEqual(await axeFaults(lib), []);
  lib.noErrors(assert);
});

test('conversations: a message already in the list is counted once when its event comes after the list', async (t) => {
  let held;
  const heldEvent = new Promise((resolve, reject) => {
    held = resolve;
    setTimeout(() => reject(new Error('no message:received from the host')), 15000).unref();
  });
  let taken = false;
  const lib = await openPage(t, browser, {
    context: { locale: 'en-US' },
    // The event is held back until the page has read a list that holds the message.
    dropEvent: (name, payload) => {
      if (name !== 'message:received' || taken) return false;
      taken = true;
      held(payload);
      return true;
    },
  });
  await lib.host.control('message', { from: 'sip:6003@pbx.test', body: 'Hi' });
  const payload = await heldEvent;
  await lib.eval(() => loadConvos());
  assert.equal(await lib.eval(() => $('unreadBadge').textContent), '1');
  await lib.eval(() => {
    window.listsRead = 0;
    const real = rpc;
    rpc = async (name, ...args) => {
      const res = await real(name, ...args);
      if (name === 'ChatThreads') window.listsRead += 1;
      return res;
    };
  });
  await lib.eval((p) => window.uibridge.__emit('message:received', p), payload);
  await toastShown(lib, 'Message from \u20686003\u2069');
  // Counted on its own, the late event makes "2"; the program's count is 1.
  await lib.until(() => window.listsRead > 0 || $('unreadBadge').textContent === '2');
  assert.equal(await lib.eval(() => $('unreadBadge').textContent), '1');
  assert.equal((await lib.host.call('ChatThread', '', '6003')).data.unread, 1);
  lib.noErrors(assert);
});

test('history row actions: call back and message from the entry account, or the default one once it is disabled', async (t) => {
  let home;
  const lib = await openPage(t, browser, {
    context: { locale: 'en-US' },
    async beforeGoto(lib) {
      ({ accountId: home } = await lib.host.control('addAccount', { label: 'Home', user: '7001', server: 'home.test', password: 'pw' }));
    },
  });
  const { page } = lib;
  await lib.until(() => enabledAccounts().length === 2);
  await lib.host.control('callLog', { entry: { id: 'r1', startedAt: '2026-12-01T10:00:01Z', accountId: home, direction: 'inbound', peer: 'sip:6201@home.test', result: 'answered', durationMs: 3000 } });
  await page.click('.tab[data-route="#/history"]');
  await lib.until(() => document.querySelectorAll('#histList .hist-row').length === 1);
  assert.equal(await page.textContent('#histList .row-sub .acct-chip'), 'Home');

  await page.click('#histList button[aria-label="Call back"]');
  await lib.until(() => state.activeCallId);
  let invites = (await lib.host.control('requests', { method: 'INVITE' })).requests;
  assert.deepEqual([invites.length, invites[0].accountId], [1, home]);
  assert.match(invites[0].target, /6201/);
  await page.click('#btnHangup');
  await lib.until(() => $('ovCall').hidden);

  await page.click('.tab[data-route="#/history"]');
  await page.click('#histList button[aria-label="Message"]');
  await lib.until((k) => state.chat.open === k && !$('threadWrap').hidden, `${home}|6201`);

  // The entry's account is switched off: both actions fall back.
  assert.equal((await lib.host.call('SetAccountEnabled', home, false)).ok, true);
  await lib.until(() => enabledAccounts().length === 1);
  await page.click('.tab[data-route="#/history"]');
  await page.click('#histList button[aria-label="Message"]');
  await lib.until((k) => state.chat.open === k, `${lib.accountId}|6201`);
  await page.click('.tab[data-route="#/history"]');
  await page.click('#histList button[aria-label="Call back"]');
  await lib.until(() => state.activeCallId);
  invites = (await lib.host.control('requests', { method: 'INVITE' })).requests;
  assert.deepEqual([invites.length, invites[1].accountId], [2, lib.accountId]);
  lib.noErrors(assert);
});
