// Draws the Bolsa Família dashboard from the figures the server wrote into
// the page (beneficiarios, publico_ob, acompanhado, acompanhado_obrigatorio,
// identificados, pbf_extra), and the nominal list of the period narrowed by
// the form's sex, unit, team and micro-area, paged, searched and exported
// as CSV. Every value goes in as text.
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

  // ---- the nominal list -------------------------------------------------

  // The four selects of the form narrow the list; their values travel in
  // the address, so a new period keeps them.
  var FILTROS = ['sexo', 'unidade_saude', 'equipe_saude', 'ma_saude'];
  var COLUNAS = [
    { key: 'cd_nome', label: 'Nome' }, { key: 'cd_nis', label: 'NIS' }, { key: 'cd_dt_nasc', label: 'Nascimento' },
    { key: 'idade', label: 'Idade' }, { key: 'sexo', label: 'Sexo' }, { key: 'st_obrigatorio', label: 'Obrigatório' },
    { key: 'st_acomp', label: 'Acompanhamento' }, { key: 'pbf_regular', label: 'Regular' },
  ];
  var POR_PAGINA = 25;
  var lista = { vigencia: '', inicio: 0, total: 0, draw: 0 };

  function celula(chave, v) {
    if (v === null || v === undefined) return '';
    if (v === true) return 'Sim';
    if (v === false) return 'Não';
    if (chave === 'cd_dt_nasc') {
      var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(v));
      if (m) return m[3] + '/' + m[2] + '/' + m[1];
    }
    if (chave === 'pbf_regular' || chave === 'st_acomp') return v === 'SIM' ? 'Sim' : (v === 'NO' || v === 'NAO' ? 'Não' : String(v));
    return String(v);
  }

  // The request values of the list: the period, the four filters, the search.
  function valores(extra) {
    var q = new URLSearchParams();
    q.set('vigencia', lista.vigencia);
    FILTROS.forEach(function (id) {
      var sel = document.getElementById(id);
      if (sel && sel.value) q.set(id, sel.value);
    });
    var busca = document.getElementById('pbfBusca');
    if (busca && busca.value.trim()) q.set('search_value', busca.value.trim());
    Object.keys(extra || {}).forEach(function (k) { q.set(k, extra[k]); });
    return q;
  }

  function aviso(texto, erro) {
    var m = document.getElementById('pbfListaMsg');
    m.textContent = texto || '';
    m.className = 'pbf-msg' + (erro ? ' is-erro' : '');
  }

  function desenharLista(res) {
    var tabela = document.getElementById('pbfTabela');
    tabela.tHead.textContent = '';
    tabela.tBodies[0].textContent = '';
    var head = el('tr');
    COLUNAS.forEach(function (c) { head.appendChild(el('th', '', c.label)); });
    tabela.tHead.appendChild(head);
    var linhas = res.data || [];
    linhas.forEach(function (r) {
      var tr = el('tr');
      COLUNAS.forEach(function (c) { tr.appendChild(el('td', c.key === 'idade' ? 'is-num' : '', celula(c.key, r[c.key]))); });
      tabela.tBodies[0].appendChild(tr);
    });
    if (!linhas.length) {
      var vazio = el('tr');
      var td = el('td', 'pbf-empty', 'Nenhum beneficiário com estes filtros.');
      td.colSpan = COLUNAS.length;
      vazio.appendChild(td);
      tabela.tBodies[0].appendChild(vazio);
    }
    lista.total = Number(res.recordsFiltered) || 0;
    var paginas = Math.max(1, Math.ceil(lista.total / POR_PAGINA));
    var pagina = Math.floor(lista.inicio / POR_PAGINA) + 1;
    document.getElementById('pbfPagina').textContent = 'Página ' + pagina + ' de ' + paginas + ' (' +
      lista.total.toLocaleString('pt-BR') + ' de ' + (Number(res.recordsTotal) || 0).toLocaleString('pt-BR') + ' beneficiários)';
    document.getElementById('pbfAnterior').disabled = pagina <= 1;
    document.getElementById('pbfProxima').disabled = pagina >= paginas;
  }

  // One page of the list; an answer that a newer request overtook is dropped.
  function consultarLista() {
    if (!lista.vigencia || lista.vigencia === '000000') {
      aviso('Selecione a vigência para ver a lista nominal.', true);
      return Promise.resolve();
    }
    lista.draw += 1;
    var draw = lista.draw;
    aviso('Consultando...', false);
    var q = valores({ draw: String(draw), start: String(lista.inicio), length: String(POR_PAGINA) });
    return fetch('/painel/pbf_saude/search?' + q.toString(), { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (res) {
        if (draw !== lista.draw) return;
        if (!res || res.status === false || res.status === 'isset') {
          aviso((res && res.message) || 'Selecione a vigência para ver a lista nominal.', true);
          return;
        }
        aviso('', false);
        desenharLista(res);
      })
      .catch(function () { if (draw === lista.draw) aviso('Erro ao consultar lista nominal do PBF.', true); });
  }

  function exportar() {
    aviso('Gerando arquivo...', false);
    return fetch('/painel/pbf_saude/search?' + valores({ export_csv: '1' }).toString(), { credentials: 'same-origin' })
      .then(function (r) {
        var tipo = r.headers.get('Content-Type') || '';
        if (!r.ok || tipo.indexOf('text/csv') !== 0) {
          return r.json().catch(function () { return {}; }).then(function (res) {
            aviso(res.message || 'Não foi possível exportar a lista.', true);
          });
        }
        var m = /filename="([^"]+)"/.exec(r.headers.get('Content-Disposition') || '');
        var nome = m ? m[1] : 'pbf-' + lista.vigencia + '.csv';
        return r.blob().then(function (blob) {
          window.quorvelBaixarArquivo(blob, nome);
          aviso('Arquivo ' + nome + ' gerado.', false);
        });
      })
      .catch(function () { aviso('Não foi possível exportar a lista.', true); });
  }

  function bindList() {
    if (!document.getElementById('pbfLista')) return;
    var select = document.getElementById('vigencia');
    lista.vigencia = select ? select.value : '';
    var url = new URL(window.location.href);
    FILTROS.forEach(function (id) {
      var sel = document.getElementById(id);
      if (!sel) return;
      var escolhido = url.searchParams.get(id);
      // A value the new period does not list stays chosen all the same.
      if (escolhido && ![].some.call(sel.options, function (o) { return o.value === escolhido; })) {
        var o = el('option', '', escolhido);
        o.value = escolhido;
        sel.appendChild(o);
      }
      if (escolhido) sel.value = escolhido;
      sel.addEventListener('change', function () { lista.inicio = 0; consultarLista(); });
    });
    var recomecar = function () { lista.inicio = 0; consultarLista(); };
    document.getElementById('pbfBuscar').addEventListener('click', recomecar);
    document.getElementById('pbfBusca').addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); recomecar(); }
    });
    document.getElementById('pbfAnterior').addEventListener('click', function () {
      if (lista.inicio <= 0) return;
      lista.inicio = Math.max(0, lista.inicio - POR_PAGINA);
      consultarLista();
    });
    document.getElementById('pbfProxima').addEventListener('click', function () {
      if (lista.inicio + POR_PAGINA >= lista.total) return;
      lista.inicio += POR_PAGINA;
      consultarLista();
    });
    document.getElementById('pbfCsv').addEventListener('click', exportar);
    consultarLista();
  }

  // The period form keeps the address the page was opened with (its menu
  // page and configuration) and the list's filters, and changes only the
  // period.
  function bindPeriodForm() {
    var form = document.querySelector('form.pbf-filters');
    var select = document.getElementById('vigencia');
    if (!form || !select) return;
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var url = new URL(window.location.href);
      url.searchParams.set('vigencia', select.value);
      FILTROS.forEach(function (id) {
        var sel = document.getElementById(id);
        if (sel && sel.value) url.searchParams.set(id, sel.value);
        else url.searchParams.delete(id);
      });
      window.location.assign(url.toString());
    });
  }

  function start() {
    draw();
    bindPeriodForm();
    bindList();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
