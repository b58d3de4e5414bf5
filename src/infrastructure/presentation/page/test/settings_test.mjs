// The settings screen in Chromium against the bridge's test host: the
// account pane over the real account service, the media card over the
// settings file, the devices and calls panes, the appearance card and the
// advanced pane. Screenshots of every pane in both themes go under
// PAGE_SHOTS/settings to be looked at.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';

import { axeFaults, launch, openPage, shotsDir, test } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

// Counts the page's calls of these operations (their arguments, in order)
// and keeps their answers in window.__answered; `answers` replaces the
// bridge's answer of an operation by a fixed envelope.
async function spy(lib, ops, answers = {}) {
  await lib.eval(
    ([ops, answers]) => {
      window.__calls = window.__calls || {};
      window.__answered = window.__answered || {};
      for (const op of ops) window.__calls[op] = [];
      for (const op of ops) window.__answered[op] = [];
      const real = window.rpc;
      window.rpc = (name, ...args) => {
        if (!ops.includes(name)) return real(name, ...args);
        window.__calls[name].push(args);
        const answer = answers[name] ? Promise.resolve(answers[name]) : real(name, ...args);
        return answer.then((res) => (window.__answered[name].push(res), res));
      };
    },
    [ops, answers],
  );
}
const calls = (lib, op) => lib.eval((op) => window.__calls[op], op);

const toasts = (lib) => lib.eval(() => [...document.querySelectorAll('#toasts .toast')].map((e) => e.textContent));
async function untilToast(lib, text, kind) {
  await lib.until(
    ([text, kind]) => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent === text && (!kind || e.classList.contains(kind))),
    [text, kind],
  );
}
const tr = (lib, key, params) => lib.eval(([k, p]) => t(k, p), [key, params]);

async function openEditorForNew(lib) {
  await lib.page.click('#acctAdd');
  await lib.until(() => !$('acctEditor').hidden && document.activeElement === $('acctLabelIn'));
}

async function fillEditor(page, f) {
  const fields = {
    label: '#acctLabelIn', user: '#sipUser', pass: '#sipPass', server: '#sipRegistrar', authUser: '#sipAuthUser',
    proxy: '#sipProxy', stun: '#sipStun', expires: '#sipExpires', keepalive: '#sipKeepalive', vm: '#sipVoicemail',
  };
  for (const [name, sel] of Object.entries(fields)) if (f[name] !== undefined) await page.fill(sel, String(f[name]));
  if (f.transport) await page.selectOption('#sipTransport', f.transport);
}

test('the account editor refuses each bad field with its own words and keeps the form', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await page.evaluate(() => go('#/settings/account'));
  const good = { label: 'Casa', user: '6002', pass: 'pw6002', server: 'pbx.test', expires: 300, keepalive: 25 };
  const cases = [
    [{ user: '' }, 'error.sip.userServerRequired'],
    [{ server: '   ' }, 'error.sip.userServerRequired'],
    [{ user: '6002@pbx.test' }, 'error.sip.userServerInvalid'],
    [{ proxy: 'me@proxy.test' }, 'error.sip.proxyInvalid'],
    [{ stun: 'stun.test/x' }, 'error.sip.stunInvalid'],
    [{ expires: 59 }, 'error.sip.expiresRange'],
    [{ expires: 3601 }, 'error.sip.expiresRange'],
    [{ keepalive: 4 }, 'error.sip.keepAliveRange'],
    [{ keepalive: 121 }, 'error.sip.keepAliveRange'],
    [{ vm: 'call me' }, 'error.sip.voicemailInvalid'],
  ];
  await openEditorForNew(lib);
  assert.equal(await page.textContent('#acctEditorTitle'), await tr(lib, 'sp.acct.newTitle'));
  assert.deepEqual(
    await lib.eval(() => [$('sipTransport').value, $('sipExpires').value, $('sipKeepalive').value]),
    ['udp', '300', '25'],
    'a new account starts on UDP with the usual timers',
  );
  const blank = { ...good, proxy: '', stun: '', vm: '' };
  await fillEditor(page, blank);
  for (const [bad, key] of cases) {
    await lib.eval(() => [...document.querySelectorAll('#toasts .toast')].forEach((e) => e.remove()));
    await fillEditor(page, bad);
    await page.click('#sipSaveBtn');
    await untilToast(lib, await tr(lib, key), 'bad');
    assert.equal(await lib.eval(() => $('acctEditor').hidden), false, `${key}: the editor stays open`);
    assert.equal(await page.inputValue('#sipPass'), 'pw6002', `${key}: the form is left as typed`);
    await fillEditor(page, Object.fromEntries(Object.keys(bad).map((k) => [k, blank[k]])));
  }
  assert.equal(await lib.eval(() => state.accounts.length), 1, 'nothing was added');
  lib.noErrors(assert);
});

