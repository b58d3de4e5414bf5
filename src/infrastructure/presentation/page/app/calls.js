// Calls as the page holds them: born by "call:created" or a snapshot,
// moved by call events, gone with "call:ended" or a snapshot that no longer
// lists them. The core draws the banner and the head of the call screen;
// the call screen's controls, cards and sheets join through hook('calls').

// Chip text and kind of each call state the page names.
const CALL_STATE_CHIPS = {
  dialing: ['dock.calling', ''],
  ringing: ['dock.ringing', ''],
  early: ['dock.earlyMedia', ''],
  established: ['dock.inCall', 'ok'],
  onHold: ['dock.onHold', 'warn'],
  transferring: ['dock.transferring', ''],
};

// Why a call ended, as the end toast says it.
const CAUSE_KEYS = {
  busy: 'toast.cause.busy',
  declined: 'toast.cause.declined',
  noAnswer: 'toast.cause.noAnswer',
  canceled: 'toast.cause.canceled',
  failed: 'toast.cause.failed',
  networkError: 'toast.cause.networkError',
  transferred: 'toast.cause.transferred',
  forwarded: 'toast.cause.forwarded',
};

// A snapshot's state name as the page names it; null for a call that is
// ending. The snapshot does not tell 100 Trying from 180 Ringing, so an
// outgoing call the page already knows to ring keeps ringing.
function pageCallState(name, before) {
  switch (name) {
    case 'incomingRinging':
      return 'ringing';
    case 'proceeding':
      return before && before.state === 'ringing' ? 'ringing' : 'dialing';
    case 'earlyMedia':
      return 'early';
    case 'terminating':
    case 'terminated':
      return null;
    default:
      return name;
  }
}

function peerOf(name, display, uri) {
  const num = peerNum(uri);
  return { name: outsideText(name || display) || num, num, uri: uri || '' };
}

function hasCalls() {
  return Object.keys(state.calls).length > 0;
}

// Every call but the ringing one the banner shows.
function liveCallIds() {
  const banner = state.incoming && state.incoming.callId;
  return Object.keys(state.calls).filter((id) => id !== banner);
}

function focusedCallId() {
  const live = liveCallIds();
  const talking = live.find((id) => state.calls[id].state === 'established' && !state.calls[id].held);
  return talking || state.activeCallId;
}

function callScreenShown() {
  return liveCallIds().length > 0 && !state.overlayMin;
}

function forgetCall(id) {
  delete state.calls[id];
  delete state.peers[id];
  delete state.quality[id];
  if (state.consult && (state.consult.primaryId === id || state.consult.consultId === id)) state.consult = null;
  if (state.recActiveCall === id) state.recActiveCall = null;
  if (state.incoming && state.incoming.callId === id) state.incoming = null;
}

function showIncoming(id, accountId) {
  const peer = state.peers[id] || peerOf('', '', '');
  state.incoming = { callId: id, name: peer.name, num: peer.num, accountId: accountId || '' };
}

function redrawCalls() {
  const before = { call: !$('ovCall').hidden, banner: !$('incBanner').hidden, focused: document.activeElement };
  const live = liveCallIds();
  if (!live.includes(state.activeCallId)) {
    const focused = focusedCallId();
    state.activeCallId = live.includes(focused) ? focused : live[0] || null;
  }
  const ov = $('ovCall');
  setHidden(ov, !callScreenShown());
  const id = state.activeCallId;
  if (id && !ov.hidden) {
    const peer = state.peers[id] || peerOf('', '', '');
    const call = state.calls[id];
    setText($('callAvatar'), initials(peer.name));
    setText($('callName'), peer.name);
    setText($('callNum'), peer.num !== peer.name ? peer.num : '');
    const [key, kind] = CALL_STATE_CHIPS[call.state] || ['dock.inCall', ''];
    const chip = $('callStateChip');
    setText(chip, t(key));
    setClass(chip, kind ? 'chip ' + kind : 'chip');
  }
  const banner = $('incBanner');
  if (state.incoming) {
    setText($('incAvatar'), initials(state.incoming.name));
    setText($('incName'), state.incoming.name);
    setText($('incNum'), state.incoming.num !== state.incoming.name ? state.incoming.num : '');
  }
  setHidden(banner, !state.incoming);
  runHook('calls');
  refreshInert();
  settleCallFocus(before);
}

