// The settings' account pane: the account list with its registration
// states, the account editor with its test, the delete question, and the
// media card shared by every account. Also the registration pill of the
// top bar, which follows the same states.

// The page's codec catalogue, in the order new codecs are offered.
const CODEC_IDS = ['pcmu', 'pcma', 'g722', 'opus', 'g729'];
// Save refusals after which the account exists, its line down.
const LINE_REFUSED = ['sip_tls_name', 'sip_line'];

let acctSaving = false;

function failToast(res, fallbackKey) {
  toast(errorText(res, fallbackKey, res && res.data && typeof res.data === 'object' ? res.data : undefined), 'bad');
}

// ---------- Small account functions ----------

function accountById(id) {
  return state.accounts.find((a) => a && a.id === id) || null;
}

function accountLabel(id) {
  const a = accountById(id);
  return a ? a.label || '' : '';
}

function multiAccount() {
  return state.accounts.length >= 2;
}

// The id while that account exists and is enabled; else "" (the default).
function liveAccount(id) {
  const a = id ? accountById(id) : null;
  return a && a.enabled !== false ? id : '';
}

function accountChip(label) {
  const el = document.createElement('span');
  el.className = 'chip';
  el.textContent = outsideText(label);
  return el;
}

// A registered line carries the code 200, so registered is tested first.
function regDotClass(s) {
  if (!s || s.disabled || s.unconfigured) return 'off';
  if (s.refused) return 'bad';
  if (s.registered) return 'ok';
  if (s.code || s.noResponse) return 'bad';
  if (s.retrying) return 'warn';
  return 'off';
}

function regStateText(s) {
  if (!s) return t('dyn.regRegistering');
  if (s.disabled) return t('sp.acct.disabled');
  if (s.refused) return t(s.refused) || t('error.sip.lineNotStarted');
  if (s.registered) return t('dyn.regOnlineLabel');
  if (regCredentialsRefused(s)) return t('dyn.regAuthLabel');
  if (s.noResponse) return t('dyn.regNoResponseLabel');
  if (s.code) return t('dyn.regFailLabel', { code: s.code });
  if (s.retrying) return t('dyn.regReconnecting');
  return t('dyn.regRegistering');
}

// ---------- The registration pill ----------

// With two or more enabled lines the pill counts the registered ones.
function renderRegCount() {
  const on = enabledAccounts();
  const count = $('regCount');
  const shown = on.length >= 2;
  count.hidden = !shown;
  $('regLabel').hidden = shown;
  namePill();
  if (shown) {
    const n = on.filter((a) => (state.acctStates[a.id] || a.state || {}).registered).length;
    count.textContent = t('sp.acct.registeredCount', { n, total: on.length });
  }
  $('acctPillState').textContent = shown ? state.pillTip + '. ' + count.textContent : state.pillTip;
}

// ---------- The account list ----------

async function refreshAccounts() {
  const heard = state.regHeard;
  const res = await rpc('AccountsList');
  if (res.ok && res.data) adoptAccounts(res.data, heard);
}

function acctBtn(glyphId, key, label, fn) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'icon-btn';
  b.append(glyph(glyphId));
  const text = t(key, { label });
  b.setAttribute('aria-label', text);
  b.setAttribute('data-tip', text);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    fn();
  });
  return b;
}

