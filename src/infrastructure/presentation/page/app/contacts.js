// The address book at "#/contacts": the search (answered by the program
// after a pause in typing), the favourite and group chips, the list, one
// contact's detail, the import preview, the groups editor and the delete
// question. The editor and the picture crop are in contacteditor.js.

const SEARCH_PAUSE_MS = 150;
const GROUP_NAME_MAX = 64;
// Longest task spent drawing the rest of a long list before giving way.
const LIST_SLICE_MS = 4;

const book = {
  text: '',
  group: '',
  favorites: false,
  list: [],
  total: 0,
  limit: 300,
  groups: [],
  loaded: false,
  open: null,
  detail: null,
  editing: null,
  methods: [],
  deleting: null,
  searchTimer: null,
  presence: {},
  pic: { action: 'keep', dataUrl: '', url: '' },
  failure: '', // the text of a refused list, shown in place of the empty note
};

// Written out whole so that every catalog key stands in the script.
const KIND_KEYS = { sip: 'contacts.kind.sip', tel: 'contacts.kind.tel', email: 'contacts.kind.email' };
const PH_KEYS = { sip: 'contacts.ph.sip', tel: 'contacts.ph.tel', email: 'contacts.ph.email' };
const PRES_DOT = { idle: 'ok', ringing: 'warn', busy: 'bad', unavailable: 'off' };
const PRES_KEYS = {
  idle: 'presence.state.idle',
  ringing: 'presence.state.ringing',
  busy: 'presence.state.busy',
  unavailable: 'presence.state.unavailable',
};
const PRES_PUBLISHED = {
  '': 'presence.published.none',
  pending: 'presence.published.pending',
  accepted: 'presence.published.accepted',
  refused: 'presence.published.refused',
};

function onContactsRoute() {
  return currentRoute() === '#/contacts';
}

// inline: a row's button, drawn with the row's glyph (rowGlyph).
function iconButton(id, label, cls, inline) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = cls || 'icon-btn sm';
  b.setAttribute('aria-label', label);
  b.setAttribute('data-tip', label);
  b.append(inline ? rowGlyph(id) : glyph(id));
  return b;
}

// ---------- Avatar and presence ----------

function paintAvatar(el, name, url) {
  if (!el) return;
  el.classList.toggle('has-pic', !!url);
  if (!url) {
    el.textContent = initials(name);
    return;
  }
  const img = document.createElement('img');
  img.alt = '';
  img.decoding = 'async';
  img.addEventListener('error', () => {
    if (!img.isConnected) return;
    el.classList.remove('has-pic');
    el.textContent = initials(name);
  });
  img.src = url;
  el.replaceChildren(img);
}

function presenceChip(stateName) {
  if (!Object.prototype.hasOwnProperty.call(PRES_DOT, stateName)) return null;
  const chip = document.createElement('span');
  chip.className = 'pres';
  const dot = document.createElement('span');
  dot.className = 'dot ' + PRES_DOT[stateName];
  dot.setAttribute('aria-hidden', 'true');
  const word = document.createElement('span');
  word.textContent = t(PRES_KEYS[stateName]);
  chip.append(dot, word);
  return chip;
}

function onPresenceChanged(p) {
  if (!p || !p.contactId) return;
  if (Object.prototype.hasOwnProperty.call(PRES_DOT, p.state)) book.presence[p.contactId] = p.state;
  else delete book.presence[p.contactId];
  if (book.loaded) renderContacts();
  if (book.open === p.contactId && book.detail) renderContactDetail();
}

function renderPresenceOwn(p) {
  if (!p || typeof p !== 'object') return;
  state.presenceOwn = p;
  const sel = $('availSel');
  if (sel && p.availability) sel.value = p.availability;
  const status = $('presStatus');
  if (!status) return;
  const key = Object.prototype.hasOwnProperty.call(PRES_PUBLISHED, p.state || '') ? PRES_PUBLISHED[p.state || ''] : PRES_PUBLISHED[''];
  status.textContent = t(key, { code: p.code ? String(p.code) : '' }).trim();
}

async function loadPresenceOwn() {
  const res = await rpc('PresenceOwn');
  if (res.ok && res.data) renderPresenceOwn(res.data);
}

// ---------- Groups and chips ----------

