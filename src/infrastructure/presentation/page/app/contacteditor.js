// The contact editor (a content modal over the address book), the page's
// field counters, and the picture: picked, dropped, pasted or fetched,
// framed in a square crop and stored as a 256-pixel PNG (a GIF is kept as
// it is). Nothing is written before Save: the contact first, then the
// picture in a call of its own.

const PIC_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];
const PIC_MAX = 5 * 1024 * 1024;
const GIF_MAX = 1024 * 1024;
const GIF_SIDE = 1024;
const CROP_VIEW = 240;
const CROP_OUT = 256;
const CROP_ZOOM_MAX = 4;
const CROP_STEP = 8;
const CROP_STEP_BIG = 32;
const CROP_ZOOM_STEP = 0.2;
const COUNTER_ALWAYS = 500;
const COUNTER_NEAR = 0.8;
const METHOD_MAX = 256;
const NEW_GROUP = '__new';

const crop = { img: null, objectUrl: '', base: 1, zoom: 1, x: 0, y: 0, pointers: new Map(), pinch: 0 };

// ---------- Field counters ----------

// Any field described by a help line and an element whose identifier ends
// in "-count" gets a counter; the settings screens use the same markup.
function fieldCounter(field) {
  if (!field || !(field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement)) return;
  const ids = (field.getAttribute('aria-describedby') || '').split(/\s+/).filter(Boolean);
  if (ids.length !== 2 || !ids[1].endsWith('-count')) return;
  const help = document.getElementById(ids[0]);
  const counter = document.getElementById(ids[1]);
  const limit = field.maxLength;
  if (!help || !counter || !(limit > 0)) return;
  const n = field.value.length;
  const near = n >= COUNTER_NEAR * limit;
  const shown = field instanceof HTMLTextAreaElement || limit >= COUNTER_ALWAYS || near;
  help.hidden = !shown;
  counter.hidden = !shown;
  const nf = new Intl.NumberFormat(window.i18n.locale, { useGrouping: 'always' });
  counter.textContent = nf.format(n) + '/' + nf.format(limit);
  counter.setAttribute('role', 'meter');
  counter.setAttribute('aria-label', t('contacts.counterAria'));
  counter.setAttribute('aria-valuemin', '0');
  counter.setAttribute('aria-valuemax', String(limit));
  counter.setAttribute('aria-valuenow', String(Math.min(n, limit)));
  counter.classList.toggle('is-near', near && n < limit);
  counter.classList.toggle('is-full', n >= limit);
}

function refreshFieldCounters(root) {
  for (const f of (root || document).querySelectorAll('input[aria-describedby], textarea[aria-describedby]')) fieldCounter(f);
}

// ---------- Opening, groups, methods ----------

// The form's status line, beside what it is about: under the field's
// block (in a method's row, under the row), else at the end of the form.
// It is brought into view, the field above it with it.
function formStatus(text, field) {
  const s = $('cfStatus');
  const block = field && field.closest('.cf-method, .fld, .cf-pic');
  if (block && block.classList.contains('cf-method')) block.append(s);
  else if (block) block.after(s);
  else document.querySelector('#contactModal .cf-note').after(s);
  s.textContent = text || '';
  s.hidden = !text;
  if (text) s.scrollIntoView({ block: 'nearest' });
}

function openContactForm(id, seed) {
  const src = id ? book.detail || {} : seed || {};
  book.editing = id || '';
  $('cfTitle').textContent = t(id ? 'contacts.editTitle' : 'contacts.newTitle');
  $('cfName').value = src.name || '';
  $('cfOrg').value = src.org || '';
  $('cfNote').value = src.note || '';
  $('cfFavorite').checked = !!src.favorite;
  $('cfNewGroup').value = '';
  fillGroupSelect(src.group || '');
  book.methods = (Array.isArray(src.methods) ? src.methods : []).map((m) => ({
    kind: m.kind,
    value: m.value || '',
    primary: !!m.primary,
  }));
  if (book.methods.length === 0) book.methods.push({ kind: 'tel', value: '', primary: false });
  renderMethodRows();
  resetPicture(src.avatarUrl || '');
  refreshFieldCounters($('contactModal'));
  formStatus('');
  openContentModal($('contactModal'), $('cfName'));
}

