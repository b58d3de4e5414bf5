// The page's look in Chromium: every screen and sheet at the smallest
// window, in both themes and the three languages, with no accessibility
// fault (axe-core), no text cut or too wide and no toast over a control;
// the tokens of both themes; forced colours and reduced motion; and
// screenshots at both window widths, written under PAGE_SHOTS to look at.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { axeViolations, launch, openPage, settled, shotsDir, test } from './harness.mjs';

let browser;
let files;
before(async () => {
  browser = await launch();
  files = mkdtempSync(join(tmpdir(), 'look-test-'));
});
after(() => {
  rmSync(files, { recursive: true, force: true });
  return browser?.close();
});

async function setTheme(lib, theme) {
  await lib.eval((th) => applyUiPrefs({ theme: th }), theme);
}

async function go(lib, hash) {
  await lib.eval((h) => { location.hash = h; }, hash);
  await lib.until((h) => location.hash === h && routedView !== null, hash);
}

// An answered outgoing call with a second one ringing in: the call screen,
// the banner over it.
async function callScene(lib) {
  const placed = await lib.host.call('PlaceCall', '', '6002', 'dialer-key');
  await lib.host.control('answer', { callId: placed.data.callId });
  await lib.until(() => document.getElementById('callStateChip').textContent !== '' && !document.getElementById('ovCall').hidden);
  await lib.host.control('ring', { from: 'sip:6003@pbx.test', fromDisplay: 'Beatriz Souza' });
  await lib.until(() => !document.getElementById('incBanner').hidden);
  return placed.data.callId;
}

const LANGS = ['pt-BR', 'en-US', 'es-ES'];
// Rules whose outcome depends on the words: run in every language. The
// others (colours, structure) depend on the theme: run in both themes.
const WORD_RULES = [
  'label-content-name-mismatch', 'button-name', 'label', 'select-name', 'empty-heading', 'aria-dialog-name',
  'aria-input-field-name', 'aria-toggle-field-name', 'aria-command-name', 'html-lang-valid', 'valid-lang',
];
// Selects that list the machine's devices: their names are the system's.
const DEVICE_LISTS = ['selMic', 'selSpk', 'selRing'];

// In the page: what is too wide or cut (the document, every control, every
// text of the catalogs, the account pill's label, the hints of the
// fields, the chosen entry of a list), and which controls a toast covers.
function layoutFaults(deviceLists) {
  const out = [];
  const live = (el) => el.getClientRects().length > 0 && !el.closest('[inert], .visually-hidden') && getComputedStyle(el).visibility !== 'hidden';
  const name = (el) => '#' + (el.id || el.closest('[id]')?.id || '?') + (el.id ? '' : ' ' + el.tagName.toLowerCase());
  const pen = document.createElement('canvas').getContext('2d');
  const width = (el, text) => {
    const cs = getComputedStyle(el);
    pen.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    return pen.measureText(text).width;
  };
  const inner = (el) => {
    const cs = getComputedStyle(el);
    return el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  };
  const doc = document.documentElement;
  if (doc.scrollWidth > doc.clientWidth) out.push(`document ${doc.scrollWidth} > ${doc.clientWidth}`);
  const texts = 'button, select, textarea, label, .chip, .tab-label, .pill-state, #acctLabel, #settingsNav, [data-i18n], [data-i18n-html]';
  for (const el of document.querySelectorAll(texts)) {
    if (live(el) && el.scrollWidth > el.clientWidth + 1) out.push(`${name(el)} ${el.scrollWidth} > ${el.clientWidth}`);
  }
  for (const el of document.querySelectorAll('input[placeholder]')) {
    if (live(el) && !el.value && width(el, el.placeholder) > inner(el) + 1) out.push(`${name(el)} hint "${el.placeholder}"`);
  }
  for (const el of document.querySelectorAll('select')) {
    const o = el.selectedOptions[0];
    if (live(el) && o && !deviceLists.includes(el.id) && width(el, o.textContent) > inner(el) - 16) out.push(`${name(el)} "${o.textContent}"`);
  }
  // A control's visible part: its box cut by every box that clips it.
  const seen = (el) => {
    let [l, t, r, b] = ['left', 'top', 'right', 'bottom'].map((k) => el.getBoundingClientRect()[k]);
    for (let a = el.parentElement; a && a !== doc; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const ar = a.getBoundingClientRect();
      [l, t, r, b] = [Math.max(l, ar.left), Math.max(t, ar.top), Math.min(r, ar.right), Math.min(b, ar.bottom)];
    }
    return { l, t, r, b };
  };
  const toasts = [...document.querySelectorAll('#toasts .toast')].map((e) => e.getBoundingClientRect());
  const controls = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';
  for (const el of document.querySelectorAll(controls)) {
    if (!live(el) || el.disabled || el.closest('#toasts')) continue;
    const c = seen(el);
    if (c.r - c.l < 1 || c.b - c.t < 1) continue;
    if (toasts.some((r) => c.l < r.right - 1 && c.r > r.left + 1 && c.t < r.bottom - 1 && c.b > r.top + 1)) out.push(`${name(el)} under a toast`);
  }
  return out;
}

