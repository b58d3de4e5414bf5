// The top bar: the account pill with the registration state and the
// reconnect button, the do-not-disturb and auto-answer toggles, the
// voicemail button; the toast of a
// call refused by a policy.

// ---------- Registration pill ----------

let regBefore = null;

// A line is back when it registers after a failure the user saw: a retry,
// a refusal code, or a reconnect the user asked for.
function regCameBack(reg, before) {
  return !!reg && !!reg.registered && !!before && !before.registered && (!!before.retrying || !!before.code || state.reconnectAsked);
}

// The registrar refused the user name or password: the account editor
// is where that is mended.
function regCredentialsRefused(reg) {
  return !!reg && !reg.registered && [401, 403, 407].includes(reg.code);
}

// Where the line's requests go: the outbound proxy, else the registrar.
function regServer(reg) {
  const a = reg && accountById(reg.accountId);
  return (a && (a.outboundProxy || a.registrar)) || '';
}

function regPaint(reg) {
  if (reg && reg.unconfigured) return ['off', t('dyn.regNoAccount'), t('dyn.regNoAccountTitle')];
  if (reg && reg.refused) return ['bad', t('sp.acct.notStarted'), t(reg.refused) || t('sp.acct.notStarted')];
  if (reg && reg.registered) {
    const sentence = reg.expiresAt ? t('dyn.regRegisteredExp', { at: whenShown(reg.expiresAt) }) : t('dyn.regRegistered');
    return ['ok', t('dyn.regOnlineLabel'), sentence];
  }
  if (regCredentialsRefused(reg)) return ['bad', t('dyn.regAuthLabel'), t('dyn.regAuthRefused', { code: reg.code })];
  if (reg && reg.noResponse) return ['bad', t('dyn.regNoResponseLabel'), t('dyn.regNoResponse', { server: regServer(reg) })];
  if (reg && reg.code) {
    const reason = reg.reason ? ' ' + reg.reason : '';
    return ['bad', t('dyn.regFailLabel', { code: reg.code }), t('dyn.regRejected', { code: reg.code, reason })];
  }
  if (reg && reg.retrying) return ['warn', t('dyn.regReconnecting'), t('dyn.regReconnTitle')];
  return ['off', t('dyn.regRegistering'), t('dyn.regRegisteringTitle')];
}

function renderReg(reg) {
  const before = regBefore;
  regBefore = reg || null;
  const [dot, word, sentence] = regPaint(reg);
  $('regDot').className = 'dot ' + dot;
  $('regLabel').textContent = word;
  if (reg && reg.registered) {
    const back = regCameBack(reg, before);
    state.reconnectAsked = false;
    if (back) {
      dropToast(t('toast.reconnecting'));
      announce(t('dyn.regRegistered'));
    }
  } else if (reg && reg.noResponse) {
    if (!(before && before.noResponse)) announce(sentence);
  } else if (reg && !reg.unconfigured && !reg.refused && !reg.code && reg.retrying && !(before && before.retrying)) {
    announce(t('dyn.regReconnAnnounce'));
  }
  // With two lines or more the settings' line count stands in for the word.
  const multi = enabledAccounts().length >= 2 && typeof renderRegCount === 'function';
  if (multi) renderRegCount();
  $('regCount').hidden = !multi;
  $('regLabel').hidden = multi;
  namePill();
  const count = multi ? $('regCount').textContent : '';
  state.pillTip = sentence;
  $('acctPill').dataset.tip = sentence;
  $('acctPillState').textContent = count ? sentence + '. ' + count : sentence;
  $('btnReconnect').hidden = !!reg && (!!reg.registered || !!reg.unconfigured);
}

// The pill's name holds what it shows: the label, then the state word or
// the line count, whichever is on screen.
function namePill() {
  $('acctPill').setAttribute('aria-labelledby', 'acctPillName acctLabel ' + ($('regCount').hidden ? 'regLabel' : 'regCount'));
}

// The pill opens the account editor on refused credentials, else the
// accounts.
function openFromPill() {
  if (regCredentialsRefused(state.reg) && accountById(state.reg.accountId)) {
    // The pane is shown at once, so that the password can take the focus.
    go('#/settings/account');
    route();
    openAccountEditor(state.reg.accountId);
    $('sipPass').focus();
  } else {
    go('#/settings/account');
  }
}

async function reconnect() {
  const btn = $('btnReconnect');
  btn.disabled = true;
  state.reconnectAsked = true;
  toast(t('toast.reconnecting'));
  await rpc('Reconnect');
  btn.disabled = false;
}

// ---------- Do-not-disturb and auto-answer ----------

