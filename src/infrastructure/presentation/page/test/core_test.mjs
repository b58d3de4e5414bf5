// The page's frame and core in Chromium against the bridge's test host:
// boot (also before the bound object exists), rpc's envelopes, the router,
// toasts, content modals, Esc, and the calls as events and snapshots make
// them.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launch, openPage, test } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

// A content modal as the screens make them: head, body with fields, foot.
function addModal(lib, id) {
  return lib.eval((id) => {
    const m = document.createElement('div');
    m.id = id;
    m.className = 'cmodal';
    m.hidden = true;
    m.setAttribute('role', 'dialog');
    m.setAttribute('aria-label', id);
    m.innerHTML =
      '<div class="cm-head"><h2>' + id + '</h2></div>' +
      '<div class="cm-body"><label class="fld">Name<input class="text-in" id="' + id + 'In"></label></div>' +
      '<div class="cm-foot"><button class="btn-primary" type="button" id="' + id + 'Close">OK</button></div>';
    document.body.append(m);
    document.getElementById(id + 'Close').addEventListener('click', () => closeContentModal(m));
  }, id);
}

const inert = (lib) =>
  lib.eval(() => ['.sp-topbar', '#spViews', '.sp-tabbar', '#ovCall'].map((s) => document.querySelector(s).inert));

test('boot: translated frame, first route, snapshot and subscriptions', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  const { page } = lib;
  assert.equal(await page.title(), 'Tovu Phone');
  assert.equal(await lib.eval(() => document.documentElement.lang), 'en-US');
  assert.equal(await lib.eval(() => location.hash), '#/dialpad');
  assert.equal(await page.textContent('.sp-tabbar .tab.on .tab-label'), 'Keypad');
  assert.equal(await page.getAttribute('.sp-tabbar .tab.on', 'aria-current'), 'page');
  assert.equal(await page.getAttribute('.sp-tabbar', 'aria-label'), 'Main navigation');
  assert.equal(await page.textContent('#acctLabel'), 'Office');
  // Titles became the page's own tooltip.
  assert.equal(await page.locator('[title]').count(), 0);
  assert.equal(await page.getAttribute('#btnDnd', 'data-tip'), 'Do not disturb: decline calls');

  // Subscribed: a registration from the SIP side reaches the state.
  await lib.host.control('registration', { accountId: lib.accountId, registered: true, expiresInSec: 300 });
  await lib.until((id) => state.acctStates[id] && state.acctStates[id].registered, lib.accountId);
  lib.noErrors(assert);
});

test('a page that boots before the bound object fills itself 1.2 s later', async (t) => {
  // Page time stands still, so the bound object arrives before the retry
  // however slowly this machine runs the steps in between.
  const lib = await openPage(t, browser, {
    bridge: 'late',
    beforeGoto: async ({ page }) => {
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
    },
  });
  const { page } = lib;
  assert.equal(await page.textContent('#acctLabel'), '');
  assert.equal(await lib.eval(() => snapshotApplied), 0);
  await lib.bridgeArrives();
  await page.clock.runFor(1200);
  await lib.until(() => document.getElementById('acctLabel').textContent === 'Office');
  // It subscribed when it came back: an incoming call shows the banner.
  await lib.host.control('ring', { from: 'sip:6002@pbx.test', fromDisplay: 'Ana Lima' });
  await lib.until(() => !document.getElementById('incBanner').hidden);
  assert.equal(await page.textContent('#incName'), 'Ana Lima');
  lib.noErrors(assert);
});

test('rpc answers envelopes and never raises', async (t) => {
  const lib = await openPage(t, browser);
  const got = await lib.eval(async () => ({
    ok: await rpc('Snapshot'),
    missing: await rpc('NoSuchOperation'),
    // The host refuses a number where a call identifier goes: the promise rejects.
    thrown: await rpc('HoldCall', 5),
    fallback: errorText(await rpc('HoldCall', 5), 'toast.save.fail'),
    keyed: errorText(await rpc('NoSuchOperation'), 'toast.save.fail'),
  }));
  assert.equal(got.ok.ok, true);
  assert.equal(got.ok.data.account, 'Office');
  assert.deepEqual(got.missing, {
    ok: false,
    error: { code: 'UNAVAILABLE', key: 'error.unavailable', message: 'NoSuchOperation unavailable' },
  });
  assert.equal(got.thrown.ok, false);
  assert.equal(got.thrown.error.code, 'EXCEPTION');
  assert.match(got.thrown.error.message, /want string, got number/);
  assert.equal(got.thrown.error.key, undefined);
  assert.equal(got.fallback, 'Não foi possível salvar');
  assert.equal(got.keyed, 'Função indisponível nesta versão');
  lib.noErrors(assert);
});

