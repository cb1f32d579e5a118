// The Orvalis 360 page, shared part: the engine's report catalogue, the
// page's state, the requests (every POST carries the session's form token)
// and how their answers are read, the load-state notice, the report select
// and team filter, and the drawing helpers (cards, sortable tables, the bar
// chart, numbers, dates and bands). The page's other scripts read these from
// window.Orvalis360. Every value from the server is shown as text.
(function () {
  'use strict';
  var ENGINE = '/orvalis360';
  var PAINEL = '/painel/orvalis_360/';

  // The report catalogue of the engine, grouped as the catalogue groups it,
  // each group with the overall-score component whose teams it needs.
  var GRUPOS = [
    { rotulo: 'Nota geral', componente: '', itens: [['geral', 'Dashboard geral']] },
    { rotulo: 'Vínculo e acompanhamento', componente: 'cad_acomp', itens: [['cad_acomp', 'Vinculo e acompanhamento']] },
    { rotulo: 'Qualidade eSF e eAP (C1 a C7)', componente: 'esf_eap', itens: [
      ['c1_mais_acesso', 'C1'], ['c2_cuidado_infantil', 'C2'], ['c3_gestacao_puerperio', 'C3'], ['c4_diabetes', 'C4'],
      ['c5_hipertensao', 'C5'], ['c6_pessoa_idosa', 'C6'], ['c7_prevencao_cancer', 'C7']] },
    { rotulo: 'Saúde bucal (B1 a B6)', componente: 'esb', itens: [
      ['b1_primeira_consulta', 'B1'], ['b2_tratamento_concluido', 'B2'], ['b3_taxa_exodontia', 'B3'],
      ['b4_escovacao_supervisionada', 'B4'], ['b5_procedimentos_preventivos', 'B5'], ['b6_tratamento_restaurador', 'B6']] },
    { rotulo: 'eMulti (M1 e M2)', componente: 'emulti', itens: [
      ['m1_media_atendimentos', 'M1'], ['m2_acoes_interprofissionais', 'M2']] },
    { rotulo: 'Equipes ribeirinhas (R1 a R6)', componente: 'esfr', itens: [
      ['r1_mais_acesso', 'R1'], ['r2_cuidado_infantil', 'R2'], ['r3_gestacao_puerperio', 'R3'], ['r4_diabetes', 'R4'],
      ['r5_hipertensao', 'R5'], ['r6_prevencao_cancer', 'R6']] },
    { rotulo: 'Equipes prisionais (P1 a P6)', componente: 'eapp', itens: [
      ['p1_mais_acesso', 'P1'], ['p2_gestacao', 'P2'], ['p3_hipertensao_diabetes', 'P3'], ['p4_rastreio_ist', 'P4'],
      ['p5_tuberculose', 'P5'], ['p6_cancer_colo', 'P6']] },
    { rotulo: 'Consultório na Rua (CR1 a CR4)', componente: 'ecr', itens: [
      ['cr1_mais_acesso', 'CR1'], ['cr2_gestacao', 'CR2'], ['cr3_rastreio_ist', 'CR3'], ['cr4_tuberculose', 'CR4']] },
    { rotulo: 'Acompanhamento integral', componente: '', itens: [
      ['c2_acompanhamento_integral', 'C2 integral', 'esf_eap'], ['c3_acompanhamento_integral', 'C3 integral', 'esf_eap'],
      ['r2_acompanhamento_integral', 'R2 integral', 'esfr'], ['r3_acompanhamento_integral', 'R3 integral', 'esfr'],
      ['p2_acompanhamento_integral', 'P2 integral', 'eapp'], ['cr2_acompanhamento_integral', 'CR2 integral', 'ecr']] },
  ];

  var COMPONENTES = {
    cad_acomp: 'Componente II - Vínculo e acompanhamento', esf_eap: 'Qualidade eSF e eAP', esb: 'Saúde bucal',
    emulti: 'eMulti', esfr: 'Equipes ribeirinhas', eapp: 'Equipes prisionais', ecr: 'Consultório na Rua',
  };

  var FAMILIAS = {
    esf: 'eSF', eap: 'eAP', esb: 'eSB', emulti: 'eMulti', esfr: 'eSFR', eapp: 'eAPP', ecr: 'eCR', nao_prevista: 'Não prevista',
  };
  // The family a team is scored under when its own is not known (a team that
  // no full load has placed yet): the component the overall score put it in.
  var FAMILIA_DO_COMPONENTE = { esf_eap: 'eSF/eAP', esb: 'eSB', emulti: 'eMulti', esfr: 'eSFR', eapp: 'eAPP', ecr: 'eCR' };

  // Column titles of the nominal lists and tables, by the column keys of the
  // engine's list rows. A key missing here still gets a title in words (see
  // titulo), never the key itself.

  var estado = {
    report: 'geral', quad: '', dados: null, geral: null, falhaGeral: '', presenca: null, grafico: null,
    lista: { draw: 0, start: 0, coluna: null, dir: 'asc', total: 0, colunas: [], daEquipe: null, pedido: null },
    ordem: { chave: null, dir: 'asc' }, seq: 0, nomesEquipes: {},
  };

  // ---- small helpers ------------------------------------------------------

  function $(id) { return document.getElementById(id); }
  function txt(v) { return v === null || v === undefined ? '' : String(v); }
  function el(tag, cls, text) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined && text !== null) n.textContent = String(text);
    return n;
  }
  function token() { return typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : ''; }
  function base() { return typeof DEFAULT_BASE === 'string' ? DEFAULT_BASE : ''; }
  function quadSelect() { return document.querySelector('#ovForm select[name="quad"]'); }
  function numero(v, casas) {
    if (v === null || v === undefined || v === '') return '';
    var n = Number(v);
    if (!isFinite(n)) return txt(v);
    return n.toLocaleString('pt-BR', { maximumFractionDigits: casas === undefined ? 2 : casas });
  }
  function conceito(c) {
    var t = txt(c).toLowerCase();
    if (t.indexOf('timo') >= 0) return 'otimo';
    if (t.indexOf('bom') >= 0) return 'bom';
    if (t.indexOf('suficiente') >= 0) return 'suficiente';
    if (t.indexOf('regular') >= 0) return 'regular';
    return 'neutro';
  }
  function faixa(c) {
    var s = el('span', 'rp-concept', txt(c) || 'Sem classificação');
    s.setAttribute('data-concept', conceito(c));
    return s;
  }
  // A record's time as the server wrote it in its own (the host's) local
  // time, as the other pages show a load's time; the stored text when it sent none.
  function dataHora(registro, campo) {
    var local = registro && registro.horario_local;
    return local && txt(local[campo]) ? txt(local[campo]) : txt(registro && registro[campo]);
  }
  function rotuloDo(report) {
    for (var g = 0; g < GRUPOS.length; g++) {
      for (var i = 0; i < GRUPOS[g].itens.length; i++) if (GRUPOS[g].itens[i][0] === report) return GRUPOS[g].itens[i][1];
    }
    return report;
  }
  // The indicator's full name as the overall answer gives it.
  function rotuloGeral(report) {
    var achado = ((estado.geral && estado.geral.indicadores_geral) || []).filter(function (i) { return i.key === report; })[0];
    return achado ? txt(achado.label) : '';
  }

  // The practice statuses by their labels.
  var STATUS_ROTULOS = {
    alcancado: 'Alcançado', ainda_pode_alcancar: 'Ainda pode alcançar', prazo_perdido: 'Prazo perdido',
    dispensado: 'Dispensado', nao_ha_tempo: 'Sem tempo hábil', ainda_nao_aplicavel: 'Ainda não aplicável',
    nao_aplicavel: 'Não aplicável', sem_registro: 'Sem registro na carga concluída', indisponivel: 'Dados indisponíveis',
  };
  function rotuloStatus(v) {
    return Object.prototype.hasOwnProperty.call(STATUS_ROTULOS, v) ? STATUS_ROTULOS[v] : txt(v);
  }
  // A practice by its label, as the report's answer names it.
  function rotuloPratica(letra) {
    var achada = (estado.praticas || []).filter(function (p) { return txt(p.key) === txt(letra); })[0];
    return achada && achada.label ? txt(achada.label) : 'Prática ' + txt(letra).toUpperCase();
  }
  // A practice's situation ({label, status, acao}) as "label: Alcançado", a
  // suggested action ({pratica, acao}) as "label: the action"; null for any
  // other record.
  function textoPratica(v) {
    if (typeof v.status === 'string' && Object.prototype.hasOwnProperty.call(STATUS_ROTULOS, v.status)) {
      return (v.label ? txt(v.label) + ': ' : '') + STATUS_ROTULOS[v.status];
    }
    var acao = v.acao !== undefined ? v.acao : v.descricao !== undefined ? v.descricao : v.texto;
    if (acao !== undefined && (v.pratica !== undefined || v.label !== undefined)) {
      if (acao === null || txt(acao) === '') return '';
      return (v.label ? txt(v.label) : rotuloPratica(v.pratica)) + ': ' + txt(acao);
    }
    return null;
  }

  function celula(v) {
    if (v === null || v === undefined) return '';
    if (typeof v === 'boolean') return v ? 'Sim' : 'Não';
    if (typeof v === 'number') return numero(v);
    if (Array.isArray(v)) {
      var registros = v.some(function (x) { return x && typeof x === 'object' && !Array.isArray(x) && textoPratica(x) !== null; });
      return v.map(celula).filter(function (x) { return x !== ''; }).join(registros ? '; ' : ', ');
    }
    if (typeof v === 'object') {
      var proprio = textoPratica(v);
      if (proprio !== null) return proprio;
      // A map of practices ({a: {...}, b: {...}}) is the practices themselves.
      return Object.keys(v).map(function (k) {
        var x = v[k];
        var t = celula(x);
        return x && typeof x === 'object' && !Array.isArray(x) && textoPratica(x) !== null ? t : k + ': ' + t;
      }).filter(function (x) { return x !== ''; }).join('; ');
    }
    return String(v);
  }

  // ---- requests -----------------------------------------------------------

  // What a failed answer says, in the user's words: an ended session as the
  // pages say it, a refusal (a busy one included) in its own words only, the
  // server's text as text.
  function recusa(status, corpo) {
    var msg = corpo && (corpo.message || corpo.detail || corpo.error || corpo.mensagem || corpo.result);
    if (typeof msg !== 'string') msg = '';
    if (status === 401) return window.Respostas.SESSAO;
    if (msg === 'Failed request') return 'O serviço de indicadores não atendeu este pedido (Failed request).';
    if (msg) return msg;
    if (status === 503) return 'Serviço de indicadores indisponível. Tente novamente em alguns minutos.';
    return window.Respostas.texto(status, null);
  }

  function ler(resposta) {
    return resposta.text().then(function (t) {
      var corpo = null;
      try { corpo = t ? JSON.parse(t) : null; } catch (e) { corpo = null; }
      var status = window.Respostas.foiAoLogin(resposta) ? 401 : resposta.status;
      var falhou = status === 401 || !resposta.ok || !corpo || (corpo && corpo.status === false) ||
        (corpo && typeof corpo.error === 'string' && !corpo.data);
      if (!corpo && status !== 401 && resposta.ok) return { ok: false, status: status, msg: window.Respostas.INVALIDA };
      return { ok: !falhou, status: status, corpo: corpo, msg: falhou ? recusa(status, corpo) : '' };
    });
  }

  var semRede = window.Respostas.semRede;

  function postJson(url, dados) {
    return fetch(url, {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': token() }, body: JSON.stringify(dados),
    });
  }

  function postForm(url, campos) {
    var corpo = new URLSearchParams();
    corpo.append('csrf_token', token());
    Object.keys(campos).forEach(function (k) { corpo.append(k, txt(campos[k])); });
    return fetch(url, {
      method: 'POST', credentials: 'same-origin', headers: { 'X-CSRF-Token': token() }, body: corpo,
    }).then(ler, semRede);
  }

  function envelope(extra) {
    var corpo = {
      base: base(), quad: estado.quad, limit: 5000, last_id: 0, origem: 'dashboard', populacaoIBGE: null,
      page_cache: true, report: estado.report,
    };
    Object.keys(extra || {}).forEach(function (k) { corpo[k] = extra[k]; });
    return corpo;
  }

  function engine(extra) { return postJson(ENGINE, envelope(extra)).then(ler, semRede); }

  // ---- notices and load state ---------------------------------------------

  function aviso(texto, erro) {
    var box = $('ovAviso');
    $('ovAvisoTexto').textContent = texto || '';
    box.hidden = !texto;
    box.className = 'rp-panel ov-notice' + (erro ? ' is-error' : '');
  }

  function statusCarga(rotulo, classe, texto) {
    var s = $('ovCargaStatus');
    s.textContent = rotulo;
    s.className = 'v2-status' + (classe ? ' ' + classe : '');
    $('ovCargaTexto').textContent = texto || '';
  }

  function mostrarCarga(r) {
    if (!r.ok) {
      statusCarga('Situação da carga indisponível', 'is-error', r.msg);
      return null;
    }
    var geral = r.corpo.controle || null;
    var ind = r.corpo.controle_indicador || null;
    var alvo = ind || geral;
    var st = txt(alvo && alvo.status).toLowerCase();
    if (!alvo || (!ind && st === 'pending')) {
      statusCarga('Aguardando carga', '', 'Este cliente ainda não tem carga do Orvalis 360 para ' + estado.quad + '.');
      return 'aguardando';
    }
    var partes = [];
    if (alvo.last_success_at) partes.push('Última carga concluída em ' + dataHora(alvo, 'last_success_at') + '.');
    // The registration table holds one quadrimestre: once another's load
    // replaced it, this one's finished load is no longer what is kept.
    var cadastro = ind ? txt(r.corpo.quadrimestre_do_cadastro) : '';
    if (st === 'running') {
      statusCarga('Carga em andamento', 'is-running',
        'Carga iniciada em ' + dataHora(alvo, 'started_at') + ' (' + numero(alvo.rows_processed || 0, 0) + ' registros). ' + partes.join(' '));
    } else if (cadastro && cadastro !== estado.quad) {
      statusCarga('Carga pendente', '', 'O cadastro guardado agora é o do quadrimestre ' + cadastro +
        '; execute a carga deste quadrimestre no Quorvel de Cargas.' +
        (st === 'error' ? ' Erro na última carga: ' + txt(alvo.message) : ''));
      st = 'pendente';
    } else if (st === 'error') {
      statusCarga('Erro na última carga', 'is-error', txt(alvo.message) + (partes.length ? ' ' + partes.join(' ') : ''));
    } else if (st === 'success') {
      statusCarga('Carga concluída', 'is-success', partes.join(' ') || txt(alvo.message));
    } else {
      statusCarga(txt(alvo.status) || 'Aguardando carga', '', txt(alvo.message));
    }
    if (geral && ind && txt(geral.status).toLowerCase() !== 'success') {
      $('ovCargaTexto').textContent += ' Nota geral: ' + txt(geral.message);
    }
    return st;
  }

  // ---- the report select and team filter ----------------------------------

  function preencherRelatorios() {
    var sel = $('ovReport');
    sel.textContent = '';
    GRUPOS.forEach(function (g) {
      var og = document.createElement('optgroup');
      og.label = g.rotulo;
      g.itens.forEach(function (it) {
        var comp = it[2] || g.componente;
        if (estado.presenca && comp && !(estado.presenca[comp] || []).length && it[0] !== estado.report) return;
        var o = el('option', '', it[1]);
        o.value = it[0];
        og.appendChild(o);
      });
      if (og.children.length) sel.appendChild(og);
    });
    sel.value = estado.report;
  }

  function preencherEquipes(mapa) {
    var sel = $('ovEquipe');
    var atual = sel.value;
    var permitidas = window.OV_EQUIPES_PERMITIDAS || {};
    // Team names as the engine's answers give them, kept across reports: a
    // user's team permission may carry none.
    Object.keys(mapa || {}).forEach(function (ine) {
      var nome = txt(mapa[ine]).trim();
      if (nome && nome !== ine) estado.nomesEquipes[txt(ine).trim()] = nome;
    });
    var nomes = {};
    if (permitidas.restricted) {
      (permitidas.ines || []).forEach(function (ine) {
        var rotulo = txt((permitidas.labels || {})[ine]).trim();
        nomes[ine] = rotulo && rotulo !== ine ? rotulo : estado.nomesEquipes[ine] || '';
      });
    } else {
      Object.keys(mapa || {}).forEach(function (ine) { nomes[ine] = estado.nomesEquipes[txt(ine).trim()] || ''; });
    }
    while (sel.options.length > 1) sel.remove(1);
    Object.keys(nomes).sort(function (a, b) { return txt(nomes[a] || a).localeCompare(txt(nomes[b] || b), 'pt-BR'); })
      .forEach(function (ine) {
        var o = el('option', '', nomes[ine] ? nomes[ine] + ' (INE ' + ine + ')' : 'Equipe de INE ' + ine);
        o.value = ine;
        sel.appendChild(o);
      });
    sel.value = nomes[atual] !== undefined ? atual : '';
  }

  function equipeEscolhida() { return $('ovEquipe').value; }

  // ---- drawing helpers ----------------------------------------------------

  function cartao(host, rotulo, valor, nota, faixaTexto) {
    var a = el('article', '');
    a.appendChild(el('span', 'rp-metric-label', rotulo));
    var v = el('strong', 'rp-metric-value', valor);
    a.appendChild(v);
    if (faixaTexto !== undefined) {
      a.appendChild(faixa(faixaTexto));
      a.style.setProperty('--rp-accent', 'var(--concept-' + conceito(faixaTexto) + ')');
    }
    if (nota) a.appendChild(el('span', 'rp-metric-note', nota));
    host.appendChild(a);
    return a;
  }

  // A sortable table: `colunas` = [{chave, titulo, num, valor(row), faixa, classe}].
  function tabela(tab, colunas, linhas, ordem, vazio) {
    var thead = tab.tHead || tab.createTHead();
    var tbody = tab.tBodies[0] || tab.createTBody();
    thead.textContent = '';
    tbody.textContent = '';
    var tr = document.createElement('tr');
    colunas.forEach(function (c) {
      var th = el('th', c.num ? 'is-num' : '');
      th.scope = 'col';
      if (ordem) {
        var b = el('button', 'ov-sort', c.titulo);
        b.type = 'button';
        b.addEventListener('click', function () {
          ordem.dir = ordem.chave === c.chave && ordem.dir === 'asc' ? 'desc' : 'asc';
          ordem.chave = c.chave;
          tabela(tab, colunas, linhas, ordem, vazio);
        });
        th.appendChild(b);
        th.setAttribute('aria-sort', ordem.chave === c.chave ? (ordem.dir === 'asc' ? 'ascending' : 'descending') : 'none');
      } else {
        th.textContent = c.titulo;
      }
      tr.appendChild(th);
    });
    thead.appendChild(tr);
    var valor = function (c, r) { return c.valor ? c.valor(r) : r[c.chave]; };
    var lista = linhas.slice();
    if (ordem && ordem.chave) {
      var col = colunas.filter(function (c) { return c.chave === ordem.chave; })[0];
      if (col) {
        lista.sort(function (a, b) {
          var x = valor(col, a), y = valor(col, b);
          var nx = Number(x), ny = Number(y);
          var cmp = (x !== null && x !== '' && y !== null && y !== '' && isFinite(nx) && isFinite(ny))
            ? nx - ny : txt(x).localeCompare(txt(y), 'pt-BR');
          return ordem.dir === 'asc' ? cmp : -cmp;
        });
      }
    }
    if (!lista.length) {
      var vr = document.createElement('tr');
      var td = el('td', 'rp-empty', vazio || 'Sem dados para este recorte.');
      td.colSpan = colunas.length;
      vr.appendChild(td);
      tbody.appendChild(vr);
      return;
    }
    lista.forEach(function (r) {
      var linha = document.createElement('tr');
      colunas.forEach(function (c) {
        var v = valor(c, r);
        var td = el('td', (c.num ? 'is-num' : '') + (c.classe ? ' ' + c.classe : ''));
        if (c.faixa) td.appendChild(faixa(v));
        else td.textContent = c.num ? numero(v) : celula(v);
        linha.appendChild(td);
      });
      tbody.appendChild(linha);
    });
  }

  function grafico(rotulos, valores, legenda, nota) {
    if (estado.grafico) { estado.grafico.destroy(); estado.grafico = null; }
    $('ovGraficos').hidden = !rotulos.length;
    $('ovSerieLegenda').textContent = legenda || '';
    $('ovSerieNota').textContent = nota || '';
    if (!rotulos.length || typeof Chart === 'undefined') return;
    estado.grafico = new Chart($('ovSerie'), {
      type: 'bar',
      data: { labels: rotulos, datasets: [{ label: legenda || 'Resultado', data: valores, backgroundColor: '#0f766e' }] },
      options: {
        responsive: true, maintainAspectRatio: false, animation: false,
        plugins: { legend: { display: false } }, scales: { y: { beginAtZero: true } },
      },
    });
  }

  function limpar() {
    ['ovDashboard', 'ovGraficos', 'ovGeral', 'ovEquipes', 'ovSemDados', 'ovEquipesIndicadores', 'ovLista'].forEach(function (id) { $(id).hidden = true; });
    $('ovResumo').textContent = '';
    $('ovLimitacoes').textContent = '';
    $('ovGraficos').classList.remove('is-wide-months');
    $('ovSerieTitulo').textContent = 'Evolução mensal';
    $('ovMesesTitulo').textContent = 'Por competência';
    if (estado.grafico) { estado.grafico.destroy(); estado.grafico = null; }
  }

  var SITUACOES = ['alcancado', 'ainda_pode_alcancar', 'prazo_perdido', 'dispensado', 'nao_ha_tempo', 'ainda_nao_aplicavel']
    .map(function (k) { return [k, STATUS_ROTULOS[k]]; });

  function lembrarGeral(d) {
    estado.geral = d;
    var presenca = d && d.presenca_equipes;
    var alguma = presenca && Object.keys(presenca).some(function (k) { return (presenca[k] || []).length; });
    estado.presenca = alguma ? presenca : null;
    preencherRelatorios();
  }

  // The overall payload, for the report select's coverage and the analysis;
  // null when it could not be read (`estado.falhaGeral` then says why).
  function garantirGeral() {
    if (estado.geral && estado.geral._quad === estado.quad) return Promise.resolve(estado.geral);
    var quad = estado.quad;
    return engine({ report: 'geral' }).then(function (r) {
      estado.falhaGeral = r.ok ? '' : r.msg;
      if (!r.ok) return null;
      r.corpo._quad = quad;
      lembrarGeral(r.corpo);
      return r.corpo;
    });
  }

  // The page's other scripts add the wiring of their own controls here;
  // the dashboards script runs them once the page is ready.
  var ligacoes = [];

  // An indicator's good practices as one line: letter, text and points of
  // each; an indicator without practices counts persons (100 or 0 each).
  function boasPraticas(bps) {
    bps = bps || [];
    if (!bps.length) return 'Proporção de pessoas (cada pessoa vale 100 ou 0)';
    return bps.map(function (b) { return txt(b.letra) + ' - ' + txt(b.texto) + ' (' + numero(b.pontos, 0) + ')'; }).join('; ');
  }

  var OV = window.Orvalis360 = {};
  Object.assign(OV, {
    ENGINE: ENGINE, PAINEL: PAINEL, GRUPOS: GRUPOS, COMPONENTES: COMPONENTES, FAMILIAS: FAMILIAS,
    FAMILIA_DO_COMPONENTE: FAMILIA_DO_COMPONENTE, estado: estado, $: $, txt: txt, el: el, token: token, base: base,
    quadSelect: quadSelect, numero: numero, conceito: conceito, faixa: faixa, dataHora: dataHora, rotuloDo: rotuloDo,
    rotuloGeral: rotuloGeral, STATUS_ROTULOS: STATUS_ROTULOS, rotuloStatus: rotuloStatus, rotuloPratica: rotuloPratica,
    textoPratica: textoPratica, celula: celula, recusa: recusa, ler: ler, semRede: semRede, postJson: postJson,
    postForm: postForm, envelope: envelope, engine: engine, aviso: aviso, statusCarga: statusCarga,
    mostrarCarga: mostrarCarga, preencherRelatorios: preencherRelatorios, preencherEquipes: preencherEquipes,
    equipeEscolhida: equipeEscolhida, cartao: cartao, tabela: tabela, grafico: grafico, limpar: limpar,
    SITUACOES: SITUACOES, boasPraticas: boasPraticas, lembrarGeral: lembrarGeral, garantirGeral: garantirGeral, ligacoes: ligacoes,
  });
})();
