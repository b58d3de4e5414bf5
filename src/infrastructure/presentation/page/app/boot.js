// Binding the static controls once, and the boot order. This file comes
// last: every screen has registered its parts by now.

function wireDom() {
  wireToasts();
  for (const tab of document.querySelectorAll('.sp-tabbar .tab')) {
    tab.addEventListener('click', () => go(tab.dataset.route));
  }
  for (const chip of document.querySelectorAll('#settingsNav [data-s]')) {
    chip.addEventListener('click', () => go('#/settings/' + chip.dataset.s));
  }
  $('acctPill').addEventListener('click', openFromPill);
  $('btnHangup').addEventListener('click', hangupActive);
  $('cfHangNo').addEventListener('click', closeHangupQuestion);
  $('cfHangYes').addEventListener('click', () => {
    closeHangupQuestion();
    hangupActive();
  });
  document.addEventListener('keydown', onKeyDown);
  window.addEventListener('hashchange', route);
  runHook('dom');
}

async function boot() {
  document.documentElement.lang = await window.i18n.load('auto');
  window.i18n.applyI18n(document);
  initTooltip();
  wireDom();
  const bridgeAtBoot = !!bridge();
  wireEvents();
  if (!location.hash) history.replaceState(null, '', '#/dialpad');
  route();
  runHook('start');

  await pullSnapshot();
  await runHookAsync('history');
  await runHookAsync('load');

  const setup = await rpc('SetupState');
  if (setup.ok && setup.data && setup.data.show) runHook('firstRun', setup.data);

  setInterval(() => runHook('tick'), CALL_TICK_MS);
  setInterval(() => {
    if (hasCalls()) pollSnapshot();
  }, SNAPSHOT_POLL_MS);

  // A page that came up before the bound object fills itself once more; it
  // also subscribes then, or it would never hear an event.
  if (!bridgeAtBoot) {
    setTimeout(async () => {
      wireEvents();
      await pullSnapshot();
      await runHookAsync('history');
    }, BOOT_RETRY_MS);
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
