// The first-run wizard (language, account or profile, sound check with an
// echo-test call, summary) and the profile export and import.

const SETUP_STEPS = ['language', 'account', 'devices', 'done'];
const SETUP_NAMES = ['setup.lang.h', 'setup.acct.h', 'setup.dev.h', 'setup.done.h'];

const setup = { step: 0, accountId: '', echoCalled: false, micTesting: false, micTimer: null, micBusy: false, saving: false };

function setupShown() {
  return !$('setupModal').hidden;
}

async function openSetup() {
  const res = await rpc('SetupState');
  $('setupEcho').value = res.ok && res.data ? res.data.echoNumber || '' : '';
  Object.assign(setup, { step: 0, accountId: '', echoCalled: false });
  $('setupLang').value = state.ui.language || 'auto';
  for (const id of ['setupAcctLabel', 'setupAcctUser', 'setupAcctPass', 'setupAcctServer']) $(id).value = '';
  $('setupAcctTransport').value = 'udp';
  renderSetup();
  openContentModal($('setupModal'));
}

function renderSetup() {
  const name = SETUP_STEPS[setup.step];
  for (const sec of document.querySelectorAll('#setupModal [data-step]')) sec.hidden = sec.dataset.step !== name;
  $('setupProgress').textContent = t('setup.progress', { n: setup.step + 1, total: SETUP_STEPS.length, name: t(SETUP_NAMES[setup.step]) });
  $('setupBack').hidden = setup.step === 0;
  $('setupSkip').hidden = setup.step === SETUP_STEPS.length - 1;
  $('setupNext').textContent = t(setup.step === SETUP_STEPS.length - 1 ? 'setup.finish' : 'setup.next');
  if (name === 'account') renderSetupAccount();
  if (name === 'devices') renderSetupEcho();
  if (name === 'done') renderSetupSummary();
}

function renderSetupAccount() {
  const others = state.accounts.filter((a) => a.id !== setup.accountId).map((a) => a.label || a.aor);
  const have = $('setupHave');
  have.hidden = others.length === 0;
  have.textContent = others.length ? t('setup.acct.have', { list: others.map(iso).join(', ') }) : '';
  const line = $('setupAcctStatus');
  const mine = setup.accountId ? accountById(setup.accountId) : null;
  line.hidden = !mine;
  if (!mine) return;
  const st = state.acctStates[mine.id] || mine.state;
  const dot = document.createElement('span');
  dot.className = 'dot ' + regDotClass(st);
  line.replaceChildren(dot, document.createTextNode(' ' + t('setup.acct.status', { name: mine.label || mine.aor, state: regStateText(st) })));
}

// The account the echo call leaves from: the default one when it is on and
// registered, else the first enabled registered one.
function echoAccount() {
  const ok = (a) => a && a.enabled !== false && (state.acctStates[a.id] || a.state || {}).registered;
  const def = accountById(state.defaultAccountId);
  return ok(def) ? def : enabledAccounts().find(ok) || null;
}

function renderSetupEcho() {
  const from = echoAccount();
  $('setupEchoCall').disabled = !from;
  $('setupEchoHint').textContent = !from
    ? t('setup.echo.needAccount')
    : setup.echoCalled
      ? t('setup.echo.after')
      : t('setup.echo.via', { name: from.label || from.aor });
}

function summaryLine(cls, text) {
  const li = document.createElement('li');
  const dot = document.createElement('span');
  dot.className = 'dot ' + cls;
  li.append(dot, document.createTextNode(' ' + text));
  return li;
}

function renderSetupSummary() {
  const lang = $('setupLang').selectedOptions[0];
  const reg = echoAccount();
  const acct = reg
    ? summaryLine('ok', t('setup.done.acctOk', { name: reg.label || reg.aor }))
    : summaryLine('off', t(state.accounts.length ? 'setup.done.acctNotRegistered' : 'setup.done.acctNone'));
  $('setupSummary').replaceChildren(
    summaryLine('ok', t('setup.done.lang', { lang: lang ? lang.textContent : '' })),
    acct,
    setup.echoCalled ? summaryLine('ok', t('setup.done.echoDone')) : summaryLine('off', t('setup.done.echoSkipped')),
  );
}

async function goSetup(step) {
  if (SETUP_STEPS[setup.step] === 'devices') stopSetupMic();
  setup.step = Math.max(0, Math.min(SETUP_STEPS.length - 1, step));
  renderSetup();
  if (SETUP_STEPS[setup.step] === 'devices') await loadSetupDevices();
  const f = firstField($('setupModal'));
  if (f) f.focus();
}

