// Draws the Bolsa Família dashboard from the figures the server wrote into
// the page (beneficiarios, publico, publico_ob, acompanhado,
// acompanhado_obrigatorio, identificados, pbf_extra), the nominal list of
// the period narrowed by
// the form's sex, unit, team and micro-area and by the list's own status,
// bond and follow-up filters, ordered by a column, paged, searched and
// exported as CSV (a page that could not be read for a reason that passes
// is read again by itself); and the client's professional link of the public
// consultation, seen, created, renewed and revoked. Every value goes in as
// text.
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

  // A table of the categories of two maps, all beneficiaries and the
  // mandatory ones, in the order given and then in the maps' order (a
  // stored map may come back in another order), with the totals.
  function comparativo(host, titulo, todos, obrig, ordem) {
    if (!host) return;
    var chaves = [];
    ordem.concat(Object.keys(todos), Object.keys(obrig)).forEach(function (k) {
      if (chaves.indexOf(k) < 0 && (k in todos || k in obrig)) chaves.push(k);
    });
    if (!Object.keys(todos).length && !Object.keys(obrig).length) {
      host.appendChild(el('p', 'pbf-empty', 'Sem dados para esta vigência.'));
      return;
    }
    var table = el('table', 'pbf-table');
    var head = el('tr');
    [titulo, 'Todos', 'Obrigatórios'].forEach(function (h, i) { head.appendChild(el('th', i ? 'is-num' : '', h)); });
    table.appendChild(head);
    var linha = function (rotulo, a, b, cls) {
      var tr = el('tr', cls);
      tr.appendChild(el('td', '', rotulo));
      tr.appendChild(el('td', 'is-num', a.toLocaleString('pt-BR')));
      tr.appendChild(el('td', 'is-num', b.toLocaleString('pt-BR')));
      table.appendChild(tr);
    };
    chaves.forEach(function (k) { linha(k, Number(todos[k]) || 0, Number(obrig[k]) || 0, ''); });
    linha('Total', sum(todos), sum(obrig), 'pbf-total');
    host.appendChild(table);
  }

  // Where the period's last load stands: a load that did not end (failed,
  // cut off or still running) is told in place of the period's figures.
  function cargaTerminada(carga) { return !carga || !carga.status || carga.status === 'success'; }

  function avisoCarga(carga) {
    var p = document.getElementById('pbfCargaAviso');
    if (!p) return;
    var terminada = cargaTerminada(carga);
    p.hidden = terminada;
    p.textContent = terminada ? '' : (carga.aviso || 'A última carga desta vigência não terminou.');
    ['pbfCards', 'pbfGrade'].forEach(function (id) {
      var bloco = document.getElementById(id);
      if (bloco) bloco.hidden = !terminada;
    });
  }

  function draw() {
    var cards = document.getElementById('pbfCards');
    if (!cards) return;
    avisoCarga(window.pbf_carga);
    if (!cargaTerminada(window.pbf_carga)) return;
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

    // Profile and follow-up of every beneficiary beside those of the
    // mandatory ones; a category the period lacks counts 0.
    comparativo(document.getElementById('pbfPerfil'), 'Perfil', window.publico || {}, window.publico_ob || {},
      ['Criança', 'Gestante', 'Outros']);
    comparativo(document.getElementById('pbfAcompanhado'), 'Acompanhamento', window.acompanhado || {}, acomp,
      ['Realizado', 'Pendente']);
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
  // `order` is the column's number in the search's ordering; NIS has none.
  var COLUNAS = [
    { key: 'cd_nome', label: 'Nome', order: 5 }, { key: 'cd_nis', label: 'NIS' },
    { key: 'cd_dt_nasc', label: 'Nascimento', order: 6 }, { key: 'idade', label: 'Idade', order: 7 },
    { key: 'sexo', label: 'Sexo', order: 8 }, { key: 'st_obrigatorio', label: 'Obrigatório', order: 9 },
    { key: 'st_acomp', label: 'Acompanhamento', order: 10 }, { key: 'pbf_regular', label: 'Regular', order: 0 },
  ];
  var POR_PAGINA = 25;
  var lista = { vigencia: '', inicio: 0, total: 0, draw: 0, ordem: 5, sentido: 'asc' };
  // The period's load as the page tells it now (first as the server drew it).
  var cargaMostrada = window.pbf_carga;

  // The list's own filters (status flags, bond and follow-up), sent as they are.
  function situacoes() { return [].slice.call(document.querySelectorAll('[data-pbf-status]')); }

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
    situacoes().forEach(function (campo) {
      var v = campo.value.trim();
      if (v) q.set(campo.id, v);
    });
    var busca = document.getElementById('pbfBusca');
    if (busca && busca.value.trim()) q.set('search_value', busca.value.trim());
    q.set('order_column', String(lista.ordem));
    q.set('order_dir', lista.sentido);
    Object.keys(extra || {}).forEach(function (k) { q.set(k, extra[k]); });
    return q;
  }

  var R = window.Respostas;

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
    COLUNAS.forEach(function (c) {
      var th = el('th', '', c.label);
      if (c.order !== undefined) {
        th.dataset.order = String(c.order);
        th.tabIndex = 0;
        th.title = 'Ordenar por ' + c.label.toLowerCase();
        th.setAttribute('aria-sort', c.order === lista.ordem ? (lista.sentido === 'desc' ? 'descending' : 'ascending') : 'none');
      }
      head.appendChild(th);
    });
    tabela.tHead.appendChild(head);
    var linhas = res.data || [];
    head.appendChild(el('th', '', ''));
    linhas.forEach(function (r) {
      var tr = el('tr');
      COLUNAS.forEach(function (c) { tr.appendChild(el('td', c.key === 'idade' ? 'is-num' : '', celula(c.key, r[c.key]))); });
      var acao = el('td');
      var botao = el('button', 'pbf-secondary pbf-acomp-abrir', 'Acompanhamentos');
      botao.type = 'button';
      botao.addEventListener('click', function () { acompanhamentos(r); });
      acao.appendChild(botao);
      tr.appendChild(acao);
      tr.dataset.beneficiario = String(r.id_cd_beneficiario);
      tabela.tBodies[0].appendChild(tr);
    });
    if (!linhas.length) {
      var vazio = el('tr');
      var td = el('td', 'pbf-empty', 'Nenhum beneficiário com estes filtros.');
      td.colSpan = COLUNAS.length + 1;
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

  // A page of the list that could not be read for a reason that passes (no
  // answer, the server or its database away) is read again by itself; a
  // refusal or an ended session is not.
  var RELEITURA_MS = 15000;
  var releitura = null;

  // One page of the list; an answer that a newer request overtook is dropped.
  function consultarLista() {
    clearTimeout(releitura);
    if (!lista.vigencia || lista.vigencia === '000000') {
      aviso('Selecione a vigência para ver a lista nominal.', true);
      return Promise.resolve();
    }
    lista.draw += 1;
    var draw = lista.draw;
    aviso('Consultando...', false);
    var q = valores({ draw: String(draw), start: String(lista.inicio), length: String(POR_PAGINA) });
    return R.pedir('/painel/pbf_saude/search?' + q.toString())
      .then(function (r) {
        if (draw !== lista.draw) return;
        var res = r.corpo;
        if (!r.ok) {
          var passa = R.passageira(r);
          aviso(passa ? R.novaTentativa(r.msg, RELEITURA_MS) : r.msg, true);
          listaFalhou(r.msg);
          if (passa) releitura = setTimeout(consultarLista, RELEITURA_MS);
          return;
        }
        if (res.status === 'isset') {
          aviso(res.message || 'Selecione a vigência para ver a lista nominal.', true);
          return;
        }
        if (!cargaTerminada(res.carga)) {
          // The notice above stands for the whole period; the list says
          // it once, in its rows' place, and a live load's end is looked
          // for by reading again.
          cargaMostrada = res.carga;
          avisoCarga(res.carga);
          aviso('', false);
          listaFalhou(res.carga.aviso);
          if (res.carga.status === 'running') releitura = setTimeout(consultarLista, RELEITURA_MS);
          return;
        }
        aviso('', false);
        // The load the page told has ended: the period's figures are the
        // server's to draw, so the page is drawn again with its choices.
        if (!cargaTerminada(cargaMostrada)) {
          document.getElementById('pbfCargaAviso').hidden = true;
          aviso('A carga desta vigência terminou. Atualizando os números...', false);
          window.location.assign(enderecoDaVigencia(lista.vigencia));
          return;
        }
        desenharLista(res);
      })
      .catch(function () { if (draw === lista.draw) aviso('Erro ao consultar lista nominal do PBF.', true); });
  }

  // A page that could not be read: its words in the table's place, with no
  // count or pager of an earlier page.
  function listaFalhou(msg) {
    var tabela = document.getElementById('pbfTabela');
    R.naTabela(tabela.tBodies[0], msg);
    lista.total = 0;
    document.getElementById('pbfPagina').textContent = '';
    document.getElementById('pbfAnterior').disabled = true;
    document.getElementById('pbfProxima').disabled = true;
  }

  function exportar() {
    aviso('Gerando arquivo...', false);
    return fetch('/painel/pbf_saude/search?' + valores({ export_csv: '1' }).toString(), { credentials: 'same-origin' })
      .then(function (r) {
        var tipo = r.headers.get('Content-Type') || '';
        if (!r.ok || tipo.indexOf('text/csv') !== 0) {
          return R.ler(r).then(function (x) {
            aviso(x.ok ? x.corpo.message || 'Não foi possível exportar a lista.' : x.msg, true);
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

  // A click on a sortable header orders by it; a second click turns the direction.
  function ordenar(th) {
    var ordem = Number(th.dataset.order);
    lista.sentido = ordem === lista.ordem && lista.sentido === 'asc' ? 'desc' : 'asc';
    lista.ordem = ordem;
    lista.inicio = 0;
    consultarLista();
  }

  // The flag selects offer yes and no. The bond and follow-up filters come
  // from the server, with the units the period's rows carry, and only
  // those some row can answer.
  function prepararSituacoes() {
    document.querySelectorAll('select[data-pbf-flag]').forEach(function (sel) {
      [['', 'Todos'], ['SIM', 'Sim'], ['NAO', 'Não']].forEach(function (p) {
        var o = el('option', '', p[1]);
        o.value = p[0];
        sel.appendChild(o);
      });
    });
  }

  function bindList() {
    if (!document.getElementById('pbfLista')) return;
    prepararSituacoes();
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
    situacoes().forEach(function (campo) { campo.addEventListener('change', recomecar); });
    var cabecalho = document.getElementById('pbfTabela').tHead;
    cabecalho.addEventListener('click', function (e) {
      var th = e.target.closest('th[data-order]');
      if (th) ordenar(th);
    });
    cabecalho.addEventListener('keydown', function (e) {
      var th = e.target.closest('th[data-order]');
      if (th && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); ordenar(th); }
    });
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
      window.location.assign(enderecoDaVigencia(select.value));
    });
  }

  // The page's address for `vigencia` with the form's filters.
  function enderecoDaVigencia(vigencia) {
    var url = new URL(window.location.href);
    url.searchParams.set('vigencia', vigencia);
    FILTROS.forEach(function (id) {
      var sel = document.getElementById(id);
      if (sel && sel.value) url.searchParams.set(id, sel.value);
      else url.searchParams.delete(id);
    });
    return url.toString();
  }

  // ---- a beneficiary's follow-up records -------------------------------

  var ACOMP = [
    { key: 'dt_atend', label: 'Data' }, { key: 'ds_tipo_ficha', label: 'Ficha' }, { key: 'no_prof', label: 'Profissional' },
    { key: 'no_cnes', label: 'Unidade' }, { key: 'equipe', label: 'Equipe' }, { key: 'peso', label: 'Peso' },
    { key: 'altura', label: 'Altura' }, { key: 'st_vacina', label: 'Vacinação' }, { key: 'dt_dum', label: 'DUM' },
    { key: 'st_gravidez', label: 'Gravidez' }, { key: 'idade_gesta', label: 'Idade gestacional' },
    { key: 'st_prenatal', label: 'Pré-natal' },
  ];

  function dataBr(v) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(v || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : (v === null || v === undefined ? '' : String(v));
  }

  // The follow-up records of one beneficiary in the list's period.
  function acompanhamentos(r) {
    var painel = document.getElementById('pbfAcomp');
    var msg = document.getElementById('pbfAcompMsg');
    var tabela = document.getElementById('pbfAcompTabela');
    painel.hidden = false;
    document.getElementById('pbfAcompTitulo').textContent = 'Acompanhamentos de ' + (r.cd_nome || 'beneficiário') + ' na vigência';
    tabela.tHead.textContent = '';
    tabela.tBodies[0].textContent = '';
    msg.textContent = 'Consultando...';
    msg.className = 'pbf-msg';
    painel.dataset.estado = 'carregando';
    var q = new URLSearchParams();
    q.set('vigencia', lista.vigencia);
    q.set('id_beneficiario', String(r.id_cd_beneficiario));
    return R.pedir('/painel/pbf_saude/acompanhamento_visualizacao?' + q.toString())
      .then(function (x) {
        var res = x.corpo;
        if (!x.ok || !Array.isArray(res)) {
          msg.textContent = x.ok ? 'Não foi possível ler os acompanhamentos.' : x.msg;
          msg.className = 'pbf-msg is-erro';
          return;
        }
        var head = el('tr');
        ACOMP.forEach(function (c) { head.appendChild(el('th', '', c.label)); });
        tabela.tHead.appendChild(head);
        res.forEach(function (a) {
          var tr = el('tr');
          ACOMP.forEach(function (c) {
            var v = a[c.key];
            tr.appendChild(el('td', '', c.key.indexOf('dt_') === 0 ? dataBr(v) : (v === null || v === undefined ? '' : String(v))));
          });
          tr.dataset.acomp = String(a.id_cd_acomp);
          tabela.tBodies[0].appendChild(tr);
        });
        msg.textContent = res.length + ' registro(s) de acompanhamento.';
      })
      .catch(function () {
        msg.textContent = 'Não foi possível ler os acompanhamentos.';
        msg.className = 'pbf-msg is-erro';
      })
      .then(function () {
        painel.dataset.estado = 'pronto';
        painel.scrollIntoView({ block: 'nearest' });
      });
  }

  // ---- the period's load, stage by stage -----------------------------

  var ETAPAS = ['BENEFICIARIO', 'CIDADAO_PEC', 'FAI', 'FVDT', 'FAC', 'FP', 'VINCULO', 'ACOMP'];
  var NOMES_DAS_ETAPAS = {
    BENEFICIARIO: 'Beneficiários', CIDADAO_PEC: 'Cidadãos do PEC', FAI: 'Atendimento individual', FVDT: 'Visita domiciliar',
    FAC: 'Atividade coletiva', FP: 'Procedimentos', VINCULO: 'Vínculo', ACOMP: 'Acompanhamento',
  };

  function cargaAviso(texto, erro) {
    var m = document.getElementById('pbfCargaMsg');
    m.textContent = texto || '';
    m.className = 'pbf-msg' + (erro ? ' is-erro' : '');
  }

  function cargaPost(caminho, campos) {
    var corpo = new URLSearchParams();
    Object.keys(campos).forEach(function (k) { corpo.set(k, campos[k]); });
    var token = typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '';
    corpo.set('csrf_token', token);
    return fetch(caminho, {
      method: 'POST', credentials: 'same-origin', body: corpo,
      headers: { Accept: 'application/json', 'X-CSRF-Token': token },
    }).then(R.ler, R.semRede).then(R.corpoDe);
  }

  function vigenciaEscolhida() {
    var sel = document.getElementById('vigencia');
    return sel ? sel.value : lista.vigencia;
  }

  function conferir() {
    cargaAviso('Conferindo a vigência no PEC...', false);
    return cargaPost('/painel/pbf_saude/carga_pbf_esus', { vigencia: vigenciaEscolhida() }).then(function (res) {
      cargaAviso(res.message || res.detail || 'Não foi possível conferir a vigência.', res.status !== true);
    }, function () { cargaAviso('Não foi possível conferir a vigência.', true); });
  }

  function linhaDaEtapa(etapa) {
    return document.querySelector('#pbfCargaEtapas tr[data-etapa="' + etapa + '"]');
  }

  function marcarEtapa(etapa, situacao, total) {
    var tr = linhaDaEtapa(etapa);
    tr.cells[1].textContent = situacao;
    if (total === null) tr.cells[2].textContent = '—';
    else if (total !== undefined) tr.cells[2].textContent = Number(total).toLocaleString('pt-BR');
  }

  // The stages after a failed one do not run: none of them reads as waiting
  // or as a count of rows.
  function naoExecutadas(desde) {
    ETAPAS.slice(desde).forEach(function (etapa) {
      var tr = linhaDaEtapa(etapa);
      tr.cells[1].textContent = 'Não executada';
      tr.cells[2].textContent = '—';
    });
  }

  // Every stage in order, each repeated while the server says it has more;
  // the mode says whether the stages start over and whether the period's
  // data is removed first.
  function executar() {
    var botao = document.getElementById('pbfCargaExecutar');
    var modo = document.getElementById('pbfCargaModo').value;
    var lote = document.getElementById('pbfCargaLote').value;
    var vigencia = vigenciaEscolhida();
    var corpo = document.getElementById('pbfCargaEtapas').tBodies[0];
    corpo.textContent = '';
    ETAPAS.forEach(function (etapa) {
      var tr = el('tr');
      tr.dataset.etapa = etapa;
      [NOMES_DAS_ETAPAS[etapa], 'Aguardando', '—'].forEach(function (t, i) { tr.appendChild(el('td', i === 2 ? 'is-num' : '', t)); });
      corpo.appendChild(tr);
    });
    document.getElementById('pbfCargaEtapas').hidden = false;
    botao.disabled = true;
    var painel = document.getElementById('pbfCarga');
    painel.dataset.estado = 'executando';
    function passo(i, primeiro, acumulado) {
      if (i >= ETAPAS.length) {
        cargaAviso('Carga da vigência ' + vigencia + ' concluída. Atualize a página para ver os números novos.', false);
        return Promise.resolve(true);
      }
      var etapa = ETAPAS[i];
      var campos = { script: etapa, vigencia: vigencia, base: typeof DEFAULT_BASE === 'string' ? DEFAULT_BASE : '' };
      if (lote) campos.limit = lote;
      if (primeiro && modo !== 'continuar' && (modo === 'recomecar' || etapa === 'BENEFICIARIO')) campos.reset = '1';
      if (primeiro && modo === 'completa' && etapa === 'BENEFICIARIO') campos.full_refresh = '1';
      marcarEtapa(etapa, 'Em andamento', acumulado);
      cargaAviso('Etapa ' + NOMES_DAS_ETAPAS[etapa] + ': processando...', false);
      return cargaPost('/painel/pbf_saude/carga_pbf_esus_processamento', campos).then(function (res) {
        if (res.status !== true) {
          // Rows this stage loaded before it failed are counted; none, no count.
          marcarEtapa(etapa, 'Erro', acumulado || null);
          naoExecutadas(i + 1);
          cargaAviso(res.message || res.detail || 'Falha na carga.', true);
          return false;
        }
        var total = acumulado + (Number(res.total) || 0);
        if (res.hasMore) {
          marcarEtapa(etapa, 'Em andamento', total);
          return passo(i, false, total);
        }
        marcarEtapa(etapa, 'Concluída', total);
        return passo(i + 1, true, 0);
      });
    }
    return passo(0, true, 0).catch(function () { cargaAviso('Falha na carga.', true); }).then(function () {
      botao.disabled = false;
      painel.dataset.estado = 'pronto';
    });
  }

  function bindCarga() {
    var conferirBotao = document.getElementById('pbfCargaConferir');
    if (!conferirBotao) return;
    conferirBotao.addEventListener('click', conferir);
    document.getElementById('pbfCargaExecutar').addEventListener('click', executar);
  }

  // ---- the professional link of the public consultation --------------

  var LINK = '/painel/pbf_saude/link_profissional';
  var CONFIRMAR = {
    renovar: 'Renovar o link profissional? O endereço atual deixa de abrir e os profissionais identificados precisam entrar de novo.',
    revogar: 'Revogar o link profissional? A consulta pública do município fica fechada até um novo link ser gerado.',
  };
  var FEITO = { gerar: 'Link profissional gerado.', renovar: 'Link profissional renovado.', revogar: 'Link profissional revogado.' };

  function linkAviso(texto, erro) {
    var m = document.getElementById('pbfLinkMsg');
    m.textContent = texto || '';
    m.className = 'pbf-msg' + (erro ? ' is-erro' : '');
  }

  function mostrarLink(res) {
    var url = (res && res.url) || '';
    document.getElementById('pbfLinkUrl').value = url;
    document.getElementById('pbfLinkGerar').hidden = !!url;
    ['pbfLinkCopiar', 'pbfLinkRenovar', 'pbfLinkRevogar'].forEach(function (id) { document.getElementById(id).hidden = !url; });
  }

  // The link read on opening is read again by itself after a reading that
  // failed for a reason that passes; a change of it (an action) never is.
  var linkFalhou = R.releitura(function () { link(''); });

  // Reads (no action) or changes the link; the answer is the link as it is now.
  function link(acao) {
    linkFalhou.parar();
    var pedido = acao
      ? fetch(LINK + '?acao=' + encodeURIComponent(acao), {
        method: 'POST', credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-CSRF-Token': typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '' },
      })
      : fetch(LINK, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    return pedido.then(R.ler, R.semRede).then(function (x) {
      var res = R.corpoDe(x);
      if (res.status !== true) {
        var falha = res.message || res.detail || 'Não foi possível ler o link profissional.';
        linkAviso(acao || x.ok ? falha : linkFalhou(x), true);
        return;
      }
      mostrarLink(res);
      linkAviso(acao ? FEITO[acao] : (res.url ? '' : 'Nenhum link ativo: gere um para os profissionais.'), false);
    }).catch(function () { linkAviso('Não foi possível ler o link profissional.', true); });
  }

  function bindLink() {
    if (!document.getElementById('pbfLink')) return;
    ['gerar', 'renovar', 'revogar'].forEach(function (acao) {
      var id = 'pbfLink' + acao.charAt(0).toUpperCase() + acao.slice(1);
      document.getElementById(id).addEventListener('click', function () {
        if (CONFIRMAR[acao] && !window.confirm(CONFIRMAR[acao])) return;
        link(acao);
      });
    });
    document.getElementById('pbfLinkCopiar').addEventListener('click', function () {
      var campo = document.getElementById('pbfLinkUrl');
      var feito = function () { linkAviso('Endereço copiado.', false); };
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(campo.value).then(feito, function () { campo.select(); });
      } else {
        campo.select();
        if (document.execCommand && document.execCommand('copy')) feito();
      }
    });
    link('');
  }

  function start() {
    draw();
    bindPeriodForm();
    bindList();
    bindLink();
    bindCarga();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