test('router: unknown hashes show the dial pad, settings panes and tabs follow the hash', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  const shown = () =>
    lib.eval(() => ({
      views: [...document.querySelectorAll('#spViews > .view.on')].map((v) => v.id),
      tabs: [...document.querySelectorAll('.sp-tabbar .tab.on')].map((b) => b.dataset.route),
      panes: [...document.querySelectorAll('#view-settings .pane')].filter((p) => !p.hidden).map((p) => p.id),
      chip: document.querySelector('#settingsNav .on')?.dataset.s ?? null,
    }));
  const cases = [
    ['#/history', ['view-history'], ['#/history']],
    ['#/nowhere', ['view-dialpad'], ['#/dialpad']],
    ['#/settings/calls', ['view-settings'], ['#/settings/account']],
    ['#/settings/bogus', ['view-dialpad'], ['#/dialpad']],
  ];
  for (const [hash, views, tabs] of cases) {
    await lib.eval((h) => { location.hash = h; }, hash);
    await lib.until((v) => document.getElementById(v).classList.contains('on'), views[0]);
    const s = await shown();
    assert.deepEqual(s.views, views, hash);
    assert.deepEqual(s.tabs, tabs, hash);
  }
  await lib.eval(() => { location.hash = '#/settings/calls'; });
  await lib.until(() => !document.getElementById('pane-calls').hidden);
  assert.deepEqual((await shown()).panes, ['pane-calls']);
  assert.equal((await shown()).chip, 'calls');
  // A chip and a tab set the hash.
  await page.click('#settingsNav [data-s="advanced"]');
  await lib.until(() => location.hash === '#/settings/advanced' && !document.getElementById('pane-advanced').hidden);
  await page.click('.sp-tabbar [data-route="#/messages"]');
  await lib.until(() => document.getElementById('view-messages').classList.contains('on'));
  lib.noErrors(assert);
});

test('toasts: repeats count up, three at most, life by length, held while hovered', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  // Page time stands still but for runFor.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
  const texts = () => lib.eval(() => [...document.querySelectorAll('#toasts .toast')].map((e) => e.textContent));

  await lib.eval(() => { toast('Saved'); toast('Saved'); toast('Saved'); });
  assert.deepEqual(await texts(), ['Saved×3']);
  assert.equal(await page.textContent('#ariaLive'), 'Saved', 'a repeat is not announced again');
  await lib.eval(() => { toast('one', 'ok'); toast('two', 'warn'); toast('three', 'bad'); });
  assert.deepEqual(await texts(), ['one', 'two', 'three'], 'the oldest of three left');
  assert.equal(await page.getAttribute('#toasts .toast:last-child', 'class'), 'toast bad');
  await lib.eval(() => { dropToast('two'); });
  assert.deepEqual(await texts(), ['one', 'three']);
  await lib.eval(() => { dropToast('one'); dropToast('three'); });

  const sixty = 'x'.repeat(60);
  const sixtyOne = 'y'.repeat(61);
  await lib.eval(([a, b]) => { toast(a); toast(b); }, [sixty, sixtyOne]);
  await page.clock.runFor(3599);
  assert.deepEqual(await texts(), [sixty, sixtyOne]);
  await page.clock.runFor(1);
  assert.deepEqual(await texts(), [sixtyOne]);
  await page.clock.runFor(1600);
  assert.deepEqual(await texts(), []);

  // The pointer on the zone holds the toasts; leaving gives them a full life again.
  await lib.eval(() => toast('held'));
  await page.clock.runFor(3000);
  await page.hover('#toasts .toast');
  await page.clock.runFor(20000);
  assert.deepEqual(await texts(), ['held']);
  await page.mouse.move(5, 5);
  await page.clock.runFor(3599);
  assert.deepEqual(await texts(), ['held']);
  await page.clock.runFor(1);
  assert.deepEqual(await texts(), []);

  // Over a view the zone stands above the tab bar, in a lane the views give
  // up while it holds toasts.
  await lib.eval(() => { location.hash = '#/contacts'; });
  await lib.until(() => routedView === 'contacts');
  const edges = () =>
    lib.eval(() => [$('spViews'), $('toasts'), document.querySelector('.sp-tabbar')].map((e) => Math.round(e.getBoundingClientRect().top)));
  await lib.eval(() => toast('lane'));
  const [, zoneTop, barTop] = await edges();
  await lib.until((zoneTop) => $('spViews').getBoundingClientRect().bottom <= zoneTop, zoneTop);
  assert.ok(zoneTop < barTop);
  await page.clock.runFor(3600);
  await lib.until(() => $('spViews').getBoundingClientRect().bottom === document.querySelector('.sp-tabbar').getBoundingClientRect().top);
  lib.noErrors(assert);
});

