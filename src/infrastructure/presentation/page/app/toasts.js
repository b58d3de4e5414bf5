// Toasts: short messages at the bottom right. A repeated message counts up
// instead of stacking, at most three are shown, and none leaves while the
// pointer or the keyboard focus rests on them.

const toastInfo = new WeakMap(); // toast element -> {msg, count, life, timer}
let toastPointerIn = false;
let toastFocusIn = false;
let toastsPaused = false;

// The rows the zone stays above, lowest first in importance: the first one
// on screen wins, else the tab bar.
const TOAST_FLOOR_ROWS = [
  '.cmodal:not([hidden]) .cm-foot',
  // An open sheet stands above the call screen's hang-up row.
  '#ovCall:not([hidden]) > .sheet',
  '#ovCall:not([hidden]) .hang-row',
  '.view.on .dial-actions',
  '.view.on .composer',
];

function onScreen(el) {
  if (!el || !el.isConnected || el.getClientRects().length === 0) return false;
  const r = el.getBoundingClientRect();
  return r.bottom > 0 && r.top < window.innerHeight && r.width > 0 && r.height > 0;
}

function placeToasts() {
  let floor = null;
  for (const sel of TOAST_FLOOR_ROWS) {
    const rows = document.querySelectorAll(sel);
    const row = Array.from(rows).reverse().find(onScreen);
    if (row) {
      floor = window.innerHeight - row.getBoundingClientRect().top;
      break;
    }
  }
  if (floor === null) {
    const bar = document.querySelector('.sp-tabbar');
    floor = bar ? bar.getBoundingClientRect().height : 0;
  }
  document.documentElement.style.setProperty('--ph-toast-floor', Math.max(0, Math.round(floor)) + 'px');
}

// A row that changes size (the conversation composer) moves the zone.
function watchToastFloor(el) {
  if (el && window.ResizeObserver) new ResizeObserver(() => placeToasts()).observe(el);
}

function armToast(el) {
  const info = toastInfo.get(el);
  if (!info) return;
  clearTimeout(info.timer);
  info.timer = toastsPaused ? null : setTimeout(() => removeToast(el), info.life);
}

function removeToast(el) {
  const info = toastInfo.get(el);
  if (info) clearTimeout(info.timer);
  el.remove();
}

function toast(msg, kind = '') {
  placeToasts();
  msg = String(msg ?? '');
  if (!msg) return;
  const zone = $('toasts');
  if (!zone) return;
  for (const el of zone.children) {
    const info = toastInfo.get(el);
    if (info && info.msg === msg) {
      info.count += 1;
      let n = el.querySelector('.toast__n');
      if (!n) {
        n = document.createElement('span');
        n.className = 'toast__n';
        el.append(n);
      }
      n.textContent = '\u00d7' + info.count;
      armToast(el);
      return;
    }
  }
  const el = document.createElement('div');
  el.className = kind ? 'toast ' + kind : 'toast';
  const text = document.createElement('span');
  text.className = 'toast__text';
  text.textContent = msg;
  el.append(text);
  const life = Array.from(msg).length > TOAST_LONG_AFTER ? TOAST_LIFE_LONG : TOAST_LIFE;
  toastInfo.set(el, { msg, count: 1, life, timer: null });
  zone.append(el);
  while (zone.children.length > TOAST_CEILING) removeToast(zone.firstElementChild);
  announce(msg);
  armToast(el);
}

// Removes every toast with this text (what it said stopped being true).
function dropToast(msg) {
  const zone = $('toasts');
  if (!zone) return;
  for (const el of Array.from(zone.children)) {
    const info = toastInfo.get(el);
    if (info && info.msg === msg) removeToast(el);
  }
}

// A paused zone holds every toast; when the pause ends each gets its full
// life again.
function pauseToasts(paused) {
  toastsPaused = !!paused;
  const zone = $('toasts');
  if (!zone) return;
  for (const el of zone.children) armToast(el);
}

function toastPauseChanged() {
  const paused = toastPointerIn || toastFocusIn;
  if (paused !== toastsPaused) pauseToasts(paused);
}

function wireToasts() {
  const zone = $('toasts');
  zone.addEventListener('pointerenter', () => {
    toastPointerIn = true;
    toastPauseChanged();
  });
  zone.addEventListener('pointerleave', () => {
    toastPointerIn = false;
    toastPauseChanged();
  });
  zone.addEventListener('focusin', () => {
    toastFocusIn = true;
    toastPauseChanged();
  });
  zone.addEventListener('focusout', (e) => {
    toastFocusIn = zone.contains(e.relatedTarget);
    toastPauseChanged();
  });
  window.addEventListener('resize', placeToasts);
}