async function loadContactGroups() {
  const res = await rpc('ContactGroups');
  book.groups = res.ok && res.data && Array.isArray(res.data.groups) ? res.data.groups : [];
  if (book.group && !book.groups.some((g) => g.id === book.group)) book.group = '';
  renderContactChips();
}

function renderContactChips() {
  const box = $('contactChips');
  if (!box) return;
  const chip = (label, selected, onClick) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = selected ? 'chip click sel on' : 'chip click';
    b.setAttribute('aria-pressed', String(selected));
    b.textContent = label;
    b.addEventListener('click', () => {
      onClick();
      renderContactChips();
      refreshContacts();
    });
    return b;
  };
  const chips = [
    chip(t('contacts.all'), !book.group && !book.favorites, () => {
      book.group = '';
      book.favorites = false;
    }),
    chip(t('contacts.favorites'), book.favorites, () => {
      book.favorites = !book.favorites;
    }),
  ];
  for (const g of book.groups) {
    chips.push(
      chip(t('contacts.groupChip', { name: iso(g.name), n: g.count }), book.group === g.id, () => {
        book.group = book.group === g.id ? '' : g.id;
      }),
    );
  }
  box.replaceChildren(...chips);
}

// ---------- The list ----------

let contactListRuns = 0;
let contactDraws = 0;

async function refreshContacts() {
  const mine = ++contactListRuns;
  // The list on screen is about to be replaced: what is left of its drawing
  // would only delay the new answer.
  ++contactDraws;
  // Both asked at once: neither answer depends on the other, and the list
  // is drawn only once both are in.
  const [pres, res] = await Promise.all([rpc('PresenceStates'), rpc('ContactsList', book.text, book.group, book.favorites)]);
  // A later search overtook this one: its answer is the one to draw.
  if (mine !== contactListRuns) return;
  book.presence = pres.ok && pres.data && pres.data.states && typeof pres.data.states === 'object' ? { ...pres.data.states } : {};
  book.loaded = true;
  if (!res.ok) {
    book.list = [];
    book.total = 0;
    book.failure = errorText(res, 'error.contact.unavailable');
  } else {
    const d = res.data || {};
    book.list = Array.isArray(d.contacts) ? d.contacts : [];
    book.total = Number(d.total) || 0;
    book.limit = Number(d.limit) || book.limit;
    book.failure = '';
  }
  renderContacts();
}

function contactRow(c) {
  const item = document.createElement('div');
  item.setAttribute('role', 'listitem');
  item.className = 'row-item contact-row';
  item.dataset.id = c.id;

  const open = document.createElement('button');
  open.type = 'button';
  open.className = 'row-open';
  const av = document.createElement('span');
  av.className = 'avatar sm';
  av.setAttribute('aria-hidden', 'true');
  paintAvatar(av, c.name, c.avatarUrl);
  const main = document.createElement('span');
  main.className = 'row-main';
  const title = document.createElement('span');
  title.className = 'row-title';
  title.textContent = outsideText(c.name);
  const sub = document.createElement('span');
  sub.className = 'row-sub';
  if (c.favorite) {
    const mark = document.createElement('span');
    mark.className = 'fav-mark';
    mark.append(rowGlyph('i-bookmark'));
    const word = document.createElement('span');
    word.className = 'visually-hidden';
    word.textContent = t('contacts.favorite');
    mark.append(word);
    sub.append(mark);
  }
  const pres = presenceChip(book.presence[c.id]);
  if (pres) sub.append(pres);
  const lead = c.lead && c.lead.value ? c.lead : null;
  if (c.org) sub.append(isoNode(c.org));
  if (c.org && lead) sub.append(' · ');
  if (lead) sub.append(isoNode(lead.value, true));
  main.append(title, sub);
  open.append(av, main);
  open.addEventListener('click', () => openContact(c.id));
  item.append(open);

  if (lead && lead.kind !== 'email') {
    const call = iconButton('i-phone', t('contacts.callName', { name: c.name }), '', true);
    call.classList.add('row-call');
    call.addEventListener('click', () => placeCall('contact', lead.value));
    item.append(call);
  }
  return item;
}

function sectionHeading(key) {
  const h = document.createElement('div');
  h.setAttribute('role', 'listitem');
  h.className = 'list-section';
  h.textContent = t(key);
  return h;
}