test('content modals: inert page, focus, stacking, Esc ignored, suspended by a call', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await addModal(lib, 'mA');
  await addModal(lib, 'mB');
  await page.focus('#btnDnd');
  await lib.eval(() => openContentModal(document.getElementById('mA')));
  await lib.until(() => document.activeElement && document.activeElement.id === 'mAIn');
  assert.deepEqual(await inert(lib), [true, true, true, true]);
  assert.equal(await lib.eval(() => contentModalOpen()), true);

  await lib.eval(() => openContentModal(document.getElementById('mB')));
  await lib.until(() => document.activeElement && document.activeElement.id === 'mBIn');
  assert.equal(await lib.eval(() => document.getElementById('mA').inert), true);
  assert.match(await page.getAttribute('#mB', 'class'), /stacked/);

  await page.keyboard.press('Escape');
  assert.equal(await lib.eval(() => !document.getElementById('mB').hidden && contentModalOpen()), true);

  // An outgoing call takes the window; the modals come back when it ends.
  const placed = await lib.host.call('PlaceCall', '', '6002', 'dialer-key');
  await lib.until(() => !document.getElementById('ovCall').hidden);
  assert.equal(await lib.eval(() => document.getElementById('mA').hidden && document.getElementById('mB').hidden), true);
  // Only the call screen lives: the frame under it is inert.
  assert.deepEqual(await inert(lib), [true, true, true, false]);
  assert.equal(await lib.eval(() => contentModalOpen()), false);
  await lib.host.control('fail', { callId: placed.data.callId, code: 486, reason: 'Busy Here' });
  await lib.until(() => !document.getElementById('mB').hidden);
  await lib.until(() => document.activeElement && document.activeElement.id === 'mBIn');
  assert.deepEqual(await inert(lib), [true, true, true, true]);

  await page.click('#mBClose');
  await lib.until(() => document.activeElement && document.activeElement.id === 'mAIn');
  assert.equal(await lib.eval(() => document.getElementById('mA').inert), false);
  await page.click('#mAClose');
  assert.deepEqual(await inert(lib), [false, false, false, false]);
  assert.equal(await lib.eval(() => document.activeElement.id), 'btnDnd', 'the focus went back to the opener');
  lib.noErrors(assert);
});

test('Esc over a live call asks to hang up; yes ends the call', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  const placed = await lib.host.call('PlaceCall', '', '6002', 'dialer-key');
  const callId = placed.data.callId;
  await lib.host.control('answer', { callId });
  await lib.until(() => document.getElementById('callStateChip').textContent === 'Em chamada');

  await page.keyboard.press('Escape');
  await lib.until(() => !document.getElementById('confirmVeil').hidden);
  assert.equal(await lib.eval(() => document.activeElement.id), 'cfHangNo');
  await page.keyboard.press('Escape');
  await lib.until(() => document.getElementById('confirmVeil').hidden);
  assert.equal(await lib.eval(() => Object.keys(state.calls).length), 1);

  await page.keyboard.press('Escape');
  await lib.until(() => !document.getElementById('confirmVeil').hidden);
  await page.click('#cfHangYes');
  await lib.host.waitEvent('call:ended', (p) => p.callId === callId);
  await lib.until(() => document.getElementById('ovCall').hidden && Object.keys(state.calls).length === 0);
  const { requests } = await lib.host.control('requests', { method: 'BYE' });
  assert.equal(requests.length, 1);
  await lib.until(() => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === 'Chamada encerrada'));
  lib.noErrors(assert);
});

