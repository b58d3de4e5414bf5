// The hash router: one view shown at a time, the settings with one pane.

let routedView = null;
let routedPane = null;

function currentRoute() {
  const hash = location.hash;
  return ROUTES.includes(hash) ? hash : '#/dialpad';
}

function route() {
  const hash = currentRoute();
  const view = hash.startsWith('#/settings') ? 'settings' : hash.slice(2);
  for (const sec of document.querySelectorAll('#spViews > .view')) {
    sec.classList.toggle('on', sec.id === 'view-' + view);
  }
  placeToasts();
  for (const tab of document.querySelectorAll('.sp-tabbar .tab')) {
    const on = hash.startsWith(tab.dataset.match || tab.dataset.route);
    tab.classList.toggle('on', on);
    if (on) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  let pane = null;
  if (view === 'settings') {
    pane = hash.split('/')[2];
    for (const el of document.querySelectorAll('#view-settings .pane')) el.hidden = el.id !== 'pane-' + pane;
    for (const chip of document.querySelectorAll('#settingsNav [data-s]')) {
      const on = chip.dataset.s === pane;
      chip.classList.toggle('on', on);
      if (on) chip.setAttribute('aria-current', 'page');
      else chip.removeAttribute('aria-current');
    }
  }
  const before = [routedView, routedPane];
  routedView = view;
  routedPane = pane;
  if (view === 'dialpad') {
    const input = $('dialInput');
    if (input) input.focus();
  }
  runHook('route', view, pane, before[0], before[1]);
}

function go(hash) {
  if (location.hash === hash) route();
  else location.hash = hash;
}