function renderContacts() {
  const list = $('contactList');
  const note = $('contactNote');
  if (!list) return;
  const filtered = !!(book.text || book.group || book.favorites);
  if (book.list.length === 0 || book.failure) {
    ++contactDraws;
    const empty = document.createElement('div');
    empty.setAttribute('role', 'listitem');
    empty.className = 'empty-note';
    empty.textContent = book.failure || t(filtered ? 'contacts.emptySearch' : 'contacts.empty');
    list.replaceChildren(empty);
    note.textContent = '';
    return;
  }
  // Headings are marked by a string, rows by their contact.
  const items = [];
  if (!filtered) {
    const favs = book.list.filter((c) => c.favorite);
    if (favs.length > 0) items.push('contacts.sectionFav', ...favs);
    items.push('contacts.sectionAll');
  }
  items.push(...book.list);
  const build = (it) => (typeof it === 'string' ? sectionHeading(it) : contactRow(it));
  // The first screenful is drawn at once and the rest once that has been
  // painted, in short tasks, so a long answer shows as fast as a short one
  // and a key, a click or a newer answer never waits behind the whole list.
  const mine = ++contactDraws;
  const first = firstScreenRows();
  list.replaceChildren(...items.slice(0, first).map(build));
  const more = (from) => {
    if (mine !== contactDraws || from >= items.length) return;
    const until = performance.now() + LIST_SLICE_MS;
    const rows = [];
    let at = from;
    do rows.push(build(items[at++]));
    while (at < items.length && performance.now() < until);
    list.append(...rows);
    setTimeout(() => more(at), 0);
  };
  if (items.length > first) afterFrame(() => more(first));
  note.textContent =
    book.total > book.list.length
      ? t('contacts.shown', { shown: book.list.length, total: book.total })
      : t('contacts.count', { n: book.total });
}

// ---------- Search ----------

function searchNow() {
  clearTimeout(book.searchTimer);
  book.searchTimer = null;
  book.text = $('contactSearch').value.trim();
  refreshContacts();
}

function onSearchInput() {
  clearTimeout(book.searchTimer);
  book.searchTimer = setTimeout(searchNow, SEARCH_PAUSE_MS);
}

function focusContactSearch() {
  if (contentModalOpen()) return;
  if (!onContactsRoute()) {
    location.hash = '#/contacts';
    route();
  }
  if (book.open) closeContact();
  const field = $('contactSearch');
  field.focus();
  field.select();
}

// ---------- The detail ----------

async function openContact(id) {
  const res = await rpc('ContactGet', id);
  if (!res.ok) {
    toast(errorText(res, 'error.contact.notFound'), 'bad');
    return;
  }
  book.open = id;
  book.detail = res.data;
  // A focus moved into a hidden view would be lost: route first.
  if (!onContactsRoute()) {
    location.hash = '#/contacts';
    route();
  }
  $('contactListWrap').hidden = true;
  $('contactDetail').hidden = false;
  renderContactDetail();
  $('cdBack').focus();
}

function closeContact(focusSearch) {
  book.open = null;
  book.detail = null;
  $('contactDetail').hidden = true;
  $('contactListWrap').hidden = false;
  if (focusSearch) $('contactSearch').focus();
}

function methodItem(m, name) {
  const li = document.createElement('li');
  li.className = 'cd-method';
  const kind = document.createElement('span');
  kind.className = 'cd-kind';
  const word = t(KIND_KEYS[m.kind] || KIND_KEYS.sip);
  kind.textContent = m.primary ? t('contacts.kindPrimary', { kind: word }) : word;
  const val = document.createElement('span');
  val.className = 'cd-val mono';
  val.textContent = outsideAddress(m.value);
  li.append(kind, val);
  if (m.kind !== 'email') {
    const call = iconButton('i-phone', t('contacts.callValue', { value: m.value }));
    call.addEventListener('click', () => placeCall('contact', m.value));
    li.append(call);
  }
  if (m.kind === 'sip') {
    const msg = iconButton('i-sms', t('contacts.messageValue', { value: m.value }));
    msg.addEventListener('click', () => {
      if (typeof openThread === 'function') openThread(m.value, name);
    });
    li.append(msg);
  }
  if (m.kind === 'email') {
    const copy = iconButton('i-clipboard', t('contacts.copyValue', { value: m.value }));
    copy.addEventListener('click', () => copyToClipboard(m.value));
    li.append(copy);
  }
  return li;
}

