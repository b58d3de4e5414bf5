// The snapshot is the page's truth about calls: pulled at boot, after every
// "call:ended", every 4 s while calls exist and when settings ask for it.
// Events only move the page between snapshots. The 4 s poll applies only
// what changed.

let snapshotPulls = 0;
let snapshotApplied = 0;

async function pullSnapshot() {
  return pullSnapshotAs(false);
}

// The pull every 4 s while calls exist: it applies only the parts that
// changed since the last snapshot applied (events keep the page current in
// between), so a steady call redraws nothing. Every other pull applies
// every part.
async function pollSnapshot() {
  return pullSnapshotAs(true);
}

async function pullSnapshotAs(poll) {
  const mine = ++snapshotPulls;
  const heard = state.regHeard;
  const uiMark = uiPrefsMark;
  const res = await rpc('Snapshot');
  // A failed pull changes nothing; an answer older than one already
  // applied is dropped, since answers may come in any order.
  if (!res.ok || !res.data || typeof res.data !== 'object' || mine < snapshotApplied) return false;
  snapshotApplied = mine;
  applySnapshot(res.data, mine, heard, poll, uiMark !== uiPrefsMark || uiPrefsSaving > 0);
  return true;
}

// The parts of the last snapshot applied, as JSON texts.
let snapshotParts = {};

// An event may have moved the page away from the last snapshot (and the
// event that moved it back may be lost): the next poll applies every part.
function forgetSnapshotParts() {
  snapshotParts = {};
}

// The registration of a line heard after the answer was asked for (whose
// count of outcomes heard was `heard`): that answer's state of the line is
// older. Null when there is none or for an event's own payload (no count).
function laterRegistration(accountId, heard) {
  const last = typeof heard === 'number' && accountId ? state.regLast[accountId] : null;
  return last && last.n > heard ? last.p : null;
}

// The accounts payload of "account:listChanged", AccountsList and the
// snapshot; heard as for laterRegistration when it answers a call.
function adoptAccounts(p, heard) {
  if (!p) return;
  state.accounts = Array.isArray(p.accounts) ? p.accounts : [];
  state.defaultAccountId = p.defaultAccountId || '';
  state.acctStates = {};
  for (const a of state.accounts) {
    if (a && a.id) {
      const st = laterRegistration(a.id, heard) || a.state;
      if (st) state.acctStates[a.id] = st;
    }
  }
  const def = state.accounts.find((a) => a && a.id === state.defaultAccountId);
  state.account = def ? def.label || '' : '';
  setText($('acctLabel'), outsideText(state.account));
  if (def) state.reg = state.acctStates[def.id] || state.reg;
  runHook('accounts');
  runHook('registration', state.reg);
}

function adoptPolicies(p) {
  if (!p) return;
  const ic = p.intercom || {};
  const fw = p.forward || {};
  const list = (v) => (Array.isArray(v) ? v.slice() : []);
  state.policies = {
    dnd: p.dnd || 'off',
    autoAnswer: !!p.autoAnswer,
    autoAnswerAfterSec: Number(p.autoAnswerAfterSec) || 0,
    blocked: list(p.blocked),
    intercom: { enabled: !!ic.enabled, trustedDomains: list(ic.trustedDomains), muteMic: !!ic.muteMic },
    forward: {
      always: fw.always || '',
      busy: fw.busy || '',
      noAnswer: fw.noAnswer || '',
      noAnswerTimeoutS: Number(fw.noAnswerTimeoutS) || 20,
    },
  };
  runHook('policies');
}

// A dial target from outside (a second launch, the command line).
function prefillDial(target) {
  const input = $('dialInput');
  if (input) input.value = sanitizeDial(target);
  go('#/dialpad');
  if (input) input.focus();
  toast(t('toast.dial.prefill'));
}

// pull: the number of the pull that brought d, when it came from one;
// heard: the registration outcomes heard when it was asked for; poll: a
// part that came unchanged since the last snapshot applied is left as it
// is (calls are always reconciled); uiStale: the interface preferences
// were changed here after it was asked for, so its own are older.
function applySnapshot(d, pull, heard, poll, uiStale = false) {
  const before = poll ? snapshotParts : {};
  snapshotParts = {};
  const changed = (name, value) => {
    snapshotParts[name] = JSON.stringify(value === undefined ? null : value);
    return snapshotParts[name] !== before[name];
  };
  if (d.accounts && changed('accounts', [d.accounts, d.defaultAccountId])) {
    adoptAccounts({ accounts: d.accounts, defaultAccountId: d.defaultAccountId }, heard);
  }
  if (changed('registration', [d.account, d.registration])) {
    state.account = d.account || '';
    setText($('acctLabel'), outsideText(state.account));
    state.reg = laterRegistration(state.defaultAccountId, heard) || d.registration || null;
    runHook('registration', state.reg);
  }

  reconcileCalls(d.calls, pull);
  if (typeof d.historyRev === 'number' && d.historyRev !== state.historyRev) runHookAsync('history');
  if (typeof d.chatRev === 'number' && d.chatRev !== state.chat.rev) {
    state.chat.rev = d.chatRev;
    state.chat.threads = {};
    runHook('chatStale');
  }
  if (d.pendingDial) prefillDial(d.pendingDial);

  const rest = { ...d, calls: null, accounts: null, defaultAccountId: null, account: null, registration: null };
  for (const name of ['historyRev', 'chatRev', 'pendingDial']) rest[name] = null;
  if (!changed('rest', rest)) return;
  if (d.policies) adoptPolicies(d.policies);
  if (d.voicemail) {
    state.voicemail = {
      waiting: !!d.voicemail.waiting,
      newCount: Number(d.voicemail.newCount) || 0,
      oldCount: Number(d.voicemail.oldCount) || 0,
    };
    state.vmByAccount = d.voicemailByAccount || {};
    runHook('voicemail');
  }
  if (d.mediaConfig) state.mediaConfig = Object.assign({}, state.mediaConfig, d.mediaConfig);
  if (d.diagnostics) state.diag = Object.assign({}, state.diag, d.diagnostics);
  if (d.recordingPolicy) {
    const r = d.recordingPolicy;
    state.recPolicy = {
      mode: r.mode || 'manual',
      beep: !!r.beep,
      beepIntervalSec: Number(r.beepIntervalSec) || 0,
      retentionDays: Number(r.retentionDays) || 0,
      dir: r.dir || '',
      consentAck: !!r.consentAck,
    };
  }
  if (d.mcp) {
    state.mcp = {
      enabled: !!d.mcp.enabled,
      requireToken: d.mcp.requireToken !== false,
      endpoint: d.mcp.endpoint || '',
      token: d.mcp.token || '',
    };
  }
  if (!uiStale) applyUiPrefs(d.ui);
  runHook('snapshot', d);
}