function accountRow(a) {
  const st = state.acctStates[a.id] || a.state;
  const row = document.createElement('div');
  row.className = 'row-item acct-row';
  row.setAttribute('role', 'listitem');
  row.dataset.id = a.id;
  const dot = document.createElement('span');
  dot.className = 'dot ' + regDotClass(st);
  const main = document.createElement('div');
  main.className = 'row-main';
  const title = document.createElement('div');
  title.className = 'row-title';
  title.textContent = outsideText(a.label) || outsideAddress(a.aor);
  if (a.id === state.defaultAccountId) {
    const chip = document.createElement('span');
    chip.className = 'chip brand';
    chip.textContent = t('sp.acct.default');
    title.append(' ', chip);
  }
  const aor = document.createElement('div');
  aor.className = 'row-sub mono';
  aor.textContent = outsideAddress(a.aor);
  const stText = document.createElement('div');
  stText.className = 'row-sub acct-state';
  stText.textContent = regStateText(st);
  main.append(title, aor, stText);

  const label = a.label || a.aor || '';
  const enable = document.createElement('input');
  enable.type = 'checkbox';
  enable.checked = a.enabled !== false;
  enable.setAttribute('aria-label', t('sp.acct.enableAria', { label }));
  enable.setAttribute('data-tip', t('sp.acct.enableAria', { label }));
  enable.addEventListener('click', (e) => e.stopPropagation());
  enable.addEventListener('change', () => setAccountEnabled(a.id, enable.checked));
  const actions = document.createElement('div');
  actions.className = 'acct-actions';
  actions.append(enable);
  if (a.enabled !== false && a.id !== state.defaultAccountId) {
    actions.append(acctBtn('i-check', 'sp.acct.defaultAria', label, () => setDefaultAccount(a.id)));
  }
  actions.append(
    acctBtn('i-gear', 'sp.acct.editAria', label, () => openAccountEditor(a.id)),
    acctBtn('i-trash', 'sp.acct.deleteAria', label, () => askDeleteAccount(a.id)),
  );
  row.append(dot, main, actions);
  row.addEventListener('click', () => openAccountEditor(a.id));
  return row;
}

function renderAccountsList() {
  const list = $('acctList');
  if (state.accounts.length === 0) {
    const note = document.createElement('div');
    note.setAttribute('role', 'listitem');
    note.className = 'empty-note';
    note.textContent = t('sp.acct.empty');
    list.replaceChildren(note);
    return;
  }
  list.replaceChildren(...state.accounts.map(accountRow));
}

function renderAccountsUI() {
  renderRegCount();
  renderAccountsList();
}

async function setAccountEnabled(id, on) {
  const res = await rpc('SetAccountEnabled', id, on);
  if (!res.ok) failToast(res, 'toast.save.fail');
  await refreshAccounts();
}

async function setDefaultAccount(id) {
  const res = await rpc('SetDefaultAccount', id);
  if (!res.ok) failToast(res, 'toast.save.fail');
  await refreshAccounts();
}

// ---------- The editor ----------

function renderAccountEditorTexts() {
  if (state.acctEditing === null) return;
  const a = state.acctEditing ? accountById(state.acctEditing) : null;
  $('acctEditorTitle').textContent = a ? t('sp.acct.editTitle', { label: a.label || '' }) : t('sp.acct.newTitle');
  $('sipPass').placeholder = a ? t('set.sip.passPh') : t('sp.acct.passNewPh');
}

function openAccountEditor(id) {
  const a = id ? accountById(id) : null;
  state.acctEditing = a ? a.id : '';
  const num = (v, d) => (Number(v) > 0 ? String(v) : String(d));
  $('acctLabelIn').value = a ? a.label || '' : '';
  $('sipUser').value = a ? a.user || '' : '';
  $('sipPass').value = '';
  $('sipRegistrar').value = a ? a.registrar || '' : '';
  $('sipAuthUser').value = a && a.authUser && a.authUser !== a.user ? a.authUser : '';
  $('sipProxy').value = a ? a.outboundProxy || '' : '';
  $('sipStun').value = a ? a.stunServer || '' : '';
  $('sipTransport').value = a && ['udp', 'tcp', 'tls'].includes(a.transport) ? a.transport : 'udp';
  $('sipExpires').value = num(a && a.expiresSec, 300);
  $('sipKeepalive').value = num(a && a.keepAliveSec, 25);
  $('sipVoicemail').value = a ? a.voicemailNumber || '' : '';
  $('sipTestOut').hidden = true;
  renderAccountEditorTexts();
  $('acctEditor').hidden = false;
  if (location.hash !== '#/settings/account') go('#/settings/account');
  $('acctLabelIn').focus();
}

function closeAccountEditor() {
  state.acctEditing = null;
  $('sipPass').value = '';
  $('acctEditor').hidden = true;
}

