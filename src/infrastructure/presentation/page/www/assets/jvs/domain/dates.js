// Dates and times as the page shows them, in the machine's local time zone:
// the clock on 24 hours, the date as yyyy-mm-dd in English and dd/mm/yyyy
// in every other language, and instants of today as the clock alone.
(function () {
  'use strict';

  // RFC 3339 as the program sends it; Date.parse alone accepts far more.
  var INSTANT = /^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

  function two(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function clockText(date) {
    return two(date.getHours()) + ':' + two(date.getMinutes());
  }

  function dateText(date, lang) {
    var y = String(date.getFullYear());
    while (y.length < 4) y = '0' + y;
    var m = two(date.getMonth() + 1);
    var d = two(date.getDate());
    return lang === 'en-US' ? y + '-' + m + '-' + d : d + '/' + m + '/' + y;
  }

  function dateTimeText(date, lang) {
    return dateText(date, lang) + ' ' + clockText(date);
  }

  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  function whenText(iso, lang, now) {
    if (typeof iso !== 'string' || !INSTANT.test(iso)) return '';
    var at = new Date(iso);
    if (isNaN(at.getTime())) return '';
    var present = now instanceof Date ? now : now !== undefined ? new Date(now) : new Date();
    return sameDay(at, present) ? clockText(at) : dateTimeText(at, lang);
  }

  window.PhoneDates = Object.freeze({
    clockText: clockText,
    dateTimeText: dateTimeText,
    whenText: whenText
  });
})();
