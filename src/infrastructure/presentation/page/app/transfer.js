// The transfer sheet (blind, or attended through a consultation call) and
// joining two calls into one conversation.

function xferAttended() {
  return $('xferTabAtt').getAttribute('aria-pressed') === 'true';
}

function setXferMode(attended) {
  $('xferTabBlind').setAttribute('aria-pressed', attended ? 'false' : 'true');
  $('xferTabAtt').setAttribute('aria-pressed', attended ? 'true' : 'false');
  renderXferSheet();
}

// The action reads "transfer now", "consult", or "complete" once the
// consultation runs; the target is fixed during a consultation.
function renderXferSheet() {
  const attended = xferAttended();
  const completing = attended && !!state.consult;
  const label = document.createElement('span');
  label.textContent = t(completing ? 'dyn.complete' : attended ? 'sp.xfer.consult' : 'sp.xfer.now');
  $('xferGo').replaceChildren(...(completing ? [glyph('i-transfer'), label] : [label]));
  $('xferHint').textContent = t(attended ? 'dock.xferAttSub' : 'dock.xferBlindSub');
  $('xferTarget').disabled = completing;
}

function openXferSheet() {
  if (!talking(activeCall())) {
    toast(t('toast.xfer.needCall'), 'warn');
    return;
  }
  closeDtmfSheet();
  setXferMode(!!state.consult);
  $('sheetXfer').hidden = false;
  refreshInert();
  const target = $('xferTarget');
  (target.disabled ? $('xferGo') : target).focus();
}

// Ctrl+T: the sheet belongs to the call screen, which comes back first
// when it was minimised.
function xferShortcut() {
  if (openVeils.size > 0) return;
  if (talking(activeCall()) && state.overlayMin) {
    state.overlayMin = false;
    redrawCalls();
  }
  openXferSheet();
}

function closeXferSheet() {
  const sheet = $('sheetXfer');
  if (sheet.hidden) return;
  sheet.hidden = true;
  refreshInert();
  $('xferTarget').value = '';
  if (sheet.contains(document.activeElement) || document.activeElement === document.body) $('cbXfer').focus();
}

function closeCallSheets() {
  closeDtmfSheet();
  closeXferSheet();
}

async function xferGo() {
  const target = sanitizeDial($('xferTarget').value);
  if (!xferAttended()) {
    if (!target) {
      toast(t('toast.xfer.needTarget'), 'warn');
      return;
    }
    const res = await rpc('BlindTransfer', focusedCallId(), target);
    if (!res.ok) toast(errorText(res, 'toast.xfer.fail'), 'bad');
    else closeCallSheets();
    return;
  }
  if (!state.consult) {
    if (!target) {
      toast(t('toast.target.empty'), 'warn');
      return;
    }
    const primaryId = focusedCallId();
    const res = await rpc('PlaceConsultCall', primaryId, target, 'attended');
    if (!res.ok) {
      toast(errorText(res, 'toast.consult.fail'), 'bad');
      return;
    }
    state.consult = { primaryId, consultId: (res.data && res.data.callId) || null };
    closeCallSheets();
    redrawCalls();
    return;
  }
  const res = await rpc('AttendedTransfer', state.consult.primaryId, focusedCallId());
  if (!res.ok) {
    toast(errorText(res, 'toast.xfer.completeFail'), 'bad');
    return;
  }
  toast(t('toast.xfer.completing'), 'ok');
  state.consult = null;
  closeCallSheets();
}

// ---------- Joining ----------

// Joined calls by identifier: the call each one is mixed with. Kept aside
// from state.calls, which every snapshot rebuilds.
const joinedWith = {};

function otherLiveCall() {
  return liveCallIds().find((id) => id !== state.activeCallId) || null;
}

async function joinCalls() {
  const other = otherLiveCall();
  if (!state.activeCallId || !other) return;
  const res = await rpc('JoinLegs', state.activeCallId, other);
  if (!res.ok) toast(errorText(res, 'toast.join.fail'), 'bad');
}

function renderJoin() {
  const live = liveCallIds();
  for (const id of Object.keys(joinedWith)) if (!state.calls[id]) delete joinedWith[id];
  const btn = $('cbJoin');
  const call = activeCall();
  setHidden(btn, live.length < 2);
  setDisabled(btn, !talking(call) || (!!state.activeCallId && joinedWith[state.activeCallId] === otherLiveCall()));
  for (const card of document.querySelectorAll('#multiCalls .call-card')) {
    if (!joinedWith[card.dataset.callId]) continue;
    const chip = card.querySelector('.chip');
    if (chip) setText(chip, t('dyn.stJoined'));
  }
  if (live.length === 0 || !talking(call)) closeXferSheet();
  else if (!$('sheetXfer').hidden) renderXferSheet();
}

hook('dom', () => {
  $('cbXfer').addEventListener('click', openXferSheet);
  shortcut('t', xferShortcut);
  $('cbJoin').addEventListener('click', joinCalls);
  $('xferTabBlind').addEventListener('click', () => setXferMode(false));
  $('xferTabAtt').addEventListener('click', () => setXferMode(true));
  $('xferGo').addEventListener('click', xferGo);
  $('xferCancel').addEventListener('click', closeXferSheet);
  $('xferTarget').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    xferGo();
  });
  escapeStep(ESC.callSheets, () => {
    if ($('sheetXfer').hidden) return false;
    closeXferSheet();
    return true;
  });
  onWire('call:transferFailed', (p) => {
    if (!p || !p.callId) return;
    toast(p.code ? t('toast.xfer.failedCode', { code: p.code }) : t('toast.xfer.failed'), 'bad');
  });
  onWire('call:joined', (p) => {
    if (!p || !p.callId || !p.with) return;
    joinedWith[p.callId] = p.with;
    joinedWith[p.with] = p.callId;
    announce(t('dyn.callsJoined'));
    redrawCalls();
  });
  onWire('call:unjoined', (p) => {
    if (!p || !p.callId) return;
    const other = joinedWith[p.callId];
    delete joinedWith[p.callId];
    if (other && joinedWith[other] === p.callId) delete joinedWith[other];
    redrawCalls();
  });
});
hook('calls', renderJoin);
hook('language', renderJoin);
