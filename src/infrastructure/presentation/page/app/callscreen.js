// The call screen's controls, timer, cards and key-pad sheet, the chip
// back to a minimised call, and the incoming banner's answer and decline.
// The core (calls.js) keeps the calls and draws the screen's head.

const DTMF_LOG_SHOWN = 14; // characters

const CONTROLS = ['cbMute', 'cbHold', 'cbXfer', 'cbRec', 'cbDtmf', 'cbAdd'];

function activeCall() {
  return state.activeCallId ? state.calls[state.activeCallId] || null : null;
}

function talking(call) {
  return !!call && (call.state === 'established' || call.state === 'onHold');
}

function renderTimer() {
  const timer = $('callTimer');
  const call = activeCall();
  const shows = !$('ovCall').hidden && talking(call) && !!call.answeredAt;
  setHidden(timer, !shows);
  if (!shows) return;
  // The tick comes twice a second and the text changes once.
  setText(timer, fmt((Date.now() - call.answeredAt) / 1000));
}

function setToggle(id, on) {
  const el = $(id);
  el.classList.toggle('on', on);
  setAttr(el, 'aria-pressed', on ? 'true' : 'false');
}

function backChip() {
  let chip = $('backToCall');
  if (!chip) {
    chip = document.createElement('button');
    chip.id = 'backToCall';
    chip.type = 'button';
    chip.className = 'chip click back-chip';
    chip.append(glyph('i-phone'), document.createElement('span'));
    chip.addEventListener('click', () => {
      state.overlayMin = false;
      redrawCalls();
    });
    document.body.append(chip);
  }
  return chip;
}

function renderCallUI() {
  const live = liveCallIds();
  const chip = live.length > 0 && state.overlayMin ? backChip() : $('backToCall');
  if (chip) {
    setHidden(chip, !(live.length > 0 && state.overlayMin));
    setText(chip.lastChild, t('sp.call.return'));
  }
  if (live.length === 0) {
    closeDtmfSheet();
    state.dtmfLog = '';
    setHidden($('callTimer'), true);
    setHidden($('multiCalls'), true);
    return;
  }
  const call = activeCall();
  if (!call) return;
  $('callAvatar').classList.toggle('pulse', call.state !== 'established');
  renderTimer();

  const early = ['dialing', 'ringing', 'early'].includes(call.state);
  for (const id of CONTROLS) setDisabled($(id), early);
  setDisabled($('cbDtmf'), call.state !== 'established');
  setToggle('cbMute', call.muted);
  setGlyph($('cbMute').querySelector('svg'), call.muted ? 'i-mic-off' : 'i-mic');
  setToggle('cbHold', call.held);
  setToggle('cbRec', state.recActiveCall === state.activeCallId);
  if ($('cbDtmf').disabled) closeDtmfSheet();
  renderQuality(call);
  renderCards(live);
}

// The bars and MOS label for an established call with figures; the lock
// while the figures say secure; the REC chip while this call is recorded.
function renderQuality(call) {
  const q = state.quality[state.activeCallId];
  const figures = call.state === 'established' && !!q;
  const bars = $('qBars');
  const label = $('mosLabel');
  setHidden(bars, !figures);
  setHidden(label, !figures);
  if (figures) {
    const mos = typeof q.mos === 'number' && isFinite(q.mos) ? q.mos : null;
    setClass(bars, 'q-bars' + (mos === null || mos >= 4 ? '' : mos >= 3 ? ' mid' : ' bad'));
    setText(label, 'MOS ' + (mos === null ? ABSENT : mos.toFixed(1)));
  }
  setHidden($('secLock'), !(q && q.secure && talking(call)));
  setHidden($('recChip'), state.recActiveCall !== state.activeCallId);
}

// What the cards last drawn show: they are made again only when it changes.
let cardsDrawn = '';

// One card per live call once there are two.
function renderCards(live) {
  const box = $('multiCalls');
  setHidden(box, live.length < 2);
  if (box.hidden) {
    if (box.firstChild) box.replaceChildren();
    cardsDrawn = '';
    return;
  }
  const shown = JSON.stringify([
    document.documentElement.lang,
    state.activeCallId,
    typeof joinedWith === 'object' ? joinedWith : null,
    live.map((id) => [id, state.calls[id].state, state.calls[id].held, state.peers[id] || null]),
  ]);
  if (shown === cardsDrawn) return;
  cardsDrawn = shown;
  box.replaceChildren(
    ...live.map((id) => {
      const call = state.calls[id];
      const peer = state.peers[id] || { name: '', num: '' };
      const card = document.createElement('button');
      card.type = 'button';
      card.className = 'call-card' + (id === state.activeCallId ? ' current' : '');
      if (id === state.activeCallId) card.setAttribute('aria-current', 'true');
      card.dataset.callId = id;
      card.dataset.tip = t('sp.call.swapTitle');
      const dot = document.createElement('span');
      const ok = call.state === 'established' && !call.held;
      dot.className = 'dot ' + (ok ? 'ok' : call.held ? 'warn' : 'off');
      const name = document.createElement('b');
      name.textContent = peer.name;
      const num = document.createElement('span');
      num.textContent = peer.num !== peer.name ? peer.num : '';
      const st = document.createElement('span');
      st.className = 'chip';
      st.textContent = t(call.held ? 'dyn.stHeld' : ok ? 'dyn.stTalking' : 'dyn.stCalling');
      card.append(dot, name, num, st);
      card.addEventListener('click', () => swapTo(id));
      return card;
    }),
  );
}