async function nextSetup() {
  const name = SETUP_STEPS[setup.step];
  if (name === 'done') {
    finishSetup(true);
    return;
  }
  if (name === 'account') {
    const typed = ['setupAcctLabel', 'setupAcctUser', 'setupAcctPass', 'setupAcctServer'].some((id) => $(id).value.trim());
    if (typed && !(await saveSetupAccount())) return;
  }
  if (name === 'devices' && !(await saveSetupEcho())) return;
  await goSetup(setup.step + 1);
}

function finishSetup(done) {
  stopSetupMic();
  rpc('SetupFinish');
  closeContentModal($('setupModal'));
  if (done) toast(t('setup.done.toast'), 'ok');
  else toast(t('setup.closed'));
}

// Answers whether the account exists afterwards; a line that did not start
// still counts as added.
async function saveSetupAccount() {
  if (setup.saving) return false;
  setup.saving = true;
  $('setupAcctSave').disabled = true;
  $('setupNext').disabled = true;
  const res = await rpc(
    'SaveAccount',
    '',
    $('setupAcctLabel').value.trim(),
    $('setupAcctUser').value.trim(),
    $('setupAcctServer').value.trim(),
    '',
    '',
    '',
    $('setupAcctTransport').value,
    300,
    25,
    '',
    $('setupAcctPass').value,
  );
  setup.saving = false;
  $('setupAcctSave').disabled = false;
  $('setupNext').disabled = false;
  const exists = res.ok || (res.error && LINE_REFUSED.includes(res.error.code));
  if (!res.ok) failToast(res, 'toast.save.fail');
  if (!exists) return false;
  for (const id of ['setupAcctLabel', 'setupAcctUser', 'setupAcctPass', 'setupAcctServer']) $(id).value = '';
  $('setupAcctTransport').value = 'udp';
  await refreshAccounts();
  const id = res.data && res.data.id;
  if (id && accountById(id)) setup.accountId = id;
  renderSetupAccount();
  return true;
}

async function loadSetupDevices() {
  await loadDevices();
  for (const [from, to] of [['selMic', 'setupMic'], ['selSpk', 'setupSpk']]) {
    $(to).replaceChildren(...[...$(from).options].map((o) => deviceOption(o.value, o.textContent)));
    $(to).value = $(from).value;
  }
  renderSetupEcho();
}

function stopSetupMic() {
  if (!setup.micTesting) return;
  setup.micTesting = false;
  clearInterval(setup.micTimer);
  $('setupMicTest').setAttribute('aria-pressed', 'false');
  $('setupMicTest').classList.remove('on');
  $('setupVU').style.width = '0%';
  rpc('StopMicTest');
}

async function toggleSetupMic() {
  if (setup.micTesting) {
    stopSetupMic();
    return;
  }
  await applyAudioSelection();
  const res = await rpc('StartMicTest', false);
  if (!res.ok) {
    failToast(res, 'toast.test.micFail');
    return;
  }
  setup.micTesting = true;
  $('setupMicTest').setAttribute('aria-pressed', 'true');
  $('setupMicTest').classList.add('on');
  setup.micTimer = setInterval(async () => {
    if (setup.micBusy) return;
    setup.micBusy = true;
    const lv = await rpc('MicLevel');
    setup.micBusy = false;
    if (setup.micTesting && lv.ok) $('setupVU').style.width = Math.max(0, Math.min(100, Number(lv.data) || 0)) + '%';
  }, MIC_POLL_MS);
}

async function saveSetupEcho() {
  const res = await rpc('SetEchoTestNumber', $('setupEcho').value.trim());
  if (!res.ok) {
    failToast(res, 'toast.save.fail');
    $('setupEcho').focus();
    return false;
  }
  if (res.data && typeof res.data.echoNumber === 'string') $('setupEcho').value = res.data.echoNumber;
  return true;
}

async function echoCall() {
  const from = echoAccount();
  if (!from || !(await saveSetupEcho())) return;
  stopSetupMic();
  setup.echoCalled = true;
  renderSetupEcho();
  await placeCall('setup', $('setupEcho').value, from.id);
}

// ---------- Profile ----------

async function exportProfile() {
  const res = await rpc('ProfileExport');
  if (!res.ok) {
    failToast(res, 'error.profile.exportFailed');
    return;
  }
  if (res.data && res.data.canceled) return;
  toast(t('set.profile.exported', { file: res.data.file || '', count: res.data.accounts ?? 0 }), 'ok');
}

