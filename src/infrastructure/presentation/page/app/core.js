// The page's own script. The build joins the files of app/ in the order
// the package's CMakeLists.txt lists them into /assets/jvs/app.js, one
// classic script: this file first, boot.js last, each screen in between.
//
// A screen plugs in at load time, through the core's named points:
//   hook(name, fn)           fn runs whenever the core runs that point
//   onWire(eventName, fn)    fn runs after the core's own handler of a wire event
//   escapeStep(order, fn)    one step of the Esc key (ESC lists the order)
//   shortcut(letter, fn)     a Ctrl+letter shortcut (m, h, t, r, d, k)
// The points (arguments in brackets):
//   'dom'          once at boot, after the core bound its own controls
//   'start'        once at boot, after the first route (first drawings)
//   'route'        (view, pane, previousView, previousPane) after a view is shown
//   'calls'        after calls, the active call, the banner or the call screen changed
//   'accounts'     after the accounts, the default account or their states were replaced
//   'registration' (regState) after the default account's registration was stored
//   'policies'     after state.policies was replaced
//   'voicemail'    after state.voicemail changed through a snapshot
//   'snapshot'     (data) after a snapshot was applied, for the mirrors a screen paints
//   'language'     after a language change was applied to the markup
//   'history'      async: reload the history (boot, a new revision, the late bridge)
//   'chatStale'    after a new conversation revision dropped the loaded threads
//   'load'         async, at boot after the first snapshot and the history, in turn
//   'firstRun'     (setupState) when the program asks for the first-run wizard
//   'modalsBack'   (topModal) when the content modals come back after the last call
//   'tick'         every 500 ms
'use strict';

const ABSENT = '-';
const ROUTES = [
  '#/dialpad',
  '#/contacts',
  '#/history',
  '#/messages',
  '#/settings/account',
  '#/settings/devices',
  '#/settings/calls',
  '#/settings/shortcuts',
  '#/settings/advanced',
];
const TOAST_CEILING = 3;
const TOAST_LIFE = 3600;
const TOAST_LIFE_LONG = 5200;
const TOAST_LONG_AFTER = 60; // characters
const CALL_TICK_MS = 500;
const SNAPSHOT_POLL_MS = 4000;
const BOOT_RETRY_MS = 1200;

const state = {
  account: '',
  reg: null,
  reconnectAsked: false,
  pillTip: '',
  accounts: [],
  defaultAccountId: '',
  acctStates: {},
  // Registration outcomes as they were heard, numbered: an answer asked
  // for before one of them carries an older state of that line.
  regHeard: 0,
  regLast: {},
  acctEditing: null,
  acctDeleting: null,
  profileImport: null,
  vmByAccount: {},
  calls: {},
  peers: {},
  activeCallId: null,
  incoming: null,
  overlayMin: false,
  lastDialed: '',
  quality: {},
  dtmfLog: '',
  consult: null,
  recActiveCall: null,
  policies: {
    dnd: 'off',
    autoAnswer: false,
    autoAnswerAfterSec: 0,
    blocked: [],
    intercom: { enabled: false, trustedDomains: [], muteMic: false },
    forward: { always: '', busy: '', noAnswer: '', noAnswerTimeoutS: 20 },
  },
  voicemail: { waiting: false, newCount: 0, oldCount: 0 },
  history: [],
  historyRev: -1,
  histFilter: 'all',
  missed: 0,
  chat: { rev: -1, threads: {}, unread: {}, convos: {}, open: null },
  mediaConfig: {
    rtpPortMin: 40000,
    rtpPortMax: 40198,
    codecs: ['pcmu', 'pcma'],
    srtp: 'disabled',
    dtmfMode: 'rfc4733',
    echoCancel: true,
    denoise: true,
    agc: true,
    micVolume: 100,
    voiceVolume: 100,
    ringVolume: 100,
  },
  recPolicy: { mode: 'manual', beep: true, beepIntervalSec: 0, retentionDays: 0, dir: '', consentAck: false },
  diag: { sipTraceEnabled: false, sipTraceRedact: true, lastCrashAt: '', crashAtThisStart: false, logsFolder: false },
  mcp: { enabled: false, requireToken: true, endpoint: '', token: '' },
  ui: { theme: 'dark', availability: 'ok', language: 'auto' },
  presenceOwn: null,
  shortcuts: null,
  advancedLoaded: false,
  sysInfo: null,
  update: null,
};

// ---------- Plug-in points ----------

const hooks = Object.create(null);

function hook(name, fn) {
  (hooks[name] = hooks[name] || []).push(fn);
}