// Hangs up the active call, else the first live one; a failure shows
// nothing (events or the next snapshot tell the truth).
function hangupActive() {
  const live = liveCallIds();
  const id = live.includes(state.activeCallId) ? state.activeCallId : live[0];
  if (id) rpc('HangupCall', id);
}

// The hang-up question, asked by Esc over a live call.
function askHangup() {
  openVeil($('confirmVeil'), $('cfHangNo'));
}

function closeHangupQuestion() {
  closeVeil($('confirmVeil'));
}

// ---------- Reconciliation with the snapshot ----------

// Calls whose "call:ended" came, with the number of pulls sent by then: an
// answer to one of those pulls still lists the call and must not bring it
// back. Kept only until a later pull's answer is applied (older answers are
// dropped from then on).
const endedAtPull = new Map();

// pull: the number of the snapshot pull the list answers. A call the page
// heard of after that pull was sent is newer than the list and stays.
function reconcileCalls(list, pull) {
  const seen = new Set();
  for (const c of Array.isArray(list) ? list : []) {
    if (!c || !c.callId) continue;
    const id = c.callId;
    if (pull !== undefined && endedAtPull.has(id) && pull <= endedAtPull.get(id)) continue;
    const before = state.calls[id];
    const name = pageCallState(c.state, before);
    if (name === null) continue;
    seen.add(id);
    state.peers[id] = peerOf(c.contactName, c.display, c.remote);
    const answered = c.answeredAt ? Date.parse(c.answeredAt) : NaN;
    state.calls[id] = {
      state: name,
      muted: !!c.muted,
      held: !!c.held,
      remoteHeld: !!c.remoteHeld,
      answeredAt: !isNaN(answered) ? answered : before ? before.answeredAt : null,
    };
    if (name === 'transferring' && before && before.prevState) state.calls[id].prevState = before.prevState;
    if (c.direction === 'inbound' && name === 'ringing' && !state.incoming) showIncoming(id, c.accountId);
  }
  for (const id of Object.keys(state.calls)) {
    if (seen.has(id)) continue;
    if (pull !== undefined && state.calls[id].bornAtPull >= pull) continue;
    forgetCall(id);
  }
  // A banner whose call was answered meanwhile steps aside for the call screen.
  if (state.incoming && state.calls[state.incoming.callId]?.state !== 'ringing') state.incoming = null;
  if (state.activeCallId && !seen.has(state.activeCallId)) state.activeCallId = null;
  if (pull !== undefined) {
    for (const [id, mark] of endedAtPull) if (mark < pull) endedAtPull.delete(id);
  }
  if (!hasCalls() && veilOpen($('confirmVeil'))) closeHangupQuestion();
  redrawCalls();
  if (!hasCalls()) resumeModals();
}

// ---------- Call events ----------

function callOf(p) {
  return p && p.callId && state.calls[p.callId] ? state.calls[p.callId] : null;
}