function fillGroupSelect(selected) {
  const sel = $('cfGroup');
  const opt = (value, label) => {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = label;
    return o;
  };
  sel.replaceChildren(
    opt('', t('contacts.noGroup')),
    ...book.groups.map((g) => opt(g.id, g.name)),
    opt(NEW_GROUP, t('contacts.newGroupOption')),
  );
  sel.value = book.groups.some((g) => g.id === selected) ? selected : '';
  $('cfNewGroupWrap').hidden = sel.value !== NEW_GROUP;
}

function onGroupSelect() {
  const isNew = $('cfGroup').value === NEW_GROUP;
  $('cfNewGroupWrap').hidden = !isNew;
  if (isNew) $('cfNewGroup').focus();
}

function methodRow(m, i) {
  const n = i + 1;
  const li = document.createElement('li');
  li.className = 'cf-method';

  const kind = document.createElement('select');
  kind.className = 'sel-in';
  kind.setAttribute('aria-label', t('contacts.kindOf', { n }));
  for (const k of ['sip', 'tel', 'email']) {
    const o = document.createElement('option');
    o.value = k;
    o.textContent = t(KIND_KEYS[k]);
    kind.append(o);
  }
  kind.value = m.kind;
  kind.addEventListener('change', () => {
    m.kind = kind.value;
    renderMethodRows();
    const again = $('cfMethods').children[i];
    if (again) again.querySelector('select').focus();
  });

  const value = document.createElement('input');
  value.type = m.kind === 'email' ? 'email' : m.kind === 'tel' ? 'tel' : 'text';
  value.className = 'text-in mono';
  value.maxLength = METHOD_MAX;
  value.autocomplete = 'off';
  value.spellcheck = false;
  value.placeholder = t(PH_KEYS[m.kind] || PH_KEYS.tel);
  value.setAttribute('aria-label', t('contacts.valueOf', { n }));
  value.value = m.value;
  value.addEventListener('input', () => {
    m.value = value.value;
  });

  const primary = iconButton('i-check', t('contacts.primaryOf', { n }));
  primary.classList.add('cf-primary');
  primary.classList.toggle('on', m.primary);
  primary.setAttribute('aria-pressed', String(m.primary));
  primary.addEventListener('click', () => {
    const was = m.primary;
    for (const other of book.methods) if (other.kind === m.kind) other.primary = false;
    m.primary = !was;
    renderMethodRows();
    $('cfMethods').children[i].querySelector('.cf-primary').focus();
  });

  const remove = iconButton('i-trash', t('contacts.removeOf', { n }));
  remove.addEventListener('click', () => {
    book.methods.splice(i, 1);
    if (book.methods.length === 0) book.methods.push({ kind: 'tel', value: '', primary: false });
    renderMethodRows();
    $('cfAddMethod').focus();
  });

  li.append(kind, value, primary, remove);
  return li;
}

function renderMethodRows() {
  // A refusal shown in a row goes with the rows it was about.
  if ($('cfMethods').contains($('cfStatus'))) formStatus('');
  $('cfMethods').replaceChildren(...book.methods.map(methodRow));
}

function addMethodRow() {
  book.methods.push({ kind: 'tel', value: '', primary: false });
  renderMethodRows();
  $('cfMethods').lastElementChild.querySelector('input').focus();
}

// ---------- Saving ----------

// A refusal in words: the program's key with the position it named (the
// groups editor's status line words refusals the same way).
function refusedText(res) {
  const key = (res && res.error && res.error.key) || 'error.contact.failed';
  const pos = res && res.data && res.data.position !== undefined ? res.data.position : '';
  return t(key, { position: pos }) || t('error.contact.failed', { position: pos });
}

function focusRefused(res) {
  const key = res && res.error && res.error.key;
  const pos = res && res.data && Number(res.data.position);
  const valueField = (n) => {
    const row = $('cfMethods').children[n - 1];
    return row && row.querySelector('input');
  };
  let el = null;
  if (key === 'error.contact.method' && pos > 0) el = valueField(pos);
  else if (key === 'error.contact.name') el = $('cfName');
  else if (key === 'error.contact.org') el = $('cfOrg');
  else if (key === 'error.contact.note') el = $('cfNote');
  else if (key === 'error.contact.groupNotFound') el = $('cfGroup');
  else if (key === 'error.contact.groupTaken' || key === 'error.contact.groupName') el = $('cfNewGroup');
  el = el || valueField(1) || $('cfName');
  el.focus();
  return el;
}

