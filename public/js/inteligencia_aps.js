// The analytics page: picks a view of the catalogue and a period (held to
// the months the view allows), runs the report (the view's title and what it
// counts, totals, one bar chart per breakdown, the nominal list, ordered by
// any of its headers and paged at the size chosen, and, for home visits, the
// map of their points; the production summary's record types with its notes
// and the time sheet's month calendar in their own card), narrows it by the
// values of each breakdown, opens a listed record's detail (its lines kept)
// and downloads the list, in the same order and page size, as CSV or PDF. The
// time sheet takes its measure and breakdowns from the page, and the school
// health view the schools the client agreed in the programme. Its second
// card runs the vaccination active search (paged, exported, with a
// person's vaccination history) and keeps the client's saved campaigns. Every
// value from the server is shown as text; the map has no tile layer, so the
// page reaches no host but its own.
(function () {
  'use strict';

  var ROTA = '/painel/inteligencia';
  var R = window.Respostas;
  var estado = { catalogo: [], visao: '', pagina: 1, paginas: 1, filtros: {}, graficos: [], mapa: null, campanhas: [],
    pedido: null, opcoes: null, temLista: true, escolas: [], busca: { pagina: 1, paginas: 1 },
    ordem: { coluna: '', sentido: 'desc' } };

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

  // The answer of a route with its HTTP status: { http, res }; a failed
  // one (a refusal, no answer, a body that is not JSON) has res.status false
  // and its words as res.message.
  function pedir(caminho, dados, sinal) {
    return fetch(ROTA + caminho, {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: corpo(dados), signal: sinal,
    }).then(R.ler, R.semRede).then(function (x) { return { http: x.status, res: R.corpoQueLembra(x) }; });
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

  // The view's default breakdowns, with the team one added where the view has
  // it; the time sheet's are the ones ticked on the page.
  function dimensoes() {
    var v = visaoDoCatalogo(estado.visao);
    if (!v) return null;
    if (exclusiva(estado.visao)) {
      var marcadas = Array.prototype.map.call($('iapsQuebras').querySelectorAll('input:checked'), function (i) { return i.value; });
      if (marcadas.length) return marcadas;
    }
    var lista = (v.default_dimensions || []).slice();
    var temEquipe = (v.dimensions || []).some(function (d) { return d.key === 'equipe'; });
    if (temEquipe && lista.indexOf('equipe') < 0) lista.push('equipe');
    return lista.length ? lista : null;
  }

  function recorte() {
    var filtros = {};
    Object.keys(estado.filtros).forEach(function (k) { if (estado.filtros[k]) filtros[k] = [estado.filtros[k]]; });
    var r = {
      view: estado.visao, start: $('iapsInicio').value || null, end: $('iapsFim').value || null,
      search: $('iapsBusca').value, filters: filtros, dimensions: dimensoes(), page: estado.pagina,
      page_size: Number($('iapsPorPagina').value) || 25, sort: estado.ordem.coluna, direction: estado.ordem.sentido,
    };
    if (exclusiva(estado.visao)) r.mode = $('iapsModo').value;
    return r;
  }

  // The time sheet's breakdown choices: one box per dimension of the view,
  // made once per visit to the view; after a report the boxes show the
  // breakdowns it used (`usadas`).
  function controlesDaVisao(usadas) {
    var ponto = exclusiva(estado.visao);
    $('iapsPonto').hidden = !ponto;
    var host = $('iapsQuebras');
    var v = visaoDoCatalogo(estado.visao);
    if (ponto && v && !host.querySelector('input')) {
      var padrao = v.default_dimensions || [];
      (v.dimensions || []).forEach(function (d) {
        var label = document.createElement('label');
        var caixa = document.createElement('input');
        caixa.type = 'checkbox';
        caixa.value = texto(d.key);
        caixa.checked = padrao.indexOf(d.key) >= 0;
        caixa.disabled = !!(estado.pedido && estado.pedido.exclusivo);
        caixa.addEventListener('change', function () { estado.pagina = 1; consultar(); });
        label.appendChild(caixa);
        label.appendChild(document.createTextNode(texto(d.label)));
        host.appendChild(label);
      });
    }
    if (ponto && Array.isArray(usadas)) {
      host.querySelectorAll('input').forEach(function (i) { i.checked = usadas.indexOf(i.value) >= 0; });
    }
    if (!ponto) host.querySelectorAll('label').forEach(function (l) { l.remove(); });
    var pse = estado.visao === 'pse';
    $('iapsPseCard').hidden = !pse;
    if (pse && !estado.escolas.length && !estado.carregandoEscolas) carregarEscolas();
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

  // The view's title and, beside it, the catalogue's sentence on what it counts.
  function mostrarTitulo(rotulo) {
    var v = visaoDoCatalogo(estado.visao);
    $('iapsTitulo').textContent = texto(rotulo);
    $('iapsDica').textContent = v ? texto(v.hint) : '';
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
      // A breakdown cut by the server says that it shows only its first values.
      titulo.textContent = texto(q.label) + (q.truncated ? ' (os ' + (q.rows || []).length + ' primeiros valores)' : '');
      var caixa = document.createElement('div');
      caixa.className = 'iaps-grafico-caixa';
      var tela = document.createElement('canvas');
      caixa.appendChild(tela);
      bloco.appendChild(titulo);
      bloco.appendChild(caixa);
      // The production summary names the record types each breakdown covers.
      if (Array.isArray(q.covered_types) && q.covered_types.length) {
        var cobertos = document.createElement('p');
        cobertos.className = 'iaps-vazio iaps-cobertos';
        cobertos.textContent = 'Tipos de ficha cobertos: ' + q.covered_types.map(texto).join(', ');
        bloco.appendChild(cobertos);
      }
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

  // `acao`, when given, is { rotulo, abrir(linha) }: a last column with one
  // button per row that has a key (`__id`). `ordem`, when given, is
  // { coluna, sentido, ordenar(chave) }: every column header orders the list
  // by its column, and aria-sort says which one does.
  function mostrarTabela(tabela, dados, acao, ordem) {
    var cabeca = tabela.tHead, corpoT = tabela.tBodies[0];
    cabeca.textContent = '';
    corpoT.textContent = '';
    var colunas = dados.columns || [];
    var tr = document.createElement('tr');
    colunas.forEach(function (c) {
      var th = document.createElement('th');
      th.textContent = texto(c.label);
      if (ordem) {
        var chave = texto(c.key);
        th.dataset.sort = chave;
        th.tabIndex = 0;
        th.title = 'Ordenar por ' + texto(c.label).toLowerCase();
        th.setAttribute('aria-sort', ordem.coluna === chave ? (ordem.sentido === 'asc' ? 'ascending' : 'descending') : 'none');
        th.addEventListener('click', function () { ordem.ordenar(chave); });
        th.addEventListener('keydown', function (e) {
          if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); ordem.ordenar(chave); }
        });
      }
      tr.appendChild(th);
    });
    if (acao && colunas.length) tr.appendChild(document.createElement('th'));
    cabeca.appendChild(tr);
    (dados.rows || []).forEach(function (linha) {
      var r = document.createElement('tr');
      colunas.forEach(function (c) {
        var td = document.createElement('td');
        td.textContent = celulaDeData(c.key, linha[c.key]);
        r.appendChild(td);
      });
      if (acao) {
        var td = document.createElement('td');
        if (linha.__id !== undefined && linha.__id !== null) {
          var b = document.createElement('button');
          b.type = 'button';
          b.className = 'btn btn-sm btn-outline-secondary';
          b.textContent = acao.rotulo;
          b.addEventListener('click', function () { acao.abrir(linha); });
          td.appendChild(b);
        }
        r.appendChild(td);
      }
      corpoT.appendChild(r);
    });
  }

  // ---- a record's detail -----------------------------------------------

  var DETALHE = { rotulo: 'Detalhe', abrir: abrirDetalhe };

  // A click on a list header orders the list by its column, ascending first;
  // a second click on it turns the direction. The list starts again at page 1.
  function ordenarLista(chave) {
    var mesma = estado.ordem.coluna === chave;
    estado.ordem = { coluna: chave, sentido: mesma && estado.ordem.sentido === 'asc' ? 'desc' : 'asc' };
    estado.pagina = 1;
    consultar();
  }

  function abrirDetalhe(linha) {
    var card = $('iapsDetalheCard');
    card.hidden = false;
    $('iapsDetalhe').textContent = '';
    mensagem('iapsDetalheMsg', 'Consultando...', true);
    return postar('/detalhe', { view: estado.visao, id: linha.__id }).then(function (res) {
      if (!res.status) return mensagem('iapsDetalheMsg', res.message || 'Falha ao consultar o registro.', false);
      var registro = res.record || {};
      var campos = registro.fields || [];
      if (registro.tipo_visita) campos = [{ label: 'Tipo de visita', value: registro.tipo_visita }].concat(campos);
      campos.forEach(function (f) {
        var dt = document.createElement('dt');
        dt.textContent = texto(f.label);
        var dd = document.createElement('dd');
        dd.textContent = texto(f.value);
        $('iapsDetalhe').appendChild(dt);
        $('iapsDetalhe').appendChild(dd);
      });
      mensagem('iapsDetalheMsg', campos.length ? texto(res.message) : 'Registro não encontrado neste recorte.', campos.length > 0);
      card.scrollIntoView({ block: 'nearest' });
    }).catch(function () { mensagem('iapsDetalheMsg', 'Falha ao consultar o registro.', false); });
  }

  // ---- agreed PSE schools ----------------------------------------------

  function mostrarEscolas() {
    var termo = $('iapsPseFiltro').value.trim().toLowerCase();
    var corpoT = $('iapsPseTabela').tBodies[0];
    corpoT.textContent = '';
    estado.escolas.forEach(function (e) {
      if (termo && (texto(e.escola) + ' ' + texto(e.inep)).toLowerCase().indexOf(termo) < 0) return;
      var tr = document.createElement('tr');
      tr.dataset.inep = texto(e.inep);
      var td = document.createElement('td');
      var caixa = document.createElement('input');
      caixa.type = 'checkbox';
      caixa.checked = !!e.pactuada;
      caixa.setAttribute('aria-label', 'Pactuada: ' + texto(e.escola));
      caixa.addEventListener('change', function () { e.pactuada = caixa.checked; contarEscolas(); });
      td.appendChild(caixa);
      tr.appendChild(td);
      [e.inep, e.escola].forEach(function (v) {
        var c = document.createElement('td');
        c.textContent = texto(v);
        tr.appendChild(c);
      });
      corpoT.appendChild(tr);
    });
    contarEscolas();
  }

  function contarEscolas() {
    var n = estado.escolas.filter(function (e) { return e.pactuada; }).length;
    $('iapsPseContagem').textContent = n + ' de ' + estado.escolas.length + ' escola(s) marcada(s)';
  }

  // Schools that could not be read for a reason that passes are read again
  // by themselves while the PSE view is shown.
  var escolasDeNovo = R.releitura(function () {
    if (estado.visao === 'pse' && !estado.escolasLidas && !estado.carregandoEscolas) carregarEscolas();
  });

  function carregarEscolas() {
    escolasDeNovo.parar();
    mensagem('iapsPseMsg', 'Carregando escolas...', true);
    estado.carregandoEscolas = true;
    return R.pedir(ROTA + '/pse/escolas?base=' + encodeURIComponent(base())).then(R.corpoQueLembra)
      .then(function (res) {
        estado.escolasLidas = !!res.status;
        if (!res.status) {
          // Schools that could not be read: said in the table's place, and not saved over the agreed ones.
          var falha = res.resposta && !res.resposta.ok ? escolasDeNovo(res)
            : res.message || res.detail || 'Falha ao carregar as escolas.';
          estado.escolas = [];
          R.naTabela($('iapsPseTabela').tBodies[0], falha);
          $('iapsPseContagem').textContent = '';
          return mensagem('iapsPseMsg', falha, false);
        }
        estado.escolas = res.escolas || [];
        mostrarEscolas();
        mensagem('iapsPseMsg', estado.escolas.length ? '' : 'Nenhuma escola do município no e-SUS APS.', true);
        return null;
      }).catch(function () { mensagem('iapsPseMsg', 'Falha ao carregar as escolas.', false); })
      .then(function () { estado.carregandoEscolas = false; });
  }

  function salvarEscolas() {
    if (!estado.escolasLidas) {
      mensagem('iapsPseMsg', 'As escolas não foram lidas; recarregue a página antes de salvar.', false);
      return Promise.resolve(null);
    }
    var escolas = estado.escolas.filter(function (e) { return e.pactuada; })
      .map(function (e) { return { inep: texto(e.inep), escola: texto(e.escola) }; });
    return postar('/pse/escolas/salvar', { escolas: escolas }).then(function (res) {
      mensagem('iapsPseMsg', res.message || res.detail || 'Falha ao salvar as escolas.', !!res.status);
      if (!res.status) return null;
      estado.escolas = [];
      return carregarEscolas().then(function () {
        mensagem('iapsPseMsg', res.message, true);
        estado.pagina = 1;
        return consultar();
      });
    }).catch(function () { mensagem('iapsPseMsg', 'Falha ao salvar as escolas.', false); });
  }

  // The filter of one breakdown, made on its first report; a choice runs the
  // report again. The box above it narrows its choices by a typed term, so a
  // value past the most frequent ones can be found.
  function filtroDaDimensao(dimensao, rotulo) {
    var host = $('iapsFiltrosDimensao');
    var sel = host.querySelector('select[data-dimensao="' + CSS.escape(dimensao) + '"]');
    if (sel) return sel;
    var label = document.createElement('label');
    label.textContent = rotulo + ' ';
    var termo = document.createElement('input');
    termo.type = 'search';
    termo.className = 'form-control form-control-sm';
    termo.maxLength = 200;
    termo.placeholder = 'Procurar...';
    termo.dataset.dimensaoTermo = dimensao;
    termo.setAttribute('aria-label', 'Procurar nas opções de ' + rotulo);
    sel = document.createElement('select');
    sel.className = 'form-select';
    sel.dataset.dimensao = dimensao;
    label.appendChild(termo);
    label.appendChild(sel);
    host.appendChild(label);
    sel.addEventListener('change', function () {
      estado.filtros[dimensao] = sel.value;
      estado.pagina = 1;
      consultar();
    });
    var espera = null;
    termo.addEventListener('input', function () {
      clearTimeout(espera);
      espera = setTimeout(function () { procurarOpcoes(dimensao, sel, termo.value); }, 300);
    });
    termo.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      clearTimeout(espera);
      procurarOpcoes(dimensao, sel, termo.value);
    });
    return sel;
  }

  // The choices of one breakdown that hold the typed term, under the other
  // filters already chosen; a newer term cancels the request of an older one.
  var procuras = {};
  function procurarOpcoes(dimensao, sel, termo) {
    if (procuras[dimensao]) procuras[dimensao].abort();
    var sinal = new AbortController();
    procuras[dimensao] = sinal;
    var r = recorte();
    return postar('/opcoes', { view: estado.visao, dimension: dimensao, start: r.start, end: r.end, filters: r.filters,
      term: String(termo || '').trim() }, sinal.signal).then(function (res) {
      if (sinal.signal.aborted) return;
      if (!res.status) {
        var falha = texto(res.message || res.detail) || 'Falha ao carregar as opções.';
        opcoesFalharam(sel, dimensao, falha);
        return mensagem('iapsMsg', falha, false);
      }
      preencherFiltro(sel, dimensao, res.options);
    }).catch(function () { /* a newer term took its place, or the choices stay as they were */ });
  }

  // Choices that could not be read: "Todos" and the choice made, then the
  // failure's words as a choice that cannot be taken.
  function opcoesFalharam(sel, dimensao, falha) {
    preencherFiltro(sel, dimensao, []);
    sel.appendChild(R.opcaoDeFalha(falha));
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
    // The choice made stays offered when the new list does not hold it.
    if (escolhido && !Array.prototype.some.call(sel.options, function (o) { return o.value === escolhido; })) {
      var atual = document.createElement('option');
      atual.value = escolhido;
      atual.textContent = escolhido;
      sel.appendChild(atual);
    }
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
    postar('/opcoes', { view: estado.visao, dimensions: chaves, start: r.start, end: r.end, filters: r.filters },
      sinal.signal).then(function (res) {
      if (sinal.signal.aborted) return;
      if (!res.status) {
        chaves.forEach(function (chave) { opcoesFalharam(selects[chave], chave, texto(res.message) || 'Falha ao carregar as opções.'); });
        return;
      }
      var porDimensao = res.options_by_dimension || {};
      chaves.forEach(function (chave) {
        // A term typed in a filter's box keeps that filter's narrowed choices.
        var termo = $('iapsFiltrosDimensao').querySelector('input[data-dimensao-termo="' + CSS.escape(chave) + '"]');
        if (termo && termo.value.trim()) procurarOpcoes(chave, selects[chave], termo.value);
        else preencherFiltro(selects[chave], chave, porDimensao[chave]);
      });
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
  // Each day's cell holds the measure the report ran with (`medida`, the
  // report's mode); the sources line names what this PEC has and lacks.
  function mostrarCalendario(cal, medida, res) {
    var m = /^(\d{4})-(\d{2})$/.exec(texto(cal.month));
    medida = ['production', 'daily_distinct', 'monthly_distinct'].indexOf(medida) >= 0 ? medida : 'production';
    var opcao = $('iapsModo').querySelector('option[value="' + medida + '"]');
    $('iapsResumoTitulo').textContent = 'Calendário do mês' + (m ? ' ' + m[2] + '/' + m[1] : '') +
      (opcao ? ' — ' + opcao.textContent : '');
    var lidas = (res.available_sources || []).map(texto), ausentes = (res.missing_sources || []).map(texto);
    $('iapsPontoFontes').textContent = (lidas.length ? 'Fontes lidas: ' + lidas.join(', ') + '.' : 'Nenhuma fonte de produção lida.') +
      (ausentes.length ? ' Ausentes neste PEC: ' + ausentes.join(', ') + '.' : '');
    $('iapsPontoFontes').hidden = false;
    mostrarNotas([]);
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
        var n = c ? Number(c[medida]) || 0 : 0;
        total += n;
        somaDia[d] = (somaDia[d] || 0) + n;
        linha['d' + d] = n ? n.toLocaleString('pt-BR') : '';
      });
      linha.total = total.toLocaleString('pt-BR');
      return linha;
    });
    var rodape = { profissional: 'Total' };
    dias.forEach(function (d) { rodape['d' + d] = somaDia[d] ? somaDia[d].toLocaleString('pt-BR') : ''; });
    rodape.total = Number((cal.totals || {})[medida] || 0).toLocaleString('pt-BR');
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
        // A registration is new, updated or a refusal where its source
        // tells it; the rest of its total is unclassified.
        linhas.push({ tipo: texto(l.label), grupo: par[1], total: numero(l.total), identificados: numero(l.identified),
          nao_identificados: numero(l.unidentified), novos: numero(l.new), atualizados: numero(l.updated),
          recusas: numero(l.refusals), sem_classificacao: numero(l.unclassified) });
      });
    });
    mostrarTabela($('iapsResumoTabela'), {
      columns: [{ key: 'tipo', label: 'Tipo de registro' }, { key: 'grupo', label: 'Grupo' }, { key: 'total', label: 'Total' },
        { key: 'identificados', label: 'Identificados' }, { key: 'nao_identificados', label: 'Não identificados' },
        { key: 'novos', label: 'Novos' }, { key: 'atualizados', label: 'Atualizados' }, { key: 'recusas', label: 'Recusas' },
        { key: 'sem_classificacao', label: 'Sem classificação' }],
      rows: linhas,
    });
    mostrarNotas(res.notes);
    estado.gruposDoResumo = { meses: res.monthly || [], grupos: res.monthly_groups || {} };
    mostrarGruposDoMes();
    $('iapsResumoVazio').hidden = linhas.length > 0;
    $('iapsResumoCard').hidden = false;
  }

  // The summary's records month by month for each unit, team, professional
  // or occupation (the level chosen), most records first.
  function mostrarGruposDoMes() {
    var g = estado.gruposDoResumo;
    var card = $('iapsGruposCard');
    if (!g) { card.hidden = true; mostrarTabela($('iapsGruposTabela'), {}); return; }
    var nivel = $('iapsGruposNivel').value;
    var numero = function (v) { return Number(v || 0).toLocaleString('pt-BR'); };
    var colunas = [{ key: 'grupo', label: $('iapsGruposNivel').selectedOptions[0].textContent }];
    g.meses.forEach(function (m) { colunas.push({ key: 'm' + texto(m.month), label: texto(m.label) }); });
    colunas.push({ key: 'total', label: 'Total' });
    var linhas = (g.grupos[nivel] || []).map(function (e) {
      var linha = { grupo: texto(e.label) }, soma = 0;
      g.meses.forEach(function (m) {
        var n = Number((e.counts || {})[texto(m.month)]) || 0;
        soma += n;
        linha['m' + texto(m.month)] = numero(n);
      });
      linha.total = numero(soma);
      return linha;
    });
    mostrarTabela($('iapsGruposTabela'), { columns: colunas, rows: linhas });
    $('iapsGruposVazio').hidden = linhas.length > 0;
    card.hidden = false;
  }

  // The summary's explanations, one to a line, under its record types.
  function mostrarNotas(notas) {
    var host = $('iapsResumoNotas');
    host.textContent = '';
    (Array.isArray(notas) ? notas : []).forEach(function (n) {
      var li = document.createElement('li');
      li.textContent = texto(n);
      host.appendChild(li);
    });
    host.hidden = !host.children.length;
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
    mostrarTitulo(v ? v.label : '');
    $('iapsTotais').textContent = '';
    mostrarGraficos([]);
    $('iapsMapaCard').hidden = true;
    mostrarTabela($('iapsTabela'), {});
    $('iapsDetalheCard').hidden = true;
    $('iapsPagina').textContent = '';
    $('iapsPager').hidden = true;
    $('iapsResumoCard').hidden = true;
    mostrarTabela($('iapsResumoTabela'), {});
    estado.gruposDoResumo = null;
    mostrarGruposDoMes();
    $('iapsPontoFontes').hidden = true;
    mostrarNotas([]);
    estado.temLista = false;
  }

  // A time-sheet report runs alone: it holds the client's lock of complete
  // time-sheet queries on the server until it ends, whatever the browser
  // does, so the controls that would ask for another report wait until its
  // answer is in (a second one would only be refused).
  function aguardando(sim) {
    ['iapsVisao', 'iapsConsultar', 'iapsAnterior', 'iapsProxima', 'iapsModo', 'iapsPorPagina'].forEach(function (id) {
      $(id).disabled = sim;
    });
    $('iapsQuebras').querySelectorAll('input').forEach(function (i) { i.disabled = sim; });
    ['iapsCsv', 'iapsPdf'].forEach(function (id) { $(id).disabled = sim || !estado.temLista; });
    $('iapsFiltrosDimensao').querySelectorAll('select, input').forEach(function (s) { s.disabled = sim; });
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
  // A report that failed for a reason that passes (the e-SUS APS or the
  // server away, busy or silent) is read again by itself: the cause, then
  // when; no other view is offered for it.
  var relatorioDeNovo = R.releitura(consultar);

  function consultar() {
    if (estado.pedido && estado.pedido.exclusivo) return estado.pedido.promessa;
    relatorioDeNovo.parar();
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
        if (R.passageira(res)) {
          relatorioFalhou(relatorioDeNovo(res));
          return;
        }
        // The e-SUS APS ended the query at its time limit: it was slow, not
        // the view wrong, so the same view is offered to be read again.
        if (res.retry === true) {
          relatorioFalhou(texto(res.message) || 'Falha ao consultar o e-SUS APS.', true);
          return;
        }
        // A refusal of the request (its period, its filters, a report
        // already running) is said as the server says it; a view this PEC
        // cannot answer says which, and that another may be chosen.
        var falha = texto(res.message || res.detail);
        relatorioFalhou(resposta.http === 200 ? falhaDaVisao(falha) : falha || 'Falha ao consultar o e-SUS APS.');
        return;
      }
      estado.visao = texto(res.view);
      preencherCatalogo(res.catalog);
      controlesDaVisao(res.dimensions);
      if (res.period) {
        $('iapsInicio').value = dataIso(res.period.start);
        $('iapsFim').value = dataIso(res.period.end);
      }
      mostrarTitulo(res.view_label);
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
      mostrarTabela($('iapsTabela'), tabela || {}, DETALHE,
        { coluna: estado.ordem.coluna, sentido: estado.ordem.sentido, ordenar: ordenarLista });
      $('iapsDetalheCard').hidden = true;
      estado.pagina = tabela ? Number(tabela.page) || 1 : 1;
      estado.paginas = tabela ? Number(tabela.pages) || 1 : 1;
      $('iapsPagina').textContent = tabela ? 'Página ' + estado.pagina + ' de ' + estado.paginas + ' (' +
        Number(tabela.total || 0).toLocaleString('pt-BR') + ' registros)' : '';
      $('iapsPontoFontes').hidden = true;
      if (res.calendar) mostrarCalendario(res.calendar, texto(res.mode), res);
      else if (resumo) mostrarTiposDeRegistro(res);
      else $('iapsResumoCard').hidden = true;
      if (!resumo) { estado.gruposDoResumo = null; mostrarGruposDoMes(); }
      mensagem('iapsMsg', res.message || '', true);
    }).catch(function () {
      if (sinal.aborted) return;
      limparRelatorio();
      relatorioFalhou('Falha ao consultar o e-SUS APS.');
    }).then(function () {
      if (estado.pedido !== pedido) return;
      estado.pedido = null;
      aguardando(false);
    });
    return pedido.promessa;
  }

  // A report that could not be read: its words on the message line and in
  // the list's place (the cards were emptied by limparRelatorio); with
  // `deNovo`, a button there that reads the same view again.
  function relatorioFalhou(msg, deNovo) {
    mensagem('iapsMsg', msg, false);
    $('iapsListaCard').hidden = false;
    var corpoDaTabela = $('iapsTabela').tBodies[0];
    R.naTabela(corpoDaTabela, msg, 1);
    if (!deNovo) return;
    var botao = document.createElement('button');
    botao.type = 'button';
    botao.id = 'iapsConsultarDeNovo';
    botao.className = 'btn btn-sm btn-outline-primary ms-2';
    botao.textContent = 'Consultar de novo';
    botao.addEventListener('click', function () { consultar(); });
    corpoDaTabela.querySelector('td').appendChild(botao);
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
        return R.ler(r).then(function (x) {
          mensagem(idMsg, x.ok ? texto(x.corpo.message) || 'Não foi possível exportar.' : x.msg, false);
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

  // Every criterion of the search, under the names a saved campaign keeps
  // them (the status and the page are the search's own).
  function buscaAtual() {
    var n = function (id) { var v = $(id).value; return v === '' ? null : Number(v); };
    var d = function (id) { return $(id).value || null; };
    return { imunobiologico: $('iapsImuno').value.trim(), dose: $('iapsDose').value.trim(), sexo: $('iapsSexo').value,
      idade_min: n('iapsIdadeMin'), idade_max: n('iapsIdadeMax'), condicao: $('iapsCondicao').value,
      condicao_ciap: $('iapsCiap').value.trim(), condicao_cid: $('iapsCid').value.trim(),
      data_vacina_inicio: d('iapsVacinaInicio'), data_vacina_fim: d('iapsVacinaFim'), data_referencia: d('iapsReferencia'),
      status: $('iapsSituacao').value, page: estado.busca.pagina, page_size: Number($('iapsBuscaPorPagina').value) || 25 };
  }

  function mostrarCondicao() {
    var custom = $('iapsCondicao').value === 'customizada';
    $('iapsCiapCampo').hidden = !custom;
    $('iapsCidCampo').hidden = !custom;
  }

  var COLUNAS_BUSCA = [
    { key: 'cidadao', label: 'Cidadão' }, { key: 'sexo', label: 'Sexo' }, { key: 'idade', label: 'Idade' },
    { key: 'telefone', label: 'Telefone' }, { key: 'microarea', label: 'Microárea' }, { key: 'equipe', label: 'Equipe' },
    { key: 'situacao', label: 'Situação' }, { key: 'dose', label: 'Dose' }, { key: 'data_vacina_br', label: 'Data da vacina' },
    { key: 'idade_na_vacina', label: 'Idade na vacina' },
  ];
  // Only a search of active pregnancies answers the weeks of pregnancy at the vaccination.
  var COLUNA_GESTACAO = { key: 'semanas_gestacao_na_vacina', label: 'Semanas de gestação na vacina' };
  var SITUACOES = { vacinado: 'Vacinado', nao_vacinado: 'Não vacinado' };

  var PESSOA = { rotulo: 'Histórico', abrir: abrirPessoa };

  function buscar() {
    mensagem('iapsBuscaMsg', 'Buscando...', true);
    return postar('/busca_ativa', buscaAtual()).then(function (res) {
      if (!res.status) return buscaFalhou(res.message || 'Falha na busca ativa.');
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
      var colunas = res.condicao === 'gestante_ativa' ? COLUNAS_BUSCA.concat([COLUNA_GESTACAO]) : COLUNAS_BUSCA;
      mostrarTabela($('iapsBuscaTabela'), { columns: colunas, rows: linhas }, PESSOA);
      var tabela = res.table || {};
      estado.busca.pagina = Number(tabela.page) || 1;
      estado.busca.paginas = Number(tabela.pages) || 1;
      $('iapsBuscaPager').hidden = false;
      $('iapsBuscaPagina').textContent = 'Página ' + estado.busca.pagina + ' de ' + estado.busca.paginas + ' (' +
        Number(tabela.total || 0).toLocaleString('pt-BR') + ' pessoas; referência ' + celulaDeData('data', res.data_referencia) + ')';
      $('iapsBuscaAnterior').disabled = estado.busca.pagina <= 1;
      $('iapsBuscaProxima').disabled = estado.busca.pagina >= estado.busca.paginas;
      mensagem('iapsBuscaMsg', '', true);
    }).catch(function () { buscaFalhou('Falha na busca ativa.'); });
  }

  // A search that could not be read: its words on the message line and in
  // the list's place, with no figures or pager of an earlier search.
  function buscaFalhou(msg) {
    mensagem('iapsBuscaMsg', msg, false);
    $('iapsBuscaTotais').textContent = '';
    mostrarTabela($('iapsBuscaTabela'), {});
    R.naTabela($('iapsBuscaTabela').tBodies[0], msg, 1);
    $('iapsBuscaPager').hidden = true;
  }

  // One person of the list: the vaccinations the PEC records and the doses
  // its calendar gives as late or pending.
  var COLUNAS_VACINAS = [
    { key: 'data_br', label: 'Data' }, { key: 'imunobiologico', label: 'Imunobiológico' }, { key: 'dose', label: 'Dose' },
    { key: 'estrategia', label: 'Estratégia' }, { key: 'lote', label: 'Lote' }, { key: 'unidade', label: 'Unidade' },
    { key: 'profissional', label: 'Profissional' }, { key: 'via', label: 'Via' },
    { key: 'local_aplicacao', label: 'Local de aplicação' }, { key: 'registro_anterior', label: 'Resgate de histórico' },
    { key: 'origem', label: 'Origem' },
  ];
  // A dose recorded afterwards, as a history record, says so in words.
  function vacinaDoHistorico(v) {
    var linha = Object.assign({}, v);
    if (typeof v.registro_anterior === 'boolean') linha.registro_anterior = v.registro_anterior ? 'Sim' : 'Não';
    return linha;
  }
  var COLUNAS_AUSENTES = [
    { key: 'imunobiologico', label: 'Imunobiológico' }, { key: 'dose', label: 'Dose' }, { key: 'grupo', label: 'Grupo' },
    { key: 'descricao', label: 'Situação' },
  ];

  function abrirPessoa(linha) {
    var card = $('iapsPessoaCard');
    card.hidden = false;
    $('iapsPessoaNome').textContent = texto(linha.cidadao);
    $('iapsPessoaDados').textContent = '';
    mostrarTabela($('iapsPessoaVacinas'), {});
    mostrarTabela($('iapsPessoaAusentes'), {});
    $('iapsPessoaEscopo').textContent = '';
    mensagem('iapsPessoaMsg', 'Consultando...', true);
    var b = buscaAtual();
    return postar('/busca_ativa/detalhe', { id: linha.__id, imunobiologico: b.imunobiologico, dose: b.dose,
      data_vacina_inicio: b.data_vacina_inicio, data_vacina_fim: b.data_vacina_fim, data_referencia: b.data_referencia,
      condicao: b.condicao }).then(function (res) {
      if (!res.status) return mensagem('iapsPessoaMsg', res.message || 'Falha ao consultar o histórico vacinal.', false);
      var p = res.paciente || {}, alvo = res.alvo || {};
      $('iapsPessoaNome').textContent = texto(p.cidadao);
      [['Nascimento', celulaDeData('data', p.nascimento)], ['Idade', p.idade], ['Sexo', p.sexo], ['CNS', p.cns],
        ['Telefone', p.telefone], ['Microárea', p.microarea], ['Equipe', p.equipe],
        ['Situação para ' + texto(alvo.imunobiologico) + (alvo.dose ? ' (' + texto(alvo.dose) + ')' : ''),
          SITUACOES[alvo.status] || texto(alvo.status)]].forEach(function (par) {
        if (par[1] === '' || par[1] === null || par[1] === undefined) return;
        var dt = document.createElement('dt');
        dt.textContent = par[0];
        var dd = document.createElement('dd');
        dd.textContent = texto(par[1]);
        dd.dataset.campo = par[0];
        $('iapsPessoaDados').appendChild(dt);
        $('iapsPessoaDados').appendChild(dd);
      });
      mostrarTabela($('iapsPessoaVacinas'), { columns: COLUNAS_VACINAS, rows: (res.vacinas_registradas || []).map(vacinaDoHistorico) });
      mostrarTabela($('iapsPessoaAusentes'), { columns: COLUNAS_AUSENTES, rows: res.vacinas_ausentes || [] });
      $('iapsPessoaEscopo').textContent = res.calendario_status === 'indisponivel'
        ? 'O calendário vacinal do PEC não está disponível para esta pessoa.' : texto(res.ausencia_escopo);
      mensagem('iapsPessoaMsg', (res.vacinas_registradas || []).length ? '' : 'Nenhuma vacina registrada no PEC.', true);
      card.scrollIntoView({ block: 'nearest' });
      return null;
    }).catch(function () { mensagem('iapsPessoaMsg', 'Falha ao consultar o histórico vacinal.', false); });
  }

  // The saved campaigns, read again by themselves after a reading that failed for a reason that passes.
  var campanhasDeNovo = R.releitura(carregarCampanhas);

  function carregarCampanhas() {
    campanhasDeNovo.parar();
    return R.pedir(ROTA + '/campanhas?base=' + encodeURIComponent(base()))
      .then(function (r) {
        var res = R.corpoDe(r);
        estado.campanhas = r.ok ? res.campanhas || [] : [];
        var sel = $('iapsCampanha');
        while (sel.options.length > 1) sel.remove(1);
        estado.campanhas.forEach(function (c) {
          var o = document.createElement('option');
          o.value = texto(c.id);
          o.textContent = texto(c.nome);
          sel.appendChild(o);
        });
        if (!r.ok) {
          // Campaigns that could not be read are said as a choice that cannot be taken.
          var dito = campanhasDeNovo(r);
          sel.appendChild(R.opcaoDeFalha(dito));
          mensagem('iapsBuscaMsg', dito, false);
        } else if (campanhasDeNovo.dito && $('iapsBuscaMsg').textContent === campanhasDeNovo.dito) {
          mensagem('iapsBuscaMsg', '', true);
        }
      });
  }

  function escolherCampanha() {
    var id = $('iapsCampanha').value;
    var c = estado.campanhas.filter(function (x) { return texto(x.id) === id; })[0] || {};
    $('iapsCampanhaNome').value = texto(c.nome);
    $('iapsImuno').value = texto(c.imunobiologico);
    $('iapsDose').value = texto(c.dose);
    $('iapsIdadeMin').value = texto(c.idade_min);
    $('iapsIdadeMax').value = texto(c.idade_max);
    $('iapsSexo').value = texto(c.sexo);
    $('iapsCondicao').value = texto(c.condicao) || 'nenhuma';
    $('iapsCiap').value = texto(c.condicao_ciap);
    $('iapsCid').value = texto(c.condicao_cid);
    $('iapsVacinaInicio').value = dataIso(c.data_vacina_inicio);
    $('iapsVacinaFim').value = dataIso(c.data_vacina_fim);
    $('iapsReferencia').value = dataIso(c.data_referencia);
    mostrarCondicao();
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
    estado.ordem = { coluna: '', sentido: 'desc' };
    $('iapsFiltrosDimensao').textContent = '';
    ajustarPeriodo();
    controlesDaVisao();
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
  $('iapsPorPagina').addEventListener('change', function () { estado.pagina = 1; consultar(); });
  $('iapsCsv').addEventListener('click', function () {
    if (!estado.temLista) return;
    baixar('/exportar', Object.assign(recorte(), { format: 'csv' }), 'iapsMsg', 'inteligencia_aps.csv');
  });
  $('iapsPdf').addEventListener('click', function () {
    if (!estado.temLista) return;
    baixar('/exportar', Object.assign(recorte(), { format: 'pdf' }), 'iapsMsg', 'inteligencia_aps.pdf');
  });
  $('iapsBuscar').addEventListener('click', function () { estado.busca.pagina = 1; buscar(); });
  $('iapsBuscaAnterior').addEventListener('click', function () {
    if (estado.busca.pagina > 1) { estado.busca.pagina -= 1; buscar(); }
  });
  $('iapsBuscaProxima').addEventListener('click', function () {
    if (estado.busca.pagina < estado.busca.paginas) { estado.busca.pagina += 1; buscar(); }
  });
  $('iapsBuscaPorPagina').addEventListener('change', function () { estado.busca.pagina = 1; buscar(); });
  $('iapsBuscaCsv').addEventListener('click', function () {
    baixar('/busca_ativa/exportar', Object.assign(buscaAtual(), { format: 'csv' }), 'iapsBuscaMsg', 'busca_ativa.csv');
  });
  $('iapsBuscaPdf').addEventListener('click', function () {
    baixar('/busca_ativa/exportar', Object.assign(buscaAtual(), { format: 'pdf' }), 'iapsBuscaMsg', 'busca_ativa.pdf');
  });
  $('iapsCondicao').addEventListener('change', mostrarCondicao);
  $('iapsPessoaFechar').addEventListener('click', function () { $('iapsPessoaCard').hidden = true; });
  $('iapsDetalheFechar').addEventListener('click', function () { $('iapsDetalheCard').hidden = true; });
  $('iapsModo').addEventListener('change', function () { consultar(); });
  $('iapsGruposNivel').addEventListener('change', mostrarGruposDoMes);
  $('iapsPseFiltro').addEventListener('input', mostrarEscolas);
  $('iapsPseSalvar').addEventListener('click', salvarEscolas);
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
