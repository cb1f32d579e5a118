// The panel's frame on every module page: the height of the top bar (the
// side menu on narrow screens and the save notice sit below it), the side
// menu's button, and the save notice.
//
// On narrow screens the side menu opens below the top bar, so the bar's
// controls stay within reach; it closes by its button, by a tap or a focus
// outside it and by Escape (focus then goes back to the button).
//
// A success notice leaves by itself after a few seconds (kept while the
// pointer or the focus is on it); a warning or an error stays until closed,
// since it tells what the user has to read or do.
(function () {
  'use strict';

  var NOTICE_SECONDS = 6;
  var NARROW = window.matchMedia('(max-width: 992px)');

  var app = document.getElementById('q-app');
  var bar = app && app.querySelector('.q-topbar');
  var menu = document.getElementById('q-sidebar');
  var toggle = document.getElementById('q-menu-toggle');
  if (!app || !bar || !menu || !toggle) return;

  function followBarHeight() {
    var set = function () { document.documentElement.style.setProperty('--q-topbar-h', bar.offsetHeight + 'px'); };
    set();
    if (window.ResizeObserver) new ResizeObserver(set).observe(bar);
    else window.addEventListener('resize', set);
  }

  function isOpen() { return app.classList.contains('q-nav-open'); }

  function showState(open) {
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    toggle.setAttribute('aria-label', open ? 'Fechar menu' : 'Abrir menu');
    var icon = toggle.querySelector('i');
    if (icon) icon.className = open ? 'fa fa-xmark fa-fw' : 'fa fa-bars fa-fw';
  }

  function openMenu() {
    app.classList.add('q-nav-open');
    showState(true);
    var first = menu.querySelector('a[href]');
    if (first) first.focus({ preventScroll: true });
  }

  function closeMenu(focusButton) {
    if (!isOpen()) return;
    app.classList.remove('q-nav-open');
    showState(false);
    if (focusButton) toggle.focus();
  }

  function outside(node) { return !menu.contains(node) && !toggle.contains(node); }

  function wireMenu() {
    showState(false);
    toggle.addEventListener('click', function () {
      if (isOpen()) closeMenu(false);
      else openMenu();
    });
    // A tap on the shaded page or on the top bar beside the menu.
    document.addEventListener('click', function (e) {
      if (isOpen() && outside(e.target)) closeMenu(false);
    });
    document.addEventListener('focusin', function (e) {
      if (isOpen() && outside(e.target)) closeMenu(false);
    });
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && isOpen()) closeMenu(true);
    });
    // Widened past the narrow layout, the menu is part of the page again.
    var wide = function () { if (!NARROW.matches) closeMenu(false); };
    if (NARROW.addEventListener) NARROW.addEventListener('change', wide);
  }

  function dismiss(notice) {
    if (!notice.isConnected) return;
    var still = window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    if (still) { notice.remove(); return; }
    notice.classList.add('is-leaving');
    notice.addEventListener('transitionend', function () { notice.remove(); }, { once: true });
    setTimeout(function () { notice.remove(); }, 600);
  }

  // A success notice's own clock, stopped while it is pointed at or focused.
  function leaveByItself(notice) {
    var timer = null;
    var held = { pointer: false, focus: false };
    var start = function () {
      clearTimeout(timer);
      if (!held.pointer && !held.focus) timer = setTimeout(function () { dismiss(notice); }, NOTICE_SECONDS * 1000);
    };
    var hold = function (what, on) { held[what] = on; if (on) clearTimeout(timer); else start(); };
    notice.addEventListener('mouseenter', function () { hold('pointer', true); });
    notice.addEventListener('mouseleave', function () { hold('pointer', false); });
    notice.addEventListener('focusin', function () { hold('focus', true); });
    notice.addEventListener('focusout', function () { hold('focus', false); });
    start();
  }

  function wireNotices() {
    document.addEventListener('click', function (e) {
      var close = e.target.closest && e.target.closest('[data-floating-alert] .btn-close');
      if (close) close.closest('[data-floating-alert]').remove();
    });
    document.querySelectorAll('[data-floating-alert].alert-success').forEach(leaveByItself);
  }

  followBarHeight();
  wireMenu();
  wireNotices();
})();