const shown = (lib, id) => lib.until((id) => !$(id).hidden, id);

test('every screen and sheet at 380 by 640: no accessibility fault, nothing cut or too wide, no toast over a control', async (t) => {
  const lib = await openPage(t, browser, { context: { viewport: { width: 380, height: 640 } } });
  const { host, page } = lib;
  await host.control('addAccount', { label: 'Escritório', user: '6002', server: 'pbx.test', password: 'pw6002' });
  await host.control('registration', { accountId: lib.accountId, registered: true, expiresInSec: 300 });
  await host.control('mwi', { accountId: lib.accountId, waiting: true, newCount: 3, oldCount: 1 });
  const contact = (form) => host.call('ContactSave', '', form).then((r) => r.data.id);
  const ana = await contact({ name: 'Ana Souza', org: 'Companhia Brasileira de Distribuição e Logística', methods: [{ kind: 'tel', value: '+5511911112222' }] });
  await contact({ name: 'Bruno Lima', methods: [{ kind: 'email', value: 'bruno@example.com' }] });
  await host.control('callLog', { entry: { id: 'h1', startedAt: new Date().toISOString(), accountId: lib.accountId, direction: 'inbound', peer: 'sip:6003@pbx.test', result: 'missed' } });
  await host.control('message', { from: 'sip:6004@pbx.test', body: 'Oi, tudo bem?' });
  const book = join(files, 'Agenda da empresa exportada em março - versão final revisada.vcf');
  writeFileSync(book, ['BEGIN:VCARD', 'VERSION:3.0', 'FN:Carla Dias', 'TEL:+5511988887777', 'END:VCARD',
    'BEGIN:VCARD', 'VERSION:3.0', `FN:${'Maria'.repeat(30)}`, 'TEL:+5511900001111', 'END:VCARD',
    'BEGIN:VCARD', 'VERSION:3.0', 'FN:Davi Rocha', 'ORG:Clínica', 'END:VCARD', ''].join('\r\n'));
  const profile = join(files, 'perfil.json');
  await host.control('dialog', { save: profile });
  assert.equal((await host.call('ProfileExport')).ok, true);
  await lib.eval(() => pullSnapshot());
  await lib.until(() => state.accounts.length === 2 && state.voicemail.newCount === 3);

  const faults = [];
  const hangAll = async () => {
    for (const id of await lib.eval(() => Object.keys(state.calls))) await host.control('hangup', { callId: id });
    await lib.until(() => Object.keys(state.calls).length === 0);
  };
  const scenes = [
    ['dial pad', () => go(lib, '#/dialpad')],
    ['contacts', () => go(lib, '#/contacts')],
    ['contact', async () => {
      await lib.eval((id) => openContact(id), ana);
      await shown(lib, 'contactDetail');
    }, () => lib.eval(() => closeContact())],
    ['history', () => go(lib, '#/history')],
    ['messages', () => go(lib, '#/messages')],
    ['conversation', () => lib.eval(() => openThread('6004', '', '')), () => lib.eval(() => closeThread())],
    ['accounts and the editor', async () => {
      await go(lib, '#/settings/account');
      await lib.eval((id) => openAccountEditor(id), lib.accountId);
    }, () => lib.eval(() => closeAccountEditor())],
    ['devices', () => go(lib, '#/settings/devices')],
    ['calls settings', () => go(lib, '#/settings/calls')],
    ['shortcuts', () => go(lib, '#/settings/shortcuts')],
    ['advanced', () => go(lib, '#/settings/advanced')],
    ['account delete', () => lib.eval((id) => askDeleteAccount(id), lib.accountId), () => lib.eval(() => closeVeil($('acctDelVeil')))],
    ['contact editor', async () => {
      await go(lib, '#/contacts');
      await lib.eval(() => openContactForm(''));
      await shown(lib, 'contactModal');
    }, () => lib.eval(() => closeContactForm())],
    ['groups', async () => {
      await lib.eval(() => openContactGroups());
      await shown(lib, 'contactGroupsModal');
    }, () => lib.eval(() => closeContentModal($('contactGroupsModal')))],
    ['import preview', async () => {
      await host.control('dialog', { open: book });
      await lib.eval(() => openContactImport());
      await shown(lib, 'contactImportModal');
    }, () => page.click('#ciClose')],
    ['profile import', async () => {
      await host.control('dialog', { open: profile });
      await lib.eval(() => openProfileImport());
      await shown(lib, 'profileModal');
    }, () => lib.eval(() => closeProfileImport())],
    ...['language', 'account', 'devices', 'done'].map((step, i) => [`first-run ${step}`, async () => {
      if (i === 0) await lib.eval(() => openSetup());
      await shown(lib, 'setupModal');
      await lib.eval((i) => { setup.step = i; renderSetup(); }, i);
    }, i === 3 ? () => lib.eval(() => closeContentModal($('setupModal'))) : null]),
    ['call with the banner and its replies', async () => {
      await go(lib, '#/dialpad');
      const placed = await host.call('PlaceCall', '', '6002', 'dialer-key');
      await host.control('answer', { callId: placed.data.callId });
      await host.control('ring', { from: 'sip:6003@pbx.test', fromDisplay: 'Beatriz Souza' });
      await shown(lib, 'incBanner');
      await page.click('#btnDeclineMsg');
      await shown(lib, 'incReplies');
    }],
    ['two calls', async () => {
      await page.keyboard.press('Escape');
      await page.click('#btnAnswer');
      await lib.until(() => $('incBanner').hidden && !$('multiCalls').hidden);
    }],
    ['key pad', () => page.click('#cbDtmf'), () => page.keyboard.press('Escape')],
    ['transfer', () => page.click('#cbXfer'), () => page.keyboard.press('Escape')],
    ['hang-up question', () => page.keyboard.press('Escape'), () => page.keyboard.press('Escape')],
    // Add call takes its click with the toasts of the scene before shown.
    ['minimised call', async () => {
      try {
        await page.click('#cbAdd', { timeout: 3000 });
      } catch {
        faults.push('a toast took the click on Add call');
        await lib.eval(() => $('cbAdd').click());
      }
      await lib.until(() => $('ovCall').hidden);
    }, hangAll],
    ['no account', async () => {
      for (const a of await lib.eval(() => state.accounts.map((a) => a.id))) await host.call('DeleteAccount', a);
      await lib.until(() => state.accounts.length === 0);
      await go(lib, '#/settings/account');
    }],
  ];

  const report = [];
  for (const [scene, enter, leave] of scenes) {
    await enter();
    const counts = {};
    for (const lang of LANGS) {
      await lib.eval((l) => applyLanguage(l), lang);
      await lib.until((l) => document.documentElement.lang === l, lang);
      for (const theme of lang === 'pt-BR' ? ['dark', 'light'] : [lang === 'en-US' ? 'dark' : 'light']) {
        await lib.eval((th) => applyUiPrefs({ theme: th }), theme);
        for (const v of await axeViolations(lib, lang === 'pt-BR' ? null : WORD_RULES)) {
          counts[v.impact] = (counts[v.impact] || 0) + v.nodes.length;
          faults.push(`${scene} ${lang} ${theme}: axe ${v.id} (${v.impact}) ${v.nodes.join(', ')}`);
        }
      }
      await lib.eval(() => {
        toast('Conta salva', 'ok');
        toast('Não foi possível salvar: a porta final precisa ser maior que a inicial e par', 'bad');
      });
      await settled(lib);
      for (const f of await lib.eval(layoutFaults, DEVICE_LISTS)) faults.push(`${scene} ${lang}: ${f}`);
    }
    report.push(`${scene}: ${Object.entries(counts).map(([k, n]) => `${k} ${n}`).join(', ') || 'no axe violation'}`);
    await lib.eval(() => applyLanguage('pt-BR'));
    await lib.until(() => document.documentElement.lang === 'pt-BR');
    if (leave) await leave();
  }
  t.diagnostic(report.join('; '));
  assert.deepEqual(faults, []);
  lib.noErrors(assert);
});