function renderContactDetail() {
  const d = book.detail;
  if (!d) return;
  $('cdName').textContent = outsideText(d.name);
  $('cdOrg').textContent = outsideText(d.org);
  $('cdOrg').hidden = !d.org;
  paintAvatar($('cdAvatar'), d.name, d.avatarUrl);
  const pres = presenceChip(book.presence[d.id]);
  $('cdPres').replaceChildren(...(pres ? [pres] : []));
  $('cdPres').hidden = !pres;
  $('cdFavorite').setAttribute('aria-pressed', String(!!d.favorite));
  $('cdFavorite').classList.toggle('on', !!d.favorite);
  const methods = Array.isArray(d.methods) ? d.methods : [];
  $('cdMethods').replaceChildren(...methods.map((m) => methodItem(m, d.name)));
  $('cdGroup').textContent = outsideText(d.groupName);
  $('cdGroupWrap').hidden = !d.groupName;
  $('cdNote').textContent = outsideText(d.note);
  $('cdNoteWrap').hidden = !d.note;
  $('cdBlock').hidden = !methods.some((m) => m.kind !== 'email');
}

async function toggleContactFavorite() {
  const d = book.detail;
  if (!d) return;
  const next = !d.favorite;
  const res = await rpc('ContactSetFavorite', d.id, next);
  if (!res.ok) {
    toast(errorText(res, 'error.contact.failed'), 'bad');
    return;
  }
  if (book.detail !== d) return;
  d.favorite = next;
  renderContactDetail();
  announce(t(next ? 'contacts.favOn' : 'contacts.favOff', { name: d.name }));
}

async function blockContact() {
  const d = book.detail;
  if (!d) return;
  const res = await rpc('ContactBlock', d.id);
  if (!res.ok) {
    toast(errorText(res, 'error.contact.failed'), 'bad');
    return;
  }
  const r = res.data || {};
  const params = { n: r.blocked || 0, skipped: r.skipped || 0 };
  toast(t(params.skipped > 0 ? 'contacts.blockedSkipped' : 'contacts.blocked', params), 'ok');
}

function askDeleteContact() {
  const d = book.detail;
  if (!d) return;
  $('contactDelTitle').textContent = t('contacts.delTitle', { name: iso(d.name) });
  book.deleting = d.id;
  openVeil($('contactDelVeil'), $('contactDelNo'));
}

function closeDeleteContact() {
  book.deleting = null;
  closeVeil($('contactDelVeil'));
}

async function confirmDeleteContact() {
  const id = book.deleting;
  closeDeleteContact();
  if (!id) return;
  const res = await rpc('ContactDelete', id);
  if (!res.ok) {
    toast(errorText(res, 'error.contact.failed'), 'bad');
    return;
  }
  if (book.open === id) closeContact();
  toast(t('contacts.deleted'), 'ok');
  refreshContacts();
  $('contactSearch').focus();
}

// ---------- Import and export ----------

async function openContactImport() {
  const res = await rpc('ContactsImportOpen');
  if (!res.ok) {
    toast(errorText(res, 'error.contact.readFailed'), 'bad');
    return;
  }
  const p = res.data || {};
  if (p.canceled) return;
  const invalidCount = Number(p.invalidCount) || 0;
  const dropped = Number(p.dropped) || 0;
  const matching = Number(p.matching) || 0;
  const fresh = Number(p.new) || 0;
  $('ciFile').textContent = outsideText(String(p.file || '').split(/[\\/]/).pop());
  $('ciSummary').textContent = t('contacts.importSummary', { cards: p.cards || 0, new: fresh, matching, invalid: invalidCount });
  $('ciStrategy').hidden = !(matching > 0);
  for (const r of document.querySelectorAll('#ciStrategy input[type="radio"]')) r.checked = r.value === 'skip';
  $('ciInvalid').hidden = !(invalidCount > 0 || dropped > 0);
  const head = [];
  if (invalidCount > 0) head.push(t('contacts.invalidHead', { n: invalidCount }));
  if (dropped > 0) head.push(t('contacts.dropped', { n: dropped }));
  $('ciInvalidHead').textContent = head.join(' ');
  $('ciInvalidList').replaceChildren(
    ...(Array.isArray(p.invalid) ? p.invalid : []).map((card) => {
      const li = document.createElement('li');
      li.textContent = t('contacts.invalidItem', {
        position: card.position,
        name: card.name ? iso(card.name) : t('contacts.noName'),
        reason: t(card.key || 'error.contact.failed', { position: '' }),
      });
      return li;
    }),
  );
  const apply = $('ciApply');
  apply.disabled = fresh === 0 && matching === 0;
  openContentModal($('contactImportModal'), apply.disabled ? $('ciClose') : apply);
}