// An established call that is not held just becomes active; another one
// is resumed (the program holds the rest).
async function swapTo(id) {
  const call = state.calls[id];
  if (!call) return;
  if (call.state === 'established' && !call.held) {
    state.activeCallId = id;
    redrawCalls();
    return;
  }
  const res = await rpc('ResumeCall', id);
  if (!res.ok) {
    toast(errorText(res, 'toast.resume.fail'), 'bad');
    return;
  }
  state.activeCallId = id;
  redrawCalls();
}

async function toggleMute() {
  const call = activeCall();
  if (!call) return;
  const res = await rpc(call.muted ? 'UnmuteCall' : 'MuteCall', state.activeCallId);
  if (!res.ok) toast(errorText(res, 'toast.mute.fail'), 'bad');
}

async function toggleHold() {
  const call = activeCall();
  if (!call) return;
  const res = await rpc(call.held ? 'ResumeCall' : 'HoldCall', state.activeCallId);
  if (!res.ok) toast(errorText(res, 'toast.hold.fail'), 'bad');
}

async function toggleRecording() {
  const id = state.activeCallId;
  if (!talking(activeCall())) {
    toast(t('toast.rec.needActive'), 'warn');
    return;
  }
  const res = await rpc(state.recActiveCall === id ? 'StopRecording' : 'StartRecording', id);
  if (!res.ok) toast(errorText(res, 'toast.rec.toggleFail'), 'bad');
}

// ---------- Focus ----------

// Where the focus was before the banner or the call screen came up, to go
// back there once they are gone.
let bannerOpener = null;
let callOpener = null;

// Usable: in the document, drawn, and outside every inert or hidden part.
function focusable(el) {
  return !!el && el !== document.body && el.isConnected && !el.closest('[inert], [hidden]');
}

function firstCallControl() {
  return CONTROLS.map($).find((el) => !el.disabled) || $('btnHangup');
}

// Answered from the banner before the page heard the call was answered:
// the controls are still off, so hang up holds the focus until they come
// on (unless the focus moves elsewhere meanwhile).
let controlsOwed = false;

// The banner takes the focus on Answer as it comes; the call screen on its
// first control when it comes or when the focus was lost on it (after
// answering, the banner's button is gone); once both are gone the focus
// returns to where it was before them.
function settleCallFocus(before) {
  const callShown = !$('ovCall').hidden;
  const bannerShown = !$('incBanner').hidden;
  const inBanner = before.banner && $('incBanner').contains(before.focused);
  if (bannerShown && !before.banner) bannerOpener = before.focused;
  if (callShown && !before.call) callOpener = inBanner ? bannerOpener : before.focused;
  if (openVeils.size > 0) return;
  const active = document.activeElement;
  if (bannerShown && !before.banner) {
    $('btnAnswer').focus();
  } else if (callShown) {
    const held = focusable(active) && ($('ovCall').contains(active) || (bannerShown && $('incBanner').contains(active)));
    if (!held) controlsOwed = inBanner;
    if (!held || (controlsOwed && active === $('btnHangup'))) {
      const first = firstCallControl();
      if (first !== $('btnHangup')) controlsOwed = false;
      first.focus();
    }
  } else if (!focusable(active)) {
    const back = [callOpener, bannerOpener].find(focusable);
    if (back) back.focus();
    else if (routedView === 'dialpad') $('dialInput').focus();
    else document.querySelector('.sp-tabbar .tab.on')?.focus();
  }
  if (!bannerShown) bannerOpener = null;
  if (!callShown) {
    callOpener = null;
    controlsOwed = false;
  }
}

// ---------- Key-pad sheet ----------

function openDtmfSheet() {
  const call = activeCall();
  if (!call || call.state !== 'established') return;
  state.dtmfLog = '';
  $('dtmfLog').textContent = '';
  $('sheetDtmf').hidden = false;
  refreshInert();
  const first = $('dtmfPad').querySelector('.key');
  if (first) first.focus();
}

function closeDtmfSheet() {
  const sheet = $('sheetDtmf');
  if (sheet.hidden) return;
  sheet.hidden = true;
  refreshInert();
  if (sheet.contains(document.activeElement)) $('cbDtmf').focus();
}

async function pressSheetKey(digit) {
  beepDtmf(digit);
  const id = state.activeCallId;
  if (!id || !(await sendDigit(id, digit))) return;
  state.dtmfLog += digit;
  $('dtmfLog').textContent = state.dtmfLog.slice(-DTMF_LOG_SHOWN);
}

