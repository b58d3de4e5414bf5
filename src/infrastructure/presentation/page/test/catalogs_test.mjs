// Static checks of the served page. The catalog check: every key the page
// or the program uses stands in all three catalogs, which agree on keys,
// order, nesting and placeholders, and are stored as the translators read
// them (UTF-8 without a byte-order mark, LF line ends, two-space JSON).
// And every glyph the page names is in its sprite.
//
// PAGE_WWW is the page's stored folder, PAGE_APP_JS the served page script
// the build joins, TOVU_SRC the program's sources.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const WWW = process.env.PAGE_WWW;
const APP_JS = process.env.PAGE_APP_JS;
const SRC = process.env.TOVU_SRC;
const REFERENCE = 'pt-BR';
const LOCALES = ['pt-BR', 'en-US', 'es-ES'];
// Families whose keys the program names (the page shows the error ones).
const PROGRAM_FAMILIES = ['error', 'notify', 'tray', 'dialog'];
// The one key outside them that the program names too.
const PROGRAM_EXTRA = ['toast.save.fail'];
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function rawCatalog(locale) {
  return readFileSync(join(WWW, 'i18n', locale + '.json'));
}

// [key, value] in file order; throws on a leaf that is no non-empty string
// or nesting deeper than three.
function flatten(node, prefix = '', depth = 1, out = []) {
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? prefix + '.' + name : name;
    if (typeof value === 'string') {
      if (value === '') throw new Error(`${key}: empty text`);
      out.push([key, value]);
    } else if (value && typeof value === 'object' && !Array.isArray(value)) {
      if (depth >= 3) throw new Error(`${key}: nested deeper than three names`);
      flatten(value, key, depth + 1, out);
    } else {
      throw new Error(`${key}: ${JSON.stringify(value)} is not a text`);
    }
  }
  return out;
}

function entries(locale) {
  return flatten(JSON.parse(rawCatalog(locale).toString('utf8')));
}

const placeholders = (text) => [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))].sort();

// Key literals in the page's served files: the data-i18n attributes of the
// markup and quoted dotted names of a catalog family in the scripts.
// Literals ending in "." begin a group built at run time and are skipped.
function pageKeys(families) {
  const keys = new Set();
  const html = readFileSync(join(WWW, 'index.html'), 'utf8');
  for (const m of html.matchAll(/data-i18n(?:-html|-ph|-title|-aria)?="([^"]+)"/g)) keys.add(m[1]);
  const scripts = [APP_JS, join(WWW, 'assets/jvs/i18n.js'), join(WWW, 'assets/jvs/domain/dates.js')];
  for (const file of scripts) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/['"`]([a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9_]+)+)['"`]/g)) {
      if (families.has(m[1].split('.')[0])) keys.add(m[1]);
    }
  }
  return keys;
}

function sourceFiles(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sourceFiles(path, out);
    else if (/\.(cpp|hpp)$/.test(name) && !/_test\.(cpp|hpp)$/.test(name)) out.push(path);
  }
  return out;
}

// Key literals in the program's C++ sources (tests left out), with where.
function programKeys() {
  const found = new Map();
  const pattern = new RegExp(`"((?:${PROGRAM_FAMILIES.join('|')})\\.[A-Za-z0-9_.]*[A-Za-z0-9_]|${PROGRAM_EXTRA.join('|').replaceAll('.', '\\.')})"`, 'g');
  for (const file of sourceFiles(SRC)) {
    for (const m of readFileSync(file, 'utf8').matchAll(pattern)) {
      if (!found.has(m[1])) found.set(m[1], relative(SRC, file));
    }
  }
  return found;
}

test('stored as the translators read them', () => {
  for (const locale of LOCALES) {
    const raw = rawCatalog(locale);
    assert.notDeepEqual([...raw.subarray(0, 3)], [0xef, 0xbb, 0xbf], `${locale}: no byte-order mark`);
    const text = raw.toString('utf8');
    assert.equal(Buffer.from(text, 'utf8').equals(raw), true, `${locale}: valid UTF-8`);
    assert.equal(text.includes('\r'), false, `${locale}: LF line ends only`);
    assert.equal(text, JSON.stringify(JSON.parse(text), null, 2) + '\n', `${locale}: two-space JSON with a final line end`);
    assert.doesNotThrow(() => entries(locale), `${locale}: texts only, at most three names deep`);
  }
});

test('same keys in the same order with the same placeholders', () => {
  const ref = entries(REFERENCE);
  for (const locale of LOCALES.filter((l) => l !== REFERENCE)) {
    const other = entries(locale);
    assert.deepEqual(other.map(([k]) => k), ref.map(([k]) => k), `${locale}: keys and order of ${REFERENCE}`);
    const differ = ref
      .map(([k, v], i) => [k, placeholders(v), placeholders(other[i][1])])
      .filter(([, a, b]) => a.join() !== b.join());
    assert.deepEqual(differ, [], `${locale}: placeholders of ${REFERENCE}`);
  }
});

test('every key the page uses is in every catalog', () => {
  const ref = entries(REFERENCE);
  const families = new Set(ref.map(([k]) => k.split('.')[0]));
  const used = pageKeys(families);
  assert.ok(used.size > 0);
  for (const locale of LOCALES) {
    const have = new Set(entries(locale).map(([k]) => k));
    assert.deepEqual([...used].filter((k) => !have.has(k)).sort(), [], `${locale}: keys the page uses`);
  }
});

test('every key the program names is in every catalog', (t) => {
  const named = programKeys();
  assert.ok(named.size > 0);
  for (const locale of LOCALES) {
    const list = entries(locale).map(([k]) => k);
    const have = new Set(list);
    const missing = [...named].filter(([k]) => !have.has(k)).map(([k, file]) => `${k} (${file})`);
    assert.deepEqual(missing, [], `${locale}: keys the program names`);
  }
  const ref = entries(REFERENCE);
  const programFamily = ref.filter(([k]) => PROGRAM_FAMILIES.includes(k.split('.')[0]) || PROGRAM_EXTRA.includes(k));
  t.diagnostic(`catalog keys: ${ref.length} (the full page has 697); program keys: ${programFamily.length}; named in the sources now: ${named.size}`);
});

test('every glyph the page names is a symbol of its sprite', () => {
  const html = readFileSync(join(WWW, 'index.html'), 'utf8');
  const symbols = new Set([...html.matchAll(/<symbol id="(i-[a-z0-9-]+)"/g)].map((m) => m[1]));
  const used = new Set([...html.matchAll(/<use href="#(i-[a-z0-9-]+)"/g)].map((m) => m[1]));
  // Glyph identifiers are written whole in the script: glyph('i-mic'), setGlyph(svg, 'i-mic-off').
  for (const m of readFileSync(APP_JS, 'utf8').matchAll(/['"`](i-[a-z0-9-]+)['"`]/g)) used.add(m[1]);
  assert.ok(symbols.size > 0 && used.size > 0);
  assert.deepEqual([...used].filter((id) => !symbols.has(id)).sort(), []);
});
