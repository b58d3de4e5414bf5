// The settings' shortcuts pane and advanced pane: appearance and the
// interface preferences, start with the system, the SIP trace, logs and
// crash reports, the agent endpoint, the update card, the version and the
// change log.

const SHORTCUT_DOT = { registered: 'ok', taken: 'warn', failed: 'bad', unsupported: 'off', '': 'off' };
const SHORTCUT_ACTION = { answer: 'shortcuts.answer', hangup: 'shortcuts.hangup' };

// ---------- Interface preferences ----------

function renderUiPanels() {
  $('themeSel').value = document.documentElement.getAttribute('data-theme') || 'dark';
  $('langSel').value = state.ui.language || 'auto';
}

async function saveUiPrefs() {
  uiPrefsMark += 1;
  uiPrefsSaving += 1;
  try {
    return await rpc(
      'SaveUiPrefs',
      document.documentElement.getAttribute('data-theme') || 'dark',
      state.ui.availability || 'ok',
      state.ui.language || 'auto',
    );
  } finally {
    uiPrefsSaving -= 1;
  }
}

async function loadAutostart() {
  const res = await rpc('GetAutostart');
  const d = res.ok && res.data ? res.data : { enabled: false, supported: false };
  if (!res.ok) failToast(res, 'toast.pref.fail');
  const box = $('autostart');
  box.checked = !!d.enabled;
  box.disabled = d.supported === false;
  $('autostartUnsupported').hidden = d.supported !== false;
}

async function applyAutostart() {
  const box = $('autostart');
  const want = box.checked;
  const res = await rpc('SetAutostart', want);
  if (!res.ok) {
    failToast(res, 'toast.pref.fail');
    box.checked = !want;
    return;
  }
  box.checked = !!(res.data && res.data.enabled);
}

// ---------- Shortcuts ----------

function takenShortcuts(status) {
  if (!status || !status.enabled) return [];
  return (status.keys || []).filter((k) => k.state === 'taken').map((k) => k.combo);
}

function renderShortcuts(status) {
  state.shortcuts = status;
  const box = $('gsEnabled');
  box.checked = !!status.enabled;
  box.disabled = status.available === false;
  const rows = (status.keys || []).map((k) => {
    const row = document.createElement('div');
    row.className = 'kv';
    row.setAttribute('role', 'listitem');
    const name = document.createElement('span');
    name.textContent = SHORTCUT_ACTION[k.action] ? t(SHORTCUT_ACTION[k.action]) : k.action;
    const chip = document.createElement('span');
    chip.className = 'chip gs-state';
    const live = status.enabled && k.state;
    const dot = document.createElement('span');
    dot.className = 'dot ' + (live ? SHORTCUT_DOT[k.state] || 'off' : 'off');
    const word = document.createElement('span');
    word.textContent = live ? t('shortcuts.state.' + k.state, { code: k.code }) : t('shortcuts.state.off');
    chip.append(dot, word);
    const combo = document.createElement('span');
    combo.className = 'mono';
    combo.textContent = k.combo || '';
    const right = document.createElement('span');
    right.append(chip, ' ', combo);
    row.append(name, right);
    return row;
  });
  $('gsList').replaceChildren(...rows);
}

// An answer overtaken by a later read or switch is not drawn over it.
let shortcutsSeq = 0;

async function loadShortcuts() {
  const seq = ++shortcutsSeq;
  const res = await rpc('Shortcuts');
  if (res.ok && res.data && seq === shortcutsSeq) renderShortcuts(res.data);
  return res;
}

async function setGlobalShortcuts(on) {
  ++shortcutsSeq;
  const res = await rpc('SetGlobalShortcuts', on);
  if (!res.ok) {
    $('gsEnabled').checked = !on;
    failToast(res, 'error.shortcuts.unavailable');
    return;
  }
  renderShortcuts(res.data || {});
  const taken = takenShortcuts(res.data);
  $('gsStatus').textContent = taken.length ? t('shortcuts.taken', { combo: taken.join(', ') }) : t(on ? 'shortcuts.on' : 'shortcuts.offDone');
}

async function announceShortcutsAtBoot() {
  const res = await loadShortcuts();
  const taken = res.ok ? takenShortcuts(res.data) : [];
  if (taken.length) toast(t('shortcuts.taken', { combo: taken.join(', ') }), 'warn');
}

// ---------- SIP trace, logs and crashes ----------

function renderDiagPanel() {
  $('traceEnable').checked = !!state.diag.sipTraceEnabled;
  $('traceRedact').checked = state.diag.sipTraceRedact !== false;
  renderCrashCard();
}

function renderCrashCard() {
  const at = state.diag.lastCrashAt;
  $('crashLast').textContent = at ? t('set.logs.lastCrash', { at: whenShown(at) }) : t('set.logs.none');
  $('crashExport').hidden = !at;
  $('logsOpen').hidden = !state.diag.logsFolder;
}