test('a lost "call:ended" is repaired by the snapshot poll', async (t) => {
  const lib = await openPage(t, browser, { dropEvent: (name) => name === 'call:ended' });
  const placed = await lib.host.call('PlaceCall', '', '6002', 'dialer-key');
  const callId = placed.data.callId;
  await lib.host.control('answer', { callId });
  await lib.until((id) => state.calls[id] && state.calls[id].state === 'established', callId);
  await lib.host.control('hangup', { callId });
  await lib.host.waitEvent('call:ended', (p) => p.callId === callId);
  assert.equal(await lib.eval((id) => !!state.calls[id], callId), true, 'the page missed the end');
  // The 4 s poll runs while the page holds a call.
  await lib.until(() => Object.keys(state.calls).length === 0 && document.getElementById('ovCall').hidden);
  assert.equal(await lib.eval(() => state.activeCallId), null);
  lib.noErrors(assert);
});

test('a registration heard while an answer is on its way outlives that answer', async (t) => {
  const lib = await openPage(t, browser, { context: { locale: 'en-US' } });
  // Answers of these two are held in the page until released, so the host
  // answers before the registration and the page reads the answer after it.
  await lib.eval(() => {
    const plain = rpc;
    window.held = [];
    rpc = async (name, ...args) => {
      const res = await plain(name, ...args);
      if (name === 'Snapshot' || name === 'AccountsList') await new Promise((release) => window.held.push(release));
      return res;
    };
  });
  for (const [pull, outcome, dot] of [
    ['pullSnapshot', { registered: true, expiresInSec: 300 }, 'dot ok'],
    ['refreshAccounts', { registered: false, code: 403, reason: 'Forbidden' }, 'dot bad'],
  ]) {
    await lib.eval((fn) => {
      window.pulling = window[fn]();
    }, pull);
    await lib.until(() => window.held.length === 1);
    await lib.host.control('registration', { accountId: lib.accountId, ...outcome });
    await lib.until(([id, want]) => state.acctStates[id] && state.acctStates[id].registered === want, [lib.accountId, outcome.registered]);
    await lib.eval(async () => {
      window.held.shift()();
      await window.pulling;
    });
    const got = await lib.eval((id) => [$('regDot').className, state.reg.registered, state.acctStates[id].registered], lib.accountId);
    assert.deepEqual(got, [dot, outcome.registered, outcome.registered], pull);
  }
  lib.noErrors(assert);
});

test('a ringing call stays ringing across a poll; states map to the page names', async (t) => {
  const lib = await openPage(t, browser);
  const rung = await lib.host.control('ring', { from: 'sip:6002@pbx.test', fromDisplay: 'Ana Lima' });
  const inId = rung.callId;
  await lib.until(() => !document.getElementById('incBanner').hidden);
  // An outgoing call that rings at the far end (180).
  const placed = await lib.host.call('PlaceCall', '', '6003', 'dialer-key');
  const outId = placed.data.callId;
  await lib.host.control('ringing', { callId: outId });
  await lib.until((id) => state.calls[id] && state.calls[id].state === 'ringing', outId);

  await lib.nextSnapshot();
  await lib.nextSnapshot();
  const got = await lib.eval(([a, b]) => ({
    inState: state.calls[a].state,
    outState: state.calls[b].state,
    banner: state.incoming && state.incoming.callId,
    chip: document.getElementById('callStateChip').textContent,
  }), [inId, outId]);
  assert.deepEqual(got, { inState: 'ringing', outState: 'ringing', banner: inId, chip: 'Tocando…' });

  // Early media, then the answer; a poll keeps what the events said.
  await lib.host.control('earlyMedia', { callId: outId });
  await lib.until((id) => state.calls[id].state === 'early', outId);
  await lib.nextSnapshot();
  assert.equal(await lib.eval((id) => state.calls[id].state, outId), 'early');
  await lib.host.control('answer', { callId: outId });
  await lib.until((id) => state.calls[id].state === 'established' && state.calls[id].answeredAt, outId);
  await lib.nextSnapshot();
  assert.equal(await lib.eval((id) => state.calls[id].state, outId), 'established');

  // The caller gives up: the banner goes with the call.
  await lib.host.control('cancel', { callId: inId });
  await lib.until(() => document.getElementById('incBanner').hidden && state.incoming === null);
  lib.noErrors(assert);
});