// Runs every function of a point; one that throws does not stop the others.
function runHook(name, ...args) {
  for (const fn of hooks[name] || []) {
    try {
      fn(...args);
    } catch (e) {
      console.error(e);
    }
  }
}

// The same for points whose functions answer promises, one after the other.
async function runHookAsync(name, ...args) {
  for (const fn of hooks[name] || []) {
    try {
      await fn(...args);
    } catch (e) {
      console.error(e);
    }
  }
}

// ---------- Small helpers ----------

function $(id) {
  return document.getElementById(id);
}

function glyph(id, cls) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', cls ? 'ico ' + cls : 'ico');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', '#' + id);
  svg.append(use);
  return svg;
}

function setGlyph(svg, id) {
  const use = svg && svg.querySelector('use');
  if (use && use.getAttribute('href') !== '#' + id) use.setAttribute('href', '#' + id);
}

// Writes that change something. A screen redrawn on every call event,
// snapshot and timer tick writes only what differs: the browser lays out
// and paints again after any write, also of the same text.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

function setClass(el, cls) {
  if (el.className !== cls) el.className = cls;
}

function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

function setDisabled(el, disabled) {
  if (el.disabled !== disabled) el.disabled = disabled;
}

function setInert(el, inert) {
  if (el.inert !== inert) el.inert = inert;
}

// How many list rows fill the window at the most (a row is 48 px high or
// more), with a little to spare: what a long list draws before its first
// frame.
function firstScreenRows() {
  return Math.ceil(window.innerHeight / 48) + 2;
}

// Runs fn in a task after the next frame has been painted.
function afterFrame(fn) {
  requestAnimationFrame(() => setTimeout(fn, 0));
}

// A glyph for the rows of a long list: a plain box in the text colour with
// the outline of its kind as a mask. Hundreds of inline pictures each cost
// a layout of their own whenever the list is shown; the mask picture of a
// kind is made once, from the sprite, and every row shares it.
const rowGlyphKinds = new Set();
let rowGlyphSheet = null;