function showRefusal(res) {
  formStatus(refusedText(res), focusRefused(res));
}

let contactSaving = false;

async function saveContactForm() {
  if (contactSaving || book.editing === null) return;
  contactSaving = true;
  try {
    await saveContactFormOnce();
  } finally {
    contactSaving = false;
  }
}

async function saveContactFormOnce() {
  let group = $('cfGroup').value;
  if (group === NEW_GROUP) {
    const made = await rpc('ContactGroupCreate', $('cfNewGroup').value);
    if (!made.ok) {
      showRefusal(made);
      return;
    }
    group = made.data.id;
    await loadContactGroups();
    fillGroupSelect(group);
  }
  const form = {
    name: $('cfName').value,
    org: $('cfOrg').value,
    note: $('cfNote').value,
    favorite: $('cfFavorite').checked,
    group,
    methods: book.methods.map((m) => ({ kind: m.kind, value: m.value, primary: m.primary })),
  };
  const res = await rpc('ContactSave', book.editing, form);
  if (!res.ok) {
    showRefusal(res);
    return;
  }
  const id = res.data.id;
  let pic = null;
  if (book.pic.action === 'set') pic = await rpc('ContactSetAvatar', id, book.pic.dataUrl);
  else if (book.pic.action === 'remove') pic = await rpc('ContactRemoveAvatar', id);
  if (pic && !pic.ok) {
    // The contact stands; the picture waits for another Save.
    book.editing = id;
    $('cfTitle').textContent = t('contacts.editTitle');
    $('cfPicDrop').focus();
    formStatus(t('contacts.photo.savedWithout', { reason: refusedText(pic) }), $('cfPicDrop'));
    refreshContacts();
    return;
  }
  closeContentModal($('contactModal'));
  book.editing = null;
  book.pic = { action: 'keep', dataUrl: '', url: '' };
  toast(t('contacts.saved'), 'ok');
  refreshContacts();
  openContact(id);
}

function closeContactForm() {
  book.editing = null;
  if (!$('cfCrop').hidden) cancelCrop(false);
  book.pic = { action: 'keep', dataUrl: '', url: '' };
  closeContentModal($('contactModal'));
}

// ---------- The picture ----------

function picStatus(text, bad) {
  const s = $('cfPicStatus');
  s.textContent = text || '';
  s.classList.toggle('is-bad', !!bad);
}

function renderPicture() {
  paintAvatar($('cfPicPreview'), $('cfName').value, book.pic.url);
  $('cfPicRemove').hidden = !book.pic.url;
}

function resetPicture(url) {
  book.pic = { action: 'keep', dataUrl: '', url: url || '' };
  if (!$('cfCrop').hidden) cancelCrop(false);
  $('cfPicAddress').value = '';
  $('cfPicUrl').open = false;
  picStatus('');
  renderPicture();
}

function setPendingPicture(dataUrl) {
  book.pic = { action: 'set', dataUrl, url: dataUrl };
  renderPicture();
  picStatus(t('contacts.photo.ready'));
}

function removePicture() {
  book.pic = { action: 'remove', dataUrl: '', url: '' };
  renderPicture();
  picStatus(t('contacts.photo.removed'));
  $('cfPicDrop').focus();
}

function decodeImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('unreadable'));
    img.src = url;
  });
}

function readDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
}

async function takePicture(file) {
  if (!file || !PIC_TYPES.includes(file.type)) {
    picStatus(t('contacts.photo.notImage'), true);
    return;
  }
  if (file.size > PIC_MAX) {
    picStatus(t('contacts.photo.tooLarge'), true);
    return;
  }
  picStatus('');
  const url = URL.createObjectURL(file);
  let img;
  try {
    img = await decodeImage(url);
  } catch (e) {
    URL.revokeObjectURL(url);
    picStatus(t('contacts.photo.unreadable'), true);
    return;
  }
  if (file.type === 'image/gif') {
    URL.revokeObjectURL(url);
    if (file.size > GIF_MAX || img.naturalWidth > GIF_SIDE || img.naturalHeight > GIF_SIDE) {
      picStatus(t('contacts.photo.gifLimits'), true);
      return;
    }
    try {
      setPendingPicture(await readDataUrl(file));
    } catch (e) {
      picStatus(t('contacts.photo.unreadable'), true);
    }
    return;
  }
  openCrop(img, url);
}