function renderPolicies() {
  const p = state.policies;
  const dnd = p.dnd !== 'off';
  const dndBtn = $('btnDnd');
  dndBtn.classList.toggle('on', dnd);
  dndBtn.setAttribute('aria-pressed', dnd ? 'true' : 'false');
  setGlyph(dndBtn.querySelector('svg'), dnd ? 'i-bell-off' : 'i-bell');
  const aaBtn = $('btnAa');
  aaBtn.classList.toggle('on', p.autoAnswer);
  aaBtn.setAttribute('aria-pressed', p.autoAnswer ? 'true' : 'false');
  setGlyph(aaBtn.querySelector('svg'), p.autoAnswer ? 'i-auto-answer' : 'i-call-in');
  renderPolicyChips();
}

// Any mode but "off" counts as on; the event that follows redraws.
async function toggleDnd() {
  const res = await rpc('SetDnd', state.policies.dnd === 'off' ? 'reject486' : 'off');
  if (!res.ok) toast(errorText(res, 'toast.save.fail'), 'bad');
}

async function toggleAutoAnswer() {
  const on = !state.policies.autoAnswer;
  const res = await rpc('SetAutoAnswer', on, state.policies.autoAnswerAfterSec);
  if (!res.ok) {
    toast(errorText(res, 'toast.aa.fail'), 'bad');
    return;
  }
  state.policies.autoAnswer = on;
  renderPolicies();
}

// ---------- Voicemail ----------

function renderVoicemail() {
  const vm = state.voicemail;
  const badge = $('vmBadge');
  const shows = vm.waiting && vm.newCount > 0;
  badge.hidden = !shows;
  badge.textContent = shows ? String(vm.newCount) : '';
  // The count on the badge is part of the button's name.
  $('btnVm').setAttribute('aria-label', shows ? t('vorsa.vmAriaNew', { n: vm.newCount }) : t('vorsa.vmAria'));
  $('btnVm').dataset.tip = vm.waiting ? t('vm.titleWaiting', { n: vm.newCount, old: vm.oldCount }) : t('vm.title');
  $('btnVm').removeAttribute('title');
}

function adoptVoicemail(p) {
  if (!p || typeof p !== 'object') return;
  const before = state.voicemail.newCount;
  const box = { waiting: !!p.waiting, newCount: Number(p.newCount) || 0, oldCount: Number(p.oldCount) || 0 };
  if (p.accountId) {
    state.vmByAccount[p.accountId] = box;
    const all = Object.values(state.vmByAccount);
    state.voicemail = {
      waiting: all.some((b) => b.waiting),
      newCount: all.reduce((n, b) => n + (Number(b.newCount) || 0), 0),
      oldCount: all.reduce((n, b) => n + (Number(b.oldCount) || 0), 0),
    };
  } else {
    state.voicemail = box;
  }
  renderVoicemail();
  // The toast's own announcement says the count; a second one would
  // replace it before it is read.
  if (state.voicemail.newCount > before) toast(t('toast.vm.new', { n: state.voicemail.newCount }));
}

// The first enabled account with new messages, else the dial account.
async function dialVoicemail() {
  const waiting = enabledAccounts().find((a) => {
    const box = state.vmByAccount[a.id];
    return box && Number(box.newCount) > 0;
  });
  const res = await rpc('DialVoicemail', waiting ? waiting.id : dialAccount());
  if (!res.ok) {
    toast(errorText(res, 'toast.vm.callFail'), 'bad');
    return;
  }
  toast(t('toast.vm.calling'), 'ok');
}

// ---------- Calls refused by a policy ----------

const REJECT_REASONS = {
  blocked: (p) => t('dyn.rejBlocked'),
  dnd: (p) => t('dyn.rejDnd', { code: p.code }),
  forward: (p) => t('dyn.rejForward', { target: iso(peerNum(p.target)) }),
  'busy-forward': (p) => t('dyn.rejBusyForward', { target: iso(peerNum(p.target)) }),
};

function rejectedByPolicy(p) {
  if (!p) return;
  const who = p.contactName || p.peerDisplay || peerNum(p.peer);
  const what = (REJECT_REASONS[p.why] || ((q) => t('dyn.rejGeneric', { code: q.code })))(p);
  const text = t('dyn.callFrom', { who: iso(who), what });
  toast(text, 'warn');
  announce(text);
}

hook('dom', () => {
  $('btnReconnect').addEventListener('click', reconnect);
  $('btnDnd').addEventListener('click', toggleDnd);
  $('btnAa').addEventListener('click', toggleAutoAnswer);
  $('btnVm').addEventListener('click', dialVoicemail);
  shortcut('d', toggleDnd);
  onWire('voicemail:changed', adoptVoicemail);
  onWire('call:rejectedByPolicy', rejectedByPolicy);
});
hook('start', () => {
  renderReg(state.reg);
  renderVoicemail();
});
hook('registration', renderReg);
hook('accounts', () => renderReg(state.reg));
hook('policies', renderPolicies);
hook('voicemail', renderVoicemail);
hook('language', () => {
  renderReg(state.reg);
  renderPolicyChips();
  renderVoicemail();
});