test('saving reaches the account service; the list and the pill follow the registrations', async (t) => {
  const lib = await openPage(t, browser);
  const { page, host } = lib;
  await page.evaluate(() => go('#/settings/account'));
  await spy(lib, ['SaveAccount']);
  // One enabled account: the pill shows its state word, no count.
  await host.control('registration', { accountId: lib.accountId, registered: true, code: 200, reason: 'OK', expiresInSec: 300 });
  await lib.until(() => $('regDot').className === 'dot ok');
  assert.equal(await lib.eval(() => $('regCount').hidden), true);
  assert.equal(await page.textContent('#regLabel'), await tr(lib, 'dyn.regOnlineLabel'));

  await openEditorForNew(lib);
  await fillEditor(page, { label: 'Casa', user: '6002', pass: 'pw6002', server: 'pbx.test', authUser: '6002' });
  // A double click saves once.
  await page.dblclick('#sipSaveBtn');
  await lib.until(() => state.accounts.length === 2 && $('acctEditor').hidden);
  await untilToast(lib, await tr(lib, 'toast.save.ok'), 'ok');
  assert.equal((await calls(lib, 'SaveAccount')).length, 1);
  const home = await lib.eval(() => state.accounts.find((a) => a.label === 'Casa'));
  assert.equal(home.user, '6002');
  assert.equal(home.registrar, 'pbx.test');
  const registers = (await host.control('requests', { method: 'REGISTER' })).requests;
  assert.ok(registers.some((r) => r.accountId === home.id), 'the new line registers');

  // Two enabled accounts: the pill counts; the rows follow each outcome.
  await host.control('registration', { accountId: home.id, registered: false, code: 404, reason: 'Not Found' });
  await lib.until((id) => document.querySelector(`#acctList [data-id="${id}"] .dot`).className === 'dot bad', home.id);
  assert.equal(await page.textContent(`#acctList [data-id="${home.id}"] .acct-state`), await tr(lib, 'dyn.regFailLabel', { code: 404 }));
  assert.equal(await page.textContent(`#acctList [data-id="${lib.accountId}"] .acct-state`), await tr(lib, 'dyn.regOnlineLabel'));
  assert.equal(await lib.eval(() => $('regCount').hidden), false);
  assert.equal(await page.textContent('#regCount'), await tr(lib, 'sp.acct.registeredCount', { n: 1, total: 2 }));
  // The default line fails: the pill's dot and sentence say so.
  await host.control('registration', { accountId: lib.accountId, registered: false, code: 503, reason: 'Service Unavailable' });
  await lib.until(() => $('regDot').className === 'dot bad');
  assert.equal(
    await page.getAttribute('#acctPill', 'data-tip'),
    await tr(lib, 'dyn.regRejected', { code: 503, reason: ' Service Unavailable' }),
  );
  assert.equal(await page.textContent('#regCount'), await tr(lib, 'sp.acct.registeredCount', { n: 0, total: 2 }));
  // Its server does not answer: the pill names the server, from the first
  // failed attempt, and says it once to assistive technology.
  // A tooltip on show follows the change (as when the pill's state changes
  // under a resting pointer).
  const office = await lib.eval((id) => accountById(id).registrar, lib.accountId);
  await page.mouse.move(5, 700);
  await lib.eval(() => showTip($('acctPill')));
  await host.control('registration', { accountId: lib.accountId, registered: false, retryInSec: 1, noResponse: true, reason: 'register send: peer unreachable' });
  const silent = await tr(lib, 'dyn.regNoResponse', { server: office });
  await lib.until((text) => $('acctPill').dataset.tip === text && document.querySelector('.tip').textContent === text, silent);
  assert.equal(await page.textContent(`#acctList [data-id="${lib.accountId}"] .acct-state`), await tr(lib, 'dyn.regNoResponseLabel'));
  assert.ok((await lib.eval(() => $('ariaLive').textContent)).includes(silent));
  // It refuses the user name or password: the pill says so and opens the
  // account's editor at its password.
  await host.control('registration', { accountId: lib.accountId, registered: false, code: 401, reason: 'Unauthorized', retryInSec: 1 });
  await lib.until((text) => $('acctPill').dataset.tip === text, await tr(lib, 'dyn.regAuthRefused', { code: 401 }));
  assert.equal(await page.textContent(`#acctList [data-id="${lib.accountId}"] .acct-state`), await tr(lib, 'dyn.regAuthLabel'));
  await page.evaluate(() => go('#/dialpad'));
  await page.click('#acctPill');
  await lib.until((id) => !$('acctEditor').hidden && state.acctEditing === id && document.activeElement === $('sipPass'), lib.accountId);
  await page.click('#acctCancel');

  // Editing shows the stored fields, the password never; an authentication
  // user equal to the user shows empty.
  await page.click(`#acctList [data-id="${home.id}"] .row-main`);
  await lib.until(() => !$('acctEditor').hidden);
  assert.deepEqual(
    await lib.eval(() => ['acctLabelIn', 'sipUser', 'sipPass', 'sipRegistrar', 'sipAuthUser'].map((id) => $(id).value)),
    ['Casa', '6002', '', 'pbx.test', ''],
  );
  assert.equal(await page.textContent('#acctEditorTitle'), await tr(lib, 'sp.acct.editTitle', { label: 'Casa' }));

  // Deleting asks first; Esc backs out, Yes deletes.
  await page.click('#acctCancel');
  await page.click(`#acctList [data-id="${home.id}"] button[aria-label="${await tr(lib, 'sp.acct.deleteAria', { label: 'Casa' })}"]`);
  await lib.until(() => veilOpen($('acctDelVeil')) && document.activeElement === $('acctDelNo'));
  assert.equal(await page.textContent('#acctDelTitle'), await tr(lib, 'sp.acct.delTitle', { label: '\u2068Casa\u2069' }));
  await page.keyboard.press('Escape');
  await lib.until(() => !veilOpen($('acctDelVeil')));
  assert.equal(await lib.eval(() => state.accounts.length), 2);
  await page.click(`#acctList [data-id="${home.id}"] button[aria-label="${await tr(lib, 'sp.acct.deleteAria', { label: 'Casa' })}"]`);
  await page.click('#acctDelYes');
  await lib.until(() => state.accounts.length === 1);
  await untilToast(lib, await tr(lib, 'sp.acct.deleted'), 'ok');
  lib.noErrors(assert);
});

test('a saved account whose line did not start closes the editor; the test chip says the outcome', async (t) => {
  const lib = await openPage(t, browser);
  const { page, host } = lib;
  await page.evaluate(() => go('#/settings/account'));
  await spy(lib, ['SaveAccount', 'AccountsList'], {
    SaveAccount: { ok: false, data: { id: 'x' }, error: { code: 'sip_line', key: 'error.sip.lineNotStarted', message: 'line' } },
  });
  await openEditorForNew(lib);
  await fillEditor(page, { label: 'Casa', user: '6002', pass: 'pw', server: 'pbx.test' });

  // The registration test, before saving: a refusal names the credentials.
  await host.control('sipTest', { code: 401, reason: 'Unauthorized' });
  await page.click('#sipTestBtn');
  await lib.until(() => $('sipTestOut').className === 'chip bad');
  assert.equal(await page.textContent('#sipTestOut'), 'Unauthorized ' + (await tr(lib, 'dyn.checkCreds')));
  await host.control('sipTest', { code: 200, reason: 'OK' });
  await page.click('#sipTestBtn');
  await lib.until(() => $('sipTestOut').className === 'chip ok');
  assert.equal(await page.textContent('#sipTestOut'), await tr(lib, 'dyn.testOk', { code: 200, reason: 'OK' }));

  await page.click('#sipSaveBtn');
  await lib.until(() => $('acctEditor').hidden);
  await untilToast(lib, await tr(lib, 'error.sip.lineNotStarted'), 'bad');
  assert.equal((await calls(lib, 'AccountsList')).length, 1, 'the list is reloaded');
  assert.equal(await page.inputValue('#sipPass'), '', 'the password does not stay behind');
  lib.noErrors(assert);
});