// Without a file manager the toast gives the folder's path instead, whole.
async function openLogsFolder() {
  const res = await rpc('OpenLogsFolder');
  if (!res.ok) toast(errorText(res, 'error.unavailable'), 'bad whole');
}

// Settings that did not load (the defaults stand in), told by the first
// snapshot, and a data folder nothing can be kept in, told by every one and
// said once by this page. Both toasts give their path whole.
let dataFolderTold = false;
function tellStartNotices(d) {
  if (d.settingsSetAside) toast(t('toast.settings.reset', { path: d.settingsSetAside }), 'warn whole');
  const dir = d.dataFolder;
  if (dir && dir.key && !dataFolderTold) {
    dataFolderTold = true;
    toast(t(dir.key, { path: dir.path || '', reason: dir.reason || '' }), 'bad whole');
  }
}

function tellPreviousCrash() {
  if (state.diag.crashAtThisStart) toast(t('toast.crash.previous'), 'warn');
}

async function applySipTrace() {
  const res = await rpc('SetSipTrace', $('traceEnable').checked, $('traceRedact').checked);
  if (!res.ok) failToast(res, 'toast.save.fail');
}

async function exportSipTrace() {
  const res = await rpc('ExportSipTrace');
  if (!res.ok) {
    failToast(res, 'dyn.exportFail');
    return;
  }
  const d = res.data || {};
  toast(t('dyn.exportOk', { count: d.count ?? '', path: d.path ?? '' }), 'ok');
}

async function exportCrashReport() {
  const res = await rpc('ExportCrashReport');
  if (!res.ok) {
    failToast(res, 'set.logs.exportFail');
    return;
  }
  const d = res.data || {};
  toast(t('set.logs.exported', { path: typeof d === 'string' ? d : d.path || '' }), 'ok');
}

// ---------- Agent endpoint ----------

let mcpExtra = { allowedTargets: [], rateLimitPerMin: 0 };

function renderMcpPanel() {
  $('mcpEnable').checked = !!state.mcp.enabled;
  $('mcpRequireToken').checked = state.mcp.requireToken !== false;
  $('mcpEndpoint').value = state.mcp.endpoint || '';
  $('mcpToken').value = state.mcp.token || '';
  if (document.activeElement !== $('mcpRate')) $('mcpRate').value = String(mcpExtra.rateLimitPerMin || 0);
  $('mcpAllowList').replaceChildren(
    ...mcpExtra.allowedTargets.map((p) =>
      chipWithRemove(p, 'dyn.removeItem', async () => {
        const res = await rpc('RemoveMcpAllowedTarget', p);
        if (!res.ok) failToast(res, 'toast.save.fail');
        await pullSnapshot();
      }),
    ),
  );
}

async function mcpSwitch(box, op, after) {
  const want = box.checked;
  const res = await rpc(op, want);
  if (!res.ok) {
    box.checked = !want;
    failToast(res, 'toast.save.fail');
  }
  await after(res);
}

function showToken() {
  const field = $('mcpToken');
  const shown = field.type === 'password';
  field.type = shown ? 'text' : 'password';
  $('mcpShowToken').setAttribute('aria-pressed', shown ? 'true' : 'false');
  setGlyph($('mcpShowToken').querySelector('svg'), shown ? 'i-eye-off' : 'i-eye');
}

async function addMcpAllowed() {
  const res = await rpc('AddMcpAllowedTarget', $('mcpAllowIn').value);
  if (!res.ok) {
    failToast(res, 'toast.save.fail');
    return;
  }
  $('mcpAllowIn').value = '';
  await pullSnapshot();
}

async function saveMcpRate() {
  const n = parseInt($('mcpRate').value, 10);
  const res = await rpc('SetMcpRateLimit', Number.isFinite(n) && n > 0 ? n : 0);
  if (!res.ok) failToast(res, 'toast.save.fail');
  else toast(t('toast.save.ok'), 'ok');
  await pullSnapshot();
}

// ---------- Version and change log ----------

// Where the program keeps passwords, as SystemInfo says.
const SECRET_STORE_KEYS = { vault: 'set.sys.secretsVault', file: 'set.sys.secretsFile', none: 'set.sys.secretsNone' };

function sysInfoRow(key, value, mono) {
  const row = document.createElement('div');
  row.className = 'kv';
  const k = document.createElement('span');
  k.textContent = t(key);
  const v = document.createElement('span');
  if (mono) v.className = 'mono';
  showValue(v, value);
  row.append(k, v);
  return row;
}

