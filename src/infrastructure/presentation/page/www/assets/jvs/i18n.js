// The page's translator: picks the locale, fetches its catalog and the
// Brazilian Portuguese fallback, looks keys up and fills the static markup.
// A missing key never shows the key itself: the lookup gives "" and the
// markup keeps its built-in Portuguese text.
(function () {
  'use strict';

  var SUPPORTED = ['pt-BR', 'en-US', 'es-ES'];
  var FALLBACK = 'pt-BR';
  var PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

  var active = FALLBACK;
  var catalog = {};
  var fallback = catalog;
  var reported = Object.create(null); // locale + "\n" + key, once per page
  var loads = 0; // only the latest load installs its catalogs

  function resolveLocale(pref) {
    if (SUPPORTED.indexOf(pref) >= 0) return pref;
    var lang = navigator.language || navigator.userLanguage || FALLBACK;
    lang = String(lang).toLowerCase();
    if (lang.indexOf('en') === 0) return 'en-US';
    if (lang.indexOf('es') === 0) return 'es-ES';
    return FALLBACK;
  }

  // A catalog that cannot be had counts as empty.
  function fetchCatalog(locale) {
    return fetch('/i18n/' + locale + '.json', { cache: 'no-cache' })
      .then(function (res) { return res.ok ? res.json() : {}; })
      .then(function (data) { return data && typeof data === 'object' && !Array.isArray(data) ? data : {}; })
      .catch(function () { return {}; });
  }

  function load(pref) {
    var locale = resolveLocale(pref);
    var mine = ++loads;
    active = locale;
    var both = [fetchCatalog(locale)];
    if (locale !== FALLBACK) both.push(fetchCatalog(FALLBACK));
    return Promise.all(both).then(function (got) {
      if (mine === loads) {
        catalog = got[0];
        fallback = got.length > 1 ? got[1] : got[0];
      }
      return locale;
    });
  }

  function walk(cat, key) {
    var node = cat;
    var names = key.split('.');
    for (var i = 0; i < names.length; i++) {
      if (!node || typeof node !== 'object' || !Object.prototype.hasOwnProperty.call(node, names[i])) return undefined;
      node = node[names[i]];
    }
    return typeof node === 'string' ? node : undefined;
  }

  function reportOnce(key, write) {
    var id = active + '\n' + key;
    if (reported[id]) return;
    reported[id] = true;
    write();
  }

  function lookup(key) {
    key = String(key);
    var text = walk(catalog, key);
    if (text !== undefined) return text;
    text = walk(fallback, key);
    if (text !== undefined) {
      var locale = active;
      reportOnce(key, function () { console.warn('i18n: key missing from ' + locale + ', using pt-BR:', key); });
      return text;
    }
    reportOnce(key, function () { console.error('i18n: key missing from every catalog:', key); });
    return undefined;
  }

  function t(key, params) {
    var text = lookup(key);
    if (text === undefined) return '';
    if (!params) return text;
    return text.replace(PLACEHOLDER, function (whole, name) {
      var v = Object.prototype.hasOwnProperty.call(params, name) ? params[name] : undefined;
      return v === null || v === undefined ? whole : String(v);
    });
  }

  var ATTRS = [
    ['data-i18n', function (el, text) { el.textContent = text; }],
    // Catalog text only: the three help texts that carry markup.
    ['data-i18n-html', function (el, text) { el.innerHTML = text; }],
    ['data-i18n-ph', function (el, text) { el.setAttribute('placeholder', text); }],
    ['data-i18n-title', function (el, text) { el.setAttribute('data-tip', text); }],
    ['data-i18n-aria', function (el, text) { el.setAttribute('aria-label', text); }]
  ];

  function applyI18n(root) {
    root = root || document;
    ATTRS.forEach(function (pair) {
      var attr = pair[0];
      var nodes = root.querySelectorAll('[' + attr + ']');
      if (root.nodeType === 1 && root.hasAttribute(attr)) nodes = [root].concat(Array.prototype.slice.call(nodes));
      Array.prototype.forEach.call(nodes, function (el) {
        var text = lookup(el.getAttribute(attr));
        if (text !== undefined) pair[1](el, text);
      });
    });
  }

  var api = {
    t: t,
    load: load,
    applyI18n: applyI18n,
    resolveLocale: resolveLocale
  };
  Object.defineProperty(api, 'supported', { get: function () { return SUPPORTED.slice(); }, enumerable: true });
  Object.defineProperty(api, 'locale', { get: function () { return active; }, enumerable: true });
  window.i18n = Object.freeze(api);
  window.t = t;
})();