async function applyContactImport() {
  const checked = document.querySelector('#ciStrategy input[type="radio"]:checked');
  const res = await rpc('ContactsImportApply', checked ? checked.value : 'skip');
  if (!res.ok) {
    toast(errorText(res, 'error.contact.failed'), 'bad');
    return;
  }
  closeContentModal($('contactImportModal'));
  const r = res.data || {};
  toast(t('contacts.imported', { created: r.created || 0, updated: r.updated || 0, skipped: r.skipped || 0 }), 'ok');
  await loadContactGroups();
  refreshContacts();
}

function cancelContactImport() {
  rpc('ContactsImportCancel');
  closeContentModal($('contactImportModal'));
}

async function exportContacts() {
  const res = await rpc('ContactsExport');
  if (!res.ok) {
    toast(errorText(res, 'error.contact.exportFailed'), 'bad');
    return;
  }
  const r = res.data || {};
  if (r.canceled) return;
  toast(t('contacts.exported', { n: r.count || 0, file: r.file || '' }), 'ok');
}

// ---------- The groups editor ----------

function renderGroupRows() {
  const list = $('cgList');
  if (book.groups.length === 0) {
    const empty = document.createElement('li');
    empty.className = 'empty-note';
    empty.textContent = t('contacts.noGroups');
    list.replaceChildren(empty);
    return;
  }
  list.replaceChildren(
    ...book.groups.map((g) => {
      const li = document.createElement('li');
      li.className = 'cg-row';
      const field = document.createElement('input');
      field.type = 'text';
      field.className = 'text-in';
      field.maxLength = GROUP_NAME_MAX;
      field.value = g.name;
      field.setAttribute('aria-label', t('contacts.groupNameOf', { name: g.name }));
      const rename = async () => {
        if (field.value.trim() === g.name) return;
        const res = await rpc('ContactGroupRename', g.id, field.value);
        if (!res.ok) {
          $('cgStatus').textContent = refusedText(res);
          field.focus();
          return;
        }
        $('cgStatus').textContent = '';
        g.name = field.value.trim();
        announce(t('contacts.groupRenamed', { name: g.name }));
        await loadContactGroups();
      };
      field.addEventListener('change', rename);
      field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          rename();
        }
      });
      const count = document.createElement('span');
      count.className = 'cg-count';
      count.textContent = t('contacts.groupCount', { n: g.count });
      const del = iconButton('i-trash', t('contacts.groupDeleteOf', { name: g.name }));
      del.addEventListener('click', async () => {
        const res = await rpc('ContactGroupDelete', g.id);
        if (!res.ok) {
          $('cgStatus').textContent = refusedText(res);
          return;
        }
        toast(t('contacts.groupDeleted', { name: iso(g.name) }), 'ok');
        await loadContactGroups();
        renderGroupRows();
        $('cgNewName').focus();
        refreshContacts();
      });
      li.append(field, count, del);
      return li;
    }),
  );
}

function openContactGroups() {
  renderGroupRows();
  $('cgStatus').textContent = '';
  openContentModal($('contactGroupsModal'), $('cgNewName'));
}

async function createContactGroup() {
  const field = $('cgNewName');
  const res = await rpc('ContactGroupCreate', field.value);
  if (!res.ok) {
    $('cgStatus').textContent = refusedText(res);
    field.focus();
    return;
  }
  $('cgStatus').textContent = '';
  field.value = '';
  await loadContactGroups();
  renderGroupRows();
  field.focus();
}

