// The conversations: the list of SIP text conversations with their unread
// counts, and one open thread with its messages, delivery marks and
// composer.

const DELIVERY = {
  pending: ['i-clock', 'tick-wait', 'sp.msg.stPending'],
  sent: ['i-check', 'tick-ok', 'sp.msg.stSent'],
  failed: ['i-x', 'tick-fail', 'sp.msg.stFailed'],
};

// The conversation key: the account (the default one when empty) and the peer.
function chatKey(accountId, peer) {
  return (accountId || state.defaultAccountId) + '|' + peer;
}

function keyParts(key) {
  const at = key.indexOf('|');
  return [key.slice(0, at), key.slice(at + 1)];
}

function nowText() {
  return new Date().toISOString();
}

// Makes or updates a conversation; undefined leaves a field as it is.
function touchConvo(accountId, peer, name, body, at) {
  if (!peer) return null;
  const key = chatKey(accountId, peer);
  let c = state.chat.convos[key];
  if (!c) {
    c = { accountId: accountId || state.defaultAccountId, peer, name: peer, lastBody: '', lastAt: '' };
    state.chat.convos[key] = c;
  }
  if (name) c.name = name;
  if (body !== undefined && body !== null) c.lastBody = body;
  if (at) c.lastAt = at;
  renderConvos();
  return key;
}

let chatEvents = 0; // conversation events taken so far

async function loadConvos() {
  const seen = chatEvents;
  const res = await rpc('ChatThreads');
  if (!res.ok || !res.data) return;
  // A message announced while the list was on its way may be counted in it
  // or not: the list is read again, as the program has it now.
  if (chatEvents !== seen) {
    await loadConvos();
    return;
  }
  for (const th of Array.isArray(res.data.threads) ? res.data.threads : []) {
    if (!th || !th.peer) continue;
    const key = chatKey(th.accountId, th.peer);
    const c = (state.chat.convos[key] = state.chat.convos[key] || {
      accountId: th.accountId || state.defaultAccountId, peer: th.peer, name: th.peer, lastBody: '', lastAt: '',
    });
    if (th.contactName) c.name = th.contactName;
    if (th.lastAt && !(th.lastAt < c.lastAt)) {
      c.lastBody = th.lastBody || '';
      c.lastAt = th.lastAt;
    }
    state.chat.unread[key] = Number(th.unread) || 0;
  }
  renderConvos();
  renderBadges();
}

function renderConvos() {
  const list = $('convoList');
  if (!list) return;
  const all = Object.entries(state.chat.convos);
  if (all.length === 0) {
    list.replaceChildren(emptyNote('sp.msg.empty'));
    return;
  }
  // Newest first, compared as text; conversations without a time last.
  all.sort(([, a], [, b]) => (a.lastAt === b.lastAt ? 0 : !a.lastAt ? 1 : !b.lastAt ? -1 : a.lastAt < b.lastAt ? 1 : -1));
  list.replaceChildren(
    ...all.map(([key, c]) => {
      const row = document.createElement('button');
      row.type = 'button';
      row.className = 'row-item convo-row';
      row.dataset.key = key;
      const avatar = document.createElement('span');
      avatar.className = 'avatar sm';
      avatar.setAttribute('aria-hidden', 'true');
      avatar.textContent = initials(c.name);
      const main = document.createElement('span');
      main.className = 'row-main';
      const title = document.createElement('span');
      title.className = 'row-title';
      title.textContent = outsideText(c.name);
      const sub = document.createElement('span');
      sub.className = 'row-sub';
      const chip = accountChipOf(c.accountId);
      if (chip) sub.append(chip, ' ');
      sub.append(c.lastBody ? isoNode(c.lastBody) : isoNode(c.peer, true));
      main.append(title, sub);
      row.append(avatar, main);
      if (c.lastAt) {
        const when = document.createElement('span');
        when.className = 'convo-when';
        when.textContent = whenShown(c.lastAt);
        row.append(when);
      }
      const unread = Number(state.chat.unread[key]) || 0;
      if (unread > 0) {
        const badge = document.createElement('span');
        badge.className = 'badge static';
        badge.textContent = String(unread);
        row.append(badge);
      }
      row.addEventListener('click', () => openThread(c.peer, c.name, c.accountId));
      return row;
    }),
  );
}