function renderSysInfo() {
  const info = state.sysInfo;
  if (!info) return;
  const build = [info.buildDate, info.commit].filter((x) => x).join(' · ');
  const rows = [
    ['set.sys.product', info.product],
    ['set.sys.version', info.version],
    ['set.sys.build', build],
    ['set.sys.platform', info.platform],
    ['set.sys.license', info.license],
  ].map(([key, value]) => sysInfoRow(key, value, true));
  const store = SECRET_STORE_KEYS[info.secretStore];
  if (store) rows.push(sysInfoRow('set.sys.secrets', t(store), false));
  if (info.secretStore === 'file') {
    const weak = document.createElement('p');
    weak.id = 'secretsWeak';
    weak.className = 'hint';
    weak.textContent = t('set.sys.secretsFileWeak');
    rows.push(weak);
  }
  $('sysInfoBody').replaceChildren(...rows);
}

// A small reading of the change log's Markdown: headings, lists and
// paragraphs, every text as text.
function renderChangelog(markdown) {
  const body = $('sysClBody');
  body.replaceChildren();
  let list = null;
  const add = (tag, text) => {
    const el = document.createElement(tag);
    el.textContent = text;
    body.append(el);
    list = null;
  };
  for (const raw of String(markdown || '').split('\n')) {
    const line = raw.replace(/\r$/, '');
    const trimmed = line.trim();
    if (line.startsWith('## ')) add('h3', line.slice(3));
    else if (line.startsWith('### ')) add('h4', line.slice(4));
    else if (line.startsWith('- ')) {
      if (!list) {
        list = document.createElement('ul');
        body.append(list);
      }
      const li = document.createElement('li');
      li.textContent = line.slice(2);
      list.append(li);
    } else if (!trimmed || line.startsWith('#') || line.startsWith('>') || line.startsWith('<!--') || trimmed === '-->') list = null;
    else add('p', line);
  }
}

async function loadAdvanced() {
  loadAutostart();
  // Whether the icon is shown changes as hosts come and go.
  pullSnapshot();
  renderDiagPanel();
  renderMcpPanel();
  renderUiPanels();
  if (state.advancedLoaded) return;
  state.advancedLoaded = true;
  const info = await rpc('SystemInfo');
  if (info.ok && info.data) {
    state.sysInfo = info.data;
    renderSysInfo();
    showValue($('updCurrent'), info.data.version);
  }
  const log = await rpc('Changelog');
  if (log.ok && log.data) renderChangelog(log.data.markdown);
}

// ---------- Updates ----------

function renderUpdateStatus() {
  const u = state.update;
  const msg = $('updStatusMsg');
  const box = $('updStatus');
  if (!u) {
    msg.hidden = true;
    return;
  }
  msg.hidden = false;
  if (u.failed || u.checkFailed) {
    box.className = 'upd-status';
    msg.textContent = t('set.sys.checkFailed');
  } else if (u.updateAvailable) {
    box.className = 'upd-status avail';
    const key = u.mandatory ? 'set.sys.mandatory' : u.enforcement === 'notify' ? 'set.sys.notifyOnly' : 'set.sys.available';
    msg.textContent = t(key, { v: u.latest || '' });
  } else {
    box.className = 'upd-status ok';
    msg.textContent = t(u.configured === false ? 'set.sys.noFeed' : 'set.sys.upToDate');
  }
}

async function checkUpdate() {
  const res = await rpc('CheckUpdate');
  state.update = res.ok ? res.data || {} : { failed: true };
  renderUpdateStatus();
  if (!res.ok) return;
  const u = state.update;
  if (u.current) $('updCurrent').textContent = u.current;
  if (u.updateAvailable) $('updDownload').hidden = !!u.mandatory || u.enforcement === 'notify';
  else {
    $('updDownload').hidden = true;
    $('updInstall').hidden = true;
  }
}

async function downloadUpdate() {
  $('updDl').hidden = false;
  const btn = $('updDownload');
  btn.disabled = true;
  const res = await rpc('DownloadUpdate');
  if (!res.ok) {
    btn.disabled = false;
    failToast(res, 'set.sys.downloadFailed');
  }
}

async function applyUpdate() {
  const btn = $('updInstall');
  btn.disabled = true;
  const res = await rpc('ApplyUpdate');
  if (!res.ok) {
    btn.disabled = false;
    failToast(res, 'set.sys.installFailed');
  }
}

function showProgress(percent) {
  $('updDl').hidden = false;
  $('updBar').style.width = percent + '%';
  $('updPct').textContent = percent + '%';
}