function closeContactGroups() {
  closeContentModal($('contactGroupsModal'));
  refreshContacts();
}

// ---------- What the rest of the page borrows ----------

function seedFromPeer(peer, display) {
  const text = String(peer || '');
  const num = peerDial(text);
  const digits = num.replace(/^\+/, '');
  const fullSip = /^sips?:[^@;]+@/i.test(text) && !/^\+?\d+$/.test(num);
  let kind = 'sip';
  if (!fullSip) kind = /^\d{8,}$/.test(digits) ? 'tel' : 'sip';
  return { name: display || '', methods: [{ kind, value: fullSip ? text : num, primary: true }] };
}

async function renameFromBook() {
  const peers = [];
  const add = (p) => {
    if (p && !peers.includes(p)) peers.push(p);
  };
  const convos = (state.chat && state.chat.convos) || {};
  for (const key of Object.keys(convos)) add(convos[key] && convos[key].peer ? convos[key].peer : key);
  for (const id of Object.keys(state.peers)) add(state.peers[id] && state.peers[id].uri);
  if (peers.length === 0) return;
  const res = await rpc('ContactNames', peers);
  if (!res.ok || !res.data || !res.data.names) return;
  const names = res.data.names;
  for (const key of Object.keys(convos)) {
    const c = convos[key];
    const peer = c && c.peer ? c.peer : key;
    if (c && typeof c === 'object' && names[peer]) c.name = names[peer];
  }
  for (const id of Object.keys(state.peers)) {
    const p = state.peers[id];
    if (p && names[p.uri]) p.name = names[p.uri];
  }
  if (typeof renderConvos === 'function') renderConvos();
  renderCallUI();
}

async function onContactsChanged(p) {
  const op = p && p.op;
  if (op === 'groups' || op === 'import') await loadContactGroups();
  if (book.loaded) refreshContacts();
  if (book.open && p && p.contactId === book.open) {
    if (op === 'delete') {
      closeContact();
    } else {
      const id = book.open;
      const res = await rpc('ContactGet', id);
      if (res.ok && book.open === id) {
        book.detail = res.data;
        renderContactDetail();
      }
    }
  }
  await runHookAsync('history');
  await renameFromBook();
}

function wireContacts() {
  const search = $('contactSearch');
  search.addEventListener('input', onSearchInput);
  search.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      searchNow();
    }
  });
  $('contactAdd').addEventListener('click', () => openContactForm(null));
  $('contactImport').addEventListener('click', openContactImport);
  $('contactExport').addEventListener('click', exportContacts);
  $('contactGroupsOpen').addEventListener('click', openContactGroups);
  $('cdBack').addEventListener('click', () => closeContact(true));
  $('cdFavorite').addEventListener('click', toggleContactFavorite);
  $('cdEdit').addEventListener('click', () => {
    if (book.open) openContactForm(book.open);
  });
  $('cdBlock').addEventListener('click', blockContact);
  $('cdDelete').addEventListener('click', askDeleteContact);
  $('contactDelNo').addEventListener('click', closeDeleteContact);
  $('contactDelYes').addEventListener('click', confirmDeleteContact);
  $('ciClose').addEventListener('click', cancelContactImport);
  $('ciApply').addEventListener('click', applyContactImport);
  $('cgClose').addEventListener('click', closeContactGroups);
  $('cgAdd').addEventListener('click', createContactGroup);
  $('cgNewName').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      createContactGroup();
    }
  });
  wireContactForm();

  onWire('contact:changed', onContactsChanged);
  onWire('presence:changed', onPresenceChanged);
  onWire('presence:own', renderPresenceOwn);
  escapeStep(ESC.contactDelete, () => {
    if (!veilOpen($('contactDelVeil'))) return false;
    closeDeleteContact();
    return true;
  });
  escapeStep(ESC.contact, () => {
    if (!book.open || !onContactsRoute()) return false;
    closeContact(true);
    return true;
  });
  shortcut('k', focusContactSearch);
}

hook('dom', wireContacts);
hook('route', (view) => {
  if (view !== 'contacts') return;
  loadContactGroups();
  refreshContacts();
});
hook('language', () => {
  renderContactChips();
  if (book.loaded) renderContacts();
  if (book.detail) renderContactDetail();
});
