// A page for the window's tests: boots as the real page does (a snapshot
// first), records the wire events it gets and lets a test wait for them.
'use strict';
(function () {
  var seen = [];
  var waiters = [];

  function count(name) {
    return seen.filter(function (e) { return e.name === name; }).length;
  }
  function wake() {
    waiters = waiters.filter(function (w) {
      if (count(w.name) < w.n) return true;
      w.resolve(seen.filter(function (e) { return e.name === w.name; }));
      return false;
    });
  }
  ['message:received', 'dial:prefill'].forEach(function (name) {
    window.uibridge.on(name, function (payload) {
      seen.push({ name: name, payload: payload });
      wake();
    });
  });

  window.__test = {
    boot: null,
    // The events named `name` once there are at least n of them.
    waitFor: function (name, n) {
      return new Promise(function (resolve) {
        waiters.push({ name: name, n: n, resolve: resolve });
        wake();
      });
    }
  };

  window.uibridge.App.Snapshot().then(function (r) {
    window.__test.boot = r.ok;
  });
})();