test('the media card: fresh ports shown, order and set of codecs, bad range and no codec refused', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await page.evaluate(() => go('#/settings/account'));
  assert.deepEqual(await lib.eval(() => [$('rtpMin').value, $('rtpMax').value, $('srtpSel').value]), ['40000', '40198', 'disabled']);
  const rows = () => lib.eval(() => [...document.querySelectorAll('#codecList .codec-row')].map((r) => r.dataset.codec + (r.querySelector('input').checked ? '+' : '-')));
  assert.deepEqual(await rows(), ['pcmu+', 'pcma+', 'g722-', 'opus-', 'g729-']);
  assert.equal(await lib.eval(() => document.querySelector('#codecList .codec-row button').disabled), true, 'the first row cannot go up');

  // Opus on and to the top: a new set, which the next call uses, so no
  // restart is asked for.
  await page.check('#codecList [data-codec="opus"] input');
  for (let i = 0; i < 3; i++) await page.click(`#codecList [data-codec="opus"] button[aria-label^="${await tr(lib, 'sp.codec.up')}"]`);
  assert.deepEqual(await rows(), ['opus+', 'pcmu+', 'pcma+', 'g722-', 'g729-']);
  await page.selectOption('#srtpSel', 'sdes-optional');
  await page.click('#mediaSaveBtn');
  await untilToast(lib, await tr(lib, 'toast.save.ok'), 'ok');
  const restart = await tr(lib, 'toast.save.okRestart', { list: await tr(lib, 'sp.codec.listName') });
  assert.equal(await lib.eval((s) => [...document.querySelectorAll('#toasts .toast')].some((e) => e.textContent.includes(s)), restart), false);
  await lib.eval(() => pullSnapshot());
  assert.deepEqual(await lib.eval(() => [state.mediaConfig.codecs, state.mediaConfig.srtp, state.mediaConfig.rtpPortMin]), [['opus', 'pcmu', 'pcma'], 'sdes-optional', 40000]);

  // A pure reordering is no new set.
  await lib.eval(() => [...document.querySelectorAll('#toasts .toast')].forEach((e) => e.remove()));
  await page.click(`#codecList [data-codec="pcmu"] button[aria-label^="${await tr(lib, 'sp.codec.up')}"]`);
  await page.click('#mediaSaveBtn');
  await untilToast(lib, await tr(lib, 'toast.save.ok'), 'ok');

  // Required SDES is saved, and the page says calls wait for TLS signalling;
  // so does saving an account that does not use TLS.
  await page.selectOption('#srtpSel', 'sdes-required');
  await page.click('#mediaSaveBtn');
  await untilToast(lib, await tr(lib, 'toast.save.okSrtpNeedsTls'), 'warn');
  await openEditorForNew(lib);
  await fillEditor(page, { label: 'Casa', user: '6002', pass: 'pw6002', server: 'pbx.test', authUser: '6002' });
  await lib.eval(() => [...document.querySelectorAll('#toasts .toast')].forEach((e) => e.remove()));
  await page.click('#sipSaveBtn');
  await untilToast(lib, await tr(lib, 'toast.save.okSrtpNeedsTls'), 'warn');

  // A range the program refuses keeps the stored one.
  await page.fill('#rtpMin', '50000');
  await page.fill('#rtpMax', '40000');
  await page.click('#mediaSaveBtn');
  await untilToast(lib, await tr(lib, 'error.media.rtpRange'), 'bad');
  assert.equal(await lib.eval(() => state.mediaConfig.rtpPortMin), 40000);

  // No codec on: refused before any call.
  await spy(lib, ['SaveMediaConfig']);
  for (const c of ['opus', 'pcmu', 'pcma']) await page.uncheck(`#codecList [data-codec="${c}"] input`);
  await page.click('#mediaSaveBtn');
  await untilToast(lib, await tr(lib, 'sp.codec.none'), 'bad');
  assert.equal((await calls(lib, 'SaveMediaConfig')).length, 0);
  lib.noErrors(assert);
});

