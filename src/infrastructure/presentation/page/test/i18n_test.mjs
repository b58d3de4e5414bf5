// The translator and the date texts in Chromium: the locale from the web
// view's language, switching, the pt-BR fallback and its one warning, lost
// catalogs, placeholders, and dates in a set time zone.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launch, openPage, test } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

test('the web view language picks the locale; an exact preference wins', async (t) => {
  for (const [lang, want] of [['en-GB', 'en-US'], ['es-419', 'es-ES'], ['fr', 'pt-BR'], ['pt-PT', 'pt-BR']]) {
    await t.test(lang, async (t) => {
      const lib = await openPage(t, browser, { context: { locale: lang }, account: false });
      const got = await lib.eval(() => ({
        auto: i18n.resolveLocale('auto'),
        empty: i18n.resolveLocale(''),
        other: i18n.resolveLocale('de-DE'),
        exact: i18n.resolveLocale('es-ES'),
        active: i18n.locale,
        lang: document.documentElement.lang,
      }));
      assert.deepEqual(got, { auto: want, empty: want, other: want, exact: 'es-ES', active: want, lang: want });
      lib.noErrors(assert);
    });
  }
});

test('switching the language translates the markup and the published API is read-only', async (t) => {
  const lib = await openPage(t, browser, { account: false });
  const { page } = lib;
  assert.equal(await page.textContent('[data-route="#/history"] .tab-label'), 'Histórico');
  await lib.eval(() => applyLanguage('es-ES'));
  await lib.until(() => document.documentElement.lang === 'es-ES');
  assert.equal(await page.textContent('[data-route="#/history"] .tab-label'), 'Historial');
  assert.equal(await page.getAttribute('#btnHangup', 'aria-label'), 'Colgar');
  assert.equal(await page.getAttribute('#btnReconnect', 'data-tip'), 'Reconectar ahora');
  await lib.eval(() => applyLanguage('en-US'));
  await lib.until(() => document.documentElement.lang === 'en-US');
  assert.equal(await page.textContent('#cfHangTitle'), 'Hang up the call?');
  const api = await lib.eval(() => {
    const s = i18n.supported;
    s.push('fr-FR');
    i18n.locale = 'fr-FR';
    return { supported: i18n.supported, locale: i18n.locale, frozen: Object.isFrozen(i18n), bare: window.t === i18n.t };
  });
  assert.deepEqual(api, { supported: ['pt-BR', 'en-US', 'es-ES'], locale: 'en-US', frozen: true, bare: true });

  // The stored preferences arrive with a snapshot: language and theme follow.
  await lib.eval(() => applySnapshot({ ui: { language: 'es-ES', theme: 'light', availability: 'ok' } }));
  await lib.until(() => document.documentElement.lang === 'es-ES');
  assert.equal(await page.textContent('#cfHangTitle'), '¿Colgar la llamada?');
  assert.equal(await lib.eval(() => document.documentElement.dataset.theme), 'light');
  lib.noErrors(assert);
});

test('placeholders: given values replace, null and missing leave the braces', async (t) => {
  const lib = await openPage(t, browser, { account: false, context: { locale: 'en-US' } });
  const got = await lib.eval(() => [
    t('toast.call.endedCause', { cause: 'busy' }),
    t('toast.call.endedCause'),
    t('toast.call.endedCause', { cause: null }),
    t('toast.call.endedCause', { cause: 0 }),
    t('toast.call.endedCause', { other: 'x' }),
    t('toast.call.endedCause', { cause: '{cause}' }),
  ]);
  assert.deepEqual(got, [
    'Call ended: busy',
    'Call ended: {cause}',
    'Call ended: {cause}',
    'Call ended: 0',
    'Call ended: {cause}',
    'Call ended: {cause}',
  ]);
  lib.noErrors(assert);
});