test('themes: every surface changes, the accent stays, its text darkens in light', async (t) => {
  const lib = await openPage(t, browser);
  const look = () =>
    lib.eval(() => {
      const cs = getComputedStyle(document.body);
      const tab = getComputedStyle(document.querySelector('.sp-tabbar'));
      const probe = document.createElement('i');
      document.body.append(probe);
      const colour = (v) => {
        probe.style.color = `var(${v})`;
        return getComputedStyle(probe).color;
      };
      const out = {
        scheme: getComputedStyle(document.documentElement).colorScheme,
        body: cs.backgroundColor,
        text: cs.color,
        tabbar: tab.backgroundColor,
        accent: colour('--ds-accent'),
        accentText: colour('--ds-accent-text'),
      };
      probe.remove();
      return out;
    });
  const dark = await look();
  await setTheme(lib, 'light');
  const light = await look();
  assert.deepEqual(
    [dark.scheme, dark.body, dark.text, dark.tabbar, dark.accent, dark.accentText],
    ['dark', 'rgb(18, 19, 23)', 'rgb(230, 237, 246)', 'rgb(31, 32, 37)', 'rgb(255, 140, 0)', 'rgb(255, 140, 0)'],
  );
  assert.equal(light.scheme, 'light');
  assert.equal(light.body, 'rgb(248, 249, 250)');
  assert.equal(light.text, 'rgb(33, 37, 41)');
  assert.equal(light.tabbar, 'rgb(254, 253, 251)');
  assert.equal(light.accent, 'rgb(255, 140, 0)');
  assert.match(light.accentText, /^(rgb\(153, 84, 0\)|color\(srgb 0\.6 0\.329\d* 0\))$/);
  lib.noErrors(assert);
});