test('devices and calls panes: lists, tests, volumes and policies', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await spy(lib, ['SetAudioDevices', 'TestVoice', 'StartMicTest', 'StopMicTest', 'SetVolumes', 'SetIntercom']);
  await page.evaluate(() => go('#/settings/devices'));
  await lib.until(() => $('selMic').options.length === 2);
  const options = (id) => lib.eval((id) => [...$(id).options].map((o) => o.value + '=' + o.textContent), id);
  const suffix = await tr(lib, 'dyn.defaultSuffix');
  assert.deepEqual(await options('selMic'), ['mic-usb=USB headset microphone', 'mic-int=Built-in microphone' + suffix]);
  assert.deepEqual(await options('selRing'), ['=' + (await tr(lib, 'dyn.systemDefault')), 'out-usb=USB headset', 'out-int=Speakers' + suffix]);

  // A test first applies what the selects show.
  await page.selectOption('#selSpk', 'out-usb');
  await page.click('#btnVoiceTest');
  await lib.until(() => $('btnVoiceTest').classList.contains('on'));
  assert.deepEqual((await calls(lib, 'SetAudioDevices'))[0].slice(0, 3), ['mic-int', 'out-usb', '']);
  assert.deepEqual(await calls(lib, 'TestVoice'), [[2]]);

  // The microphone test shows the level until stopped.
  await page.click('#btnMicTest');
  await lib.until(() => $('micTestVU').style.width === '42%');
  assert.equal(await page.getAttribute('#btnMicTest', 'aria-pressed'), 'true');
  await page.click('#btnMicTest');
  await lib.until(() => $('micTestVU').style.width === '0%' && $('btnMicTest').getAttribute('aria-pressed') === 'false');
  assert.equal((await calls(lib, 'StopMicTest')).length, 1);

  // Unplugged: the lists say that none was found, and the tests say why.
  await lib.host.control('soundDevices', { capture: false, playback: false });
  const noMic = await tr(lib, 'dyn.noMicFound');
  const noSpeaker = await tr(lib, 'dyn.noSpeakerFound');
  await lib.until((text) => $('selMic').options.length === 1 && $('selMic').options[0].textContent === text, noMic);
  assert.deepEqual(await options('selMic'), ['=' + noMic]);
  assert.deepEqual(await options('selSpk'), ['=' + noSpeaker]);
  assert.deepEqual(await options('selRing'), ['=' + noSpeaker]);
  await page.click('#btnMicTest');
  await untilToast(lib, await tr(lib, 'error.devices.noMicrophone'), 'bad');
  assert.equal(await page.getAttribute('#btnMicTest', 'aria-pressed'), 'false');
  await page.click('#btnVoiceTest');
  await untilToast(lib, await tr(lib, 'error.devices.noSpeaker'), 'bad');
  await lib.host.control('soundDevices', {});
  await lib.until(() => $('selMic').options.length === 2 && $('selRing').options.length === 3);

  // A drag across a slider is one call once it rests.
  await lib.eval(() => {
    for (const v of [90, 60, 30, 10]) {
      $('volRing').value = String(v);
      $('volRing').dispatchEvent(new Event('input'));
    }
  });
  await lib.until(() => window.__calls.SetVolumes.length === 1);
  assert.deepEqual((await calls(lib, 'SetVolumes'))[0], [100, 100, 10]);

  // Calls pane: a changed device list is not fetched there, only on the devices pane.
  await spy(lib, ['ListAudioDevices']);
  await page.evaluate(() => go('#/settings/calls'));
  // Heard after the page's own handler, which would have asked at once.
  await lib.eval(() => window.uibridge.on('device:listChanged', () => (window.__devChanged = (window.__devChanged || 0) + 1)));
  await lib.host.control('deviceChange');
  await lib.until(() => window.__devChanged === 1);
  assert.deepEqual(await calls(lib, 'ListAudioDevices'), []);
  await page.evaluate(() => go('#/settings/devices'));
  await lib.host.control('deviceChange');
  await lib.until(() => window.__devChanged === 2);
  assert.equal((await calls(lib, 'ListAudioDevices')).length, 2, 'on entry and on the change');
  await page.evaluate(() => go('#/settings/calls'));

  // A trusted domain already listed sends the list unchanged.
  // The program keeps trusted domains only while the intercom is on.
  await page.check('#icEnabled');
  await page.fill('#icDomainIn', 'corp.test');
  await page.press('#icDomainIn', 'Enter');
  await lib.until(() => state.policies.intercom.trustedDomains.includes('corp.test'));
  await lib.until(() => $('icDomainList').textContent.includes('corp.test'));
  await page.fill('#icDomainIn', ' corp.test ');
  await page.click('#icDomainAdd');
  await lib.until(() => window.__calls.SetIntercom.length === 2);
  assert.deepEqual((await calls(lib, 'SetIntercom'))[1][1], ['corp.test']);
  await page.fill('#blkIn', '+5511999');
  await page.click('#blkAdd');
  await lib.until(() => $('blkList').textContent.includes('+5511999'));
  await page.click(`#blkList button[aria-label="${await tr(lib, 'dyn.unblockItem', { item: '+5511999' })}"]`);
  await lib.until(() => state.policies.blocked.length === 0 && $('blkList').children.length === 0);

  await page.check('#aaEnabled');
  await page.fill('#aaDelay', '5');
  await page.fill('#fwdBusy', ' 6003 ');
  await page.click('#callsSaveBtn');
  await untilToast(lib, await tr(lib, 'toast.save.ok'), 'ok');
  await lib.until(() => state.policies.autoAnswer && state.policies.autoAnswerAfterSec === 5 && state.policies.forward.busy === '6003');
  lib.noErrors(assert);
});

test('language switch redraws every visible text; theme switch', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  await page.evaluate(() => go('#/settings/account'));
  await lib.host.control('registration', { accountId: lib.accountId, registered: true, code: 200, reason: 'OK' });
  await lib.until(() => $('regDot').className === 'dot ok');
  await page.evaluate(() => go('#/settings/advanced'));
  // A snapshot asked for before the switch and answered after it holds the
  // old language: it must not put it back.
  await lib.eval(() => {
    const real = window.rpc;
    const gate = new Promise((open) => (window.__openGate = open));
    window.rpc = (name, ...args) => {
      if (name !== 'Snapshot') return real(name, ...args);
      window.rpc = real;
      const answer = real(name, ...args);
      return gate.then(() => answer);
    };
    window.__heldPull = pullSnapshot();
  });
  await page.selectOption('#langSel', 'en-US');
  await lib.until(() => document.documentElement.lang === 'en-US');
  const held = await lib.eval(async () => {
    const loads = languageLoads;
    window.__openGate();
    const applied = await window.__heldPull;
    return { applied, loads: languageLoads - loads, lang: document.documentElement.lang };
  });
  assert.deepEqual(held, { applied: true, loads: 0, lang: 'en-US' });

  // Every marked element and every drawn text is in English now.
  const stale = () =>
    lib.eval(() => {
      const wrong = [];
      // The pill's state word is drawn from the line's state over its marked text.
      for (const el of document.querySelectorAll('[data-i18n]:not(#regLabel)')) if (el.textContent !== t(el.dataset.i18n)) wrong.push(el.dataset.i18n);
      const drawn = [
        [$('regLabel').textContent, t('dyn.regOnlineLabel')],
        [document.querySelector('#acctList .acct-state').textContent, t('dyn.regOnlineLabel')],
        [document.querySelector('#codecList [data-codec="g722"] span').textContent, t('sp.codec.g722')],
        [document.querySelector('#sysInfoBody .kv span').textContent, t('set.sys.product')],
        [$('crashLast').textContent, t('set.logs.none')],
      ];
      for (const [have, want] of drawn) if (have !== want) wrong.push(have + ' != ' + want);
      return wrong;
    });
  await lib.until(() => document.querySelector('#sysInfoBody .kv'));
  assert.deepEqual(await stale(), []);
  assert.equal(await page.textContent('#regLabel'), 'Online');
  assert.equal(await page.textContent('#settingsNav [data-s="devices"] span'), 'Audio');

  await page.selectOption('#themeSel', 'light');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  // Both choices are stored: a fresh snapshot brings them back.
  await lib.eval(() => pullSnapshot());
  const ui = await lib.eval(async () => (await rpc('Snapshot')).data.ui);
  assert.equal(ui.theme, 'light');
  assert.equal(ui.language, 'en-US');
  lib.noErrors(assert);
});