test('a key only in pt-BR falls back with one warning; a key nowhere gives "" with one error', async (t) => {
  const en = { sp: { tab: { dialpad: 'Keypad' } } };
  const lib = await openPage(t, browser, {
    account: false,
    context: { locale: 'en-US' },
    assets: { '/i18n/en-US.json': { body: JSON.stringify(en) } },
  });
  const got = await lib.eval(() => [t('sp.tab.history'), t('sp.tab.history'), t('sp.tab.dialpad'), t('no.such.key'), t('no.such.key')]);
  assert.deepEqual(got, ['Histórico', 'Histórico', 'Keypad', '', '']);
  const fallbacks = lib.warnings.filter((w) => w === 'i18n: key missing from en-US, using pt-BR: sp.tab.history');
  assert.equal(fallbacks.length, 1);
  assert.deepEqual(
    lib.errors.filter((e) => e.startsWith('i18n:')),
    ['i18n: key missing from every catalog: no.such.key'],
  );
  // Under another locale the same miss is told again.
  await lib.eval(() => applyLanguage('es-ES'));
  await lib.until(() => i18n.locale === 'es-ES' && document.documentElement.lang === 'es-ES');
  await lib.eval(() => t('no.such.key'));
  assert.equal(lib.errors.filter((e) => e === 'i18n: key missing from every catalog: no.such.key').length, 2);
});

test('lost catalogs: the markup keeps its Portuguese texts and t gives ""', async (t) => {
  const lib = await openPage(t, browser, {
    account: false,
    context: { locale: 'en-US' },
    assets: {
      '/i18n/en-US.json': { status: 404, body: 'gone' },
      '/i18n/pt-BR.json': { body: '{ not json' },
    },
  });
  const { page } = lib;
  assert.equal(await lib.eval(() => i18n.locale), 'en-US');
  assert.equal(await page.textContent('[data-route="#/settings/account"] .tab-label'), 'Ajustes');
  assert.equal(await page.getAttribute('#btnHangup', 'aria-label'), 'Desligar');
  assert.equal(await lib.eval(() => t('sp.tab.settings')), '');
  // An element whose key no catalog has keeps its text after a good load too.
  await lib.eval(() => {
    const el = document.createElement('span');
    el.id = 'orphan';
    el.dataset.i18n = 'no.such.key';
    el.textContent = 'kept';
    document.body.append(el);
    i18n.applyI18n(el);
  });
  assert.equal(await page.textContent('#orphan'), 'kept');
});

test('dates in the local time zone and the language', async (t) => {
  const lib = await openPage(t, browser, { account: false, context: { timezoneId: 'America/Sao_Paulo' } });
  const got = await lib.eval(() => {
    const now = new Date('2026-03-01T15:00:00Z'); // 12:00 in São Paulo
    const D = PhoneDates;
    return {
      today: D.whenText('2026-03-01T10:05:00Z', 'pt-BR', now),
      // 02:30 UTC is still the evening before in São Paulo.
      lateYesterday: D.whenText('2026-03-01T02:30:00Z', 'pt-BR', now),
      yesterdayEn: D.whenText('2026-02-28T12:00:00.250Z', 'en-US', now),
      es: D.whenText('2025-12-31T23:59:59-03:00', 'es-ES', now),
      other: D.whenText('2025-12-31T23:59:59-03:00', 'de-DE', now),
      empty: D.whenText('', 'pt-BR', now),
      junk: D.whenText('not a date', 'pt-BR', now),
      loose: D.whenText('March 1, 2026', 'pt-BR', now),
      number: D.whenText(1772377200000, 'pt-BR', now),
      clock: D.clockText(new Date('2026-03-01T03:07:00Z')),
      dateTime: D.dateTimeText(new Date('2026-03-01T03:07:00Z'), 'en-US'),
      frozen: Object.isFrozen(D),
      shown: whenShown('not a date'),
    };
  });
  assert.deepEqual(got, {
    today: '07:05',
    lateYesterday: '28/02/2026 23:30',
    yesterdayEn: '2026-02-28 09:00',
    es: '31/12/2025 23:59',
    other: '31/12/2025 23:59',
    empty: '',
    junk: '',
    loose: '',
    number: '',
    clock: '00:07',
    dateTime: '2026-03-01 00:07',
    frozen: true,
    shown: '-',
  });
  lib.noErrors(assert);
});

test('whenShown names the missing date formatter', async (t) => {
  const lib = await openPage(t, browser, {
    account: false,
    assets: { '/assets/jvs/domain/dates.js': { body: '' } },
  });
  const message = await lib.eval(() => {
    try {
      whenShown('2026-03-01T10:05:00Z');
      return 'no error';
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(message, 'window.PhoneDates is missing: assets/jvs/domain/dates.js did not load');
});
