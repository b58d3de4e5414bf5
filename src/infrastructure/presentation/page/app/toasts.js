// Toasts: short messages at the bottom right, never over a control of the
// screen in front. A repeated message counts up instead of stacking, at
// most three are shown, and none leaves while the pointer or the keyboard
// focus rests on them.

const toastInfo = new WeakMap(); // toast element -> {msg, count, life, timer}
let toastPointerIn = false;
let toastFocusIn = false;
let toastsPaused = false;

const TOAST_GAP = 8; // pixels between the zone and what it stands on
const VIEW_KEPT = 120; // pixels of a view a lane of toasts never takes
const TOAST_LINE = 19; // pixels of one line of a toast's text
const TOAST_FRAME = 22; // pixels of a toast around its text

// The height of a scrolling box's content, however tall the box is.
function contentHeight(box) {
  const last = box.lastElementChild;
  if (!last) return 0;
  const pad = parseFloat(getComputedStyle(box).paddingBottom) || 0;
  return last.getBoundingClientRect().bottom - box.getBoundingClientRect().top + box.scrollTop + pad;
}

function shownEl(el) {
  return !!el && !el.hidden && el.getClientRects().length > 0;
}

// Where the zone stands on the screen in front, so that it covers none of
// its controls: the distance of its base from the window's bottom, the
// height it may take, and whether the layer makes room for it (a lane its
// content gives up) or it stands on a part that holds no control.
function toastPlace() {
  const h = window.innerHeight;
  const top = (el) => el.getBoundingClientRect().top;
  const bottom = (el) => el.getBoundingClientRect().bottom;
  const banner = $('incBanner');
  const veil = [...document.querySelectorAll('.confirm-veil')].find(shownEl);
  if (veil) {
    // Under the question's box.
    const box = veil.querySelector('.confirm-box') || veil;
    return { floor: 0, room: h - bottom(box) - 2 * TOAST_GAP, lane: false };
  }
  const modal = contentModalOpen() ? modalStack[modalStack.length - 1].el : null;
  if (modal) {
    // Above its footer, in a lane its body gives up.
    const foot = modal.querySelector('.cm-foot');
    const body = modal.querySelector('.cm-body');
    const floor = foot ? h - top(foot) : 0;
    return { floor, room: (body ? body.getBoundingClientRect().height : h) - VIEW_KEPT, lane: true };
  }
  const ov = $('ovCall');
  if (shownEl(ov)) {
    // Over the call's name, between the cards (or the banner) and the
    // controls, or above an open sheet, under which the rest is inert.
    const sheet = [...ov.querySelectorAll(':scope > .sheet')].find(shownEl);
    const base = sheet ? top(sheet) : top($('callControls'));
    let ceiling = 0;
    for (const el of sheet ? [banner] : [banner, $('multiCalls'), $('cbJoin')]) {
      if (shownEl(el)) ceiling = Math.max(ceiling, bottom(el));
    }
    return { floor: h - base, room: base - ceiling - 2 * TOAST_GAP, lane: false };
  }
  // Above the tab bar, in a lane the views give up. The dial pad keeps all
  // of its keys and its call row in view: its lane is its free space.
  const bar = document.querySelector('.sp-tabbar');
  const floor = bar ? bar.getBoundingClientRect().height : 0;
  const pad = routedView === 'dialpad' ? document.querySelector('#view-dialpad .view-scroll') : null;
  if (pad) {
    const lane = toastLane();
    return { floor, room: pad.clientHeight + lane - contentHeight(pad) - 2 * TOAST_GAP, lane: true };
  }
  const head = shownEl(banner) ? banner : document.querySelector('.sp-topbar');
  return { floor, room: h - floor - (head ? bottom(head) : 0) - VIEW_KEPT, lane: true };
}

// The views and the content modals' bodies that give up a lane to the toasts.
const TOAST_LANE_HOLDERS = '.sp-views, .cmodal .cm-body';

// The lane the toasts take now, in pixels.
function toastLane() {
  const views = document.querySelector('.sp-views');
  return (views && parseFloat(views.style.marginBottom)) || 0;
}

function placeToasts() {
  const zone = $('toasts');
  if (!zone) return;
  // Placed again on every redraw of the calls: a value is written only
  // when it changes, and only on the elements that use it. A change of the
  // root's style makes the web view style the whole page again, and the
  // real window keeps memory for each time.
  const set = (el, name, value) => {
    if (el.style.getPropertyValue(name) !== value) el.style.setProperty(name, value);
  };
  const place = toastPlace();
  const room = Math.max(0, Math.floor(place.room));
  set(zone, '--ph-toast-floor', Math.max(0, Math.round(place.floor)) + 'px');
  if (zone.classList.contains('cramped')) zone.classList.remove('cramped');
  // The older toasts give way while the zone is taller than its room; a
  // last one still too tall shows fewer lines rather than cover a control.
  while (zone.children.length > 1 && zone.offsetHeight > room) removeToast(zone.firstElementChild);
  set(zone, '--ph-toast-room', room + 'px');
  set(zone, '--ph-toast-lines', String(Math.max(1, Math.floor((room - TOAST_FRAME) / TOAST_LINE))));
  if (zone.children.length > 0 && zone.offsetHeight > room) zone.classList.add('cramped');
  const lane = place.lane && zone.children.length > 0 ? zone.offsetHeight + 2 * TOAST_GAP : 0;
  for (const el of document.querySelectorAll(TOAST_LANE_HOLDERS)) set(el, 'margin-bottom', lane + 'px');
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
  placeToasts();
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
  // A toast that comes, goes or wraps moves the lane it needs.
  if (window.ResizeObserver) new ResizeObserver(() => placeToasts()).observe(zone);
}