function rowGlyphImage(id) {
  const symbol = document.getElementById(id);
  const box = symbol ? symbol.getAttribute('viewBox') : '0 0 16 16';
  const shapes = symbol ? symbol.innerHTML.replaceAll('currentColor', '#000') : '';
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${box}" fill="none" stroke="#000" stroke-width="1.4" ` +
    `stroke-linecap="round" stroke-linejoin="round">${shapes}</svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}

function rowGlyph(id, cls) {
  if (!rowGlyphKinds.has(id)) {
    if (!rowGlyphSheet) {
      rowGlyphSheet = new CSSStyleSheet();
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, rowGlyphSheet];
    }
    rowGlyphSheet.insertRule(`.gl-${id} { --glyph: ${rowGlyphImage(id)}; }`);
    rowGlyphKinds.add(id);
  }
  const el = document.createElement('span');
  el.className = 'ico gl gl-' + id + (cls ? ' ' + cls : '');
  el.setAttribute('aria-hidden', 'true');
  return el;
}

function absentMark() {
  const el = document.createElement('span');
  el.className = 'absent';
  el.textContent = ABSENT;
  return el;
}

function showValue(el, value) {
  if (!el) return;
  if (value === null || value === undefined || value === '') el.replaceChildren(absentMark());
  else el.textContent = String(value);
}

function initials(name) {
  const words = String(name || '').split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  const letters = words.slice(0, 2).map((w) => Array.from(w)[0].toUpperCase()).join('');
  return letters || '?';
}

// Text from a peer or a file (names, addresses, subjects, message bodies)
// shows without the controls that set a direction for what follows
// (embeddings, overrides, isolates), so that it cannot disguise itself, and
// in an isolate of its own, so that it cannot reorder the page's text
// around it. An address also loses the direction marks: it is read as
// written.
const BIDI_FORMATS = /[\u202a-\u202e\u2066-\u2069]/g;
const BIDI_MARKS = /[\u061c\u200e\u200f]/g;

function outsideText(text) {
  return String(text ?? '').replace(BIDI_FORMATS, '');
}

function outsideAddress(text) {
  return outsideText(text).replace(BIDI_MARKS, '');
}

// For a value put into a sentence: the text between an isolate's marks.
function iso(text) {
  return '\u2068' + outsideText(text) + '\u2069';
}

// For a value put into a line beside other text: an isolate element.
function isoNode(text, address) {
  const el = document.createElement('bdi');
  el.textContent = address ? outsideAddress(text) : outsideText(text);
  return el;
}

function peerNum(uri) {
  const text = outsideAddress(uri);
  const m = /^sips?:/i.exec(text);
  return m ? text.slice(m[0].length).split(/[@;]/)[0] : text;
}

function peerDial(uri) {
  const text = String(uri || '');
  const m = /^sips?:/.exec(text);
  return m ? text.slice(m[0].length).split(/[@;]/)[0] : text;
}

function fmt(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const two = (n) => String(n).padStart(2, '0');
  return two(Math.floor(s / 60)) + ':' + two(s % 60);
}

function histDur(ms) {
  const n = Number(ms);
  return !ms || !(n > 0) ? ABSENT : fmt(Math.floor(n / 1000));
}

function whenShown(iso) {
  if (!window.PhoneDates) throw new Error('window.PhoneDates is missing: assets/jvs/domain/dates.js did not load');
  return window.PhoneDates.whenText(iso, window.i18n.locale) || ABSENT;
}

// A dial text as the program takes it: "tel:" goes, a SIP address only
// loses its blanks, a number also its brackets, dots and dashes.
function sanitizeDial(text) {
  let s = String(text || '').trim().replace(/^tel:/i, '');
  if (/^sips?:/i.test(s)) return s.replace(/\s+/g, '');
  return s.replace(/[\s().-]+/g, '');
}

// The sentence of a failed envelope: the program's key with its values when
// it gave one the catalogs know, else the caller's own key. The English
// message is never shown.
function errorText(res, fallbackKey, params) {
  const e = res && res.error;
  if (e && e.key) {
    const text = t(e.key, Object.assign({}, e.params || {}, params || {}));
    if (text) return text;
  }
  return t(fallbackKey, params);
}

let lastAnnounced = '';
function announce(text) {
  const live = $('ariaLive');
  if (!live || !text) return;
  // The same words again still change the region, so they are read again.
  const next = text === lastAnnounced ? text + '\u00a0' : text;
  lastAnnounced = next;
  live.textContent = next;
}

async function copyToClipboard(text) {
  if (!text) {
    toast(t('toast.copy.empty'), 'warn');
    return;
  }
  try {
    if (!navigator.clipboard || !navigator.clipboard.writeText) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    toast(t('toast.copy.done'), 'ok');
  } catch (e) {
    toast(t('toast.copy.fail'), 'bad');
  }
}

// ---------- The bound object ----------

function bridge() {
  return window.uibridge && window.uibridge.App ? window.uibridge : null;
}

// Calls a bound operation and answers its envelope; never raises.
async function rpc(name, ...args) {
  const b = bridge();
  const fn = b && b.App[name];
  if (typeof fn !== 'function') {
    return { ok: false, error: { code: 'UNAVAILABLE', key: 'error.unavailable', message: name + ' unavailable' } };
  }
  try {
    const res = await fn.apply(b.App, args);
    if (!res || typeof res !== 'object') throw new Error(name + ': not an envelope');
    return res;
  } catch (e) {
    return { ok: false, error: { code: 'EXCEPTION', message: String(e && e.message ? e.message : e) } };
  }
}

function onEv(name, handler) {
  const b = window.uibridge;
  if (b && typeof b.on === 'function') b.on(name, handler);
}

// ---------- Language and theme ----------

let languageLoads = 0;

// Loads the catalogs of a preference ("auto" or a locale), then translates
// the markup and lets every screen redraw its texts.
async function applyLanguage(pref) {
  const mine = ++languageLoads;
  const locale = await window.i18n.load(pref);
  if (mine !== languageLoads) return;
  document.documentElement.lang = locale;
  window.i18n.applyI18n(document);
  redrawCalls();
  runHook('language');
}

// Changes of the interface preferences made here, and their saves not yet
// answered: a snapshot asked for before a change was saved still holds the
// old choice and must not put it back.
let uiPrefsMark = 0;
let uiPrefsSaving = 0;

// The interface preferences of the program: the theme at once, the
// language when it differs from the one in use.
function applyUiPrefs(ui) {
  if (!ui || typeof ui !== 'object') return;
  const root = document.documentElement;
  if ((ui.theme === 'dark' || ui.theme === 'light') && ui.theme !== root.getAttribute('data-theme')) {
    root.setAttribute('data-theme', ui.theme);
  }
  if (ui.theme) state.ui.theme = root.getAttribute('data-theme') || 'dark';
  if (ui.availability) state.ui.availability = ui.availability;
  if (ui.language && ui.language !== state.ui.language) {
    state.ui.language = ui.language;
    applyLanguage(ui.language);
  }
}