function accountFormArgs() {
  const v = (id) => $(id).value.trim();
  const n = (id) => {
    const x = parseInt($(id).value, 10);
    return Number.isFinite(x) ? x : 0;
  };
  return [v('sipUser'), v('sipRegistrar'), v('sipAuthUser'), v('sipProxy'), v('sipStun'), $('sipTransport').value, n('sipExpires'), n('sipKeepalive')];
}

async function saveAccountEditor() {
  const btn = $('sipSaveBtn');
  if (btn.disabled || acctSaving) return;
  acctSaving = true;
  btn.disabled = true;
  const res = await rpc(
    'SaveAccount',
    state.acctEditing || '',
    $('acctLabelIn').value.trim(),
    ...accountFormArgs(),
    $('sipVoicemail').value.trim(),
    $('sipPass').value,
  );
  acctSaving = false;
  btn.disabled = false;
  if (!res.ok) {
    failToast(res, 'toast.save.fail');
    if (res.error && LINE_REFUSED.includes(res.error.code)) {
      closeAccountEditor();
      await refreshAccounts();
    }
    return;
  }
  closeAccountEditor();
  if (res.data && res.data.requiresRestart) toast(t('toast.save.okRestart', { list: t('nav.sipAccount') }), 'ok');
  else if (res.data && res.data.srtpNeedsTls) toast(t('toast.save.okSrtpNeedsTls'), 'warn');
  else toast(t('toast.save.ok'), 'ok');
  await refreshAccounts();
}

async function testAccountEditor() {
  const out = $('sipTestOut');
  out.className = 'chip';
  out.textContent = t('dyn.testingReg');
  out.hidden = false;
  const res = await rpc('TestAccount', state.acctEditing || '', ...accountFormArgs(), $('sipPass').value);
  const d = (res && res.data) || {};
  if (res.ok && d.registered) {
    out.className = 'chip ok';
    out.replaceChildren(glyph('i-check'), document.createTextNode(t('dyn.testOk', { code: d.code || 200, reason: d.reason || 'OK' })));
    return;
  }
  let text = !res.ok ? errorText(res, 'dyn.testFail') : d.reason || t('dyn.testFail');
  if (d.code === 401 || d.code === 403) text += ' ' + t('dyn.checkCreds');
  out.className = 'chip bad';
  out.textContent = text;
}

// ---------- Deleting ----------

function askDeleteAccount(id) {
  state.acctDeleting = id;
  $('acctDelTitle').textContent = t('sp.acct.delTitle', { label: iso(accountLabel(id)) });
  openVeil($('acctDelVeil'), $('acctDelNo'));
}

function closeDeleteAccount() {
  state.acctDeleting = null;
  closeVeil($('acctDelVeil'));
}

async function confirmDeleteAccount() {
  const id = state.acctDeleting;
  closeDeleteAccount();
  if (!id) return;
  const res = await rpc('DeleteAccount', id);
  if (!res.ok) {
    failToast(res, 'toast.save.fail');
    return;
  }
  if (state.acctEditing === id) closeAccountEditor();
  toast(t('sp.acct.deleted'), 'ok');
  await refreshAccounts();
}

// ---------- The media card ----------

function codecUiFromConfig() {
  const stored = Array.isArray(state.mediaConfig.codecs) ? state.mediaConfig.codecs : ['pcmu', 'pcma'];
  const on = [];
  for (const id of stored) if (CODEC_IDS.includes(id) && !on.includes(id)) on.push(id);
  state.codecUi = [...on.map((id) => ({ id, on: true })), ...CODEC_IDS.filter((id) => !on.includes(id)).map((id) => ({ id, on: false }))];
}

function renderMediaCard() {
  const m = state.mediaConfig;
  $('srtpSel').value = m.srtp || 'disabled';
  $('rtpMin').value = String(m.rtpPortMin);
  $('rtpMax').value = String(m.rtpPortMax);
}

function codecName(id) {
  return t('sp.codec.' + id) || id;
}