function wireUpdateEvents() {
  onWire('update:available', (p) => {
    if (!p || !p.updateAvailable || p.mandatory) return;
    toast(t(p.enforcement === 'notify' ? 'set.sys.notifyOnly' : 'set.sys.available', { v: p.latest || '' }));
  });
  onWire('update:mandatory', (p) => toast(t('set.sys.mandatory', { v: (p && p.latest) || '' })));
  onWire('update:mandatoryDeferred', () => toast(t('set.sys.mandatoryDeferred')));
  onWire('update:progress', (p) => showProgress(Number(p && p.percent) || 0));
  onWire('update:downloaded', () => {
    showProgress(100);
    $('updDownload').hidden = true;
    $('updInstall').hidden = false;
    toast(t('set.sys.downloaded'), 'ok');
  });
  onWire('update:downloadFailed', () => {
    $('updDownload').disabled = false;
    toast(t('set.sys.downloadFailed'), 'bad');
  });
  onWire('update:crashLoop', (p) => toast(t('set.sys.crashLoop', { v: (p && p.lastGood) || ABSENT }), 'bad'));
}

hook('dom', () => {
  $('themeSel').addEventListener('change', () => {
    document.documentElement.setAttribute('data-theme', $('themeSel').value);
    state.ui.theme = $('themeSel').value;
    saveUiPrefs();
  });
  $('langSel').addEventListener('change', () => {
    state.ui.language = $('langSel').value;
    applyLanguage(state.ui.language);
    saveUiPrefs();
  });
  $('closeToTray').addEventListener('change', async () => {
    const box = $('closeToTray');
    const want = box.checked;
    const res = await rpc('SetCloseToTray', want);
    if (!res.ok) {
      failToast(res, 'toast.pref.fail');
      box.checked = !want;
    }
  });
  $('autostart').addEventListener('change', applyAutostart);
  $('gsEnabled').addEventListener('change', () => setGlobalShortcuts($('gsEnabled').checked));
  $('traceEnable').addEventListener('change', applySipTrace);
  $('traceRedact').addEventListener('change', applySipTrace);
  $('traceExport').addEventListener('click', exportSipTrace);
  $('logsOpen').addEventListener('click', openLogsFolder);
  $('crashExport').addEventListener('click', exportCrashReport);
  $('mcpEnable').addEventListener('change', () =>
    mcpSwitch($('mcpEnable'), 'SetMcpEnabled', async (res) => {
      if (res.ok) toast(t('toast.save.okRestart', { list: 'MCP' }), 'ok');
    }),
  );
  $('mcpRequireToken').addEventListener('change', () => mcpSwitch($('mcpRequireToken'), 'SetMcpRequireToken', () => pullSnapshot()));
  $('mcpShowToken').addEventListener('click', showToken);
  $('mcpCopyEndpoint').addEventListener('click', () => copyToClipboard($('mcpEndpoint').value));
  $('mcpCopyToken').addEventListener('click', () => copyToClipboard($('mcpToken').value));
  $('mcpRegen').addEventListener('click', async () => {
    const res = await rpc('RegenerateMcpToken');
    if (!res.ok) {
      failToast(res, 'toast.save.fail');
      return;
    }
    await pullSnapshot();
    toast(t('toast.save.ok'), 'ok');
  });
  $('mcpAllowAdd').addEventListener('click', addMcpAllowed);
  onEnter('mcpAllowIn', addMcpAllowed);
  $('mcpRateSave').addEventListener('click', saveMcpRate);
  $('updCheck').addEventListener('click', () => {
    toast(t('set.sys.checking'));
    checkUpdate();
  });
  $('updDownload').addEventListener('click', downloadUpdate);
  $('updInstall').addEventListener('click', applyUpdate);
  wireUpdateEvents();
});
hook('route', (view, pane, beforeView, beforePane) => {
  if (view !== 'settings' || (beforeView === 'settings' && pane === beforePane)) return;
  if (pane === 'shortcuts') loadShortcuts();
  if (pane === 'advanced') loadAdvanced();
});
hook('snapshot', (d) => {
  tellStartNotices(d);
  if (d.ui && typeof d.ui.closeToTray === 'boolean') $('closeToTray').checked = d.ui.closeToTray;
  $('closeToTrayNoHost').hidden = !(d.ui && d.ui.trayShown === false);
  renderUiPanels();
  if (d.diagnostics) renderDiagPanel();
  if (d.mcp) {
    mcpExtra = {
      allowedTargets: Array.isArray(d.mcp.allowedTargets) ? d.mcp.allowedTargets.slice() : [],
      rateLimitPerMin: Number(d.mcp.rateLimitPerMin) || 0,
    };
    renderMcpPanel();
  }
});
hook('load', async () => {
  tellPreviousCrash();
  await announceShortcutsAtBoot();
});
hook('language', () => {
  renderUiPanels();
  if (state.shortcuts) renderShortcuts(state.shortcuts);
  $('gsStatus').textContent = '';
  renderCrashCard();
  renderSysInfo();
  renderUpdateStatus();
  renderMcpPanel();
});