// A data URL as a file of the type it announces.
function fileFromDataUrl(dataUrl) {
  const text = String(dataUrl || '');
  const comma = text.indexOf(',');
  const head = comma < 0 ? '' : text.slice(0, comma);
  const m = /^data:([^;,]*)/.exec(head);
  const bin = atob(comma < 0 ? '' : text.slice(comma + 1));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new File([bytes], 'picture', { type: m ? m[1] : '' });
}

async function fetchPicture() {
  const field = $('cfPicAddress');
  const address = field.value.trim();
  if (!address) {
    picStatus(t('error.contact.pictureAddress'), true);
    field.focus();
    return;
  }
  const btn = $('cfPicFetch');
  btn.disabled = true;
  picStatus(t('contacts.photo.fetching'));
  const res = await rpc('ContactFetchPicture', address);
  btn.disabled = false;
  if (!res.ok) {
    picStatus(errorText(res, 'error.contact.pictureUnreachable'), true);
    field.focus();
    return;
  }
  let file;
  try {
    file = fileFromDataUrl(res.data && res.data.dataUrl);
  } catch (e) {
    picStatus(t('contacts.photo.unreadable'), true);
    return;
  }
  await takePicture(file);
}

function wirePicture() {
  const group = $('cfPic');
  const input = $('cfPicFile');
  $('cfPicDrop').addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (file) takePicture(file);
  });
  group.addEventListener('dragover', (e) => {
    e.preventDefault();
    group.classList.add('is-over');
  });
  group.addEventListener('dragleave', () => group.classList.remove('is-over'));
  group.addEventListener('drop', (e) => {
    e.preventDefault();
    group.classList.remove('is-over');
    const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
    takePicture(file || null);
  });
  document.addEventListener('paste', (e) => {
    if (!group.contains(document.activeElement) || $('contactModal').hidden) return;
    const items = e.clipboardData ? Array.from(e.clipboardData.items) : [];
    const item = items.find((it) => it.kind === 'file' && it.type.startsWith('image/'));
    if (!item) return;
    e.preventDefault();
    takePicture(item.getAsFile());
  });
  $('cfPicFetch').addEventListener('click', fetchPicture);
  $('cfPicAddress').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      fetchPicture();
    }
  });
  $('cfPicRemove').addEventListener('click', removePicture);
  $('cfName').addEventListener('input', () => {
    if (!book.pic.url) renderPicture();
  });
}

// ---------- The crop ----------

function cropSize() {
  const w = crop.img ? crop.img.naturalWidth * crop.base * crop.zoom : CROP_VIEW;
  const h = crop.img ? crop.img.naturalHeight * crop.base * crop.zoom : CROP_VIEW;
  return { w, h };
}

function clampCrop() {
  crop.zoom = Math.min(CROP_ZOOM_MAX, Math.max(1, Number(crop.zoom) || 1));
  const { w, h } = cropSize();
  const mx = Math.max(0, (w - CROP_VIEW) / 2);
  const my = Math.max(0, (h - CROP_VIEW) / 2);
  crop.x = Math.min(mx, Math.max(-mx, crop.x));
  crop.y = Math.min(my, Math.max(-my, crop.y));
}

function drawCrop(canvas, side) {
  if (!crop.img) return;
  clampCrop();
  const ctx = canvas.getContext('2d');
  const k = side / CROP_VIEW;
  const { w, h } = cropSize();
  ctx.clearRect(0, 0, side, side);
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(crop.img, side / 2 - (w * k) / 2 + crop.x * k, side / 2 - (h * k) / 2 + crop.y * k, w * k, h * k);
}

function redrawCrop() {
  const canvas = $('cfCropCanvas');
  drawCrop(canvas, canvas.width);
  $('cfCropZoom').value = String(crop.zoom);
}

function setCropZoom(z) {
  crop.zoom = Math.min(CROP_ZOOM_MAX, Math.max(1, Number(z) || 1));
  redrawCrop();
}

function openCrop(img, objectUrl) {
  crop.img = img;
  crop.objectUrl = objectUrl;
  crop.base = Math.max(CROP_VIEW / img.naturalWidth, CROP_VIEW / img.naturalHeight);
  crop.zoom = 1;
  crop.x = 0;
  crop.y = 0;
  crop.pointers.clear();
  crop.pinch = 0;
  const canvas = $('cfCropCanvas');
  const side = Math.round(CROP_VIEW * (window.devicePixelRatio || 1));
  canvas.width = side;
  canvas.height = side;
  $('cfPicField').hidden = true;
  $('cfCrop').hidden = false;
  redrawCrop();
  canvas.focus({ preventScroll: true });
}

