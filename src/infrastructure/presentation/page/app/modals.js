// Content modals (forms and the wizard) stack over the page, which turns
// inert behind them; only their own controls close them. A call takes the
// window: the stack steps aside while calls are live and comes back after.
// The confirmation veils are not on the stack but make the page inert too.

const modalStack = []; // {el, opener}
let modalsSuspended = false;
const openVeils = new Set();

function contentModalOpen() {
  return modalStack.length > 0 && !modalsSuspended;
}

// The frame under the call screen: the top bar, the views and the tab bar.
function frameLayers() {
  return [document.querySelector('.sp-topbar'), $('spViews'), document.querySelector('.sp-tabbar')];
}

// What can take the focus and the pointer: only the top layer, so that Tab
// never wanders behind it. A content modal or a veil covers everything
// (the banner too, under a veil); the call screen covers the frame; an open
// sheet covers the rest of the call screen but its hang-up row.
function refreshInert() {
  const covered = contentModalOpen() || openVeils.size > 0;
  const ov = $('ovCall');
  const callShown = !!ov && !ov.hidden;
  for (const el of frameLayers()) if (el) setInert(el, covered || callShown);
  if (ov) {
    setInert(ov, covered);
    const sheetOpen = [...ov.querySelectorAll(':scope > .sheet')].some((s) => !s.hidden);
    for (const el of ov.children) {
      if (!el.classList.contains('sheet') && !el.classList.contains('hang-row')) setInert(el, sheetOpen);
    }
  }
  for (const id of ['incBanner', 'backToCall']) {
    const el = $(id);
    if (el) setInert(el, openVeils.size > 0 || (id === 'backToCall' && covered));
  }
  // Under a veil the modals are inert as well; otherwise only the top one lives.
  modalStack.forEach((m, i) => {
    setInert(m.el, openVeils.size > 0 || i < modalStack.length - 1);
  });
  // What is in front decides where the toasts may stand.
  placeToasts();
}

// The first field of a modal: the given element, else the first enabled
// input or any select of the shown wizard step, else of the body, else
// the footer's primary button.
function firstField(el, focusEl) {
  if (focusEl && focusEl.isConnected && !focusEl.disabled) return focusEl;
  const fields = 'input:not([disabled]):not([type="hidden"]), select';
  const step = el.querySelector('[data-step]:not([hidden])');
  const body = el.querySelector('.cm-body');
  return (
    (step && step.querySelector(fields)) ||
    (body && body.querySelector(fields)) ||
    el.querySelector('.cm-foot .btn-primary')
  );
}

function openContentModal(el, focusEl) {
  if (!el || modalStack.some((m) => m.el === el)) return;
  modalStack.push({ el, opener: document.activeElement });
  el.classList.toggle('stacked', modalStack.length > 1);
  if (!modalsSuspended) el.hidden = false;
  refreshInert();
  setTimeout(() => {
    if (modalsSuspended || modalStack[modalStack.length - 1]?.el !== el) return;
    const f = firstField(el, focusEl);
    if (f) f.focus();
  }, 0);
}

function closeContentModal(el) {
  const i = modalStack.findIndex((m) => m.el === el);
  if (el) {
    el.hidden = true;
    el.inert = false;
    el.classList.remove('stacked');
  }
  if (i < 0) return;
  const [{ opener }] = modalStack.splice(i, 1);
  if (modalStack.length === 0) modalsSuspended = false;
  refreshInert();
  if (opener && opener.isConnected && !opener.closest('[inert]')) opener.focus();
}

// A call takes the window: every stacked modal hides and the page lives.
function suspendModals() {
  if (modalStack.length === 0 || modalsSuspended) return;
  modalsSuspended = true;
  for (const m of modalStack) m.el.hidden = true;
  refreshInert();
}

// The last call ended: the modals come back as they were.
function resumeModals() {
  if (!modalsSuspended) return;
  modalsSuspended = false;
  for (const m of modalStack) m.el.hidden = false;
  refreshInert();
  const top = modalStack[modalStack.length - 1];
  if (!top) return;
  runHook('modalsBack', top.el);
  const f = firstField(top.el);
  if (f) f.focus();
}

// A confirmation veil: shown over everything but the toasts, the page
// inert behind it, the focus on `focusEl` and back to its opener after.
const veilOpeners = new Map();

function openVeil(veil, focusEl) {
  if (!veil || openVeils.has(veil)) return;
  veilOpeners.set(veil, document.activeElement);
  openVeils.add(veil);
  veil.hidden = false;
  refreshInert();
  if (focusEl) focusEl.focus();
}

function closeVeil(veil) {
  if (!veil || !openVeils.has(veil)) return;
  openVeils.delete(veil);
  veil.hidden = true;
  refreshInert();
  const opener = veilOpeners.get(veil);
  veilOpeners.delete(veil);
  if (opener && opener.isConnected && !opener.closest('[inert]')) opener.focus();
}

function veilOpen(veil) {
  return openVeils.has(veil);
}
