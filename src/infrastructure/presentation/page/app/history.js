// The call history: the local call log filtered by chips, with quick
// actions per row, and the missed-call badge of its tab. The tab badges of both history and
// conversations are drawn here.

const HIST_KEPT = 512;
const HIST_DRAWN = 120;

const HIST_RESULT = {
  answered: 'result.answered',
  missed: 'result.missed',
  busy: 'result.busy',
  declined: 'result.declined',
  failed: 'result.failed',
  forwarded: 'result.forwarded',
  blocked: 'result.blocked',
};

function histIconOf(e) {
  if (e.direction !== 'inbound') return ['i-call-out', 'dir-out'];
  switch (e.result) {
    case 'answered':
      return ['i-call-in', 'dir-in'];
    case 'missed':
      return ['i-call-missed', 'dir-miss'];
    case 'forwarded':
      return ['i-call-forwarded', 'dir-out'];
    default:
      return ['i-call-rejected', 'dir-rej'];
  }
}

let histAppends = 0; // "history:appended" events taken so far

async function refreshHistory() {
  const seen = histAppends;
  const res = await rpc('HistoryList');
  if (!res.ok || !res.data) return;
  // An entry announced while the list was on its way may be missing from
  // it: the list is read again, as the log has it now.
  if (histAppends !== seen) {
    await refreshHistory();
    return;
  }
  state.history = Array.isArray(res.data.entries) ? res.data.entries.slice(0, HIST_KEPT) : [];
  if (typeof res.data.rev === 'number') state.historyRev = res.data.rev;
  renderHistory();
}

function filteredHistory() {
  const f = state.histFilter;
  return state.history.filter((e) => {
    if (f === 'missed') return e.direction === 'inbound' && e.result === 'missed';
    if (f === 'received') return e.direction === 'inbound';
    if (f === 'dialed') return e.direction === 'outbound';
    return true;
  });
}

function accountLabelOf(id) {
  const a = state.accounts.find((x) => x && x.id === id);
  return a ? a.label || a.id : '';
}

// The label of the account's chip: shown only with two or more enabled
// accounts and a known account, else empty.
function accountChipLabel(accountId) {
  return enabledAccounts().length < 2 ? '' : accountLabelOf(accountId);
}

function accountChipOf(accountId) {
  const label = accountChipLabel(accountId);
  if (!label) return null;
  const chip = document.createElement('span');
  chip.className = 'chip acct-chip';
  chip.textContent = label;
  return chip;
}

function smallAction(glyphId, key, run) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'icon-btn sm';
  b.setAttribute('aria-label', t(key));
  b.dataset.tip = t(key);
  b.append(rowGlyph(glyphId));
  b.addEventListener('click', (ev) => {
    ev.stopPropagation();
    run();
  });
  return b;
}

// The entry's account while it is still enabled, else the fallback.
function liveAccountOr(id, fallback) {
  return id && enabledAccounts().some((a) => a.id === id) ? id : fallback;
}

function histRow(e) {
  const num = peerNum(e.peer);
  const name = outsideText(e.contactName || e.peerDisplay) || num;
  const item = document.createElement('div');
  item.setAttribute('role', 'listitem');
  item.className = 'hist-item';
  if (e.id) item.dataset.id = e.id;
  const row = document.createElement('div');
  row.className = 'row-item hist-row';
  const [ico, dir] = histIconOf(e);
  const icon = rowGlyph(ico, 'hist-ico ' + dir);
  const main = document.createElement('div');
  main.className = 'row-main';
  const title = document.createElement('div');
  title.className = 'row-title' + (e.result === 'missed' ? ' miss' : '');
  title.textContent = name;
  const sub = document.createElement('div');
  sub.className = 'row-sub';
  const chip = accountChipOf(e.accountId);
  if (chip) sub.append(chip, ' ');
  const dur = Number(e.durationMs) > 0 ? fmt(Number(e.durationMs) / 1000) : '';
  const parts = [];
  if (num !== name) parts.push(num);
  parts.push(HIST_RESULT[e.result] ? t(HIST_RESULT[e.result]) : String(e.result || ''));
  if (dur) parts.push(dur);
  sub.append(parts.join(' · '));
  if (!dur) sub.append(' · ', absentMark());
  sub.append(' · ' + whenShown(e.startedAt));
  main.append(title, sub);

  const actions = document.createElement('div');
  actions.className = 'row-actions';
  actions.append(
    smallAction('i-phone', 'ctx.callBack', () => placeCall('history', num, liveAccountOr(e.accountId, state.defaultAccountId))),
    smallAction('i-sms', 'ctx.message', () => openThread(num, name, liveAccountOr(e.accountId, dialAccount()))),
  );
  if (e.contactId) {
    actions.append(smallAction('i-user', 'ctx.openContact', () => typeof openContact === 'function' && openContact(e.contactId)));
  } else {
    actions.append(smallAction('i-plus', 'ctx.addContact', () => addContactFromHistory(e)));
  }
  if (e.id) actions.append(smallAction('i-trash', 'ctx.delete', () => deleteHistoryRow(e.id)));
  row.append(icon, main, actions);
  // A click on the row itself only fills the dial pad.
  row.addEventListener('click', () => {
    $('dialInput').value = num;
    go('#/dialpad');
  });
  item.append(row);
  return item;
}

async function addContactFromHistory(e) {
  if (typeof openContactForm !== 'function') return;
  if (typeof loadContactGroups === 'function') await loadContactGroups();
  openContactForm('', typeof seedFromPeer === 'function' ? seedFromPeer(e.peer, e.peerDisplay) : null);
}

// ---------- Drawing ----------

