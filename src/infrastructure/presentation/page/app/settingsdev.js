// The settings' devices pane (sound devices, their tests and volumes) and
// calls pane (availability, do-not-disturb, auto-answer, intercom,
// forwarding, blocked numbers, recording).

const MIC_POLL_MS = 70;
const VOLUME_QUIET_MS = 150;

const devTest = { micRunning: false, micTimer: null, micBusy: false, ringTimer: null, voiceTimer: null, volTimer: null };

// ---------- Devices ----------

function deviceOption(value, text) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

// An empty list says that none was found (its one entry is the system's
// default, which applying leaves as it is).
function fillSelect(sel, list, chosen, systemEntry, noneKey) {
  const opts = (Array.isArray(list) ? list : []).map((d) => deviceOption(d.id, (d.name || d.id) + (d.isDefault ? t('dyn.defaultSuffix') : '')));
  if (opts.length === 0) opts.push(deviceOption('', t(noneKey)));
  else if (systemEntry) opts.unshift(deviceOption('', t('dyn.systemDefault')));
  sel.replaceChildren(...opts);
  // Nothing chosen yet means the system's default: show that device, so
  // that applying the selects does not pin another one.
  const fallback = (Array.isArray(list) ? list : []).find((d) => d.isDefault);
  if (opts.some((o) => o.value === chosen)) sel.value = chosen;
  else if (!systemEntry && fallback) sel.value = fallback.id;
}

async function loadDevices() {
  const res = await rpc('ListAudioDevices');
  if (!res.ok || !res.data) return false;
  const d = res.data;
  const s = d.selection || {};
  fillSelect($('selMic'), d.capture, s.captureId || '', false, 'dyn.noMicFound');
  fillSelect($('selSpk'), d.playback, s.playbackId || '', false, 'dyn.noSpeakerFound');
  fillSelect($('selRing'), d.playback, s.ringId || '', true, 'dyn.noSpeakerFound');
  $('inRingtone').value = s.ringtonePath || '';
  $('chkRingBoth').checked = !!s.ringOnBoth;
  return true;
}

function applyAudioSelection() {
  return rpc('SetAudioDevices', $('selMic').value, $('selSpk').value, $('selRing').value, $('inRingtone').value.trim(), $('chkRingBoth').checked);
}

async function pickRingtone() {
  const res = await rpc('PickAudioFile');
  if (!res.ok) {
    failToast(res, 'toast.save.fail');
    return;
  }
  if (typeof res.data === 'string' && res.data) $('inRingtone').value = res.data;
}

// A sound test lights its button for as long as the sound plays.
function lightFor(btn, timerName, ms) {
  clearTimeout(devTest[timerName]);
  btn.classList.add('on');
  devTest[timerName] = setTimeout(() => btn.classList.remove('on'), ms);
}

async function testRing() {
  await applyAudioSelection();
  const res = await rpc('TestRing', 3);
  if (!res.ok) failToast(res, 'toast.test.ringFail');
  else lightFor($('btnRingTest'), 'ringTimer', 3000);
}

async function testVoice() {
  await applyAudioSelection();
  const res = await rpc('TestVoice', 2);
  if (!res.ok) failToast(res, 'toast.test.spkFail');
  else lightFor($('btnVoiceTest'), 'voiceTimer', 2000);
}

async function pollMicVU() {
  if (devTest.micBusy) return;
  devTest.micBusy = true;
  const res = await rpc('MicLevel');
  devTest.micBusy = false;
  if (!devTest.micRunning || !res.ok) return;
  const level = Math.max(0, Math.min(100, Number(res.data) || 0));
  $('micTestVU').style.width = level + '%';
}

function stopMicTest() {
  if (!devTest.micRunning) return;
  devTest.micRunning = false;
  clearInterval(devTest.micTimer);
  devTest.micTimer = null;
  const btn = $('btnMicTest');
  btn.classList.remove('on');
  btn.setAttribute('aria-pressed', 'false');
  $('micTestVU').style.width = '0%';
  rpc('StopMicTest');
}

async function toggleMicTest() {
  if (devTest.micRunning) {
    stopMicTest();
    return;
  }
  await applyAudioSelection();
  const res = await rpc('StartMicTest', $('micLoopback').checked);
  if (!res.ok) {
    failToast(res, 'toast.test.micFail');
    return;
  }
  devTest.micRunning = true;
  const btn = $('btnMicTest');
  btn.classList.add('on');
  btn.setAttribute('aria-pressed', 'true');
  devTest.micTimer = setInterval(pollMicVU, MIC_POLL_MS);
}

