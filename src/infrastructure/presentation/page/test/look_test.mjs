// The page's look in Chromium: no serious or critical accessibility fault
// (axe-core) on any view or overlay of the frame in either theme; the
// tokens of both themes; forced colours and reduced motion; and
// screenshots at both window widths, written under PAGE_SHOTS to look at.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';

import { axeFaults, launch, openPage, shotsDir, test } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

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

test('axe finds nothing serious on the views, the call screen, the banner and the hang-up question, in both themes', async (t) => {
  const lib = await openPage(t, browser);
  const faults = [];
  for (const theme of ['dark', 'light']) {
    await setTheme(lib, theme);
    for (const hash of ['#/dialpad', '#/contacts', '#/history', '#/messages', '#/settings/account', '#/settings/advanced']) {
      await go(lib, hash);
      await lib.eval(() => toast('Salvo', 'ok'));
      for (const f of await axeFaults(lib)) faults.push(`${theme} ${hash} ${f}`);
    }
  }
  await callScene(lib);
  for (const theme of ['dark', 'light']) {
    await setTheme(lib, theme);
    for (const f of await axeFaults(lib)) faults.push(`${theme} call ${f}`);
  }
  await lib.host.control('cancel', { callId: await lib.eval(() => state.incoming.callId) });
  await lib.until(() => document.getElementById('incBanner').hidden);
  await lib.page.keyboard.press('Escape');
  await lib.until(() => !document.getElementById('confirmVeil').hidden);
  for (const theme of ['dark', 'light']) {
    await setTheme(lib, theme);
    for (const f of await axeFaults(lib)) faults.push(`${theme} hang-up question ${f}`);
  }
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