test('the advanced pane reads sign-in start each time and the system once; the token is masked and copied', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  // The test origin is not a secure one, so the page finds no clipboard of
  // its own: a stand-in takes the text, or refuses it when told to.
  await lib.eval(() => {
    window.__copied = [];
    Object.defineProperty(navigator, 'clipboard', {
      value: {
        writeText: async (text) => {
          if (window.__refuseCopy) throw new Error('denied');
          window.__copied.push(text);
        },
      },
    });
  });
  await spy(lib, ['GetAutostart', 'SystemInfo', 'Changelog']);
  const token = 'tok_' + 'x'.repeat(39);
  await lib.host.control('mcpRuntime', { endpoint: 'http://127.0.0.1:8766/mcp', token });
  await lib.host.control('desktop', { secretStore: 'file' });
  await page.evaluate(() => go('#/settings/advanced'));
  await lib.until(() => $('sysClBody').children.length > 0);
  await page.evaluate(() => go('#/settings/calls'));
  await page.evaluate(() => go('#/settings/advanced'));
  await lib.until(() => window.__calls.GetAutostart.length === 2);
  assert.equal((await calls(lib, 'SystemInfo')).length, 1);
  assert.equal((await calls(lib, 'Changelog')).length, 1);

  const rows = await lib.eval(() => [...document.querySelectorAll('#sysInfoBody .kv')].map((r) => r.lastChild.textContent));
  assert.equal(rows[1], '1.4.2');
  assert.equal(rows[2], '2026-12-01 · a1b2c3d');
  // Where the passwords are, and that the file store protects less.
  assert.equal(rows[5], await tr(lib, 'set.sys.secretsFile'));
  assert.equal(await lib.eval(() => $('secretsWeak').textContent), await tr(lib, 'set.sys.secretsFileWeak'));
  assert.deepEqual(
    await lib.eval(() => [...$('sysClBody').children].map((e) => e.tagName + ':' + e.textContent)),
    ['H3:1.4.2', 'UL:Faster startClearer errors', 'P:Small fixes.'],
  );

  // Sign-in start: switching it reaches the system and reads back.
  await page.check('#autostart');
  await page.evaluate(() => go('#/settings/calls'));
  await page.evaluate(() => go('#/settings/advanced'));
  await lib.until(() => window.__calls.GetAutostart.length >= 3 && $('autostart').checked);
  assert.equal(await lib.eval(() => $('autostartUnsupported').hidden), true);

  // Close-to-tray: without an icon a host shows, the pane says that closing
  // minimises; the pane reads it each time it opens.
  assert.equal(await lib.eval(() => $('closeToTrayNoHost').hidden), true);
  await lib.host.control('desktop', { trayShown: false });
  await page.evaluate(() => go('#/settings/calls'));
  await page.evaluate(() => go('#/settings/advanced'));
  await lib.until(() => !$('closeToTrayNoHost').hidden);
  assert.equal(await lib.eval(() => $('closeToTrayNoHost').textContent), await tr(lib, 'sp.ui.closeToTrayNoHost'));
  await lib.host.control('desktop', { trayShown: true });
  await page.evaluate(() => go('#/settings/calls'));
  await page.evaluate(() => go('#/settings/advanced'));
  await lib.until(() => $('closeToTrayNoHost').hidden);

  // The token: masked until the eye is pressed, copied whole with a toast.
  await lib.eval(() => pullSnapshot());
  await lib.until((tok) => $('mcpToken').value === tok, token);
  assert.equal(await page.getAttribute('#mcpToken', 'type'), 'password');
  await page.click('#mcpCopyToken');
  await untilToast(lib, await tr(lib, 'toast.copy.done'), 'ok');
  assert.deepEqual(await lib.eval(() => window.__copied), [token]);
  await lib.eval(() => (window.__refuseCopy = true));
  await page.click('#mcpCopyEndpoint');
  await untilToast(lib, await tr(lib, 'toast.copy.fail'), 'bad');
  await page.click('#mcpShowToken');
  assert.equal(await page.getAttribute('#mcpToken', 'type'), 'text');
  assert.equal(await page.getAttribute('#mcpShowToken', 'aria-pressed'), 'true');
  await page.click('#mcpShowToken');
  assert.equal(await page.getAttribute('#mcpToken', 'type'), 'password');

  // The logs folder: shown by the file manager, or named where none is.
  await spy(lib, ['OpenLogsFolder']);
  await page.click('#logsOpen');
  // Answered before the file manager goes, or that first click fails too.
  await lib.until(() => window.__answered.OpenLogsFolder.length === 1);
  assert.equal(await lib.eval(() => window.__answered.OpenLogsFolder[0].ok), true);
  await lib.host.control('fileManager', { present: false });
  await page.click('#logsOpen');
  const logs = await lib.eval(async () => (await rpc('OpenLogsFolder')).error.params.path);
  assert.ok(logs.endsWith('/logs'), logs);
  await untilToast(lib, await tr(lib, 'error.logs.openFailed', { path: logs }), 'whole');
  assert.equal((await toasts(lib)).filter((x) => x.includes(logs)).length, 1);

  // The allow-list and the rate limit are stored and come back.
  await page.fill('#mcpAllowIn', '6*');
  await page.click('#mcpAllowAdd');
  await lib.until(() => $('mcpAllowList').textContent.includes('6*'));
  await page.fill('#mcpRate', '30');
  await page.click('#mcpRateSave');
  await untilToast(lib, await tr(lib, 'toast.save.ok'), 'ok');
  const mcp = await lib.eval(async () => (await rpc('Snapshot')).data.mcp);
  assert.deepEqual([mcp.allowedTargets, mcp.rateLimitPerMin], [['6*'], 30]);
  lib.noErrors(assert);
});

// A screenshot of the window grown to show the whole of a scrolling pane.
async function shootWhole(page, paneSel, path) {
  const size = page.viewportSize();
  const extra = await page.evaluate((sel) => {
    const el = document.querySelector(sel);
    return Math.max(0, el.scrollHeight - el.clientHeight);
  }, paneSel);
  await page.setViewportSize({ width: size.width, height: size.height + extra });
  await page.screenshot({ path, animations: 'disabled' });
  await page.setViewportSize(size);
}

