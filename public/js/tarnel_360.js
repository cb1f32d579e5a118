// The professional production panel: the summary of the last published load
// of the chosen quadrimestre (totals by category, unit, team, professional,
// occupation and month, as the panel's summary cache groups them), the load
// state and its notices, and the per-category list of published records,
// paged by record id and narrowed by code, unit, team and professional.
// Production is shown only in the quadrimestre's own months. The child and
// older-person categories (C2, C6) count people, not acts, and each person
// sits in a month of its own rule (a 60th birthday after the quadrimestre
// falls in the months after it), so they are shown as people, apart from
// the production. Every value from the server is shown as text.
(function () {
  'use strict';

  var ROTA = '/orvalis360';
  var LIMITE = 50;
  var RELATORIOS = [
    ['C1', 'Mais acesso', ['C1TOTALCONS', 'CNSAGENDPEC', 'CNSAGENDCDS', 'AGEND', 'ATENDAGENDA']],
    ['C2', 'Cuidado infantil', ['CRIANTOTAL30DIAS', 'CRIANCONS30DIASS', 'CRIAN30DIASVINCL', 'CRIANCONS30VINCL', 'CRIANTOTAL2ANOSS',
      'CRIANCONS2ANOSSS', 'CRIAN2ANOSVINCUL', 'CRIANCONS2AVINCL']],
    ['C3', 'Gestação e puerpério', ['C3PN', 'C3PP', 'C3INT', 'C3TRA', 'CRIANCONSQD', 'C3TRR']],
    ['C4', 'Diabetes', ['C4HSA', 'CONSDIA', 'C4HR', 'C4EPD', 'C4PA', 'C4ANTROP']],
    ['C5', 'Hipertensão', ['CONSHIPER', 'C5PA', 'C5ANTROP']],
    ['C6', 'Pessoa idosa', ['IDOSOQDATUAL', 'IDOSOCOMCONS', 'IDOSOPROXQDD']],
    ['C7', 'Saúde da mulher', ['C7SX', 'C7MM', 'C7MMR', 'C7PCCUSA', 'MULHE', 'MULHE0914', 'MULHE2564', 'MULHE6069', 'C7PCCUR', 'C7HPV']],
    ['C99', 'Visitas domiciliares', ['VISTREAL', 'VISTREALPESO', 'VISTREALALTURA', 'VISTREALPESOALTURA', 'VISTASEMPESOALTURA', 'VISTOUT']],
  ];
  // Reports whose codes count people: each child or person is one record,
  // with one of the two "total" codes and the codes of what it has.
  var PESSOAS = { C2: ['CRIANTOTAL30DIAS', 'CRIANTOTAL2ANOSS'], C6: ['IDOSOQDATUAL', 'IDOSOPROXQDD'] };
  var CODIGOS_PESSOA = [
    ['CRIANTOTAL30DIAS', 'Crianças que completam 30 dias no quadrimestre'],
    ['CRIANCONS30DIASS', '… sem consulta de médico ou enfermeiro até os 30 dias'],
    ['CRIAN30DIASVINCL', '… com cadastro vinculado a eSF ou eAP'],
    ['CRIANCONS30VINCL', '… com consulta até os 30 dias e cadastro vinculado'],
    ['CRIANTOTAL2ANOSS', 'Crianças que completam 2 anos no quadrimestre'],
    ['CRIANCONS2ANOSSS', '… com consulta de médico ou enfermeiro até os 30 dias'],
    ['CRIAN2ANOSVINCUL', '… com cadastro vinculado a eSF ou eAP'],
    ['CRIANCONS2AVINCL', '… com consulta até os 30 dias e cadastro vinculado'],
    ['IDOSOQDATUAL', 'Pessoas com 60 anos ou mais no quadrimestre'],
    ['IDOSOCOMCONS', '… com consulta de médico ou enfermeiro nos 12 meses até o fim do quadrimestre'],
    ['IDOSOPROXQDD', 'Pessoas que completam 60 anos nos 4 meses após o quadrimestre'],
  ];
  var FACETAS = [['tnUnidades', 'no_unidade_saude'], ['tnEquipes', 'no_equipe'], ['tnProfissionais', 'no_profissional'],
    ['tnOcupacoes', 'no_cbo']];
  var estado = { resumo: null, relatorio: 'C1', paginas: [0], linhas: [], proximo: null };

  var P = window.PainelRelatorio;
  var R = window.Respostas;
  var texto = P.texto, numero = P.numero, el = P.el, limpar = P.limpar, celula = P.celula;

  function $(id) { return document.getElementById(id); }
  var inteiro = new Intl.NumberFormat('pt-BR');
  function qt(v) { return inteiro.format(numero(v)); }

  // Dates of the records (2026-03-05 or 2026-03-05T10:00:00) as 05/03/2026.
  function dataBr(v) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(texto(v));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : texto(v);
  }
  // A load's time as the server wrote it in its own (the host's) local time,
  // as the other pages show it; the stored text when it sent none.
  function horaDoServidor(registro, campo) {
    var local = registro && registro.horario_local;
    return local && texto(local[campo]) ? texto(local[campo]) : texto(registro && registro[campo]);
  }

  // The page's own period select (the panel's header has another one of the same name).
  function periodo() { return $('tnPeriodo').querySelector('select[name="quad"]'); }
  function quad() { return periodo().value; }

  function pedir(extra) {
    var body = {
      base: typeof DEFAULT_BASE === 'string' ? DEFAULT_BASE : '', quad: quad(),
      populacaoIBGE: numero($('populacaoIBGE').value), origem: 'dashboard', limit: LIMITE, last_id: 0,
      csrf_token: typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '',
    };
    Object.keys(extra).forEach(function (k) { body[k] = extra[k]; });
    // The answer's body, or { erro } with a failed answer's words and
    // whether the failure may pass by itself (no answer, the server or its
    // database away).
    return fetch(ROTA, {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body),
    }).then(R.ler, R.semRede).then(function (x) { return x.ok ? x.corpo : { erro: x.msg, passageira: R.passageira(x) }; });
  }

  // A summary or list that could not be read for a reason that passes is
  // read again by itself, as the page read it; a refusal or an ended session
  // is not.
  var RELEITURA_MS = 15000;
  var releitura = { resumo: null, lista: null };
  var leituras = { resumo: 0, lista: 0 };
  // A new reading of `qual`: the one waiting to be made again is dropped,
  // and an answer to an older one is not drawn.
  function novaLeitura(qual) {
    clearTimeout(releitura[qual]);
    releitura[qual] = null;
    return ++leituras[qual];
  }
  function atual(qual, n) { return leituras[qual] === n; }

  // ---- notices ---------------------------------------------------------

  function aviso(nivel, msg) { $('tnAvisos').appendChild(el('p', { className: 'rp-notice is-' + nivel, role: 'note' }, msg)); }

  function avisos(r) {
    limpar($('tnAvisos'));
    var c = r.controle_atualizacao;
    var status = c && c.status ? String(c.status).toLowerCase() : '';
    var vazio = !numero(r.count_rows) && !(r.data || []).length;
    // The published rows are one quadrimestre's: once another's load replaced
    // them, this one keeps its summary and its lists come back only with a load of its own.
    var guardado = texto(r.quadrimestre_dos_registros);
    var deOutro = guardado && guardado !== quad() && (c || !vazio);
    if (status === 'running') {
      aviso('info', vazio ? 'A primeira carga do Tarnel 360 deste quadrimestre está em andamento; os números aparecem quando ela terminar.'
        : 'Uma carga do Tarnel 360 está em andamento; os números abaixo são da última carga publicada.');
    } else if (deOutro) {
      aviso('warning', 'Os registros guardados agora são os do quadrimestre ' + guardado + '; os números abaixo são da ' +
        'última carga publicada de ' + quad() + ', e as listas deste quadrimestre voltam com uma carga dele no Quorvel de Cargas.' +
        (status === 'error' ? ' A última carga não terminou' + (c.message ? ': ' + texto(c.message) : '.') : ''));
    } else if (status === 'error') {
      aviso('warning', 'A última carga do Tarnel 360 não terminou' + (c.message ? ': ' + texto(c.message) : '.') +
        (vazio ? '' : ' Os números abaixo são da última carga publicada.'));
    } else if (!c && vazio) {
      aviso('info', 'Ainda não há carga do Tarnel 360 para ' + quad() + '.');
    } else if (vazio) {
      aviso('info', 'A carga de ' + quad() + ' não trouxe produção para as equipes que você acompanha.');
    }
    var quando = c && c.last_success_at ? 'Última carga concluída em ' + horaDoServidor(c, 'last_success_at')
      : (r.cache_updated_at ? 'Resumo de ' + horaDoServidor(r, 'cache_updated_at') : '');
    $('tnAtualizado').textContent = quando;
  }

  // ---- summary ---------------------------------------------------------

  function somaRelatorio(totais, codigos) {
    return codigos.reduce(function (s, c) { return s + numero(totais[c]); }, 0);
  }

  function dePessoas(chave) { return Object.prototype.hasOwnProperty.call(PESSOAS, chave); }
  var CODIGO_PESSOA = {};
  Object.keys(PESSOAS).forEach(function (k) {
    RELATORIOS.filter(function (x) { return x[0] === k; })[0][2].forEach(function (c) { CODIGO_PESSOA[c] = true; });
  });
  var PRODUCAO = RELATORIOS.filter(function (rel) { return !dePessoas(rel[0]); });
  var CODIGOS_PRODUCAO = PRODUCAO.reduce(function (l, rel) { return l.concat(rel[2]); }, []);

  // The four competences of the quadrimestre ("Q3.2026" gives 2026-09 to 2026-12).
  function mesesDoQuadrimestre(q) {
    var m = /^Q([1-3])\.(\d{4})$/.exec(texto(q));
    if (!m) return [];
    var primeiro = (Number(m[1]) - 1) * 4 + 1;
    return [0, 1, 2, 3].map(function (i) { return m[2] + '-' + String(primeiro + i).padStart(2, '0'); });
  }

  // Persons of a person report: one of its "total" codes per person.
  function pessoasDe(totais, chave) { return somaRelatorio(totais, PESSOAS[chave]); }

  function resumo(r) {
    var totais = r.totals || {};
    var fita = $('tnResumo');
    limpar(fita);
    var producao = somaRelatorio(totais, CODIGOS_PRODUCAO);
    var pessoas = Object.keys(PESSOAS).reduce(function (s, k) { return s + pessoasDe(totais, k); }, 0);
    [['Produção no quadrimestre', qt(producao)], ['Pessoas acompanhadas (C2 e C6)', qt(pessoas)],
      ['Registros da carga', qt(r.nominal_count)], ['Grupos do resumo', qt((r.summary || {}).grouped_rows)]]
      .forEach(function (p) {
        fita.appendChild(el('li', {}, [el('span', { className: 'rp-ribbon-label' }, p[0]), el('span', { className: 'rp-ribbon-value' }, p[1])]));
      });
    $('tnResumoNota').textContent = 'A produção soma as categorias de C1, C3, C4, C5, C7 e das visitas: um registro conta em cada ' +
      'categoria que recebe, por isso a soma passa do número de registros. Os registros da carga são as linhas gravadas ' +
      'pela última carga publicada, pessoas de C2 e C6 incluídas.';
    var caixa = $('tnCategorias');
    limpar(caixa);
    RELATORIOS.forEach(function (rel) {
      var pessoa = dePessoas(rel[0]);
      var card = el('article', { role: 'button', tabindex: '0', 'data-report': rel[0], className: rel[0] === estado.relatorio ? 'is-active' : '' }, [
        el('span', { className: 'rp-metric-label' }, rel[0] + ' · ' + rel[1]),
        el('strong', { className: 'rp-metric-value' }, qt(pessoa ? pessoasDe(totais, rel[0]) : somaRelatorio(totais, rel[2]))),
        el('span', { className: 'rp-metric-note' }, pessoa ? 'pessoas' : 'produção'),
      ]);
      function abrir() { escolherRelatorio(rel[0]); $('tnLista').scrollIntoView({ behavior: 'smooth', block: 'start' }); }
      card.addEventListener('click', abrir);
      card.addEventListener('keydown', function (ev) { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); abrir(); } });
      caixa.appendChild(card);
    });
  }

  // The people of C2 and C6, code by code.
  function pessoas(r) {
    var totais = r.totals || {};
    var corpo = $('tnPessoas').tBodies[0];
    limpar(corpo);
    CODIGOS_PESSOA.forEach(function (c) {
      corpo.appendChild(el('tr', {}, [celula(c[1]), celula(c[0]), celula(qt(totais[c[0]]), true)]));
    });
  }

  // Production by unit, team, professional and occupation: the summary groups
  // of the production codes (the people of C2 and C6 are not production);
  // without groups, the summary's own facets.
  function facetasDeProducao(r) {
    var grupos = r.data || [];
    if (!grupos.length) return (r.summary || {}).facets || {};
    var out = {};
    FACETAS.forEach(function (f) {
      var soma = {};
      grupos.forEach(function (g) {
        if (CODIGO_PESSOA[texto(g.categoria)]) return;
        var v = texto(g[f[1]]).trim();
        if (v) soma[v] = (soma[v] || 0) + numero(g.total);
      });
      out[f[1]] = Object.keys(soma).map(function (v) { return { value: v, total: soma[v] }; });
    });
    return out;
  }

  function faceta(tabelaId, lista) {
    var corpo = $(tabelaId).tBodies[0];
    limpar(corpo);
    var itens = (lista || []).slice().sort(function (a, b) { return numero(b.total) - numero(a.total); });
    itens.slice(0, 10).forEach(function (f) { corpo.appendChild(el('tr', {}, [celula(f.value), celula(qt(f.total), true)])); });
    if (itens.length > 10) {
      var resto = itens.slice(10).reduce(function (s, f) { return s + numero(f.total); }, 0);
      corpo.appendChild(el('tr', {}, [celula('Outros (' + (itens.length - 10) + ')'), celula(qt(resto), true)]));
    }
    if (!itens.length) corpo.appendChild(el('tr', {}, el('td', { colspan: '2', className: 'rp-empty' }, 'Sem produção.')));
  }

  // Production of the quadrimestre's four months; the people of C2 and C6
  // are left to their own table.
  function mensal(r) {
    var meses = (r.summary || {}).monthly || {};
    var tabela = $('tnMensal');
    limpar(tabela.tHead);
    limpar(tabela.tBodies[0]);
    var chaves = mesesDoQuadrimestre(quad());
    var cab = el('tr', {}, el('th', {}, 'Categoria'));
    chaves.forEach(function (k) { cab.appendChild(el('th', { className: 'is-num' }, k.slice(5) + '/' + k.slice(0, 4))); });
    tabela.tHead.appendChild(cab);
    var alguma = chaves.some(function (k) { return somaRelatorio(meses[k] || {}, CODIGOS_PRODUCAO) > 0; });
    PRODUCAO.forEach(function (rel) {
      var tr = el('tr', {}, celula(rel[0] + ' · ' + rel[1]));
      chaves.forEach(function (k) { tr.appendChild(celula(qt(somaRelatorio(meses[k] || {}, rel[2])), true)); });
      tabela.tBodies[0].appendChild(tr);
    });
    if (!alguma) {
      limpar(tabela.tBodies[0]);
      tabela.tBodies[0].appendChild(el('tr', {}, el('td', { colspan: String(chaves.length + 1), className: 'rp-empty' },
        'Sem produção no quadrimestre.')));
    }
  }

  // ---- list filters ------------------------------------------------------

  function opcoes(sel, pares, vazio) {
    var atual = sel.value;
    limpar(sel);
    sel.appendChild(el('option', { value: '' }, vazio));
    pares.forEach(function (p) { sel.appendChild(el('option', { value: p[0] }, p[1])); });
    sel.value = pares.some(function (p) { return p[0] === atual; }) ? atual : '';
  }

  // Code to name of the units, teams and professionals of the summary groups.
  function nomes(grupos, codigo, nome) {
    var mapa = {};
    (grupos || []).forEach(function (g) {
      var k = texto(g[codigo]).trim();
      if (k && !mapa[k]) mapa[k] = texto(g[nome]).trim() || k;
    });
    return Object.keys(mapa).map(function (k) { return [k, mapa[k]]; })
      .sort(function (a, b) { return a[1].localeCompare(b[1], 'pt-BR'); });
  }

  function filtros(r) {
    var grupos = r.data || [];
    opcoes($('tnUnidade'), nomes(grupos, 'nu_cnes', 'no_unidade_saude'), 'Todas');
    opcoes($('tnEquipe'), nomes(grupos, 'nu_ine', 'no_equipe'), 'Todas');
    opcoes($('tnProfissional'), nomes(grupos, 'nu_cns', 'no_profissional'), 'Todos');
  }

  function codigosDoRelatorio() {
    var rel = RELATORIOS.filter(function (x) { return x[0] === estado.relatorio; })[0];
    return rel ? rel[2] : [];
  }

  function escolherRelatorio(chave) {
    estado.relatorio = chave;
    $('tnRelatorio').value = chave;
    opcoes($('tnCodigo'), codigosDoRelatorio().map(function (c) { return [c, c]; }), 'Todos');
    [].forEach.call($('tnCategorias').children, function (c) { c.classList.toggle('is-active', c.getAttribute('data-report') === chave); });
    estado.paginas = [0];
    listar();
  }

  // ---- the paged list ----------------------------------------------------

  // One page of the list with the filters chosen now; read again by itself
  // with the same page and filters after a failure that passes.
  function listar() {
    return lerLista({
      report: estado.relatorio, page_cache: false, last_id: estado.paginas[estado.paginas.length - 1], state: {},
      categoria: $('tnCodigo').value, unidade: $('tnUnidade').value, equipe: $('tnEquipe').value, profissional: $('tnProfissional').value,
    });
  }

  function lerLista(consulta) {
    var n = novaLeitura('lista');
    $('tnListaMsg').textContent = 'Consultando…';
    $('tnListaMsg').className = 'rp-msg';
    $('tnAnterior').disabled = true;
    $('tnProxima').disabled = true;
    var rel = RELATORIOS.filter(function (x) { return x[0] === estado.relatorio; })[0];
    var pessoa = dePessoas(rel[0]);
    $('tnListaTitulo').textContent = (pessoa ? 'Pessoas de ' : 'Registros de ') + rel[0] + ' · ' + rel[1];
    return pedir(consulta).then(function (r) {
      if (!atual('lista', n)) return;
      var corpo = $('tnRegistros').tBodies[0];
      limpar(corpo);
      if (r.erro) {
        // The failure once, in the rows' place; under it only when the list
        // is read again, and when.
        R.naTabela(corpo, r.erro);
        $('tnListaMsg').textContent = r.passageira ? R.novaTentativa('', RELEITURA_MS) : '';
        $('tnListaMsg').className = r.passageira ? 'rp-msg is-error' : 'rp-msg';
        $('tnListaPagina').textContent = '';
        estado.linhas = [];
        estado.proximo = null;
        if (r.passageira) releitura.lista = setTimeout(function () { lerLista(consulta); }, RELEITURA_MS);
        return;
      }
      estado.linhas = r.data || [];
      estado.linhas.forEach(function (l) {
        corpo.appendChild(el('tr', {}, [celula(dataBr(l.dt_atend)), celula(l.categoria), celula(l.no_profissional), celula(l.no_cbo),
          celula(l.no_equipe), celula(l.no_unidade_saude), celula(l.no_cidadao), celula(l.ds_tipo_atendimento), celula(qt(l.total || 1), true)]));
      });
      if (!estado.linhas.length) corpo.appendChild(el('tr', {}, el('td', { colspan: '9', className: 'rp-empty' }, 'Nenhum registro nesta página.')));
      var mais = numero(r.count_rows) === LIMITE;
      estado.proximo = mais ? numero(r.last_id) : null;
      $('tnProxima').disabled = !mais;
      $('tnAnterior').disabled = estado.paginas.length < 2;
      $('tnListaPagina').textContent = 'Página ' + estado.paginas.length;
      $('tnListaMsg').textContent = qt(r.count_rows) + (pessoa ? ' pessoa(s) nesta página.' : ' registro(s) publicados nesta página.');
    });
  }

  // A text cell of the file as a spreadsheet reads it: quoted when it holds
  // the separator, a quote or a line break; one that a spreadsheet would
  // take for a formula gets a leading apostrophe.
  function csvCampo(v) {
    var t = texto(v);
    if (/^[=+\-@\t\r]/.test(t)) t = "'" + t;
    return /[";\r\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t;
  }

  // The columns of the page's file: the record's field and its header, the
  // names a coordinator reads on the page.
  var COLUNAS_CSV = [
    ['dt_atend', 'Data', dataBr], ['categoria', 'Código'], ['no_profissional', 'Profissional'], ['nu_cbo', 'CBO'],
    ['no_cbo', 'Ocupação'], ['nu_ine', 'INE'], ['no_equipe', 'Equipe'], ['nu_cnes', 'CNES'], ['no_unidade_saude', 'Unidade'],
    ['no_cidadao', 'Cidadão'], ['ds_tipo_atendimento', 'Tipo de atendimento'], ['ds_local_atendimento', 'Local de atendimento'],
    ['total', 'Quantidade', function (v) { return numero(v) || 1; }],
  ];

  function exportar() {
    var linhas = [COLUNAS_CSV.map(function (c) { return c[1]; }).join(';')].concat(estado.linhas.map(function (l) {
      return COLUNAS_CSV.map(function (c) { return csvCampo(c[2] ? c[2](l[c[0]]) : l[c[0]]); }).join(';');
    }));
    var blob = new Blob(['\uFEFF' + linhas.join('\r\n') + '\r\n'], { type: 'text/csv;charset=utf-8' });
    var a = el('a', { href: URL.createObjectURL(blob), download: 'tarnel_360_' + estado.relatorio + '_' + quad() + '_p' + estado.paginas.length + '.csv' });
    document.body.appendChild(a);
    a.click();
    setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 0);
  }

  // ---- start -------------------------------------------------------------

  // A summary that could not be read: its words at the top and in the place
  // of the figures, the tables, the filters' choices and the list.
  function resumoFalhou(msg, dito) {
    limpar($('tnAvisos'));
    aviso('error', dito || msg);
    $('tnAtualizado').textContent = '';
    R.noLugar($('tnResumo'), msg);
    $('tnResumoNota').textContent = '';
    limpar($('tnCategorias'));
    FACETAS.forEach(function (x) { R.naTabela($(x[0]).tBodies[0], msg); });
    R.naTabela($('tnPessoas').tBodies[0], msg);
    limpar($('tnMensal').tHead);
    R.naTabela($('tnMensal').tBodies[0], msg, 1);
    ['tnUnidade', 'tnEquipe', 'tnProfissional'].forEach(function (id) { R.nasOpcoes($(id), msg); });
    R.naTabela($('tnRegistros').tBodies[0], msg);
  }

  function carregar() {
    var n = novaLeitura('resumo');
    return pedir({ report: 'Resumo', page_cache: true, summary_only: false, state: {} }).then(function (r) {
      if (!atual('resumo', n)) return;
      if (r.erro) {
        // The list goes with the summary: it is read again once the summary is.
        novaLeitura('lista');
        $('tnListaMsg').textContent = '';
        resumoFalhou(r.erro, r.passageira ? R.novaTentativa(r.erro, RELEITURA_MS) : '');
        if (r.passageira) releitura.resumo = setTimeout(carregar, RELEITURA_MS);
        return;
      }
      estado.resumo = r;
      avisos(r);
      resumo(r);
      pessoas(r);
      var f = facetasDeProducao(r);
      FACETAS.forEach(function (x) { faceta(x[0], f[x[1]]); });
      mensal(r);
      filtros(r);
      escolherRelatorio(estado.relatorio);
    });
  }

  RELATORIOS.forEach(function (rel) { $('tnRelatorio').appendChild(el('option', { value: rel[0] }, rel[0] + ' · ' + rel[1])); });
  $('tnRelatorio').addEventListener('change', function () { escolherRelatorio($('tnRelatorio').value); });
  $('tnFiltros').addEventListener('submit', function (ev) { ev.preventDefault(); estado.paginas = [0]; listar(); });
  $('tnProxima').addEventListener('click', function () { if (estado.proximo !== null) { estado.paginas.push(estado.proximo); listar(); } });
  $('tnAnterior').addEventListener('click', function () { if (estado.paginas.length > 1) { estado.paginas.pop(); listar(); } });
  $('tnCsv').addEventListener('click', exportar);
  periodo().addEventListener('change', function () { $('tnPeriodo').submit(); });

  carregar();
})();