const callHandlers = {
  'call:created'(p) {
    if (!p || !p.callId) return;
    const id = p.callId;
    state.peers[id] = peerOf(p.contactName, p.peerDisplay, p.peer);
    const inbound = p.direction === 'inbound';
    state.calls[id] = {
      state: inbound ? 'ringing' : 'dialing', muted: false, held: false, remoteHeld: false, answeredAt: null,
      bornAtPull: snapshotPulls,
    };
    if (inbound) {
      showIncoming(id, p.accountId);
      announce(t('dyn.incomingFrom', { name: state.incoming.name }));
    } else {
      state.activeCallId = id;
      state.overlayMin = false;
      suspendModals();
    }
    redrawCalls();
  },
  'call:ringing'(p) {
    const c = callOf(p);
    if (!c) return;
    c.state = 'ringing';
    redrawCalls();
  },
  'call:earlyMedia'(p) {
    const c = callOf(p);
    if (!c) return;
    c.state = 'early';
    redrawCalls();
  },
  'call:answered'(p) {
    const c = callOf(p);
    if (!c) return;
    c.state = 'established';
    c.answeredAt = Date.now();
    state.activeCallId = p.callId;
    if (state.incoming && state.incoming.callId === p.callId) state.incoming = null;
    state.overlayMin = false;
    suspendModals();
    announce(t('dyn.callEstablished'));
    redrawCalls();
  },
  'call:held'(p) {
    const c = callOf(p);
    if (!c) return;
    c.held = true;
    c.state = 'onHold';
    announce(t('dyn.callHeld'));
    redrawCalls();
  },
  'call:resumed'(p) {
    const c = callOf(p);
    if (!c) return;
    c.held = false;
    c.state = 'established';
    state.activeCallId = p.callId;
    announce(t('dyn.callResumed'));
    redrawCalls();
  },
  'call:muted'(p) {
    const c = callOf(p);
    if (!c) return;
    c.muted = true;
    announce(t('dyn.micMuted'));
    redrawCalls();
  },
  'call:unmuted'(p) {
    const c = callOf(p);
    if (!c) return;
    c.muted = false;
    announce(t('dyn.micActive'));
    redrawCalls();
  },
  'call:remoteHold'(p) {
    const c = callOf(p);
    if (!c) return;
    c.remoteHeld = !!p.held;
    const text = t(c.remoteHeld ? 'dyn.peerHoldOn' : 'dyn.peerHoldOff');
    toast(text);
    announce(text);
    redrawCalls();
  },
  'call:peerChanged'(p) {
    if (!callOf(p)) return;
    state.peers[p.callId] = peerOf(p.contactName, p.peerDisplay, p.peer);
    redrawCalls();
  },
  'call:transferring'(p) {
    const c = callOf(p);
    if (!c) return;
    if (c.state !== 'transferring') c.prevState = c.state;
    c.state = 'transferring';
    announce(t('dyn.transferring'));
    redrawCalls();
  },
  'call:transferFailed'(p) {
    const c = callOf(p);
    if (!c) return;
    c.state = c.prevState || 'established';
    delete c.prevState;
    redrawCalls();
  },
  'call:qualityStats'(p) {
    // Figures swept just before a call ended may come after its end; an
    // ended call keeps none, or each such call would stay here for good.
    if (!callOf(p)) return;
    state.quality[p.callId] = p;
    // The figures change the bars, the label and the lock alone: the rest
    // of the call screen is not drawn again every second for them.
    const call = p.callId === state.activeCallId ? activeCall() : null;
    if (call) renderQuality(call);
  },
  'call:ended'(p) {
    if (!p || !p.callId) return;
    const wasActive = state.activeCallId === p.callId;
    endedAtPull.set(p.callId, snapshotPulls);
    forgetCall(p.callId);
    if (wasActive) state.activeCallId = liveCallIds()[0] || null;
    // 488 is media refused: the peer's description and ours had no codec
    // (or transport) in common.
    const key = p.cause === 'failed' && p.code === 488 ? 'toast.cause.noCodec' : CAUSE_KEYS[p.cause];
    if (key) toast(t('toast.call.endedCause', { cause: t(key, { code: p.code }) }), 'warn');
    else toast(t('toast.call.ended'), p.cause === 'normal' ? '' : 'warn');
    announce(t('dyn.callEnded'));
    if (!hasCalls() && veilOpen($('confirmVeil'))) closeHangupQuestion();
    redrawCalls();
    if (!hasCalls()) resumeModals();
    pullSnapshot();
  },
};