test('axe finds nothing serious on any pane; screenshots of each pane in both themes', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  const dir = join(shotsDir(), 'settings');
  mkdirSync(dir, { recursive: true });
  await lib.host.control('registration', { accountId: lib.accountId, registered: true, code: 200, reason: 'OK' });
  await lib.until(() => $('regDot').className === 'dot ok');
  for (const theme of ['dark', 'light']) {
    await lib.eval((th) => document.documentElement.setAttribute('data-theme', th), theme);
    for (const pane of ['account', 'devices', 'calls', 'shortcuts', 'advanced']) {
      await page.evaluate((p) => go('#/settings/' + p), pane);
      if (pane === 'devices') await lib.until(() => $('selMic').options.length > 0);
      if (pane === 'advanced') await lib.until(() => $('sysClBody').children.length > 0);
      assert.deepEqual(await axeFaults(lib), [], `${pane} (${theme})`);
      await shootWhole(page, `#pane-${pane}`, join(dir, `${pane}-${theme}.png`));
    }
    await page.evaluate(() => go('#/settings/account'));
    await page.click('#acctAdd');
    assert.deepEqual(await axeFaults(lib), [], `account editor (${theme})`);
    await shootWhole(page, '#pane-account', join(dir, `editor-${theme}.png`));
    await page.click('#acctCancel');
  }
  lib.noErrors(assert);
});

test('the first-run wizard: from an empty data folder to a registered account', async (t) => {
  const lib = await openPage(t, browser, { account: false });
  const { page, host } = lib;
  // Nothing set up: the wizard opens by itself on its first step.
  await lib.until(() => !$('setupModal').hidden && document.activeElement === $('setupLang'));
  assert.equal(await page.textContent('#setupProgress'), await tr(lib, 'setup.progress', { n: 1, total: 4, name: await tr(lib, 'setup.lang.h') }));
  assert.equal(await lib.eval(() => $('setupBack').hidden), true);
  await page.selectOption('#setupLang', 'en-US');
  await lib.until(() => document.documentElement.lang === 'en-US');
  assert.equal(await page.textContent('#setupNext'), 'Next');
  await page.click('#setupNext');
  await lib.until(() => !document.querySelector('[data-step="account"]').hidden);

  // Only a label typed: the save is tried and refused, the step stays.
  await page.fill('#setupAcctLabel', 'Casa');
  await page.click('#setupNext');
  await untilToast(lib, await tr(lib, 'error.sip.userServerRequired'), 'bad');
  assert.equal(await lib.eval(() => document.querySelector('[data-step="account"]').hidden), false);
  await page.fill('#setupAcctUser', '6002');
  await page.fill('#setupAcctPass', 'pw6002');
  await page.fill('#setupAcctServer', 'pbx.test');
  await page.click('#setupNext');
  await lib.until(() => !document.querySelector('[data-step="devices"]').hidden);
  const id = await lib.eval(() => setup.accountId);
  mkdirSync(join(shotsDir(), 'settings'), { recursive: true });
  await page.click('#setupBack');
  await lib.until(() => !$('setupAcctStatus').hidden);
  await page.screenshot({ path: join(shotsDir(), 'settings', 'wizard-account-dark.png'), animations: 'disabled' });
  await page.click('#setupNext');
  await lib.until(() => !document.querySelector('[data-step="devices"]').hidden);
  assert.ok(id, 'the run remembers the account it added');
  assert.deepEqual(await lib.eval(() => ['setupAcctLabel', 'setupAcctUser', 'setupAcctPass', 'setupAcctServer'].map((i) => $(i).value)), ['', '', '', '']);

  // The echo call waits for a registered line and says which one.
  await lib.until(() => $('setupMic').options.length === 2);
  assert.equal(await lib.eval(() => $('setupEchoCall').disabled), true);
  assert.equal(await page.textContent('#setupEchoHint'), await tr(lib, 'setup.echo.needAccount'));
  await host.control('registration', { accountId: id, registered: true, code: 200, reason: 'OK' });
  await lib.until(() => !$('setupEchoCall').disabled);
  assert.equal(await page.textContent('#setupEchoHint'), await tr(lib, 'setup.echo.via', { name: 'Casa' }));
  // A cleared number is stored as cleared and the default comes back.
  await page.fill('#setupEcho', '');
  await page.click('#setupNext');
  await lib.until(() => !document.querySelector('[data-step="done"]').hidden);
  await page.click('#setupBack');
  await lib.until(() => !document.querySelector('[data-step="devices"]').hidden);
  assert.equal(await page.inputValue('#setupEcho'), '*43');
  await page.click('#setupSkip');
  await lib.until(() => !document.querySelector('[data-step="done"]').hidden);
  const summary = await lib.eval(() => [...$('setupSummary').children].map((li) => li.firstChild.className + ' ' + li.textContent.trim()));
  assert.deepEqual(summary, [
    'dot ok ' + (await tr(lib, 'setup.done.lang', { lang: 'English (US)' })),
    'dot ok ' + (await tr(lib, 'setup.done.acctOk', { name: 'Casa' })),
    'dot off ' + (await tr(lib, 'setup.done.echoSkipped')),
  ]);
  assert.equal(await page.textContent('#setupNext'), await tr(lib, 'setup.finish'));
  await page.click('#setupNext');
  await lib.until(() => $('setupModal').hidden);
  await untilToast(lib, await tr(lib, 'setup.done.toast'), 'ok');
  const after = await lib.eval(async () => (await rpc('SetupState')).data);
  assert.deepEqual([after.show, after.done], [false, true]);
  assert.equal(await lib.eval(() => state.accounts[0].label), 'Casa');
  lib.noErrors(assert);
});