// The grey line an empty list shows instead.
function emptyNote(key) {
  const note = document.createElement('p');
  note.className = 'empty-note';
  note.textContent = t(key);
  return note;
}

// A burst of entries draws the list once, after the last of them.
let histDrawQueued = false;
function queueHistoryDraw() {
  if (histDrawQueued) return;
  histDrawQueued = true;
  queueMicrotask(() => {
    histDrawQueued = false;
    renderHistory();
  });
}

// The rows on screen by entry id, each with what it was drawn from. Every
// call's end and every snapshot redraws the list; a row whose entry and
// surroundings did not change is kept, so a call costs one new row instead
// of a whole list of elements and listeners thrown away (the embedded
// browser gives such garbage back slowly). Only drawn rows are held.
const histDrawn = new Map(); // entry id -> {key, el}
let histDrawnDay = '';

// What a row shows besides its entry: the account chip.
function histRowKey(e) {
  return [JSON.stringify(e), accountChipLabel(e.accountId)].join('\n');
}

function histRowFor(e, drawn) {
  if (!e.id || drawn.has(e.id)) return histRow(e);
  const key = histRowKey(e);
  const had = histDrawn.get(e.id);
  const el = had && had.key === key ? had.el : histRow(e);
  drawn.set(e.id, { key, el });
  return el;
}

// Forgets every drawn row: the next drawing makes them all anew (after a
// language change, whose texts every row carries).
function forgetHistoryRows() {
  histDrawn.clear();
}

// Opening the view builds the boxes of every row it shows anew, a few
// thousand elements for a full list. While the view is hidden, the rows
// past the first screenful are held out of the page's layout: the view's
// first frame then costs a screenful, and the rest follow in the next tasks
// (out of sight, below the fold).
const HIST_REVEAL_ROWS = 40; // rows shown again per task
let histReveals = 0;

function holdLaterRows() {
  histReveals += 1; // a reveal under way stops
  const first = firstScreenRows();
  let i = 0;
  for (const row of $('histList').children) row.classList.toggle('later', i++ >= first);
}

function revealLaterRows() {
  const mine = ++histReveals;
  const step = () => {
    if (mine !== histReveals) return;
    const held = $('histList').querySelectorAll(':scope > .later');
    for (let i = 0; i < held.length && i < HIST_REVEAL_ROWS; i++) held[i].classList.remove('later');
    if (held.length > HIST_REVEAL_ROWS) setTimeout(step, 0);
  };
  afterFrame(step);
}

function renderHistory() {
  const list = $('histList');
  if (!list) return;
  // Today's calls show their time only, older ones their date.
  const day = new Date().toDateString();
  if (day !== histDrawnDay) forgetHistoryRows();
  histDrawnDay = day;
  const shown = filteredHistory();
  if (shown.length === 0) {
    forgetHistoryRows();
    // A note is no list item: the list role goes while the list is empty.
    list.removeAttribute('role');
    list.replaceChildren(emptyNote(state.histFilter === 'all' ? 'dyn.noCallsYet' : 'dyn.noCallsFilter'));
    return;
  }
  list.setAttribute('role', 'list');
  const drawn = new Map();
  const rows = shown.slice(0, HIST_DRAWN).map((e) => histRowFor(e, drawn));
  histDrawn.clear();
  for (const [id, row] of drawn) histDrawn.set(id, row);
  // Rows already in place stay; the others move in, and what is left goes.
  let at = list.firstChild;
  for (const el of rows) {
    if (el === at) at = at.nextSibling;
    else list.insertBefore(el, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
  if (routedView !== 'history') holdLaterRows();
}

function setHistFilter(f) {
  state.histFilter = f;
  for (const chip of document.querySelectorAll('#histChips [data-hf]')) {
    const on = chip.dataset.hf === f;
    chip.classList.toggle('on', on);
    chip.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  renderHistory();
}

async function deleteHistoryRow(id) {
  const res = await rpc('DeleteHistoryEntry', id);
  if (!res.ok) {
    toast(errorText(res, 'toast.save.fail'), 'bad');
    return;
  }
  await refreshHistory();
}

// ---------- Badges ----------

function renderBadges() {
  const missed = $('missedBadge');
  missed.hidden = !(state.missed > 0);
  missed.textContent = state.missed > 0 ? String(state.missed) : '';
  const unread = Object.values(state.chat.unread).reduce((n, c) => n + (Number(c) || 0), 0);
  const badge = $('unreadBadge');
  badge.hidden = !(unread > 0);
  badge.textContent = unread > 0 ? String(unread) : '';
}

function clearMissed() {
  state.missed = 0;
  renderBadges();
  rpc('ClearMissedBadge');
}

function historyAppended(p) {
  if (!p || !p.id) return;
  histAppends += 1;
  state.history.unshift(p);
  if (state.history.length > HIST_KEPT) state.history.pop();
  state.historyRev += 1;
  if (p.direction === 'inbound' && p.result === 'missed' && routedView !== 'history') {
    state.missed += 1;
    renderBadges();
  }
  queueHistoryDraw();
}

hook('dom', () => {
  for (const chip of document.querySelectorAll('#histChips [data-hf]')) {
    chip.addEventListener('click', () => setHistFilter(chip.dataset.hf));
  }
  onWire('history:appended', historyAppended);
});
hook('history', refreshHistory);
hook('route', (view, pane, before) => {
  if (view === 'history' && before !== 'history') {
    clearMissed();
    revealLaterRows();
  }
  if (before === 'history' && view !== 'history') holdLaterRows();
});
hook('accounts', renderHistory);
hook('language', () => {
  forgetHistoryRows();
  renderHistory();
});