test('reconciliation adopts calls the page never heard of and drops ending ones', async (t) => {
  const lib = await openPage(t, browser);
  const got = await lib.eval(() => {
    reconcileCalls([
      { callId: 'a', direction: 'outbound', state: 'proceeding', remote: 'SIP:7001@pbx.test', contactName: '', display: 'Caio' },
      { callId: 'b', direction: 'inbound', state: 'incomingRinging', remote: 'sips:7002@pbx.test;transport=tls', display: '' },
      { callId: 'c', direction: 'outbound', state: 'terminating', remote: 'sip:7003@pbx.test' },
      { callId: 'd', direction: 'outbound', state: 'established', remote: 'sip:7004@pbx.test', contactName: 'Dora', answeredAt: '2026-01-02T03:04:05Z', held: true },
    ]);
    return {
      ids: Object.keys(state.calls).sort(),
      a: [state.calls.a.state, state.peers.a.name, state.peers.a.num],
      b: [state.calls.b.state, state.peers.b.name, state.incoming && state.incoming.callId],
      d: [state.calls.d.held, state.calls.d.answeredAt, state.activeCallId],
    };
  });
  assert.deepEqual(got.ids, ['a', 'b', 'd']);
  assert.deepEqual(got.a, ['dialing', 'Caio', '7001']);
  assert.deepEqual(got.b, ['ringing', '7002', 'b']);
  assert.deepEqual(got.d, [true, Date.parse('2026-01-02T03:04:05Z'), 'a']);
  // A list without them ends them all, the banner too.
  await lib.eval(() => reconcileCalls([]));
  assert.deepEqual(await lib.eval(() => [Object.keys(state.calls), state.incoming, state.activeCallId]), [[], null, null]);
  lib.noErrors(assert);
});

test('tooltip: below its element inside the window, above it near the bottom, gone on click', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  const tipBox = (anchor) =>
    lib.eval((sel) => {
      const tip = document.querySelector('.tip');
      const r = tip.getBoundingClientRect();
      const a = document.querySelector(sel).getBoundingClientRect();
      return { text: tip.textContent, hidden: tip.hidden, left: r.left, right: r.right, top: r.top, bottom: r.bottom, aTop: a.top, aBottom: a.bottom, w: innerWidth };
    }, anchor);

  await page.hover('#btnVm');
  await lib.until(() => !document.querySelector('.tip').hidden);
  let box = await tipBox('#btnVm');
  assert.equal(box.text, 'Caixa postal');
  assert.equal(Math.round(box.top), Math.round(box.aBottom + 8));
  assert.ok(box.left >= 8 && box.right <= box.w - 8, JSON.stringify(box));
  await page.click('#btnVm');
  assert.equal((await tipBox('#btnVm')).hidden, true);

  const placed = await lib.host.call('PlaceCall', '', '6002', 'dialer-key');
  await lib.until(() => !document.getElementById('ovCall').hidden);
  await page.hover('#btnHangup');
  await lib.until(() => !document.querySelector('.tip').hidden);
  box = await tipBox('#btnHangup');
  assert.equal(box.text, 'Encerrar a chamada');
  assert.equal(Math.round(box.bottom), Math.round(box.aTop - 8));
  // The element leaves the screen: the tip goes with it.
  await lib.host.control('fail', { callId: placed.data.callId, code: 486 });
  await lib.until(() => document.getElementById('ovCall').hidden && document.querySelector('.tip').hidden);
  lib.noErrors(assert);
});

test('Ctrl shortcuts run once, without Shift, and keep the browser default away', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await lib.eval(() => {
    window.hits = [];
    shortcut('m', () => hits.push('m'));
    shortcut('d', () => hits.push('d'));
  });
  await page.keyboard.press('Control+m');
  await page.keyboard.press('Control+Shift+M');
  await page.keyboard.press('Control+d');
  await page.keyboard.press('m');
  const prevented = await lib.eval(() => {
    const e = new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, cancelable: true, bubbles: true });
    document.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.deepEqual(await lib.eval(() => hits), ['m', 'd']);
  assert.equal(prevented, true);
  lib.noErrors(assert);
});

test('a second launch with a SIP address brings the dial pad with a toast', async (t) => {
  const lib = await openPage(t, browser);
  await lib.eval(() => { location.hash = '#/history'; });
  await lib.until(() => document.getElementById('view-history').classList.contains('on'));
  await lib.host.control('secondInstance', { args: ['sip:6009@pbx.test'] });
  await lib.until(() => location.hash === '#/dialpad');
  await lib.until(() => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === 'Número pronto para ligar'));
  lib.noErrors(assert);
});