test('settings that did not load are told once; an unwritable data folder at each start of the page', async (t) => {
  const { mkdtempSync, rmSync, writeFileSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const dir = mkdtempSync(join(tmpdir(), 'tovu-notices-'));
  writeFileSync(join(dir, 'settings.json'), '{"ui":{"closeToTray":false');
  const lib = await openPage(t, browser, { hostArgs: ['--data', dir] });
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const bad = join(dir, 'settings.json.bad');
  const reset = await tr(lib, 'toast.settings.reset', { path: bad });
  assert.ok(reset.includes(bad), reset);
  await untilToast(lib, reset, 'whole');
  // The defaults stand in for the lost file.
  assert.equal(await lib.eval(() => $('closeToTray').checked), true);
  await lib.eval(() => pullSnapshot());
  assert.deepEqual((await toasts(lib)).filter((x) => x.startsWith(reset)), [reset]);

  // The folder is named with its problem when the page starts, and not again
  // by a later snapshot; the lost settings are not told again.
  await lib.host.control('dataFolder', { path: '/media/ro/Tovu Phone', problem: 'readOnly' });
  await lib.page.reload();
  await lib.until(() => snapshotApplied > 0);
  const folder = await tr(lib, 'error.dataDir.readOnly', { path: '/media/ro/Tovu Phone' });
  assert.ok(folder.includes('/media/ro/Tovu Phone'), folder);
  await untilToast(lib, folder, 'bad');
  await lib.eval(() => pullSnapshot());
  assert.deepEqual(await toasts(lib), [folder]);
});

test('profile export, then import into an empty data folder asking for each password', async (t) => {
  const { mkdtempSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const dir = mkdtempSync(join(tmpdir(), 'tovu-profile-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = join(dir, 'office.json');

  const from = await openPage(t, browser);
  await from.host.control('dialog', { save: file });
  await from.page.evaluate(() => go('#/settings/advanced'));
  await from.page.click('#profileExport');
  await untilToast(from, await tr(from, 'set.profile.exported', { file: 'office.json', count: 1 }), 'ok');
  // The file is edited: one ordinary setting, and three that divert calls,
  // expose them, or open the phone to agents.
  const { readFileSync, writeFileSync } = await import('node:fs');
  const profile = JSON.parse(readFileSync(file, 'utf8'));
  profile.settings.tessiv.pageSize = 50;
  profile.settings.vorsa.forward.busy = '+15550199';
  profile.settings.diagnostics.sipTraceEnabled = true;
  profile.settings.mcp.enabled = true;
  writeFileSync(file, JSON.stringify(profile));

  const to = await openPage(t, browser, { account: false });
  const { page } = to;
  await to.until(() => !$('setupModal').hidden);
  await page.click('#setupNext');
  await to.host.control('dialog', { open: file });
  await page.click('#setupImport');
  await to.until(() => !$('profileModal').hidden && document.activeElement && document.activeElement.type === 'password');
  assert.equal(await page.textContent('#profileTitle'), await tr(to, 'set.profile.importTitle', { file: '\u2068office.json\u2069' }));
  // The preview names what changes and what keeps this computer's value.
  const items = (id) => to.eval((id) => [...document.querySelectorAll(`#${id} li`)].map((li) => li.textContent), id);
  const keptAreas = [
    await tr(to, 'set.profile.areaForward'),
    await tr(to, 'set.profile.areaDiagnostics'),
    await tr(to, 'set.profile.areaAgent'),
  ];
  assert.deepEqual(await items('profileChanged'), [await tr(to, 'set.profile.areaChat')]);
  assert.deepEqual(await items('profileKept'), keptAreas);
  assert.equal(await to.eval(() => $('profileKeptHint').hidden), false);
  assert.deepEqual(await axeFaults(to), [], 'the profile import');
  await to.eval(() => document.documentElement.setAttribute('data-theme', 'light'));
  await page.screenshot({ path: join(shotsDir(), 'settings', 'profile-import-light.png'), animations: 'disabled' });
  const row = '#profileList .profile-row';
  assert.equal(await page.getAttribute(`${row} input[type="password"]`, 'placeholder'), await tr(to, 'set.profile.passNew'));
  assert.equal(await to.eval(() => document.querySelector('#profileList .row-sub').textContent.includes(t('set.profile.default'))), true);
  // Unticking disables the password; an account new here needs its password.
  await page.uncheck(`${row} input[type="checkbox"]`);
  assert.equal(await to.eval(() => document.querySelector('#profileList input[type="password"]').disabled), true);
  await page.check(`${row} input[type="checkbox"]`);
  await page.click('#profileApply');
  await untilToast(to, await tr(to, 'error.profile.passwordRequired'), 'bad');
  assert.equal(await to.eval(() => $('profileModal').hidden), false, 'the modal stays open');
  await to.until(() => document.activeElement === document.querySelector('#profileList input[type="password"]'));
  await page.fill(`${row} input[type="password"]`, 'pw6001');
  await page.click('#profileApply');
  await to.until(() => $('profileModal').hidden && state.accounts.length === 1);
  await untilToast(to, await tr(to, 'set.profile.imported', { count: 1 }), 'ok');
  await untilToast(to, await tr(to, 'set.profile.keptAfter', { names: keptAreas.join(', ') }), 'warn');
  assert.equal(await to.eval(() => state.accounts[0].label), 'Office');
  // Back in the wizard, which names the imported account.
  await to.until(() => !$('setupModal').hidden && !$('setupHave').hidden);
  assert.equal(await page.textContent('#setupHave'), await tr(to, 'setup.acct.have', { list: '\u2068Office\u2069' }));
  assert.deepEqual(await axeFaults(to), [], 'the wizard');
  from.noErrors(assert);
  to.noErrors(assert);
});

test('the update panel: available, progress, downloaded, install; a forced update waits for the call to end', async (t) => {
  const lib = await openPage(t, browser, { hostArgs: ['--release'] });
  const { page, host } = lib;
  // The host's window requests (quit, and the relaunch its installer starts).
  const windowLines = () => host.window.slice();
  // Waits for the host's next output line by line, up to a deadline.
  const untilWindow = async (action, count) => {
    const deadline = Date.now() + 15000;
    while (windowLines().filter((a) => a === action).length < count) {
      const left = deadline - Date.now();
      if (left <= 0) assert.fail(`no ${count} × window ${action}: ${windowLines()}`);
      let timer;
      await Promise.race([
        new Promise((r) => host.child.stdout.once('data', r)),
        new Promise((r) => (timer = setTimeout(r, left))),
      ]);
      clearTimeout(timer);
    }
  };
  await page.evaluate(() => go('#/settings/advanced'));
  await lib.until(() => $('updCurrent').textContent === '1.4.2');
  assert.equal(await lib.eval(() => $('updStatusMsg').hidden), true, 'nothing is said before a check');

  // The start-up check two seconds in finds 9.9.0 and says so once.
  await host.control('releaseClock', { ms: 2000 });
  await untilToast(lib, await tr(lib, 'set.sys.available', { v: '9.9.0' }));
  await page.click('#updCheck');
  await lib.until(() => !$('updStatusMsg').hidden && !$('updDownload').hidden);
  assert.equal(await page.getAttribute('#updStatus', 'class'), 'upd-status avail');
  assert.equal(await page.textContent('#updStatusMsg'), await tr(lib, 'set.sys.available', { v: '9.9.0' }));

  // The download shows its progress, stalled a quarter in, then completes.
  await host.control('releaseStall', { after: 16384 });
  await page.click('#updDownload');
  await lib.until(() => !$('updDl').hidden && parseInt($('updPct').textContent, 10) >= 25);
  assert.equal(await lib.eval(() => $('updDownload').disabled), true);
  assert.equal(await lib.eval(() => $('updBar').style.width), await page.textContent('#updPct'));
  await host.control('releaseResume');
  await lib.until(() => !$('updInstall').hidden && $('updDownload').hidden && $('updPct').textContent === '100%');
  await untilToast(lib, await tr(lib, 'set.sys.downloaded'), 'ok');
  assert.deepEqual(await axeFaults(lib), [], 'the update card');

  // Installing starts the new program and closes this one 1.5 s later.
  await page.click('#updInstall');
  await host.control('releaseReported', { kind: 'apply_succeeded' });
  assert.deepEqual(windowLines(), ['relaunch'], 'the new program is started; this one waits 1.5 s');
  await host.control('releaseClock', { ms: 1500 });
  await untilWindow('quit', 1);

  // A forced release during a call: said, fetched, and held until the call ends.
  await host.control('release', { version: '9.9.1', enforcement: 'forced' });
  const placed = await lib.eval(() => rpc('PlaceCall', '', '6002', 'dialer-key'));
  await host.control('answer', { callId: placed.data.callId });
  await lib.until((id) => state.calls[id] && state.calls[id].state === 'established', placed.data.callId);
  // The call screen covers the panel; the periodic check (about six hours on) finds it.
  await host.control('releaseClock', { ms: 7 * 3600 * 1000 });
  await untilToast(lib, await tr(lib, 'set.sys.mandatory', { v: '9.9.1' }));
  await untilToast(lib, await tr(lib, 'set.sys.mandatoryDeferred'));
  await host.control('releaseReported', { kind: 'deferred' });
  await host.control('releaseClock', { ms: 60000 });
  assert.equal(windowLines().filter((a) => a === 'relaunch').length, 1, 'nothing is installed under a live call');
  await host.control('hangup', { callId: placed.data.callId });
  await lib.until((id) => !state.calls[id], placed.data.callId);
  await host.control('releaseClock', { ms: 60000 });
  await host.control('releaseReported', { kind: 'apply_succeeded', count: 2 });
  assert.equal(windowLines().filter((a) => a === 'relaunch').length, 2);
  await host.control('releaseClock', { ms: 1500 });
  await untilWindow('quit', 2);
  lib.noErrors(assert);
});

test('shortcut rows follow the switch and each key state; the change log drops quotes and comments', async (t) => {
  const lib = await openPage(t, browser);
  const { page } = lib;
  const keys = [
    { action: 'answer', combo: 'Ctrl+Shift+A', state: 'taken', code: 0 },
    { action: 'hangup', combo: 'Ctrl+Shift+E', state: 'registered', code: 0 },
    { action: 'mute', combo: 'Ctrl+Shift+M', state: 'failed', code: 10 },
  ];
  // The test host has no global keys: the service's answers stand in.
  await spy(lib, ['Shortcuts', 'SetGlobalShortcuts'], {
    Shortcuts: { ok: true, data: { available: true, enabled: false, keys } },
    SetGlobalShortcuts: { ok: true, data: { available: true, enabled: true, keys } },
  });
  const rows = () => lib.eval(() => [...$('gsList').children].map((r) => [r.firstChild.textContent, r.querySelector('.dot').className, r.querySelector('.gs-state').textContent]));
  await page.evaluate(() => go('#/settings/shortcuts'));
  await lib.until(() => $('gsList').children.length === 3);
  const off = await tr(lib, 'shortcuts.state.off');
  assert.deepEqual(await rows(), [
    [await tr(lib, 'shortcuts.answer'), 'dot off', off],
    [await tr(lib, 'shortcuts.hangup'), 'dot off', off],
    ['mute', 'dot off', off],
  ]);
  await page.check('#gsEnabled');
  await lib.until(() => $('gsStatus').textContent !== '');
  assert.deepEqual(await rows(), [
    [await tr(lib, 'shortcuts.answer'), 'dot warn', await tr(lib, 'shortcuts.state.taken')],
    [await tr(lib, 'shortcuts.hangup'), 'dot ok', await tr(lib, 'shortcuts.state.registered')],
    ['mute', 'dot bad', await tr(lib, 'shortcuts.state.failed', { code: 10 })],
  ]);
  assert.equal(await page.textContent('#gsStatus'), await tr(lib, 'shortcuts.taken', { combo: 'Ctrl+Shift+A' }));
  await lib.eval(() => (window.__calls.SetGlobalShortcuts.length = 0));
  await spy(lib, ['SetGlobalShortcuts'], { SetGlobalShortcuts: { ok: true, data: { available: true, enabled: false, keys } } });
  await page.uncheck('#gsEnabled');
  await lib.until(() => $('gsStatus').textContent === t('shortcuts.offDone'));
  assert.deepEqual(await calls(lib, 'SetGlobalShortcuts'), [[false]]);

  const drawn = await lib.eval(() => {
    renderChangelog('## 2.0\r\n> quoted\n- one\n- two\n\n<!-- hidden\n-->\n# Title\n### Fixes\nPlain *text* <b>as is</b>\n- three');
    return [...$('sysClBody').children].map((e) => e.tagName + ':' + (e.tagName === 'UL' ? [...e.children].map((li) => li.textContent).join('|') : e.textContent));
  });
  assert.deepEqual(drawn, ['H3:2.0', 'UL:one|two', 'H4:Fixes', 'P:Plain *text* <b>as is</b>', 'UL:three']);
  lib.noErrors(assert);
});