function threadVisibleFor(key) {
  return location.hash === '#/messages' && !$('threadWrap').hidden && state.chat.open === key;
}

function openThread(peer, name, account) {
  let p = String(peer || '');
  if (/^sips?:/.test(p)) p = peerDial(p);
  if (!p) return;
  const acct = account || dialAccount() || state.defaultAccountId;
  const key = touchConvo(acct, p, name || undefined);
  state.chat.open = key;
  if (routedView !== 'messages') {
    history.replaceState(null, '', '#/messages');
    route();
  }
  $('convoListWrap').hidden = true;
  $('threadWrap').hidden = false;
  renderThreadHead();
  renderThreadMsgs();
  loadChatThread(key);
  rpc('ChatMarkRead', acct, p);
  state.chat.unread[key] = 0;
  renderBadges();
  renderConvos();
  $('composerInput').focus();
}

function renderThreadHead() {
  const key = state.chat.open;
  const c = key && state.chat.convos[key];
  if (!c) return;
  $('threadName').textContent = outsideText(c.name) || outsideAddress(c.peer);
  $('threadNum').textContent = outsideAddress(c.peer);
  $('threadAvatar').textContent = initials(c.name || c.peer);
  const acct = $('threadAcct');
  const label = enabledAccounts().length >= 2 ? accountLabelOf(keyParts(key)[0]) : '';
  acct.hidden = !label;
  acct.textContent = label ? t('sp.acct.on', { account: iso(label) }) : '';
}

function closeThread() {
  state.chat.open = null;
  $('threadWrap').hidden = true;
  $('convoListWrap').hidden = false;
  renderConvos();
}

// Loads of a thread may answer in any order; an answer older than one
// already taken is dropped, so a late read never brings back an old status.
const threadLoads = {}; // key -> [asked, applied]

async function loadChatThread(key) {
  const c = state.chat.convos[key];
  if (!c) return;
  const loads = (threadLoads[key] = threadLoads[key] || [0, 0]);
  const mine = ++loads[0];
  const res = await rpc('ChatThread', c.accountId, c.peer);
  if (!res.ok || !res.data || mine < loads[1]) return;
  loads[1] = mine;
  const msgs = Array.isArray(res.data.messages) ? res.data.messages : [];
  state.chat.threads[key] = msgs;
  if (typeof res.data.rev === 'number') state.chat.rev = res.data.rev;
  const last = msgs[msgs.length - 1];
  if (last) touchConvo(c.accountId, c.peer, undefined, last.body, last.at);
  if (threadVisibleFor(key)) renderThreadMsgs();
}

function deliveryMark(m) {
  const [ico, cls, key] = DELIVERY[m.status] || DELIVERY.sent;
  const word = m.status === 'failed' && m.code ? t('sp.msg.stFailedCode', { code: m.code }) : t(key);
  const mark = document.createElement('span');
  mark.className = 'tick ' + cls;
  mark.dataset.tip = word;
  const text = document.createElement('span');
  text.className = 'visually-hidden';
  text.textContent = word;
  mark.append(glyph(ico), text);
  return mark;
}

function renderThreadMsgs() {
  const body = $('threadBody');
  const key = state.chat.open;
  const msgs = (key && state.chat.threads[key]) || [];
  if (msgs.length === 0) {
    body.replaceChildren(emptyNote('dyn.noMessages'));
    return;
  }
  body.replaceChildren(
    ...msgs.map((m) => {
      const out = m.direction === 'out';
      const failed = out && m.status === 'failed';
      const bubble = document.createElement('div');
      bubble.className = 'bubble ' + (out ? 'out' : 'in') + (failed ? ' fail' : '');
      if (m.id) bubble.dataset.id = m.id;
      const text = document.createElement('div');
      text.className = 'bubble-text';
      // Its own paragraph, in the direction its words are written in.
      text.dir = 'auto';
      text.textContent = outsideText(m.body);
      const meta = document.createElement('div');
      meta.className = 'bubble-meta';
      meta.append(whenShown(m.at));
      if (out) meta.append(' ', deliveryMark(m));
      bubble.append(text, meta);
      if (failed && state.chat.convos[key]) {
        const again = document.createElement('button');
        again.type = 'button';
        again.className = 'btn-ghost resend';
        again.textContent = t('sp.msg.resend');
        again.addEventListener('click', () => resend(key, m.body));
        bubble.append(again);
      }
      return bubble;
    }),
  );
  body.scrollTop = body.scrollHeight;
}