// A drag becomes one call after 150 ms of quiet.
function volumesChanged() {
  clearTimeout(devTest.volTimer);
  devTest.volTimer = setTimeout(() => {
    rpc('SetVolumes', Number($('volMic').value), Number($('volVoice').value), Number($('volRing').value));
  }, VOLUME_QUIET_MS);
}

function renderVolumes() {
  const m = state.mediaConfig;
  for (const [id, v] of [['volMic', m.micVolume], ['volVoice', m.voiceVolume], ['volRing', m.ringVolume]]) {
    if (typeof v === 'number') $(id).value = String(v);
  }
}

// ---------- The call screen's word on missing devices ----------

// From the start of a call the screen says which side of its sound has no
// device: looked up when a call appears and again whenever the devices
// change while one lasts. An answer overtaken by a later look-up is dropped.
const callDev = { checking: false, seq: 0, key: '' };

function renderCallDevNote() {
  const note = $('callDevNote');
  const text = callDev.key ? t(callDev.key) : '';
  setText(note, text);
  setHidden(note, !text);
}

async function checkCallDevices() {
  const seq = ++callDev.seq;
  const res = await rpc('ListAudioDevices');
  if (seq !== callDev.seq || !res.ok || !res.data) return;
  const none = (list) => Array.isArray(list) && list.length === 0;
  const noMic = none(res.data.capture);
  const noSpeaker = none(res.data.playback);
  callDev.key = noMic && noSpeaker ? 'dock.noAudio' : noMic ? 'dock.noMic' : noSpeaker ? 'dock.noSpeaker' : '';
  renderCallDevNote();
}

function followCallDevices() {
  const any = Object.keys(state.calls).length > 0;
  if (any === callDev.checking) return;
  callDev.checking = any;
  if (any) {
    checkCallDevices();
    return;
  }
  callDev.seq += 1;
  callDev.key = '';
  renderCallDevNote();
}

// ---------- Calls ----------

function intOr0(id) {
  const x = parseInt($(id).value, 10);
  return Number.isFinite(x) ? x : 0;
}

function renderPolicyForm() {
  const p = state.policies;
  $('dndSel').value = p.dnd || 'off';
  $('aaEnabled').checked = !!p.autoAnswer;
  $('aaDelay').value = String(p.autoAnswerAfterSec || 0);
  $('icEnabled').checked = !!p.intercom.enabled;
  $('icMute').checked = !!p.intercom.muteMic;
  $('fwdAlways').value = p.forward.always || '';
  $('fwdBusy').value = p.forward.busy || '';
  $('fwdNoAnswer').value = p.forward.noAnswer || '';
  $('fwdTimeout').value = String(p.forward.noAnswerTimeoutS || 20);
  renderPolicyChips();
}

function chipWithRemove(text, removeKey, fn) {
  const chip = document.createElement('span');
  chip.className = 'chip';
  chip.setAttribute('role', 'listitem');
  const label = document.createElement('span');
  label.textContent = text;
  const x = document.createElement('button');
  x.type = 'button';
  x.className = 'chip-x';
  const name = t(removeKey, { item: text });
  x.setAttribute('aria-label', name);
  x.setAttribute('data-tip', name);
  x.append(glyph('i-x'));
  x.addEventListener('click', fn);
  chip.append(label, x);
  return chip;
}

function renderPolicyChips() {
  const p = state.policies;
  $('icDomainList').replaceChildren(
    ...p.intercom.trustedDomains.map((d) => chipWithRemove(d, 'dyn.removeItem', () => setTrustedDomains(p.intercom.trustedDomains.filter((x) => x !== d)))),
  );
  $('blkList').replaceChildren(...p.blocked.map((b) => chipWithRemove(b, 'dyn.unblockItem', () => unblock(b))));
}

function setTrustedDomains(list) {
  return rpc('SetIntercom', $('icEnabled').checked, list, $('icMute').checked);
}

async function addIcDomain() {
  const text = $('icDomainIn').value.trim();
  if (!text) return;
  const now = state.policies.intercom.trustedDomains;
  const res = await setTrustedDomains(now.includes(text) ? now.slice() : [...now, text]);
  if (res.ok) $('icDomainIn').value = '';
  else failToast(res, 'toast.save.fail');
}

async function addBlocked() {
  const text = $('blkIn').value.trim();
  if (!text) return;
  const res = await rpc('BlockNumber', text);
  if (res.ok) $('blkIn').value = '';
  else failToast(res, 'toast.save.fail');
}