function codecMoveBtn(i, delta) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'icon-btn sm';
  b.append(glyph('i-chevron', delta < 0 ? 'up' : ''));
  const label = t(delta < 0 ? 'sp.codec.up' : 'sp.codec.down');
  b.setAttribute('aria-label', label + ': ' + codecName(state.codecUi[i].id));
  b.setAttribute('data-tip', label);
  b.disabled = delta < 0 ? i === 0 : i === state.codecUi.length - 1;
  b.addEventListener('click', () => codecMove(i, delta));
  return b;
}

function codecMove(i, delta) {
  const j = i + delta;
  if (j < 0 || j >= state.codecUi.length) return;
  [state.codecUi[i], state.codecUi[j]] = [state.codecUi[j], state.codecUi[i]];
  renderCodecList();
  const moved = $('codecList').children[j];
  const again = moved && moved.querySelectorAll('button')[delta < 0 ? 0 : 1];
  if (again && !again.disabled) again.focus();
}

function renderCodecList() {
  if (!state.codecUi) codecUiFromConfig();
  const rows = state.codecUi.map((c, i) => {
    const row = document.createElement('div');
    row.className = 'row-item codec-row';
    row.setAttribute('role', 'listitem');
    row.dataset.codec = c.id;
    const label = document.createElement('label');
    label.className = 'chk row-main';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.checked = c.on;
    box.addEventListener('change', () => {
      c.on = box.checked;
    });
    const name = document.createElement('span');
    name.textContent = codecName(c.id);
    label.append(box, name);
    row.append(label, codecMoveBtn(i, -1), codecMoveBtn(i, 1));
    return row;
  });
  $('codecList').replaceChildren(...rows);
}

async function saveMediaCard() {
  const codecs = state.codecUi.filter((c) => c.on).map((c) => c.id);
  if (codecs.length === 0) {
    toast(t('sp.codec.none'), 'bad');
    return;
  }
  const m = state.mediaConfig;
  const port = (id, d) => {
    const x = parseInt($(id).value, 10);
    return Number.isFinite(x) ? x : d;
  };
  const min = port('rtpMin', 0);
  const max = port('rtpMax', 0);
  const srtp = $('srtpSel').value;
  const res = await rpc('SaveMediaConfig', min, max, codecs, srtp, m.dtmfMode || 'rfc4733', m.echoCancel !== false, m.denoise !== false, m.agc !== false);
  if (!res.ok) {
    failToast(res, 'toast.save.fail');
    return;
  }
  state.mediaConfig = Object.assign({}, m, { srtp, codecs, rtpPortMin: min + (min % 2), rtpPortMax: max });
  renderMediaCard();
  // The next call already offers and accepts the saved codecs; required
  // SDES waits for TLS signalling, which the program says.
  if (res.data && res.data.srtpNeedsTls) toast(t('toast.save.okSrtpNeedsTls'), 'warn');
  else toast(t('toast.save.ok'), 'ok');
}

hook('dom', () => {
  $('acctAdd').addEventListener('click', () => openAccountEditor(''));
  $('sipSaveBtn').addEventListener('click', saveAccountEditor);
  $('sipTestBtn').addEventListener('click', testAccountEditor);
  $('acctCancel').addEventListener('click', closeAccountEditor);
  $('acctDelNo').addEventListener('click', closeDeleteAccount);
  $('acctDelYes').addEventListener('click', confirmDeleteAccount);
  $('mediaSaveBtn').addEventListener('click', saveMediaCard);
  escapeStep(ESC.accountDelete, () => {
    if (!veilOpen($('acctDelVeil'))) return false;
    closeDeleteAccount();
    return true;
  });
  renderReg(state.reg);
  renderAccountsUI();
  codecUiFromConfig();
  renderCodecList();
  renderMediaCard();
});
hook('registration', renderReg);
hook('accounts', renderAccountsUI);
hook('snapshot', (d) => {
  renderMediaCard();
  if (d.mediaConfig) {
    codecUiFromConfig();
    renderCodecList();
  }
});
hook('language', () => {
  renderReg(state.reg);
  renderAccountsUI();
  renderAccountEditorTexts();
  renderCodecList();
  // The test's outcome was said in the language it was said in.
  $('sipTestOut').hidden = true;
});
