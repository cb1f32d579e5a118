// The analytics page: picks a view of the catalogue and a period (held to
// the months the view allows), runs the report (totals, one bar chart per
// breakdown, the nominal list and, for home visits, the map of their
// points; the production summary's record types and the time sheet's month
// calendar in their own card), narrows it by the values of each breakdown,
// and downloads the list as CSV or PDF. Its second card runs the
// vaccination active search and keeps the client's saved campaigns. Every
// value from the server is shown as text; the map has no tile layer, so the
// page reaches no host but its own.
(function () {
  'use strict';

  var ROTA = '/painel/inteligencia';
  var estado = { catalogo: [], visao: '', pagina: 1, paginas: 1, filtros: {}, graficos: [], mapa: null, campanhas: [],
    pedido: null, opcoes: null, temLista: true };

  function $(id) { return document.getElementById(id); }

  function mensagem(id, texto, ok) {
    var el = $(id);
    el.textContent = texto || '';
    el.className = 'iaps-msg ' + (ok ? 'iaps-ok' : 'iaps-erro');
  }

  function base() { return typeof DEFAULT_BASE === 'string' ? DEFAULT_BASE : ''; }

  function corpo(extra) {
    var body = { base: base(), csrf_token: typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '' };
    Object.keys(extra || {}).forEach(function (k) { body[k] = extra[k]; });
    return JSON.stringify(body);
  }

  // The answer of a route with its HTTP status: { http, res }.
  function pedir(caminho, dados, sinal) {
    return fetch(ROTA + caminho, {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: corpo(dados),
      signal: sinal,
    }).then(function (r) {
      return r.json().catch(function () { return { status: false, message: 'Resposta inválida do servidor.' }; })
        .then(function (res) { return { http: r.status, res: res || {} }; });
    });
  }

  function postar(caminho, dados, sinal) {
    return pedir(caminho, dados, sinal).then(function (r) { return r.res; });
  }

  function texto(v) { return v === null || v === undefined ? '' : String(v); }

  // A period bound of the report (20240301) as the date field's text (2024-03-01).
  function dataIso(v) {
    var t = texto(v).replace(/\D/g, '');
    return t.length === 8 ? t.slice(0, 4) + '-' + t.slice(4, 6) + '-' + t.slice(6, 8) : '';
  }

  // ---- the report ------------------------------------------------------

  // The catalogue entry of a view.
  function visaoDoCatalogo(chave) {
    return estado.catalogo.filter(function (c) { return c.key === chave; })[0];
  }

  // The view's default breakdowns, with the team one added where the view has it.
  function dimensoes() {
    var v = visaoDoCatalogo(estado.visao);
    if (!v) return null;
    var lista = (v.default_dimensions || []).slice();
    var temEquipe = (v.dimensions || []).some(function (d) { return d.key === 'equipe'; });
    if (temEquipe && lista.indexOf('equipe') < 0) lista.push('equipe');
    return lista.length ? lista : null;
  }

  function recorte() {
    var filtros = {};
    Object.keys(estado.filtros).forEach(function (k) { if (estado.filtros[k]) filtros[k] = [estado.filtros[k]]; });
    return {
      view: estado.visao, start: $('iapsInicio').value || null, end: $('iapsFim').value || null,
      search: $('iapsBusca').value, filters: filtros, dimensions: dimensoes(), page: estado.pagina,
    };
  }

  function preencherCatalogo(catalogo) {
    if (!catalogo || !catalogo.length || estado.catalogo.length) return;
    estado.catalogo = catalogo;
    var sel = $('iapsVisao');
    var grupos = {};
    catalogo.forEach(function (v) {
      var g = grupos[v.group];
      if (!g) {
        g = document.createElement('optgroup');
        g.label = texto(v.group);
        grupos[v.group] = g;
        sel.appendChild(g);
      }
      var o = document.createElement('option');
      o.value = texto(v.key);
      o.textContent = texto(v.label);
      g.appendChild(o);
    });
    sel.value = estado.visao;
  }

  // The production summary's totals are one flat record of counts.
  var TOTAIS_DO_RESUMO = {
    order: ['registrations', 'production', 'total', 'identified', 'unidentified'],
    labels: { registrations: 'Cadastros', production: 'Produção', total: 'Total de registros', identified: 'Identificados',
      unidentified: 'Não identificados' },
  };

  function mostrarTotais(host, totais) {
    host.textContent = '';
    if (!totais.values && !totais.order) {
      totais = { order: TOTAIS_DO_RESUMO.order, labels: TOTAIS_DO_RESUMO.labels, values: totais };
    }
    (totais.order || Object.keys(totais.values || {})).forEach(function (k) {
      if (!Object.prototype.hasOwnProperty.call(totais.values || {}, k)) return;
      var dt = document.createElement('dt');
      dt.textContent = texto((totais.labels || {})[k] || k);
      var dd = document.createElement('dd');
      dd.textContent = Number((totais.values || {})[k] || 0).toLocaleString('pt-BR');
      dd.dataset.total = k;
      host.appendChild(dt);
      host.appendChild(dd);
    });
  }

  // A breakdown row's figure: `total` in the views, `count` in the production summary.
  function valorDaLinha(r) { return Number(r.total !== undefined && r.total !== null ? r.total : r.count) || 0; }

  function mostrarGraficos(quebras) {
    estado.graficos.forEach(function (g) { g.destroy(); });
    estado.graficos = [];
    var host = $('iapsGraficos');
    host.textContent = '';
    (quebras || []).forEach(function (q) {
      var bloco = document.createElement('figure');
      bloco.className = 'iaps-grafico';
      bloco.dataset.dimensao = texto(q.key);
      var titulo = document.createElement('figcaption');
      titulo.textContent = texto(q.label);
      var caixa = document.createElement('div');
      caixa.className = 'iaps-grafico-caixa';
      var tela = document.createElement('canvas');
      caixa.appendChild(tela);
      bloco.appendChild(titulo);
      bloco.appendChild(caixa);
      host.appendChild(bloco);
      var linhas = q.rows || [];
      estado.graficos.push(new Chart(tela, {
        type: 'bar',
        data: {
          labels: linhas.map(function (r) { return texto(r.label); }),
          datasets: [{ label: texto(q.label), data: linhas.map(valorDaLinha),
            backgroundColor: '#416c8a' }],
        },
        // Counts: whole figures on the value axis, in Brazilian number format.
        options: { responsive: true, maintainAspectRatio: false, animation: false, locale: 'pt-BR',
          plugins: { legend: { display: false } }, scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
      }));
    });
  }

  function mostrarMapa(pontos, contorno) {
    var card = $('iapsMapaCard');
    if (!pontos || !pontos.length) {
      card.hidden = true;
      return;
    }
    card.hidden = false;
    if (estado.mapa) estado.mapa.remove();
    var mapa = L.map('iapsMapa', { attributionControl: false });
    estado.mapa = mapa;
    var camadas = [];
    try {
      if (contorno && (contorno.type || (Array.isArray(contorno) && contorno.length && contorno[0].type))) {
        camadas.push(L.geoJSON(contorno, { style: { color: '#416c8a', weight: 2, fill: false } }).addTo(mapa));
      }
    } catch (e) {
      // an outline the map cannot read is left out; the points still show
    }
    var limites = [];
    pontos.forEach(function (p) {
      var lat = Number(p.lat), lng = Number(p.lng);
      if (!isFinite(lat) || !isFinite(lng)) return;
      limites.push([lat, lng]);
      var marca = L.circleMarker([lat, lng], { radius: 6, color: '#b91c1c', weight: 1, fillOpacity: 0.7 }).addTo(mapa);
      var legenda = document.createElement('div');
      [texto(p.tipo_visita), texto(p.equipe), 'Microárea ' + texto(p.microarea), texto(p.desfecho)].forEach(function (t) {
        var linha = document.createElement('div');
        linha.textContent = t;
        legenda.appendChild(linha);
      });
      marca.bindPopup(legenda);
    });
    if (limites.length) mapa.fitBounds(limites, { padding: [24, 24], maxZoom: 15 });
    else mapa.setView([-15, -50], 4);
  }

  // A date of the list (20240320, 2024-03-20 or 2024-03-20T10:00) as 20/03/2024; other values as they come.
  function celulaDeData(chave, v) {
    if (!/^(data|dt)(_|$)/.test(texto(chave))) return texto(v);
    var m = /^(\d{4})-?(\d{2})-?(\d{2})(?:$|[T ])/.exec(texto(v));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : texto(v);
  }

  function mostrarTabela(tabela, dados) {
    var cabeca = tabela.tHead, corpoT = tabela.tBodies[0];
    cabeca.textContent = '';
    corpoT.textContent = '';
    var colunas = dados.columns || [];
    var tr = document.createElement('tr');
    colunas.forEach(function (c) {
      var th = document.createElement('th');
      th.textContent = texto(c.label);
      tr.appendChild(th);
    });
    cabeca.appendChild(tr);
    (dados.rows || []).forEach(function (linha) {
      var r = document.createElement('tr');
      colunas.forEach(function (c) {
        var td = document.createElement('td');
        td.textContent = celulaDeData(c.key, linha[c.key]);
        r.appendChild(td);
      });
      corpoT.appendChild(r);
    });
  }

  // The filter of one breakdown, made on its first report; a choice runs the report again.
  function filtroDaDimensao(dimensao, rotulo) {
    var host = $('iapsFiltrosDimensao');
    var sel = host.querySelector('select[data-dimensao="' + CSS.escape(dimensao) + '"]');
    if (sel) return sel;
    var label = document.createElement('label');
    label.textContent = rotulo + ' ';
    sel = document.createElement('select');
    sel.className = 'form-select';
    sel.dataset.dimensao = dimensao;
    label.appendChild(sel);
    host.appendChild(label);
    sel.addEventListener('change', function () {
      estado.filtros[dimensao] = sel.value;
      estado.pagina = 1;
      consultar();
    });
    return sel;
  }

  function preencherFiltro(sel, dimensao, opcoes) {
    var escolhido = estado.filtros[dimensao] || '';
    sel.textContent = '';
    var todos = document.createElement('option');
    todos.value = '';
    todos.textContent = 'Todos';
    sel.appendChild(todos);
    (opcoes || []).forEach(function (o) {
      // The value a filter takes: the time sheet's coded value, the summary's
      // organisational value, or the label the other views filter on.
      var valor = o.filter_value !== undefined && o.filter_value !== null ? o.filter_value
        : (o.value !== undefined && o.value !== null ? o.value : o.label);
      var op = document.createElement('option');
      op.value = texto(valor);
      op.textContent = texto(o.label) + (o.total !== undefined ? ' (' + Number(o.total || 0).toLocaleString('pt-BR') + ')' : '');
      sel.appendChild(op);
    });
    sel.value = escolhido;
    sel.disabled = !!(estado.pedido && estado.pedido.exclusivo);
  }

  // The values of every breakdown for the current period, in one request
  // that a newer report cancels.
  function carregarOpcoes(quebras) {
    if (estado.opcoes) estado.opcoes.abort();
    var chaves = [];
    var selects = {};
    (quebras || []).forEach(function (q) {
      var chave = texto(q.key);
      selects[chave] = filtroDaDimensao(chave, texto(q.label));
      chaves.push(chave);
    });
    if (!chaves.length) return;
    var sinal = new AbortController();
    estado.opcoes = sinal;
    var r = recorte();
    postar('/opcoes', { view: estado.visao, dimensions: chaves, start: r.start, end: r.end }, sinal.signal).then(function (res) {
      if (sinal.signal.aborted) return;
      var porDimensao = res.options_by_dimension || {};
      chaves.forEach(function (chave) { preencherFiltro(selects[chave], chave, porDimensao[chave]); });
    }).catch(function () { /* a newer report took its place, or the options stay as they were */ });
  }

  // The production summary's organisational filters come with the report.
  var FILTROS_DO_RESUMO = { unidade: 'Unidade de saúde', equipe: 'Equipe', profissional: 'Profissional', cbo: 'CBO' };

  function filtrosDoResumo(opcoes) {
    Object.keys(FILTROS_DO_RESUMO).forEach(function (chave) {
      if (!Array.isArray(opcoes[chave])) return;
      preencherFiltro(filtroDaDimensao(chave, FILTROS_DO_RESUMO[chave]), chave, opcoes[chave]);
    });
  }

  // The time sheet's month: one row per professional, one column per day,
  // each cell the day's records; the last row sums the days.
  function mostrarCalendario(cal) {
    var m = /^(\d{4})-(\d{2})$/.exec(texto(cal.month));
    $('iapsResumoTitulo').textContent = 'Calendário do mês' + (m ? ' ' + m[2] + '/' + m[1] : '');
    var dias = cal.days || [];
    var chaveDoDia = function (d) { return m ? m[1] + m[2] + (d < 10 ? '0' : '') + d : ''; };
    var colunas = [{ key: 'profissional', label: 'Profissional' }];
    dias.forEach(function (d) { colunas.push({ key: 'd' + d, label: String(d) }); });
    colunas.push({ key: 'total', label: 'Total' });
    var somaDia = {};
    var linhas = (cal.rows || []).map(function (r) {
      var linha = { profissional: texto(r.professional) };
      var total = 0;
      dias.forEach(function (d) {
        var c = (r.days || {})[chaveDoDia(d)];
        var n = c ? Number(c.production) || 0 : 0;
        total += n;
        somaDia[d] = (somaDia[d] || 0) + n;
        linha['d' + d] = n ? n.toLocaleString('pt-BR') : '';
      });
      linha.total = total.toLocaleString('pt-BR');
      return linha;
    });
    var rodape = { profissional: 'Total' };
    dias.forEach(function (d) { rodape['d' + d] = somaDia[d] ? somaDia[d].toLocaleString('pt-BR') : ''; });
    rodape.total = Number((cal.totals || {}).production || 0).toLocaleString('pt-BR');
    if (linhas.length) linhas.push(rodape);
    mostrarTabela($('iapsResumoTabela'), { columns: colunas, rows: linhas });
    $('iapsResumoVazio').hidden = linhas.length > 0;
    $('iapsResumoCard').hidden = false;
  }

  // The production summary's record types: registrations, then production.
  function mostrarTiposDeRegistro(res) {
    $('iapsResumoTitulo').textContent = 'Registros por tipo de ficha';
    var numero = function (v) { return v === null || v === undefined ? '—' : Number(v).toLocaleString('pt-BR'); };
    var linhas = [];
    [['registrations', 'Cadastro'], ['production', 'Produção']].forEach(function (par) {
      (res[par[0]] || []).forEach(function (l) {
        linhas.push({ tipo: texto(l.label), grupo: par[1], total: numero(l.total), identificados: numero(l.identified),
          nao_identificados: numero(l.unidentified) });
      });
    });
    mostrarTabela($('iapsResumoTabela'), {
      columns: [{ key: 'tipo', label: 'Tipo de registro' }, { key: 'grupo', label: 'Grupo' }, { key: 'total', label: 'Total' },
        { key: 'identificados', label: 'Identificados' }, { key: 'nao_identificados', label: 'Não identificados' }],
      rows: linhas,
    });
    $('iapsResumoVazio').hidden = linhas.length > 0;
    $('iapsResumoCard').hidden = false;
  }

  // The production summary's months as one more chart, before its breakdowns.
  function quebrasDoResumo(res) {
    var meses = (res.monthly || []).map(function (m) {
      var n = 0;
      Object.keys(m.counts || {}).forEach(function (k) { n += Number(m.counts[k]) || 0; });
      return { label: texto(m.label), count: n };
    });
    return (meses.length ? [{ key: 'mes', label: 'Registros por mês', rows: meses }] : []).concat(res.breakdowns || []);
  }

  // Nothing of an earlier report stays on the screen: the chosen view's
  // title over empty cards.
  function limparRelatorio() {
    var v = visaoDoCatalogo(estado.visao);
    $('iapsTitulo').textContent = v ? texto(v.label) : '';
    $('iapsTotais').textContent = '';
    mostrarGraficos([]);
    $('iapsMapaCard').hidden = true;
    mostrarTabela($('iapsTabela'), {});
    $('iapsPagina').textContent = '';
    $('iapsPager').hidden = true;
    $('iapsResumoCard').hidden = true;
    mostrarTabela($('iapsResumoTabela'), {});
    estado.temLista = false;
  }

  // A time-sheet report runs alone: it holds the client's lock of complete
  // time-sheet queries on the server until it ends, whatever the browser
  // does, so the controls that would ask for another report wait until its
  // answer is in (a second one would only be refused).
  function aguardando(sim) {
    ['iapsVisao', 'iapsConsultar', 'iapsAnterior', 'iapsProxima'].forEach(function (id) { $(id).disabled = sim; });
    ['iapsCsv', 'iapsPdf'].forEach(function (id) { $(id).disabled = sim || !estado.temLista; });
    $('iapsFiltrosDimensao').querySelectorAll('select').forEach(function (s) { s.disabled = sim; });
    $('iapsFiltros').setAttribute('aria-busy', sim ? 'true' : 'false');
  }

  function exclusiva(visao) { return texto(visao).trim().toLowerCase() === 'ponto'; }

  // The first or last day of a month as the date field's text.
  function diaDoMes(ano, mes, ultimo) {
    var d = ultimo ? new Date(Date.UTC(ano, mes, 0)).getUTCDate() : 1;
    return ano + '-' + (mes < 10 ? '0' : '') + mes + '-' + (d < 10 ? '0' : '') + d;
  }

  // The period a view can take: a view of one month (the time sheet) gets
  // the whole month of the period's end; a view of at most N months keeps
  // the end and starts at most N - 1 months before its month.
  function ajustarPeriodo() {
    var v = visaoDoCatalogo(estado.visao);
    var limite = v ? Number(v.limite_meses) || 0 : 0;
    var ler = function (t) { var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t); return m ? [Number(m[1]), Number(m[2])] : null; };
    var fim = ler($('iapsFim').value) || ler($('iapsInicio').value);
    var inicio = ler($('iapsInicio').value) || fim;
    if (!limite || !fim) return;
    if (limite === 1) {
      $('iapsInicio').value = diaDoMes(fim[0], fim[1], false);
      $('iapsFim').value = diaDoMes(fim[0], fim[1], true);
      return;
    }
    var meses = (fim[0] * 12 + fim[1]) - (inicio[0] * 12 + inicio[1]) + 1;
    if (meses <= limite) return;
    var primeiro = fim[0] * 12 + (fim[1] - 1) - (limite - 1);
    $('iapsInicio').value = diaDoMes(Math.floor(primeiro / 12), primeiro % 12 + 1, false);
  }

  // Runs the report. Another report still on its way is cancelled, so
  // switching views never waits behind the previous one, except a time-sheet
  // report, which runs alone.
  function consultar() {
    if (estado.pedido && estado.pedido.exclusivo) return estado.pedido.promessa;
    if (estado.pedido) estado.pedido.controle.abort();
    if (estado.opcoes) estado.opcoes.abort();
    var dados = Object.assign(recorte(), { catalog: !estado.catalogo.length });
    var pedido = { controle: new AbortController(), exclusivo: exclusiva(dados.view) };
    var sinal = pedido.controle.signal;
    estado.pedido = pedido;
    mensagem('iapsMsg', 'Consultando...', true);
    aguardando(pedido.exclusivo);
    pedido.promessa = pedir('/relatorio', dados, sinal).then(function (resposta) {
      if (sinal.aborted) return;
      var res = resposta.res;
      if (!res.status) {
        limparRelatorio();
        // A refusal of the request (its period, its filters, a report
        // already running) is said as the server says it; a view this PEC
        // cannot answer says which, and that another may be chosen.
        var falha = texto(res.message || res.detail);
        mensagem('iapsMsg', resposta.http === 200 ? falhaDaVisao(falha) : falha || 'Falha ao consultar o e-SUS APS.', false);
        return;
      }
      estado.visao = texto(res.view);
      preencherCatalogo(res.catalog);
      if (res.period) {
        $('iapsInicio').value = dataIso(res.period.start);
        $('iapsFim').value = dataIso(res.period.end);
      }
      $('iapsTitulo').textContent = texto(res.view_label);
      mostrarTotais($('iapsTotais'), res.totals || {});
      var resumo = res.view === 'resumo_producao';
      mostrarGraficos(resumo ? quebrasDoResumo(res) : res.breakdowns);
      if (resumo) filtrosDoResumo(res.options || {});
      else carregarOpcoes(res.breakdowns);
      mostrarMapa(res.points, res.outline);
      var tabela = res.table;
      estado.temLista = !!tabela;
      $('iapsListaCard').hidden = !tabela;
      $('iapsPager').hidden = !tabela;
      mostrarTabela($('iapsTabela'), tabela || {});
      estado.pagina = tabela ? Number(tabela.page) || 1 : 1;
      estado.paginas = tabela ? Number(tabela.pages) || 1 : 1;
      $('iapsPagina').textContent = tabela ? 'Página ' + estado.pagina + ' de ' + estado.paginas + ' (' +
        Number(tabela.total || 0).toLocaleString('pt-BR') + ' registros)' : '';
      if (res.calendar) mostrarCalendario(res.calendar);
      else if (resumo) mostrarTiposDeRegistro(res);
      else $('iapsResumoCard').hidden = true;
      mensagem('iapsMsg', res.message || '', true);
    }).catch(function () {
      if (sinal.aborted) return;
      limparRelatorio();
      mensagem('iapsMsg', 'Falha ao consultar o e-SUS APS.', false);
    }).then(function () {
      if (estado.pedido !== pedido) return;
      estado.pedido = null;
      aguardando(false);
    });
    return pedido.promessa;
  }

  // Why the chosen view shows nothing, and what the user can do about it.
  function falhaDaVisao(texto_) {
    var motivo = texto(texto_) || 'Falha ao consultar o e-SUS APS.';
    var v = visaoDoCatalogo(estado.visao || 'atendimento');
    if (!v) return motivo;
    return 'A visão ' + texto(v.label) + ' não pôde ser consultada: ' + motivo +
      (estado.catalogo.length > 1 ? ' Escolha outra visão acima.' : '');
  }

  // ---- downloads -------------------------------------------------------

  function nomeDoArquivo(resposta, padrao) {
    var m = /filename="([^"]+)"/.exec(resposta.headers.get('Content-Disposition') || '');
    return m ? m[1] : padrao;
  }

  function baixar(caminho, dados, idMsg, padrao) {
    mensagem(idMsg, 'Gerando arquivo...', true);
    return fetch(ROTA + caminho, {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: corpo(dados),
    }).then(function (r) {
      var tipo = r.headers.get('Content-Type') || '';
      if (!r.ok || tipo.indexOf('application/json') === 0) {
        return r.json().catch(function () { return {}; }).then(function (res) {
          mensagem(idMsg, res.message || 'Não foi possível exportar.', false);
        });
      }
      var nome = nomeDoArquivo(r, padrao);
      return r.blob().then(function (blob) {
        window.quorvelBaixarArquivo(blob, nome);
        mensagem(idMsg, 'Arquivo ' + nome + ' gerado.', true);
      });
    }).catch(function () { mensagem(idMsg, 'Não foi possível exportar.', false); });
  }

  // ---- vaccination active search and campaigns -------------------------

  function buscaAtual() {
    var n = function (id) { var v = $(id).value; return v === '' ? null : Number(v); };
    return { imunobiologico: $('iapsImuno').value.trim(), dose: $('iapsDose').value.trim(),
      idade_min: n('iapsIdadeMin'), idade_max: n('iapsIdadeMax') };
  }

  var COLUNAS_BUSCA = [
    { key: 'cidadao', label: 'Cidadão' }, { key: 'sexo', label: 'Sexo' }, { key: 'idade', label: 'Idade' },
    { key: 'microarea', label: 'Microárea' }, { key: 'equipe', label: 'Equipe' }, { key: 'situacao', label: 'Situação' },
    { key: 'dose', label: 'Dose' }, { key: 'data_vacina_br', label: 'Data da vacina' },
  ];
  var SITUACOES = { vacinado: 'Vacinado', nao_vacinado: 'Não vacinado' };

  function buscar() {
    mensagem('iapsBuscaMsg', 'Buscando...', true);
    return postar('/busca_ativa', buscaAtual()).then(function (res) {
      if (!res.status) {
        mensagem('iapsBuscaMsg', res.message || 'Falha na busca ativa.', false);
        return;
      }
      var t = res.totals || {};
      mostrarTotais($('iapsBuscaTotais'), {
        order: ['elegiveis', 'vacinados', 'em_busca_ativa'],
        labels: { elegiveis: 'Elegíveis', vacinados: 'Vacinados', em_busca_ativa: 'Em busca ativa' }, values: t,
      });
      var dt = document.createElement('dt');
      dt.textContent = 'Cobertura';
      var dd = document.createElement('dd');
      dd.textContent = Number(t.cobertura_pct || 0).toLocaleString('pt-BR') + '%';
      $('iapsBuscaTotais').appendChild(dt);
      $('iapsBuscaTotais').appendChild(dd);
      var linhas = ((res.table || {}).rows || []).map(function (l) {
        var copia = Object.assign({}, l);
        copia.situacao = SITUACOES[l.status] || texto(l.status);
        return copia;
      });
      mostrarTabela($('iapsBuscaTabela'), { columns: COLUNAS_BUSCA, rows: linhas });
      mensagem('iapsBuscaMsg', '', true);
    }).catch(function () { mensagem('iapsBuscaMsg', 'Falha na busca ativa.', false); });
  }

  function carregarCampanhas() {
    return fetch(ROTA + '/campanhas?base=' + encodeURIComponent(base()), { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (res) {
        estado.campanhas = res.campanhas || [];
        var sel = $('iapsCampanha');
        while (sel.options.length > 1) sel.remove(1);
        estado.campanhas.forEach(function (c) {
          var o = document.createElement('option');
          o.value = texto(c.id);
          o.textContent = texto(c.nome);
          sel.appendChild(o);
        });
      }).catch(function () { mensagem('iapsBuscaMsg', 'Falha ao carregar as campanhas.', false); });
  }

  function escolherCampanha() {
    var id = $('iapsCampanha').value;
    var c = estado.campanhas.filter(function (x) { return texto(x.id) === id; })[0] || {};
    $('iapsCampanhaNome').value = texto(c.nome);
    $('iapsImuno').value = texto(c.imunobiologico);
    $('iapsDose').value = texto(c.dose);
    $('iapsIdadeMin').value = texto(c.idade_min);
    $('iapsIdadeMax').value = texto(c.idade_max);
  }

  function salvarCampanha() {
    var dados = buscaAtual();
    dados.nome = $('iapsCampanhaNome').value.trim();
    if ($('iapsCampanha').value) dados.id = Number($('iapsCampanha').value);
    return postar('/campanhas/salvar', dados).then(function (res) {
      mensagem('iapsBuscaMsg', res.message || '', !!res.status);
      if (!res.status) return null;
      return carregarCampanhas().then(function () {
        $('iapsCampanha').value = texto(res.id);
      });
    });
  }

  function excluirCampanha() {
    var id = $('iapsCampanha').value;
    if (!id) return mensagem('iapsBuscaMsg', 'Escolha a campanha a excluir.', false);
    return postar('/campanhas/excluir', { id: Number(id) }).then(function (res) {
      mensagem('iapsBuscaMsg', res.message || '', !!res.status);
      if (res.status) return carregarCampanhas().then(escolherCampanha);
      return null;
    });
  }

  // ---- wiring ----------------------------------------------------------

  function novaVisao() {
    estado.visao = $('iapsVisao').value;
    estado.filtros = {};
    estado.pagina = 1;
    $('iapsFiltrosDimensao').textContent = '';
    ajustarPeriodo();
    consultar();
  }

  $('iapsVisao').addEventListener('change', novaVisao);
  $('iapsConsultar').addEventListener('click', function () { estado.pagina = 1; consultar(); });
  $('iapsAnterior').addEventListener('click', function () {
    if (estado.pagina > 1) { estado.pagina -= 1; consultar(); }
  });
  $('iapsProxima').addEventListener('click', function () {
    if (estado.pagina < estado.paginas) { estado.pagina += 1; consultar(); }
  });
  $('iapsCsv').addEventListener('click', function () {
    if (!estado.temLista) return;
    baixar('/exportar', Object.assign(recorte(), { format: 'csv' }), 'iapsMsg', 'inteligencia_aps.csv');
  });
  $('iapsPdf').addEventListener('click', function () {
    if (!estado.temLista) return;
    baixar('/exportar', Object.assign(recorte(), { format: 'pdf' }), 'iapsMsg', 'inteligencia_aps.pdf');
  });
  $('iapsBuscar').addEventListener('click', buscar);
  $('iapsBuscaCsv').addEventListener('click', function () {
    baixar('/busca_ativa/exportar', Object.assign(buscaAtual(), { format: 'csv' }), 'iapsBuscaMsg', 'busca_ativa.csv');
  });
  $('iapsCampanha').addEventListener('change', escolherCampanha);
  $('iapsCampanhaSalvar').addEventListener('click', salvarCampanha);
  $('iapsCampanhaExcluir').addEventListener('click', excluirCampanha);

  // The views are listed from the page itself, so the list is there even
  // when the first report cannot be read from this PEC.
  if (typeof IAPS_VISOES === 'object' && IAPS_VISOES && IAPS_VISOES.length) {
    estado.visao = 'atendimento';
    preencherCatalogo(IAPS_VISOES);
    if (!$('iapsVisao').value && $('iapsVisao').options.length) estado.visao = $('iapsVisao').options[0].value;
    $('iapsVisao').value = estado.visao;
  }
  consultar();
  carregarCampanhas();
})();