function profileRow(a) {
  const row = document.createElement('div');
  row.className = 'row-item profile-row';
  row.setAttribute('role', 'listitem');
  row.dataset.id = a.id;
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.checked = true;
  box.setAttribute('aria-label', t('set.profile.include', { name: a.label || a.aor }));
  const main = document.createElement('div');
  main.className = 'row-main';
  const title = document.createElement('div');
  title.className = 'row-title';
  title.textContent = outsideText(a.label) || outsideAddress(a.aor);
  const sub = document.createElement('div');
  sub.className = 'row-sub';
  const aor = document.createElement('span');
  aor.className = 'mono';
  aor.textContent = outsideAddress(a.aor);
  sub.append(aor);
  for (const [on, key] of [[a.default, 'set.profile.default'], [!a.enabled, 'set.profile.disabled'], [a.exists, 'set.profile.exists']]) {
    if (on) sub.append(' ', accountChip(t(key)));
  }
  const pass = document.createElement('input');
  pass.type = 'password';
  pass.className = 'text-in';
  pass.autocomplete = 'new-password';
  pass.setAttribute('aria-label', t('set.profile.passFor', { name: a.label || a.aor }));
  pass.placeholder = t(a.exists ? 'set.profile.passKeep' : 'set.profile.passNew');
  box.addEventListener('change', () => {
    pass.disabled = !box.checked;
  });
  main.append(title, sub, pass);
  row.append(box, main);
  return row;
}

// The settings a profile names, by the settings file's names, shown as the
// areas they belong to: the first entry whose path is the setting's name or
// a prefix of it (up to a dot) gives the area.
const PROFILE_AREAS = [
  [['devices', 'ringtonePath'], 'set.profile.areaRingtone'],
  [['devices'], 'set.profile.areaDevices'],
  [['ui'], 'set.profile.areaUi'],
  [['vorsa', 'autoAnswer'], 'set.profile.areaAutoAnswer'],
  [['vorsa', 'autoAnswerAfterSec'], 'set.profile.areaAutoAnswer'],
  [['vorsa', 'blocked'], 'set.profile.areaBlocked'],
  [['vorsa', 'forward'], 'set.profile.areaForward'],
  [['vorsa', 'intercom'], 'set.profile.areaIntercom'],
  [['vorsa', 'recording'], 'set.profile.areaRecording'],
  [['vorsa', 'historyRetentionDays'], 'set.profile.areaHistory'],
  [['vorsa', 'echoTestNumber'], 'set.profile.areaEchoTest'],
  [['vorsa'], 'set.profile.areaCalls'],
  [['tessiv'], 'set.profile.areaChat'],
  [['sip'], 'set.profile.areaSip'],
  [['media', 'srtp'], 'set.profile.areaSrtp'],
  [['media'], 'set.profile.areaMedia'],
  [['diagnostics'], 'set.profile.areaDiagnostics'],
  [['mcp'], 'set.profile.areaAgent'],
  [['lgpd'], 'set.profile.areaPrivacy'],
];

// Each area once, in the order the names first reach it.
function profileAreas(names) {
  const out = [];
  for (const name of Array.isArray(names) ? names : []) {
    const hit = PROFILE_AREAS.find(([path]) => name === path.join('.') || name.startsWith(path.join('.') + '.'));
    const label = hit ? t(hit[1]) : String(name);
    if (!out.includes(label)) out.push(label);
  }
  return out;
}

function renderProfileSettings(d) {
  const s = (d && d.settings) || {};
  const item = (text) => {
    const li = document.createElement('li');
    li.textContent = text;
    return li;
  };
  const changed = profileAreas(s.changed);
  $('profileChanged').replaceChildren(...(changed.length ? changed : [t('set.profile.noChanges')]).map(item));
  const kept = profileAreas(s.kept);
  for (const id of ['profileKeptH', 'profileKeptHint', 'profileKept']) $(id).hidden = kept.length === 0;
  $('profileKept').replaceChildren(...kept.map(item));
}

function renderProfileImport() {
  const d = state.profileImport;
  if (!d) return;
  $('profileTitle').textContent = t('set.profile.importTitle', { file: iso(d.file || '') });
  renderProfileSettings(d);
  const list = Array.isArray(d.accounts) ? d.accounts : [];
  if (list.length === 0) {
    const note = document.createElement('div');
    note.className = 'empty-note';
    note.textContent = t('set.profile.noAccounts');
    $('profileList').replaceChildren(note);
  } else $('profileList').replaceChildren(...list.map(profileRow));
}