test('screenshots: both themes at 380 and 420 px, forced colours, reduced motion', async (t) => {
  const dir = shotsDir();
  for (const width of [380, 420]) {
    await t.test(`${width} px`, async (t) => {
      const lib = await openPage(t, browser, { context: { viewport: { width, height: 760 } } });
      const { page } = lib;
      if (width === 420) {
        // The five settings sections fit on one row in every language.
        await go(lib, '#/settings/account');
        for (const lang of ['pt-BR', 'en-US', 'es-ES']) {
          await lib.eval((l) => applyLanguage(l), lang);
          await lib.until((l) => document.documentElement.lang === l, lang);
          const nav = await lib.eval(() => {
            const n = document.getElementById('settingsNav');
            return [n.scrollWidth, n.clientWidth];
          });
          assert.equal(nav[0], nav[1], `${lang}: the chips overflow`);
        }
        await lib.eval(() => applyLanguage('pt-BR'));
        await lib.until(() => document.documentElement.lang === 'pt-BR');
      }
      for (const theme of ['dark', 'light']) {
        await setTheme(lib, theme);
        await go(lib, '#/settings/account');
        await lib.eval(() => {
          toast('Conta salva', 'ok');
          toast('A linha caiu; tentando de novo em 30 s para não perder chamadas recebidas nesta conta', 'warn');
        });
        await page.screenshot({ path: join(dir, `frame-${theme}-${width}.png`), animations: 'disabled' });
        await lib.eval(() => [...document.querySelectorAll('#toasts .toast')].forEach((e) => e.remove()));
      }
      await callScene(lib);
      for (const theme of ['dark', 'light']) {
        await setTheme(lib, theme);
        await page.screenshot({ path: join(dir, `call-${theme}-${width}.png`), animations: 'disabled' });
      }
      // The end of the ringing call pulls a snapshot, whose stored theme (dark) returns.
      await lib.host.control('cancel', { callId: await lib.eval(() => state.incoming.callId) });
      await lib.until(() => document.getElementById('incBanner').hidden);
      await page.keyboard.press('Escape');
      await lib.until(() => !document.getElementById('confirmVeil').hidden);
      await page.screenshot({ path: join(dir, `hangup-${width}.png`), animations: 'disabled' });
      lib.noErrors(assert);
    });
  }

  await t.test('forced colours', async (t) => {
    const lib = await openPage(t, browser, { context: { forcedColors: 'active' } });
    await lib.host.control('registration', { accountId: lib.accountId, registered: true, expiresInSec: 300 });
    await go(lib, '#/settings/calls');
    // The active chip and the tab bar mark keep a mark of their own.
    const marks = await lib.eval(() => ({
      chip: getComputedStyle(document.querySelector('#settingsNav .chip.on')).borderTopWidth,
      tab: getComputedStyle(document.querySelector('.sp-tabbar .tab.on'), '::before').backgroundColor,
    }));
    assert.equal(marks.chip, '3px');
    assert.notEqual(marks.tab, 'rgba(0, 0, 0, 0)');
    await lib.page.screenshot({ path: join(dir, 'frame-forced-420.png') });
    await callScene(lib);
    await lib.page.screenshot({ path: join(dir, 'call-forced-420.png') });
    lib.noErrors(assert);
  });

  await t.test('reduced motion', async (t) => {
    const lib = await openPage(t, browser, { context: { reducedMotion: 'reduce' } });
    await callScene(lib);
    const motion = await lib.eval(() =>
      ['#incBanner', '#callAvatar'].map((s) => getComputedStyle(document.querySelector(s)).animationName),
    );
    assert.deepEqual(motion, ['none', 'none']);
    await lib.page.screenshot({ path: join(dir, 'call-reduced-420.png') });
    lib.noErrors(assert);
  });
});
