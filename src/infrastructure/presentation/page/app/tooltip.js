// The page's own tooltip: the system's balloon does not stay inside the
// narrow window, so every title becomes data-tip and one element shows it.

const TIP_GAP = 8; // from the element and from the window's edges
let tipEl = null;
let tipTarget = null;
let tipWatch = null;
let tipText = null;

function tipHolder(node) {
  const el = node && node.nodeType === 1 ? node : node && node.parentElement;
  return el ? el.closest('[data-tip]') : null;
}

function hideTip() {
  if (tipWatch) tipWatch.disconnect();
  if (tipText) tipText.disconnect();
  tipTarget = null;
  if (tipEl) tipEl.hidden = true;
}

function showTip(el) {
  const text = el && el.getAttribute('data-tip');
  if (!text) {
    hideTip();
    return;
  }
  if (tipTarget !== el) {
    hideTip();
    tipTarget = el;
    if (tipWatch) tipWatch.observe(el);
    if (tipText) tipText.observe(el, { attributes: true, attributeFilter: ['data-tip'] });
  }
  tipEl.textContent = text;
  tipEl.hidden = false;
  const r = el.getBoundingClientRect();
  const w = tipEl.offsetWidth;
  const h = tipEl.offsetHeight;
  const maxLeft = window.innerWidth - TIP_GAP - w;
  const left = Math.max(TIP_GAP, Math.min(r.left + r.width / 2 - w / 2, maxLeft));
  let top = r.bottom + TIP_GAP;
  if (top + h > window.innerHeight - TIP_GAP) top = r.top - TIP_GAP - h;
  top = Math.max(TIP_GAP, top);
  tipEl.style.transform = `translate(${Math.round(left)}px, ${Math.round(top)}px)`;
}

function initTooltip() {
  for (const el of document.querySelectorAll('[title]')) {
    if (!el.hasAttribute('data-tip')) el.setAttribute('data-tip', el.getAttribute('title'));
    el.removeAttribute('title');
  }
  tipEl = document.createElement('div');
  tipEl.className = 'tip';
  tipEl.setAttribute('aria-hidden', 'true');
  tipEl.hidden = true;
  document.body.append(tipEl);
  // A tip on show follows its element's text (a state that changes under
  // the pointer).
  tipText = new MutationObserver(() => {
    if (tipTarget) showTip(tipTarget);
  });
  // An element that stops being drawn or leaves the document takes its tip along.
  if (window.ResizeObserver) {
    tipWatch = new ResizeObserver(() => {
      if (tipTarget && (!tipTarget.isConnected || tipTarget.getClientRects().length === 0)) hideTip();
    });
  }
  document.addEventListener('pointerover', (e) => {
    const el = tipHolder(e.target);
    if (el) showTip(el);
    else if (tipTarget) hideTip();
  });
  document.addEventListener('pointerout', (e) => {
    if (tipTarget && !tipTarget.contains(e.relatedTarget)) hideTip();
  });
  document.documentElement.addEventListener('pointerleave', hideTip);
  document.addEventListener('focusin', (e) => {
    const el = tipHolder(e.target);
    if (el && e.target.matches(':focus-visible')) showTip(el);
  });
  document.addEventListener('focusout', (e) => {
    if (tipTarget && tipTarget.contains(e.target)) hideTip();
  });
  document.addEventListener('click', hideTip, true);
  window.addEventListener('resize', hideTip);
  window.addEventListener('scroll', hideTip, true);
  window.addEventListener('hashchange', hideTip);
}
