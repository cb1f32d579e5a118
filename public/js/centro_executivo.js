// Charts of the client home page, drawn on its canvases from the payload in
// #v2ExecutiveData (year, production, coverage, finance). Plain canvas
// drawing; every label is drawn as text.
(function () {
  'use strict';

  function payload() {
    var node = document.getElementById('v2ExecutiveData');
    if (!node) return null;
    try { return JSON.parse(node.textContent || '{}'); } catch (e) { return null; }
  }

  function css(name, fallback) {
    var v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  }

  function prepare(id) {
    var canvas = document.getElementById(id);
    if (!canvas || !canvas.getContext) return null;
    var box = canvas.parentElement.getBoundingClientRect();
    var ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.floor(box.width * ratio));
    canvas.height = Math.max(1, Math.floor(box.height * ratio));
    canvas.style.width = box.width + 'px';
    canvas.style.height = box.height + 'px';
    var ctx = canvas.getContext('2d');
    ctx.scale(ratio, ratio);
    return { ctx: ctx, w: box.width, h: box.height };
  }

  function empty(c, text) {
    c.ctx.fillStyle = css('--v2-ink-2', '#64748b');
    c.ctx.font = '13px sans-serif';
    c.ctx.textAlign = 'center';
    c.ctx.fillText(text, c.w / 2, c.h / 2);
  }

  function bars(id, items, color) {
    var c = prepare(id);
    if (!c) return;
    if (!items.length) { empty(c, 'Sem dados para exibir.'); return; }
    var max = Math.max.apply(null, items.map(function (i) { return i.value; })) || 1;
    var gap = 8;
    var bw = Math.max(4, (c.w - gap * (items.length + 1)) / items.length);
    c.ctx.font = '11px sans-serif';
    c.ctx.textAlign = 'center';
    items.forEach(function (item, k) {
      var h = ((c.h - 30) * item.value) / max;
      var x = gap + k * (bw + gap);
      c.ctx.fillStyle = color;
      c.ctx.fillRect(x, c.h - 20 - h, bw, h);
      c.ctx.fillStyle = css('--v2-ink-2', '#64748b');
      c.ctx.fillText(String(item.label).slice(0, 12), x + bw / 2, c.h - 6);
    });
  }

  function draw(data) {
    var production = data.production || {};
    var coverage = data.coverage || {};
    var finance = data.finance || {};
    var accent = css('--concept-bom', '#0f766e');
    bars('v2ExecProduction', (production.months || []).map(function (m) { return { label: m.label || m.key, value: Number(m.total) || 0 }; }), accent);
    bars('v2ExecMix', (production.fichas || []).map(function (f) { return { label: f.label || f.key, value: Number(f.total) || 0 }; }), css('--concept-otimo', '#2563eb'));
    var where = 'units';
    function drawWhere() {
      var list = (where === 'teams' ? production.teams : production.units) || [];
      bars('v2ExecWhere', list.slice(0, 12).map(function (u) { return { label: u.label, value: Number(u.total) || 0 }; }), accent);
    }
    drawWhere();
    document.querySelectorAll('[data-exec-where]').forEach(function (button) {
      button.addEventListener('click', function () {
        where = button.getAttribute('data-exec-where');
        document.querySelectorAll('[data-exec-where]').forEach(function (b) { b.classList.toggle('is-active', b === button); });
        drawWhere();
      });
    });
    bars('v2ExecTerritory', (coverage.teams || []).slice(0, 12).map(function (t) { return { label: t.label, value: Number(t.updated) || 0 }; }), accent);
    var c = prepare('v2ExecFinance');
    if (c) {
      var pct = Math.max(0, Math.min(100, Number(finance.achieved) || 0));
      c.ctx.fillStyle = css('--v2-line', '#e2e8f0');
      c.ctx.fillRect(0, c.h / 2 - 10, c.w, 20);
      c.ctx.fillStyle = accent;
      c.ctx.fillRect(0, c.h / 2 - 10, (c.w * pct) / 100, 20);
    }
    document.documentElement.setAttribute('data-exec-drawn', '1');
  }

  function start() {
    var data = payload();
    if (data) draw(data);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