async function unblock(pattern) {
  const res = await rpc('UnblockNumber', pattern);
  if (!res.ok) failToast(res, 'toast.save.fail');
}

async function saveCallsPane() {
  // Each answer refills the form from the program's policies, so the whole
  // form is read before the first call.
  const aa = [$('aaEnabled').checked, intOr0('aaDelay')];
  const ic = [$('icEnabled').checked, state.policies.intercom.trustedDomains.slice(), $('icMute').checked];
  const fwd = [$('fwdAlways').value.trim(), $('fwdBusy').value.trim(), $('fwdNoAnswer').value.trim(), intOr0('fwdTimeout')];
  const a = await rpc('SetAutoAnswer', ...aa);
  const b = await rpc('SetIntercom', ...ic);
  const c = await rpc('SetForwardRules', ...fwd);
  if (a.ok && b.ok && c.ok) toast(t('toast.save.ok'), 'ok');
  else toast(t('toast.save.fail'), 'bad');
}

function renderRecPolicyPanel() {
  const r = state.recPolicy;
  $('recMode').value = r.mode || 'manual';
  $('recBeep').checked = !!r.beep;
  $('recBeepInt').value = String(r.beepIntervalSec || 0);
  $('recRet').value = String(r.retentionDays || 0);
}

async function saveRecPolicy() {
  const mode = $('recMode').value;
  const beep = $('recBeep').checked;
  const every = Math.max(0, intOr0('recBeepInt'));
  const keep = Math.max(0, intOr0('recRet'));
  const res = await rpc('SetRecordingPolicy', mode, beep, every, keep);
  if (!res.ok) {
    failToast(res, 'toast.save.fail');
    return;
  }
  Object.assign(state.recPolicy, { mode, beep, beepIntervalSec: every, retentionDays: keep });
  toast(t('toast.save.ok'), 'ok');
}

function onEnter(id, fn) {
  $(id).addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      fn();
    }
  });
}

hook('dom', () => {
  $('btnDevApply').addEventListener('click', async () => {
    const res = await applyAudioSelection();
    if (res.ok) toast(t('toast.save.ok'), 'ok');
    else failToast(res, 'toast.save.fail');
  });
  $('btnPickRingtone').addEventListener('click', pickRingtone);
  $('btnClearRingtone').addEventListener('click', () => {
    $('inRingtone').value = '';
  });
  $('btnRingTest').addEventListener('click', testRing);
  $('btnVoiceTest').addEventListener('click', testVoice);
  $('btnMicTest').addEventListener('click', toggleMicTest);
  $('micLoopback').addEventListener('change', () => {
    if (devTest.micRunning) rpc('StartMicTest', $('micLoopback').checked);
  });
  for (const id of ['volMic', 'volVoice', 'volRing']) $(id).addEventListener('input', volumesChanged);

  $('availSel').addEventListener('change', () => {
    state.ui.availability = $('availSel').value;
    saveUiPrefs();
  });
  $('dndSel').addEventListener('change', async () => {
    const res = await rpc('SetDnd', $('dndSel').value);
    if (!res.ok) failToast(res, 'toast.save.fail');
  });
  $('callsSaveBtn').addEventListener('click', saveCallsPane);
  $('icDomainAdd').addEventListener('click', addIcDomain);
  onEnter('icDomainIn', addIcDomain);
  $('blkAdd').addEventListener('click', addBlocked);
  onEnter('blkIn', addBlocked);
  $('recSaveBtn').addEventListener('click', saveRecPolicy);
  $('recOpenDir').addEventListener('click', () => rpc('OpenRecordingsFolder'));

  onWire('device:listChanged', () => {
    if (callDev.checking) checkCallDevices();
    if (currentRoute() === '#/settings/devices') loadDevices();
  });
  renderPolicyForm();
  renderRecPolicyPanel();
});
hook('route', (view, pane, beforeView, beforePane) => {
  if (view !== 'settings' || (pane === beforePane && beforeView === 'settings')) return;
  if (pane === 'devices') loadDevices();
  // The own-presence line is drawn by the address book from this answer's event.
  if (pane === 'calls') rpc('PresenceOwn').then((res) => {
    if (res.ok) state.presenceOwn = res.data;
  });
});
hook('policies', renderPolicyForm);
hook('snapshot', (d) => {
  if (d.mediaConfig) renderVolumes();
  if (d.recordingPolicy) renderRecPolicyPanel();
  $('availSel').value = state.ui.availability || 'ok';
});
hook('language', renderPolicyChips);
hook('calls', followCallDevices);
hook('language', renderCallDevNote);