async function openProfileImport() {
  const res = await rpc('ProfileImportOpen');
  if (!res.ok) {
    failToast(res, 'error.profile.readFailed');
    return;
  }
  if (!res.data || res.data.canceled) return;
  state.profileImport = res.data;
  renderProfileImport();
  openContentModal($('profileModal'), $('profileList').querySelector('input[type="password"]') || $('profileApply'));
}

function closeProfileImport() {
  rpc('ProfileImportCancel');
  state.profileImport = null;
  $('profileList').replaceChildren();
  closeContentModal($('profileModal'));
}

async function applyProfileImport() {
  const rows = [...$('profileList').querySelectorAll('.profile-row')];
  const picks = rows.map((r) => ({
    id: r.dataset.id,
    include: r.querySelector('input[type="checkbox"]').checked,
    password: r.querySelector('input[type="password"]').value,
  }));
  const res = await rpc('ProfileImportApply', picks);
  if (!res.ok) {
    failToast(res, 'toast.save.fail');
    const pos = res.data && Number(res.data.position);
    const row = pos > 0 ? rows[pos - 1] : null;
    if (row) row.querySelector('input[type="password"]').focus();
    return;
  }
  state.profileImport = null;
  $('profileList').replaceChildren();
  closeContentModal($('profileModal'));
  const d = res.data || {};
  if (d.ui) applyUiPrefs(d.ui);
  const failed = Array.isArray(d.failed) ? d.failed : [];
  if (failed.length) {
    const names = failed.map((f) => (f.repeats ? t('set.profile.repeats', { name: iso(f.name), other: iso(f.repeats) }) : iso(f.name))).join(', ');
    toast(t('set.profile.partial', { names }), 'warn');
  } else toast(t('set.profile.imported', { count: d.imported ?? 0 }), 'ok');
  const kept = profileAreas(d.kept);
  if (kept.length) toast(t('set.profile.keptAfter', { names: kept.join(', ') }), 'warn whole');
  await refreshAccounts();
  await pullSnapshot();
  if (setupShown()) renderSetup();
}

hook('dom', () => {
  $('setupOpen').addEventListener('click', openSetup);
  $('setupClose').addEventListener('click', () => finishSetup(false));
  $('setupBack').addEventListener('click', () => goSetup(setup.step - 1));
  $('setupSkip').addEventListener('click', () => goSetup(setup.step + 1));
  $('setupNext').addEventListener('click', nextSetup);
  $('setupLang').addEventListener('change', () => {
    state.ui.language = $('setupLang').value;
    $('langSel').value = state.ui.language;
    applyLanguage(state.ui.language);
    saveUiPrefs();
  });
  $('setupAcctSave').addEventListener('click', saveSetupAccount);
  $('setupImport').addEventListener('click', openProfileImport);
  for (const [from, to] of [['setupMic', 'selMic'], ['setupSpk', 'selSpk']]) {
    $(from).addEventListener('change', () => {
      $(to).value = $(from).value;
      applyAudioSelection();
    });
  }
  $('setupMicTest').addEventListener('click', toggleSetupMic);
  $('setupSpkTest').addEventListener('click', async () => {
    await applyAudioSelection();
    const res = await rpc('TestVoice', 2);
    if (!res.ok) failToast(res, 'toast.test.spkFail');
  });
  $('setupEchoCall').addEventListener('click', echoCall);
  $('profileExport').addEventListener('click', exportProfile);
  $('profileImport').addEventListener('click', openProfileImport);
  $('profileClose').addEventListener('click', closeProfileImport);
  $('profileApply').addEventListener('click', applyProfileImport);
  for (const name of ['account:registrationChanged', 'account:listChanged']) {
    onWire(name, () => {
      if (!setupShown()) return;
      if (SETUP_STEPS[setup.step] === 'account') renderSetupAccount();
      if (SETUP_STEPS[setup.step] === 'devices') renderSetupEcho();
    });
  }
});
hook('firstRun', openSetup);
hook('modalsBack', (el) => {
  if (el === $('setupModal')) renderSetup();
});
hook('language', () => {
  if (setupShown()) renderSetup();
  // The rows hold typed passwords: only the title and the settings lists are
  // said again.
  if (state.profileImport) {
    $('profileTitle').textContent = t('set.profile.importTitle', { file: iso(state.profileImport.file || '') });
    renderProfileSettings(state.profileImport);
  }
});
