// Draws the Bolsa Família dashboard from the figures the server wrote into
// the page (beneficiarios, publico_ob, acompanhado, acompanhado_obrigatorio,
// identificados, pbf_extra). Every value goes in as text.
(function () {
  'use strict';

  function sum(map) {
    var total = 0;
    Object.keys(map || {}).forEach(function (k) { total += Number(map[k]) || 0; });
    return total;
  }

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function pct(part, whole) {
    if (!whole) return '0,0%';
    return (Math.round((part * 1000) / whole) / 10).toFixed(1).replace('.', ',') + '%';
  }

  function card(host, label, value, note) {
    var box = el('article', 'pbf-card');
    box.appendChild(el('span', 'pbf-card-label', label));
    box.appendChild(el('strong', 'pbf-card-value', String(value)));
    box.appendChild(el('span', 'pbf-card-note', note));
    host.appendChild(box);
  }

  function bars(host, rows) {
    if (!host) return;
    if (!rows || !rows.length) {
      host.appendChild(el('p', 'pbf-empty', 'Sem dados para esta vigência.'));
      return;
    }
    rows.forEach(function (row) {
      var total = (Number(row.realizado) || 0) + (Number(row.pendente) || 0);
      var line = el('div', 'pbf-bar-row');
      line.appendChild(el('span', 'pbf-bar-label', row.label));
      var track = el('span', 'pbf-bar-track');
      var fill = el('i', 'pbf-bar-fill');
      fill.style.width = total ? ((100 * row.realizado) / total).toFixed(1) + '%' : '0%';
      track.appendChild(fill);
      line.appendChild(track);
      line.appendChild(el('span', 'pbf-bar-value', row.realizado + ' / ' + total));
      host.appendChild(line);
    });
  }

  function draw() {
    var cards = document.getElementById('pbfCards');
    if (!cards) return;
    var ben = window.beneficiarios || {};
    var acomp = window.acompanhado_obrigatorio || {};
    var ident = window.identificados || {};
    var extra = window.pbf_extra || {};
    var total = sum(ben);
    var obrig = Number(ben['Obrigatório']) || 0;
    var feitos = Number(acomp['Realizado']) || 0;
    card(cards, 'Beneficiários', total, obrig + ' com acompanhamento obrigatório');
    card(cards, 'Acompanhados', feitos, pct(feitos, obrig) + ' dos obrigatórios');
    card(cards, 'Pendentes', Number(acomp['Pendente']) || 0, 'obrigatórios sem acompanhamento');
    card(cards, 'Identificados no PEC', Number(ident['Identificados']) || 0, pct(Number(ident['Identificados']) || 0, total) + ' do total');

    var perfil = document.getElementById('pbfPerfil');
    var pub = window.publico_ob || {};
    var keys = Object.keys(pub);
    if (!keys.length) perfil.appendChild(el('p', 'pbf-empty', 'Sem dados para esta vigência.'));
    keys.forEach(function (k) {
      var line = el('div', 'pbf-bar-row');
      line.appendChild(el('span', 'pbf-bar-label', k));
      line.appendChild(el('span', 'pbf-bar-value', String(pub[k])));
      perfil.appendChild(line);
    });
    bars(document.getElementById('pbfEquipes'), extra.por_equipe);
    bars(document.getElementById('pbfMicroAreas'), extra.por_micro_area);

    var motivos = document.getElementById('pbfMotivos');
    if (!extra.motivos || !extra.motivos.length) {
      motivos.appendChild(el('p', 'pbf-empty', 'Nenhuma pendência registrada.'));
    } else {
      var table = el('table', 'pbf-table');
      var head = el('tr');
      ['Grupo', 'Motivo', 'Total'].forEach(function (h) { head.appendChild(el('th', '', h)); });
      table.appendChild(head);
      extra.motivos.forEach(function (m) {
        var tr = el('tr');
        tr.appendChild(el('td', '', m.grupo));
        tr.appendChild(el('td', '', m.motivo));
        tr.appendChild(el('td', 'is-num', String(m.total)));
        table.appendChild(tr);
      });
      motivos.appendChild(table);
    }
  }

  // The period form keeps the address the page was opened with (its menu
  // page and configuration) and changes only the period.
  function bindPeriodForm() {
    var form = document.querySelector('form.pbf-filters');
    var select = document.getElementById('vigencia');
    if (!form || !select) return;
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var url = new URL(window.location.href);
      url.searchParams.set('vigencia', select.value);
      window.location.assign(url.toString());
    });
  }

  function start() {
    draw();
    bindPeriodForm();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