function cancelCrop(focusDrop) {
  if (crop.objectUrl) URL.revokeObjectURL(crop.objectUrl);
  crop.img = null;
  crop.objectUrl = '';
  crop.pointers.clear();
  crop.pinch = 0;
  $('cfCrop').hidden = true;
  $('cfPicField').hidden = false;
  if (focusDrop) $('cfPicDrop').focus();
}

function applyCrop() {
  if (!crop.img) return;
  const out = document.createElement('canvas');
  out.width = CROP_OUT;
  out.height = CROP_OUT;
  drawCrop(out, CROP_OUT);
  const png = out.toDataURL('image/png');
  cancelCrop(true);
  setPendingPicture(png);
}

function pinchDistance() {
  const [a, b] = Array.from(crop.pointers.values());
  return a && b ? Math.hypot(a.x - b.x, a.y - b.y) : 0;
}

function wireCrop() {
  const canvas = $('cfCropCanvas');
  canvas.addEventListener('pointerdown', (e) => {
    canvas.setPointerCapture(e.pointerId);
    crop.pointers.set(e.pointerId, { x: e.clientX, y: e.clientY });
    crop.pinch = crop.pointers.size === 2 ? pinchDistance() : 0;
  });
  canvas.addEventListener('pointermove', (e) => {
    const last = crop.pointers.get(e.pointerId);
    if (!last) return;
    if (crop.pointers.size === 1) {
      crop.x += e.clientX - last.x;
      crop.y += e.clientY - last.y;
      last.x = e.clientX;
      last.y = e.clientY;
      redrawCrop();
      return;
    }
    last.x = e.clientX;
    last.y = e.clientY;
    const d = pinchDistance();
    if (crop.pinch > 0 && d > 0) setCropZoom(crop.zoom * (d / crop.pinch));
    crop.pinch = d;
  });
  const forget = (e) => {
    crop.pointers.delete(e.pointerId);
    crop.pinch = crop.pointers.size === 2 ? pinchDistance() : 0;
  };
  canvas.addEventListener('pointerup', forget);
  canvas.addEventListener('pointercancel', forget);
  canvas.addEventListener(
    'wheel',
    (e) => {
      e.preventDefault();
      setCropZoom(crop.zoom * Math.exp(-0.0015 * e.deltaY));
    },
    { passive: false },
  );
  canvas.addEventListener('keydown', (e) => {
    const step = e.shiftKey ? CROP_STEP_BIG : CROP_STEP;
    const moves = { ArrowLeft: [step, 0], ArrowRight: [-step, 0], ArrowUp: [0, step], ArrowDown: [0, -step] };
    if (moves[e.key]) {
      crop.x += moves[e.key][0];
      crop.y += moves[e.key][1];
      redrawCrop();
    } else if (e.key === '+' || e.key === '=') {
      setCropZoom(crop.zoom + CROP_ZOOM_STEP);
    } else if (e.key === '-') {
      setCropZoom(crop.zoom - CROP_ZOOM_STEP);
    } else if (e.key === 'Enter') {
      applyCrop();
    } else {
      return;
    }
    e.preventDefault();
  });
  $('cfCropZoom').addEventListener('input', () => setCropZoom($('cfCropZoom').value));
  $('cfCropIn').addEventListener('click', () => setCropZoom(crop.zoom + CROP_ZOOM_STEP));
  $('cfCropOut').addEventListener('click', () => setCropZoom(crop.zoom - CROP_ZOOM_STEP));
  $('cfCropCancel').addEventListener('click', () => cancelCrop(true));
  $('cfCropApply').addEventListener('click', applyCrop);
}

// Called by wireContacts: the editor's own listeners.
function wireContactForm() {
  $('cfClose').addEventListener('click', closeContactForm);
  $('cfSave').addEventListener('click', saveContactForm);
  $('cfAddMethod').addEventListener('click', addMethodRow);
  $('cfGroup').addEventListener('change', onGroupSelect);
  wirePicture();
  wireCrop();
  document.addEventListener('input', (e) => fieldCounter(e.target));
}
