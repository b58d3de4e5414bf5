// The wire events the page listens to. The core handles what moves its
// state; each screen adds its own handlers with onWire, which run after the
// core's, in the order the screens registered them.

const WIRE_EVENTS = [
  'account:registrationChanged',
  'account:listChanged',
  'call:created',
  'call:ringing',
  'call:earlyMedia',
  'call:answered',
  'call:held',
  'call:resumed',
  'call:muted',
  'call:unmuted',
  'call:remoteHold',
  'call:peerChanged',
  'call:transferring',
  'call:transferFailed',
  'call:joined',
  'call:unjoined',
  'call:qualityStats',
  'call:recordingStarted',
  'call:recordingStopped',
  'call:recordingFailed',
  'call:policyChanged',
  'call:rejectedByPolicy',
  'call:ended',
  'dial:prefill',
  'history:appended',
  'message:received',
  'message:statusChanged',
  'message:conversationRead',
  'contact:changed',
  'presence:changed',
  'presence:own',
  'voicemail:changed',
  'device:listChanged',
  'update:available',
  'update:mandatory',
  'update:mandatoryDeferred',
  'update:progress',
  'update:downloaded',
  'update:downloadFailed',
  'update:crashLoop',
];

const coreHandlers = Object.assign(
  {
    'account:registrationChanged'(p) {
      if (!p || typeof p !== 'object') return;
      state.regHeard++;
      if (p.accountId) {
        state.acctStates[p.accountId] = p;
        state.regLast[p.accountId] = { n: state.regHeard, p };
      }
      if (!p.accountId || p.accountId === state.defaultAccountId) {
        state.reg = p;
        runHook('registration', p);
      }
      runHook('accounts');
    },
    'account:listChanged'(p) {
      adoptAccounts(p);
    },
    'call:policyChanged'(p) {
      adoptPolicies(p);
    },
    'dial:prefill'(p) {
      if (!p || !p.target) return;
      prefillDial(p.target);
    },
  },
  callHandlers,
);

const screenHandlers = Object.create(null);

function onWire(name, fn) {
  if (!WIRE_EVENTS.includes(name)) throw new Error('onWire: the page does not listen to ' + name);
  (screenHandlers[name] = screenHandlers[name] || []).push(fn);
}

function dispatchWire(name, payload) {
  if (name !== 'call:qualityStats') forgetSnapshotParts();
  const all = [coreHandlers[name], ...(screenHandlers[name] || [])];
  for (const fn of all) {
    if (!fn) continue;
    try {
      fn(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

let eventsWired = false;

// Subscribes once, when the bound object offers subscriptions.
function wireEvents() {
  if (eventsWired || !window.uibridge || typeof window.uibridge.on !== 'function') return;
  eventsWired = true;
  for (const name of WIRE_EVENTS) onEv(name, (payload) => dispatchWire(name, payload));
}
