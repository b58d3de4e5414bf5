// The dial pad: the dial input, its account picker, the twelve keys with
// their local tones, and placing a call.

// Digit and letters of each key, in the order the pads show them.
const KEYS = [
  ['1', ''], ['2', 'abc'], ['3', 'def'],
  ['4', 'ghi'], ['5', 'jkl'], ['6', 'mno'],
  ['7', 'pqrs'], ['8', 'tuv'], ['9', 'wxyz'],
  ['*', ''], ['0', '+'], ['#', ''],
];

// The dual tone of each key: row and column frequencies in Hz.
const DTMF_ROWS = [697, 770, 852, 941];
const DTMF_COLS = [1209, 1336, 1477];
const DTMF_LAYOUT = ['123', '456', '789', '*0#'];
const TONE_SECONDS = 0.09;
const TONE_GAIN = 0.06;

let toneContext = null;

// Plays a key's tone on this computer; sound is a courtesy, so any audio
// failure is ignored.
function beepDtmf(digit) {
  const row = DTMF_LAYOUT.findIndex((r) => r.includes(digit));
  if (row < 0) return;
  const col = DTMF_LAYOUT[row].indexOf(digit);
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    if (!Ctx) return;
    toneContext = toneContext || new Ctx();
    const now = toneContext.currentTime;
    const gain = toneContext.createGain();
    gain.gain.setValueAtTime(TONE_GAIN, now);
    gain.gain.exponentialRampToValueAtTime(0.001, now + TONE_SECONDS);
    gain.connect(toneContext.destination);
    for (const freq of [DTMF_ROWS[row], DTMF_COLS[col]]) {
      const osc = toneContext.createOscillator();
      osc.frequency.value = freq;
      osc.connect(gain);
      osc.start(now);
      osc.stop(now + TONE_SECONDS);
    }
  } catch (e) {
    // No sound card, a blocked context: the key still works.
  }
}

// Fills a pad with the twelve keys; press(digit) runs on a click.
function buildKeys(pad, press) {
  for (const [digit, letters] of KEYS) {
    const key = document.createElement('button');
    key.type = 'button';
    key.className = 'key';
    key.dataset.key = digit;
    const d = document.createElement('span');
    d.className = 'key-digit';
    d.textContent = digit;
    const l = document.createElement('span');
    l.className = 'key-letters';
    // The key is named by its digit; the letters are a printed aid.
    l.setAttribute('aria-hidden', 'true');
    l.textContent = letters;
    key.append(d, l);
    key.addEventListener('click', () => press(digit));
    pad.append(key);
  }
}

function enabledAccounts() {
  return state.accounts.filter((a) => a && a.enabled !== false);
}

// The account pickers of the dial pad and the conversations: shown with
// two or more enabled accounts, keeping the previous choice while it is
// listed, else the default account.
function fillAccountPicker(wrap, sel) {
  const list = enabledAccounts();
  wrap.hidden = list.length < 2;
  const before = sel.value;
  sel.replaceChildren(
    ...list.map((a) => {
      const o = document.createElement('option');
      o.value = a.id;
      o.textContent = (a.label || a.id) + (a.id === state.defaultAccountId ? t('sp.acct.defaultSuffix') : '');
      return o;
    }),
  );
  sel.value = list.some((a) => a.id === before) ? before : state.defaultAccountId;
}

function renderDialAccount() {
  fillAccountPicker($('dialAcctWrap'), $('dialAccount'));
  if ($('convoAcctWrap')) fillAccountPicker($('convoAcctWrap'), $('convoAccount'));
}

// The account a call from the pad leaves with; empty lets the program
// take the default account.
function dialAccount() {
  return $('dialAcctWrap').hidden ? '' : $('dialAccount').value;
}

async function placeCall(origin, target, account) {
  const to = sanitizeDial(target !== undefined ? target : $('dialInput').value);
  if (!to) {
    toast(t('toast.dial.empty'), 'warn');
    return;
  }
  const res = await rpc('PlaceCall', account !== undefined ? account : dialAccount(), to, origin);
  if (!res.ok) {
    toast(errorText(res, 'toast.call.fail'), 'bad');
    return;
  }
  state.lastDialed = to;
  $('dialInput').value = '';
  state.overlayMin = false;
  if (res.data && res.data.callId) state.activeCallId = res.data.callId;
  redrawCalls();
}

function redial() {
  if (!state.lastDialed) {
    toast(t('toast.dial.empty'), 'warn');
    return;
  }
  $('dialInput').value = state.lastDialed;
  placeCall('redial');
}

// A key of the dial pad: into the call while the call screen shows an
// established call, else into the dial input at the caret.
function pressKey(digit) {
  beepDtmf(digit);
  const id = state.activeCallId;
  if (id && callScreenShown() && state.calls[id] && state.calls[id].state === 'established') {
    sendDigit(id, digit);
    return;
  }
  const input = $('dialInput');
  const start = input.selectionStart ?? input.value.length;
  const end = input.selectionEnd ?? start;
  input.value = input.value.slice(0, start) + digit + input.value.slice(end);
  input.setSelectionRange(start + 1, start + 1);
  input.focus();
}

async function sendDigit(id, digit) {
  const res = await rpc('SendDtmf', id, digit);
  if (!res.ok) toast(errorText(res, 'toast.dtmf.fail'), 'warn');
  return res.ok;
}

hook('dom', () => {
  buildKeys($('keypad'), pressKey);
  const input = $('dialInput');
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      placeCall('dialer-key');
    }
  });
  input.addEventListener('paste', (e) => {
    const text = e.clipboardData && e.clipboardData.getData('text');
    if (text === undefined || text === null) return;
    e.preventDefault();
    input.value = sanitizeDial(text);
  });
  $('btnCall').addEventListener('click', () => placeCall('dialer-button'));
  $('btnRedial').addEventListener('click', redial);
  $('btnBackspace').addEventListener('click', () => {
    input.value = input.value.slice(0, -1);
    input.focus();
  });
});
hook('accounts', renderDialAccount);
hook('language', renderDialAccount);