// ---------- Incoming banner ----------

function hideIncoming() {
  state.incoming = null;
  setRepliesOpen(false);
  redrawCalls();
}

async function answerIncoming() {
  const inc = state.incoming;
  if (!inc) return;
  const res = await rpc('AnswerCall', inc.callId);
  if (state.incoming && state.incoming.callId === inc.callId) state.incoming = null;
  if (res.ok) {
    state.activeCallId = inc.callId;
    state.overlayMin = false;
  } else {
    toast(errorText(res, 'toast.answer.fail'), 'bad');
  }
  redrawCalls();
}

async function declineIncoming() {
  const inc = state.incoming;
  if (!inc) return;
  await rpc('RejectCall', inc.callId, 486);
  if (state.incoming && state.incoming.callId === inc.callId) hideIncoming();
}

// Registered at boot: the wire table is defined by a later file.
function wireCallEvents() {
  // A new caller's banner starts with the replies closed.
  onWire('call:created', (p) => {
    if (p && p.direction === 'inbound') setRepliesOpen(false);
  });
  onWire('call:recordingStarted', (p) => {
    if (!p || !p.callId) return;
    state.recActiveCall = p.callId;
    toast(t('toast.rec.start'), 'ok');
    redrawCalls();
  });
  onWire('call:recordingStopped', (p) => {
    if (p && p.callId && state.recActiveCall === p.callId) state.recActiveCall = null;
    const ms = p && Number(p.durationMs);
    toast(t('toast.rec.saved', { dur: histDur(ms) }), 'ok');
    redrawCalls();
  });
  onWire('call:recordingFailed', (p) => {
    if (p && p.callId && state.recActiveCall === p.callId) state.recActiveCall = null;
    toast(t('toast.rec.fail', { reason: (p && p.reason) || '?' }), 'bad');
    redrawCalls();
  });
}

// Declining with a message: the caller stops hearing the ring first, then
// gets the chosen reply from the account that rang.
const QUICK_REPLIES = ['reply.inCall', 'reply.cantAnswer', 'reply.oneMoment'];

function setRepliesOpen(open) {
  $('incReplies').hidden = !open;
  $('btnDeclineMsg').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) {
    const first = $('incReplies').querySelector('[role="menuitem"]');
    if (first) first.focus();
  }
}

function renderReplies() {
  $('incReplies').replaceChildren(
    ...QUICK_REPLIES.map((key) => {
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'btn-ghost';
      item.setAttribute('role', 'menuitem');
      item.textContent = t(key);
      item.addEventListener('click', () => declineWithReply(key));
      return item;
    }),
  );
}

async function declineWithReply(key) {
  const inc = state.incoming;
  if (!inc) return;
  setRepliesOpen(false);
  await declineIncoming();
  const res = await rpc('ChatSend', inc.accountId, inc.num, t(key));
  if (res.ok) toast(t('toast.decline.msgSent', { peer: iso(inc.num) }), 'ok');
  else toast(errorText(res, 'toast.decline.msgFail'), 'bad');
}

hook('dom', () => {
  buildKeys($('dtmfPad'), pressSheetKey);
  renderReplies();
  $('btnDeclineMsg').addEventListener('click', () => setRepliesOpen($('incReplies').hidden));
  escapeStep(ESC.quickReplies, () => {
    if ($('incReplies').hidden) return false;
    setRepliesOpen(false);
    $('btnDeclineMsg').focus();
    return true;
  });
  wireCallEvents();
  $('ovCall').addEventListener('focusin', (e) => {
    if (e.target !== $('btnHangup')) controlsOwed = false;
  });
  $('cbMute').addEventListener('click', toggleMute);
  $('cbHold').addEventListener('click', toggleHold);
  $('cbRec').addEventListener('click', toggleRecording);
  $('cbDtmf').addEventListener('click', openDtmfSheet);
  $('dtmfClose').addEventListener('click', closeDtmfSheet);
  $('cbAdd').addEventListener('click', () => {
    state.overlayMin = true;
    redrawCalls();
    go('#/dialpad');
  });
  shortcut('m', toggleMute);
  shortcut('h', toggleHold);
  shortcut('r', toggleRecording);
  $('btnAnswer').addEventListener('click', answerIncoming);
  $('btnDecline').addEventListener('click', declineIncoming);
  escapeStep(ESC.callSheets, () => {
    if ($('sheetDtmf').hidden) return false;
    closeDtmfSheet();
    return true;
  });
});
// The banner names the account that rings only when there are several.
function renderIncomingAccount() {
  const line = $('incAcct');
  const label = state.incoming && enabledAccounts().length >= 2 ? accountLabelOf(state.incoming.accountId) : '';
  setHidden(line, !label);
  setText(line, label ? t('sp.acct.on', { account: iso(label) }) : '');
}

hook('calls', renderCallUI);
hook('calls', renderIncomingAccount);
hook('language', () => {
  renderCallUI();
  renderReplies();
  renderIncomingAccount();
});
hook('tick', renderTimer);