async function resend(key, text) {
  const c = state.chat.convos[key];
  if (!c) return;
  const res = await rpc('ChatSend', c.accountId, c.peer, text);
  if (!res.ok) toast(errorText(res, 'toast.msg.sendFail'), 'bad');
  await loadChatThread(key);
}

async function sendComposer() {
  const input = $('composerInput');
  const text = input.value.trim();
  const key = state.chat.open;
  const c = key && state.chat.convos[key];
  if (!text || !c) return;
  input.value = '';
  const res = await rpc('ChatSend', c.accountId, c.peer, text);
  if (!res.ok) {
    toast(errorText(res, 'toast.msg.sendFail'), 'bad');
    input.value = text;
    return;
  }
  touchConvo(c.accountId, c.peer, undefined, text, nowText());
  await loadChatThread(key);
}

function openNewConvo() {
  const input = $('convoNewPeer');
  const peer = sanitizeDial(input.value);
  if (!peer) return;
  input.value = '';
  openThread(peer, '', $('convoAcctWrap').hidden ? '' : $('convoAccount').value);
}

// ---------- Events ----------

function messageReceived(p) {
  if (!p || !p.peer) return;
  chatEvents += 1;
  const key = chatKey(p.accountId, p.peer);
  delete state.chat.threads[key];
  touchConvo(p.accountId, p.peer, p.contactName || undefined, p.body || '', p.at || nowText());
  if (threadVisibleFor(key)) {
    loadChatThread(key);
    rpc('ChatMarkRead', p.accountId || '', p.peer);
  } else {
    const who = p.contactName || p.peer;
    toast(t('toast.msg.new', { peer: iso(who) }));
    announce(t('dyn.newMsgFrom', { peer: who }));
    renderConvos();
    // The program's count, not one of our own: a list read just before
    // this event may already hold this message, and counting it here too
    // showed it twice.
    loadConvos();
  }
  renderBadges();
}

function messageStatusChanged(p) {
  if (!p || !p.peer) return;
  const key = chatKey(p.accountId, p.peer);
  delete state.chat.threads[key];
  if (threadVisibleFor(key)) loadChatThread(key);
}

function conversationRead(p) {
  if (!p || !p.peer) return;
  chatEvents += 1;
  state.chat.unread[chatKey(p.accountId, p.peer)] = 0;
  renderBadges();
  renderConvos();
}

hook('dom', () => {
  $('convoNewBtn').addEventListener('click', openNewConvo);
  $('convoNewPeer').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    openNewConvo();
  });
  $('threadBack').addEventListener('click', closeThread);
  $('threadCall').addEventListener('click', () => {
    const c = state.chat.open && state.chat.convos[state.chat.open];
    if (c) placeCall('thread', c.peer, liveAccountOr(c.accountId, state.defaultAccountId));
  });
  $('composerSend').addEventListener('click', sendComposer);
  $('composerInput').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
    e.preventDefault();
    sendComposer();
  });
  escapeStep(ESC.thread, () => {
    if (!state.chat.open || $('threadWrap').hidden || routedView !== 'messages') return false;
    closeThread();
    return true;
  });
  onWire('message:received', messageReceived);
  onWire('message:statusChanged', messageStatusChanged);
  onWire('message:conversationRead', conversationRead);
});
hook('start', () => {
  renderConvos();
  renderBadges();
});
hook('load', loadConvos);
hook('chatStale', () => {
  if (state.chat.open && threadVisibleFor(state.chat.open)) loadChatThread(state.chat.open);
});
hook('accounts', () => {
  renderConvos();
  if (state.chat.open) renderThreadHead();
});
hook('language', () => {
  renderConvos();
  if (state.chat.open) {
    renderThreadHead();
    renderThreadMsgs();
  }
});
