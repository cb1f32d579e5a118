// The Orvalis 360 page, dashboards: the published dashboard of the chosen
// report (value and band, numerator and denominator, the monthly series and
// the team table), the overall score page with its families, the integral
// follow-up summary, the loading of a report with its load state (read
// again by itself when it could not be read), and the page's start (the
// other scripts' wiring runs from here).
(function () {
  'use strict';

  var OV = window.Orvalis360;
  var PAINEL = OV.PAINEL, GRUPOS = OV.GRUPOS, COMPONENTES = OV.COMPONENTES, FAMILIAS = OV.FAMILIAS,
    FAMILIA_DO_COMPONENTE = OV.FAMILIA_DO_COMPONENTE, estado = OV.estado, $ = OV.$, txt = OV.txt, el = OV.el,
    base = OV.base, quadSelect = OV.quadSelect, numero = OV.numero, faixa = OV.faixa, rotuloDo = OV.rotuloDo,
    rotuloGeral = OV.rotuloGeral, ler = OV.ler, semRede = OV.semRede, postJson = OV.postJson, engine = OV.engine,
    aviso = OV.aviso, statusCarga = OV.statusCarga, mostrarCarga = OV.mostrarCarga,
    preencherRelatorios = OV.preencherRelatorios, preencherEquipes = OV.preencherEquipes,
    equipeEscolhida = OV.equipeEscolhida, cartao = OV.cartao, tabela = OV.tabela, grafico = OV.grafico,
    limpar = OV.limpar, SITUACOES = OV.SITUACOES, lembrarGeral = OV.lembrarGeral, garantirGeral = OV.garantirGeral,
    carregarLista = OV.carregarLista;

  // ---- the report dashboards ----------------------------------------------

  // M1 is a mean of attendances per person, every other result a percentage.
  function unidade(d) {
    var u = d && d.config && d.config.result_unit;
    return u === 'media' ? '' : ' %';
  }

  // What the headline result is: a mean of the team means is not the ratio
  // of the quadrimestre's totals, and can lie above every month.
  function notaResultado(d, u) {
    var t = d.totals || {};
    if (t.criterio_percentual === 'media_das_medias_equipes') {
      var razao = t.percentual_agregado === null || t.percentual_agregado === undefined ? ''
        : '; pela soma do quadrimestre, ' + numero(t.percentual_agregado) + u;
      return 'Média dos resultados das equipes, cada equipe com o mesmo peso' + razao;
    }
    if (t.criterio_percentual === 'media_resultados_janelas_moveis_equipes') {
      return 'Média dos resultados das equipes; cada mês conta os 4 meses que terminam nele';
    }
    return '';
  }

  // Labels of the numerator and denominator cards: what each total adds up.
  // M1 takes each team's busiest month and window (a person attended in
  // several months is counted once per window); every other report adds its
  // months, so a count of people is the same people counted once per month.
  function cartoesNumDen(host, d) {
    var t = d.totals || {};
    var cfg = d.config || {};
    var meses = Number(t.competencias) || 0;
    var soma = meses > 1 ? ' · soma de ' + numero(meses, 0) + ' competências' : '';
    var numLabel = txt(cfg.numerador_label) || 'Numerador';
    var denLabel = txt(cfg.denominador_label) || 'Denominador';
    var numNota = '';
    var denNota = '';
    if (estado.report === 'm1_media_atendimentos') {
      numLabel += ' · competência com mais atendimentos';
      denLabel += ' · soma das equipes';
      denNota = 'Cada equipe pela competência com mais pessoas atendidas na sua janela de 4 meses.';
    } else {
      numLabel += soma;
      denLabel += soma;
      if (meses > 1 && (estado.report === 'b1_primeira_consulta' || estado.report === 'b4_escovacao_supervisionada')) {
        denNota = (estado.report === 'b1_primeira_consulta' ? 'Na última competência: ' : 'Na maior competência: ') +
          numero(d.total_rows) + ' pessoas. Uma eSB de 20 horas conta metade das pessoas de cada eSF de referência.';
      }
    }
    if (t.numerador !== undefined) cartao(host, numLabel, numero(t.numerador), numNota);
    if (t.denominador !== undefined) cartao(host, denLabel, numero(t.denominador), denNota);
  }

  // The persons each month and team row counts, under the key its report
  // answers them (children in C2, pregnant women in C3, persons elsewhere).
  var PESSOAS = [['criancas', 'Crianças'], ['gestantes', 'Gestantes'], ['pessoas', 'Pessoas']];
  function colunaPessoas(d) {
    var linhas = (d.competencias || []).concat(d.data || []);
    var achada = PESSOAS.filter(function (p) {
      return linhas.some(function (r) { return r[p[0]] !== undefined && r[p[0]] !== null; });
    })[0];
    return achada ? { chave: achada[0], titulo: achada[1], num: true } : null;
  }

  // How a 20-hour eSB reaches its denominator: the persons of each reference
  // eSF, halved where the engine halved them.
  function referenciasEsb(r) {
    var det = r.detalhes || {};
    if (txt(det.carga_horaria_esb) !== '20') return '';
    var refs = Array.isArray(det.equipes_referencia) ? det.equipes_referencia : [];
    var partes = refs.map(function (e) {
      var pessoas = Number(e.pessoas_consideradas) || 0;
      var divisor = Number(e.divisor) || 1;
      var nome = txt(e.no_equipe || e.nu_ine) || 'eSF';
      return nome + ': ' + (divisor > 1 ? numero(pessoas * divisor) + ' ÷ ' + numero(divisor, 0) + ' = ' : '') + numero(pessoas);
    });
    return (partes.length ? partes.join('; ') : 'Sem eSF de referência') + ' · total ' + numero(det.total_pessoas_consideradas);
  }

  // ---- the oral-health record counts -------------------------------------

  function saudeBucal(report) { return /^b[1-6]_/.test(report); }

  // What the oral-health answer's record count counts, report by report: on
  // B1 the persons of the registered population of its last month (each
  // once per eSB and dentist), as its population list lists them.
  function notaRegistros(d) {
    switch (estado.report) {
      case 'b1_primeira_consulta':
        return 'Pessoas da população cadastrada na última competência, cada uma por eSB e dentista (a lista "População do último mês").';
      case 'b2_tratamento_concluido':
        return 'Primeiras consultas e tratamentos concluídos; as ' + numero(d.b2_passiveis_total, 0) +
          ' pessoa(s) passíveis de tratamento concluído têm lista própria.';
      case 'b4_escovacao_supervisionada':
        return 'Pessoas de cada equipe em cada competência, somadas sobre as competências.';
      default:
        return 'Procedimentos que contam no numerador ou no denominador.';
    }
  }
  function cartaoRegistros(host, d) {
    var b1 = estado.report === 'b1_primeira_consulta';
    cartao(host, b1 ? 'População do último mês' : 'Registros nominais', numero(d.total_registros, 0), notaRegistros(d))
      .setAttribute('data-total', 'total_registros');
  }
  // The month table's column of the records each month counts (B1's
  // registered population), from the answer's month summary; none for a
  // chosen team, whose rows the summary does not split.
  function colunaRegistros(d, eq) {
    if (!saudeBucal(estado.report) || eq) return null;
    var porMes = {};
    (d.competencias_resumo || []).forEach(function (m) { porMes[txt(m.competencia)] = m.registros_nominais; });
    return { chave: 'registros_nominais', num: true,
      titulo: estado.report === 'b1_primeira_consulta' ? 'População cadastrada' : 'Registros nominais',
      valor: function (m) { return porMes[txt(m.competencia)]; } };
  }

  function dashboardPadrao(d) {
    var t = d.totals || {};
    var u = unidade(d);
    var eq = equipeEscolhida();
    var host = $('ovResumo');
    $('ovTitulo').textContent = txt((d.config && d.config.label) || rotuloGeral(estado.report) || rotuloDo(estado.report));
    $('ovSubtitulo').textContent = 'Quadrimestre ' + estado.quad + (eq ? ' · os totais são do município; gráfico e tabela mostram a equipe escolhida' : '');
    cartao(host, 'Resultado', t.percentual === null || t.percentual === undefined ? 'Sem resultado' : numero(t.percentual) + u,
      notaResultado(d, u), txt(t.classificacao));
    cartoesNumDen(host, d);
    if (saudeBucal(estado.report)) cartaoRegistros(host, d);
    // The pooled ratio, where the headline is a mean of team means (elsewhere
    // the engine answers the headline itself under this key).
    if (t.criterio_percentual === 'media_das_medias_equipes' && t.percentual_agregado !== null && t.percentual_agregado !== undefined) {
      cartao(host, 'Pela soma do quadrimestre', numero(t.percentual_agregado) + u,
        'Numerador sobre denominador, somados sobre equipes e competências').setAttribute('data-total', 'percentual_agregado');
    }
    // The teams the report counts include those without data (R1 and the
    // per-person special reports list them apart, each with its message).
    var notaEquipes = [];
    if (t.competencias !== undefined) notaEquipes.push(numero(t.competencias, 0) + ' competência(s)');
    if (Number(t.equipes_sem_dados) > 0) notaEquipes.push(numero(t.equipes_sem_dados, 0) + ' sem dados');
    cartao(host, 'Equipes', numero(t.equipes, 0), notaEquipes.join(' · '));
    $('ovDashboard').hidden = false;

    var linhas = (d.data || []).filter(function (r) { return !eq || txt(r.nu_ine).trim() === eq; });
    var meses = eq ? linhas : (d.competencias || []);
    var rotulos = meses.map(function (m) { return txt(m.competencia_label || m.competencia); });
    var valores = meses.map(function (m) { return m.percentual === null ? null : Number(m.percentual) || 0; });
    var restrito = (window.OV_EQUIPES_PERMITIDAS || {}).restricted;
    grafico(rotulos, valores, 'Resultado' + u, eq ? 'Resultado mensal da equipe escolhida.'
      : restrito ? 'Resultado mensal das equipes do seu recorte.' : 'Resultado mensal do município.');
    var pessoas = colunaPessoas(d);
    var registros = colunaRegistros(d, eq);
    // A month table with a column more takes half the row beside the chart.
    $('ovGraficos').classList.toggle('is-wide-months', !!registros);
    tabela($('ovMeses'), [{ chave: 'competencia_label', titulo: 'Mês' }].concat(pessoas ? [pessoas] : [])
      .concat(registros ? [registros] : []).concat([
      { chave: 'numerador', titulo: 'Num.', num: true },
      { chave: 'denominador', titulo: 'Den.', num: true },
      { chave: 'percentual', titulo: 'Result.', num: true },
      { chave: 'classificacao', titulo: 'Faixa', faixa: true },
    ]), meses, null, 'Sem competências publicadas.');

    $('ovEquipesTitulo').textContent = 'Resultado por equipe e competência';
    $('ovEquipesNota').textContent = linhas.length + ' linha(s)';
    var cargaEsb = linhas.some(function (r) { return r.detalhes && r.detalhes.carga_horaria_esb !== undefined; });
    if (cargaEsb) {
      $('ovEquipesNota').textContent += ' · uma eSB de 20 horas conta metade das pessoas de cada eSF de referência';
    }
    tabela($('ovTabelaEquipes'), [
      { chave: 'no_equipe', titulo: 'Equipe' },
      { chave: 'nu_ine', titulo: 'INE' },
      { chave: 'no_unidade_saude', titulo: 'Unidade' },
      { chave: 'competencia_label', titulo: 'Competência' },
    ].concat(pessoas ? [pessoas] : []).concat([
      { chave: 'numerador', titulo: 'Numerador', num: true },
      { chave: 'denominador', titulo: 'Denominador', num: true },
      { chave: 'percentual', titulo: 'Resultado', num: true },
      { chave: 'classificacao', titulo: 'Classificação', faixa: true },
    ]).concat(cargaEsb ? [
      { chave: 'carga_horaria_esb', titulo: 'Carga horária', valor: function (r) {
        var c = txt((r.detalhes || {}).carga_horaria_esb);
        return c ? c + ' horas' : '';
      } },
      { chave: 'equipes_referencia', titulo: 'eSF de referência (pessoas consideradas)', valor: referenciasEsb, classe: 'ov-refs' },
    ] : []), linhas, estado.ordem, 'Nenhuma equipe com dados neste recorte.');
    equipesSemDados(d.equipes_sem_dados || [], eq);
    $('ovEquipes').hidden = false;
    preencherEquipes((d.searchable || {}).nu_ine_no_equipe);
  }

  // The report's teams that have no data this quadrimestre, with the
  // answer's message for each (the chosen team's alone when there is one).
  function equipesSemDados(equipes, eq) {
    var linhas = equipes.filter(function (e) { return !eq || txt(e.nu_ine).trim() === eq; });
    if (linhas.length) {
      $('ovEquipesNota').textContent += ' · ' + numero(linhas.length, 0) + ' equipe(s) sem dados';
    }
    tabela($('ovTabelaSemDados'), [
      { chave: 'no_equipe', titulo: 'Equipe' }, { chave: 'nu_ine', titulo: 'INE' },
      { chave: 'no_unidade_saude', titulo: 'Unidade' }, { chave: 'mensagem', titulo: 'Situação' },
    ], linhas, null, '');
    $('ovSemDados').hidden = !linhas.length;
  }

  function dashboardCadastro(d) {
    var eq = equipeEscolhida();
    var linhas = (d.data || []).filter(function (r) { return !eq || txt(r.nu_ine).trim() === eq; });
    var soma = function (k) { return linhas.reduce(function (s, r) { return s + (Number(r[k]) || 0); }, 0); };
    var host = $('ovResumo');
    $('ovTitulo').textContent = 'Vínculo e acompanhamento territorial';
    $('ovSubtitulo').textContent = 'Quadrimestre ' + estado.quad + (eq ? ' · equipe escolhida' : '');
    var nota = null;
    ((estado.geral && estado.geral.indicadores) || []).forEach(function (i) { if (i.key === 'cad_acomp') nota = i; });
    var card = nota && nota.detalhes && nota.detalhes.nota_score_card !== undefined ? nota.detalhes : null;
    if (card && !eq) {
      cartao(host, 'Nota do Componente II', numero(card.nota_score_card) + ' de ' + numero(nota.nota_max),
        'Cartão do município · população considerada ' + numero(card.populacao_considerada, 0), txt(card.classificacao_score_card));
    }
    cartao(host, 'Cadastros individuais (FCI)', numero(eq ? soma('qt_fci_atualizado') + soma('qt_fci_atrasado') : d.total_fci, 0),
      numero(soma('qt_fci_atualizado'), 0) + ' atualizados');
    cartao(host, 'Cadastros domiciliares (FCDT)', numero(eq ? soma('qt_fcdt_atualizado') + soma('qt_fcdt_atrasado') : d.total_fcdt, 0),
      numero(soma('qt_fcdt_atualizado'), 0) + ' atualizados');
    cartao(host, 'Pessoas acompanhadas', numero(soma('sem_criterio') + soma('somente_idosos_ou_criancas') + soma('somente_beneficiarios') + soma('idosos_ou_criancas_beneficiarios'), 0),
      numero(soma('nao_acompanhado'), 0) + ' sem acompanhamento');
    $('ovDashboard').hidden = false;
    var meses = {};
    var ordemMeses = [];
    linhas.forEach(function (r) {
      (r.mensal || []).forEach(function (m) {
        var k = txt(m.competencia_label || m.competencia);
        if (!(k in meses)) { meses[k] = 0; ordemMeses.push(k); }
        meses[k] += (Number(m.sem_criterio) || 0) + (Number(m.somente_idosos_ou_criancas) || 0) +
          (Number(m.somente_beneficiarios) || 0) + (Number(m.idosos_ou_criancas_beneficiarios) || 0);
      });
    });
    var serie = ordemMeses.map(function (k) { return { competencia_label: k, acompanhadas: meses[k] }; });
    grafico(ordemMeses, ordemMeses.map(function (k) { return meses[k]; }), 'Pessoas acompanhadas',
      'Pessoas acompanhadas em cada competência, somadas sobre as equipes mostradas.');
    tabela($('ovMeses'), [
      { chave: 'competencia_label', titulo: 'Competência' }, { chave: 'acompanhadas', titulo: 'Acompanhadas', num: true },
    ], serie, null, 'Sem competências publicadas.');
    $('ovEquipesTitulo').textContent = 'Cadastro e acompanhamento por equipe';
    $('ovEquipesNota').textContent = linhas.length + ' equipe(s)';
    tabela($('ovTabelaEquipes'), [
      { chave: 'no_equipe', titulo: 'Equipe' }, { chave: 'nu_ine', titulo: 'INE' }, { chave: 'tipo_equipe', titulo: 'Tipo' },
      { chave: 'parametro', titulo: 'Parâmetro', num: true },
      { chave: 'qt_fci_atualizado', titulo: 'FCI atualizado', num: true }, { chave: 'qt_fci_atrasado', titulo: 'FCI atrasado', num: true },
      { chave: 'qt_fcdt_atualizado', titulo: 'FCDT atualizado', num: true }, { chave: 'qt_fcdt_atrasado', titulo: 'FCDT atrasado', num: true },
      { chave: 'sem_criterio', titulo: 'Sem critério', num: true },
      { chave: 'somente_idosos_ou_criancas', titulo: 'Idosos ou crianças', num: true },
      { chave: 'somente_beneficiarios', titulo: 'Beneficiários', num: true },
      { chave: 'idosos_ou_criancas_beneficiarios', titulo: 'Idosos ou crianças beneficiários', num: true },
      { chave: 'insuficientes', titulo: 'Insuficientes', num: true }, { chave: 'nao_acompanhado', titulo: 'Não acompanhados', num: true },
    ], linhas, estado.ordem, 'Nenhuma equipe publicada neste recorte.');
    $('ovEquipes').hidden = false;
    preencherEquipes((d.searchable || {}).nu_ine_no_equipe);
    conferirCacheTerritorial();
  }

  // The territorial cache behind the registration dashboard, read through
  // its own route (the same figures, narrowed to the user's teams).
  function conferirCacheTerritorial() {
    var pedido = estado.seq;
    postJson(PAINEL + 'vinculo_acompanhamento_get_cache', { base: base(), quad: estado.quad }).then(ler, semRede).then(function (r) {
      if (pedido !== estado.seq) return;
      var nota = $('ovEquipesNota');
      if (r.ok && r.corpo) {
        nota.textContent += ' · cache territorial: ' + numero((r.corpo.data || []).length, 0) + ' equipe(s), ' +
          numero(r.corpo.total_calculado, 0) + ' cadastros';
      } else {
        nota.textContent += ' · cache territorial: ' + r.msg;
      }
    });
  }

  // The teams of an indicator total by band.
  var COLUNA_FAIXAS = { chave: 'faixas', titulo: 'Ótimo / Bom / Suficiente / Regular', valor: function (r) {
    var f = r.faixas || {};
    return [f.otimo || 0, f.bom || 0, f.suficiente || 0, f.regular || 0].join(' / ');
  } };

  function dashboardGeral(d) {
    var t = d.totals || {};
    var eq = equipeEscolhida();
    var host = $('ovResumo');
    $('ovTitulo').textContent = 'Nota geral do município';
    $('ovSubtitulo').textContent = 'Quadrimestre ' + estado.quad;
    cartao(host, 'Nota geral', numero(t.nota_geral_acumulada) + ' de ' + numero(t.nota_max), 'Soma das notas dos componentes', txt(t.classificacao));
    var avaliadas = (d.equipes || []).filter(function (e) { return Number(e.indicadores_presentes) > 0; }).length;
    cartao(host, 'Média das equipes', numero(t.nota_geral_media), 'Nota geral média das equipes avaliadas');
    cartao(host, 'Equipes', numero(t.equipes, 0), numero(avaliadas, 0) + ' avaliada(s) · ' + numero(t.indicadores, 0) + ' indicador(es)');
    $('ovDashboard').hidden = false;

    var comps = Object.keys(t.nota_componentes || {}).map(function (k) {
      return { chave: k, nome: COMPONENTES[k] || k, nota: t.nota_componentes[k], max: (t.nota_max_componentes || {})[k],
        equipes: ((d.presenca_equipes || {})[k] || []).length };
    });
    $('ovMesesTitulo').textContent = 'Componentes da nota';
    tabela($('ovMeses'), [
      { chave: 'nome', titulo: 'Componente' }, { chave: 'nota', titulo: 'Nota', num: true },
      { chave: 'max', titulo: 'Máximo', num: true }, { chave: 'equipes', titulo: 'Equipes no componente', num: true },
    ], comps, null, 'Nenhum componente com equipes.');
    var inds = d.indicadores || [];
    tabela($('ovIndicadores'), [
      { chave: 'label', titulo: 'Indicador' }, { chave: 'nota', titulo: 'Nota média', num: true },
      { chave: 'nota_max', titulo: 'Máximo', num: true }, { chave: 'percentual', titulo: '% da nota', num: true },
      { chave: 'classificacao', titulo: 'Classificação', faixa: true },
      { chave: 'equipes', titulo: 'Equipes avaliadas', num: true, valor: function (r) { return r.equipes; } },
      COLUNA_FAIXAS,
    ], inds, null, 'Nenhum indicador publicado.');
    familias(d);
    $('ovGeral').hidden = false;
    grafico(inds.map(function (i) { return txt(i.label).split(' - ')[0]; }), inds.map(function (i) { return Number(i.percentual) || 0; }),
      '% da nota máxima', 'Nota média de cada indicador sobre a sua nota máxima.');
    $('ovSerieTitulo').textContent = 'Indicadores';

    var equipes = (d.equipes || []).filter(function (e) { return !eq || txt(e.nu_ine).trim() === eq; });
    var presenca = d.presenca_equipes || {};
    var pelaNota = equipes.some(function (e) { return !FAMILIAS[e.familia]; });
    $('ovEquipesTitulo').textContent = 'Nota por equipe';
    $('ovEquipesNota').textContent = equipes.length + ' equipe(s)' +
      (pelaNota ? ' · sem carga completa, a família é a do componente em que a equipe pontua' : '');
    tabela($('ovTabelaEquipes'), [
      { chave: 'no_equipe', titulo: 'Equipe' }, { chave: 'nu_ine', titulo: 'INE' },
      { chave: 'familia', titulo: 'Família', valor: function (e) { return familiaDaEquipe(e, presenca); } },
      { chave: 'nota_geral', titulo: 'Nota', num: true }, { chave: 'nota_max', titulo: 'Máximo', num: true },
      { chave: 'classificacao_geral', titulo: 'Classificação', faixa: true },
      { chave: 'nota_componente_iii', titulo: 'Componente III', valor: function (e) {
        return e.nota_componente_iii === null || e.nota_componente_iii === undefined ? '' :
          numero(e.nota_componente_iii) + ' de ' + numero(e.nota_max_componente_iii) + ' · ' + txt(e.classificacao_componente_iii);
      } },
      // A special family's note is incomplete while not every weight of
      // its indicators is defined.
      { chave: 'nota_incompleta', titulo: 'Pesos da família', valor: function (e) {
        return e.nota_incompleta === true ? 'Nota incompleta: pesos não definidos' : '';
      } },
      { chave: 'indicadores_presentes', titulo: 'Indicadores', num: true },
      // The indicators of the team's special family it has no result in,
      // by what the answer says of each (no data, or waiting for a load).
      { chave: 'indicadores_sem_dados', titulo: 'Sem resultado', valor: function (e) {
        var sem = e.indicadores_sem_dados || {};
        var aguardando = Object.keys(sem).filter(function (k) { return (sem[k] || {}).status === 'aguardando_carga'; });
        var n = Object.keys(sem).length;
        if (!n) return '';
        return numero(n, 0) + ' indicador(es)' + (aguardando.length ? ', ' + numero(aguardando.length, 0) + ' aguardando nova carga' : '');
      } },
    ], equipes, estado.ordem, 'Nenhuma equipe publicada neste recorte.');
    $('ovEquipes').hidden = false;
    resultadosPorIndicador(equipes, d.indicadores || []);
    var mapa = {};
    (d.equipes || []).forEach(function (e) { if (e.nu_ine) mapa[txt(e.nu_ine).trim()] = e.no_equipe; });
    preencherEquipes(mapa);
  }

  // Each team's result in each indicator of the overall score: its result
  // (a mean for M1, a percentage elsewhere), band and score.
  function resultadosPorIndicador(equipes, inds) {
    var tab = $('ovTabelaEquipesIndicadores');
    var thead = tab.tHead || tab.createTHead();
    var tbody = tab.tBodies[0] || tab.createTBody();
    thead.textContent = '';
    tbody.textContent = '';
    var tr = document.createElement('tr');
    var th = el('th', '', 'Equipe');
    th.scope = 'col';
    tr.appendChild(th);
    inds.forEach(function (i) {
      var h = el('th', 'is-num', txt(i.label).split(' - ')[0]);
      h.scope = 'col';
      h.title = txt(i.full_label || i.label);
      tr.appendChild(h);
    });
    thead.appendChild(tr);
    equipes.forEach(function (e) {
      var linha = document.createElement('tr');
      var nome = el('th', '', txt(e.no_equipe) || 'Equipe sem nome');
      nome.scope = 'row';
      if (e.nu_ine) nome.appendChild(el('div', 'ov-muted', 'INE ' + txt(e.nu_ine)));
      linha.appendChild(nome);
      inds.forEach(function (i) {
        var r = (e.indicadores || {})[i.key];
        var td = el('td', 'is-num');
        if (!r) {
          td.textContent = '—';
          td.title = 'Sem resultado neste indicador';
        } else {
          var pct = r.percentual === null || r.percentual === undefined ? '' : numero(r.percentual) +
            (i.key === 'm1_media_atendimentos' ? '' : ' %');
          td.appendChild(el('div', 'ov-result', pct));
          td.appendChild(faixa(r.classificacao));
          td.appendChild(el('div', 'ov-muted', 'nota ' + numero(r.nota, 3) + ' de ' + numero(r.nota_max)));
        }
        linha.appendChild(td);
      });
      tbody.appendChild(linha);
    });
    $('ovEquipesIndicadores').hidden = !equipes.length || !inds.length;
  }

  // The team's family; without one, the component of the overall score that
  // holds the team (its INE, or its key for a team without INE).
  function familiaDaEquipe(e, presenca) {
    if (FAMILIAS[e.familia]) return FAMILIAS[e.familia];
    var id = txt(e.nu_ine).trim() || txt(e.key).trim();
    var achada = Object.keys(FAMILIA_DO_COMPONENTE).filter(function (k) { return (presenca[k] || []).indexOf(id) >= 0; })[0];
    return achada ? FAMILIA_DO_COMPONENTE[achada] : txt(e.familia || e.tipo_equipe);
  }

  // The riverside, prison and street family sections of the overall score.
  function familias(d) {
    var host = $('ovFamilias');
    host.textContent = '';
    var secoes = [];
    if (d.esfr) secoes.push(['Equipes ribeirinhas', d.esfr]);
    var esp = d.especiais || {};
    if (esp.eapp) secoes.push(['Equipes prisionais (Componente III)', esp.eapp]);
    if (esp.ecr) secoes.push(['Consultório na Rua (Componente III)', esp.ecr]);
    secoes.forEach(function (s) {
      var box = el('div', 'ov-family');
      box.appendChild(el('h3', '', s[0] + ' · ' + (s[1].ines || []).length + ' equipe(s)'));
      if (s[1].aviso) box.appendChild(el('p', 'rp-metric-note', s[1].aviso));
      var wrap = el('div', 'ov-table-wrap');
      var tab = el('table', 'rp-table');
      wrap.appendChild(tab);
      box.appendChild(wrap);
      host.appendChild(box);
      tabela(tab, [
        { chave: 'nota', titulo: 'Sigla' }, { chave: 'label', titulo: 'Indicador' },
        { chave: 'descricao', titulo: 'Descrição', classe: 'ov-definicao' },
        { chave: 'boas_praticas', titulo: 'Boas práticas (pontos)', classe: 'ov-definicao',
          valor: function (i) { return OV.boasPraticas(i.boas_praticas); } },
        { chave: 'peso', titulo: 'Peso', classe: 'is-num', valor: function (i) {
          if (i.peso === null || i.peso === undefined) return 'sem peso';
          return numero(i.peso) + (i.peso_adotado === true ? ' (adotado)' : '');
        } },
        { chave: 'equipes', titulo: 'Equipes com resultado', valor: function (i) {
          return i.equipes_total === undefined ? numero(i.equipes, 0) : numero(i.equipes, 0) + ' de ' + numero(i.equipes_total, 0);
        } },
        { chave: 'equipes_sem_dados', titulo: 'Equipes sem dados', valor: function (i) { return (i.equipes_sem_dados || []).length || ''; } },
        { chave: 'percentual_medio', titulo: 'Resultado médio', num: true }, COLUNA_FAIXAS,
        { chave: 'aguardando_carga', titulo: 'Aguardando carga', valor: function (i) { return (i.aguardando_carga || []).length || ''; } },
      ], s[1].indicadores || [], null, 'Sem indicadores.');
    });
  }



  // An integral follow-up: the persons of the generation and, per good
  // practice, how many reached it, may still reach it or lost the deadline.
  function dashboardIntegral(d) {
    var host = $('ovResumo');
    var s = d.situacoes || {};
    $('ovTitulo').textContent = rotuloDo(estado.report) + ' · acompanhamento integral';
    $('ovSubtitulo').textContent = 'Quadrimestre ' + estado.quad + (d.data_referencia ? ' · data de referência ' + txt(d.data_referencia) : '');
    cartao(host, 'Pessoas consideradas', numero(d.total_considerados, 0), 'de ' + numero(d.total_rows, 0) +
      ' pessoas no acompanhamento; ' + numero(d.total_nao_considerados, 0) + ' não consideradas');
    cartao(host, 'Práticas alcançadas', numero(s.alcancado, 0), numero(s.ainda_pode_alcancar, 0) + ' ainda podem ser alcançadas');
    cartao(host, 'Prazos perdidos', numero(s.prazo_perdido, 0), numero(s.nao_ha_tempo, 0) + ' sem tempo para alcançar');
    $('ovDashboard').hidden = false;
    var praticas = d.praticas || [];
    // The practice counts cover every person of the follow-up, considered
    // in the indicator or not: each row adds up to all of them.
    grafico(praticas.map(function (p) { return txt(p.key).toUpperCase(); }), praticas.map(function (p) { return Number(p.alcancado) || 0; }),
      'Pessoas que alcançaram', 'Pessoas que alcançaram cada boa prática, consideradas no indicador ou não.');
    $('ovSerieTitulo').textContent = 'Boas práticas';
    $('ovMesesTitulo').textContent = 'Práticas por situação';
    tabela($('ovMeses'), [{ chave: 'situacao', titulo: 'Situação' }, { chave: 'total', titulo: 'Práticas', num: true }],
      SITUACOES.map(function (x) { return { situacao: x[1], total: Number(s[x[0]]) || 0 }; }), null, 'Sem boas práticas publicadas.');
    $('ovEquipesTitulo').textContent = 'Situação das ' + numero(d.total_rows, 0) + ' pessoas (consideradas ou não) por boa prática';
    $('ovEquipesNota').textContent = 'Cada linha soma todas as pessoas do acompanhamento, consideradas no indicador ou não.';
    tabela($('ovTabelaEquipes'), [{ chave: 'label', titulo: 'Boa prática' }].concat(SITUACOES.map(function (x) {
      return { chave: x[0], titulo: x[1], num: true };
    })).concat([{ chave: 'pessoas', titulo: 'Pessoas', num: true, valor: function (p) {
      return SITUACOES.reduce(function (t, x) { return t + (Number(p[x[0]]) || 0); }, 0);
    } }]), praticas, null, 'Sem boas práticas publicadas.');
    $('ovEquipes').hidden = false;
    preencherEquipes((d.searchable || {}).nu_ine_no_equipe);
  }

  // The report configuration's notes on what its result can and cannot say
  // (preliminary figures, weights adopted by similarity), under the cards.
  function limitacoes(d) {
    var host = $('ovLimitacoes');
    var notas = (d && d.config && Array.isArray(d.config.limitations)) ? d.config.limitations : [];
    notas.forEach(function (n) {
      var p = el('p', 'rp-notice ov-limitation', txt(n));
      p.setAttribute('role', 'note');
      host.appendChild(p);
    });
  }

  function mostrarDashboard(d) {
    limpar();
    estado.dados = d;
    if (estado.report === 'geral') dashboardGeral(d);
    else if (estado.report === 'cad_acomp') dashboardCadastro(d);
    else if (/_acompanhamento_integral$/.test(estado.report)) dashboardIntegral(d);
    else dashboardPadrao(d);
    limitacoes(d);
    if (estado.report !== 'geral') {
      $('ovLista').hidden = false;
      estado.lista.start = 0;
      carregarLista();
    }
    // Another report's tables start at their first column (a hidden box
    // keeps its scroll, so this runs once they are shown).
    Array.prototype.forEach.call(document.querySelectorAll('#ovPage .ov-table-wrap'), function (w) { w.scrollLeft = 0; });
  }

  // ---- loading a report ---------------------------------------------------

  // A report or load state that could not be read for a reason that passes
  // (no answer, the server or its database away) is read again by itself; a
  // refusal or an ended session is not.
  var RELEITURA_MS = 15000;
  var releitura = null;
  var passageira = window.Respostas.passageira;

  function carregar() {
    clearTimeout(releitura);
    var pedido = ++estado.seq;
    var anterior = estado.report;
    estado.report = $('ovReport').value || estado.report;
    // Each report's list starts unsearched; its columns differ.
    if (estado.report !== anterior) $('ovBusca').value = '';
    estado.quad = quadSelect().value;
    // The answer drawn so far is another report's (or another period's):
    // nothing redraws it under this one, whatever this one's answer is.
    estado.dados = null;
    estado.lista.coluna = null;
    estado.ordem.chave = null;
    $('ovPage').setAttribute('data-state', 'loading');
    aviso('');
    statusCarga('Consultando carga...', '', '');
    var situacaoFalhou = false;
    var situacao = engine({ action: 'controle_atualizacao', painel: 'orvalis_360' }).then(function (r) {
      situacaoFalhou = passageira(r);
      return mostrarCarga(r);
    });
    var painel = engine();
    // A report opened straight from the address still gets the overall
    // answer's indicator names and coverage.
    var geral = estado.report === 'geral' ? null : garantirGeral();
    Promise.all([situacao, painel, geral]).then(function (res) {
      if (pedido !== estado.seq) return;
      var st = res[0];
      var r = res[1];
      var deNovo = situacaoFalhou || passageira(r);
      if (deNovo) {
        releitura = setTimeout(carregar, RELEITURA_MS);
        // Said once: in the notice when the report failed too, else beside the load state.
        if (!passageira(r)) $('ovCargaTexto').textContent = window.Respostas.novaTentativa($('ovCargaTexto').textContent, RELEITURA_MS);
      }
      if (!r.ok) {
        limpar();
        if (st === 'aguardando') {
          aviso('Aguardando carga: os indicadores de ' + estado.quad + ' aparecem aqui depois da primeira carga do Orvalis 360. ' + r.msg, false);
        } else if (st === 'pendente' && r.status === 409) {
          // The registration table holds another quadrimestre: the load state
          // already says so and where to load this one, which is all the
          // engine's refusal says. One notice, not two.
        } else {
          aviso(passageira(r) ? window.Respostas.novaTentativa(r.msg, RELEITURA_MS) : r.msg, true);
        }
        $('ovPage').setAttribute('data-state', 'error');
        return;
      }
      if (estado.report === 'geral') { r.corpo._quad = estado.quad; lembrarGeral(r.corpo); }
      if (st === 'aguardando' && semDados(r.corpo)) {
        // Nothing published yet: the notice alone, not a dashboard of zeros.
        limpar();
        aviso('Aguardando carga: os indicadores de ' + estado.quad + ' aparecem aqui depois da primeira carga do Orvalis 360.', false);
      } else {
        mostrarDashboard(r.corpo);
        if (st === 'aguardando') {
          // Reports loaded one by one published these figures; only the
          // complete load of the period is still missing.
          statusCarga('Carga completa pendente', '', 'Há relatórios de ' + estado.quad +
            ' carregados um a um; a carga completa do Orvalis 360 ainda não foi registrada.');
          aviso('Resultados parciais: ' + (estado.report === 'geral' ? 'a nota geral de ' + estado.quad + ' reúne os'
            : 'os números de ' + estado.quad + ' vêm dos') + ' relatórios já carregados, antes da carga completa do Orvalis 360.', false);
        }
      }
      $('ovPage').setAttribute('data-state', 'ready');
    });
  }

  function semDados(d) {
    // Teams listed by the roster alone carry no result.
    if (estado.report === 'geral') return !(d.equipes || []).some(function (e) { return Number(e.indicadores_presentes) > 0; });
    if (/_acompanhamento_integral$/.test(estado.report)) return !Number(d.total_rows);
    return !(d.data || []).length && !(d.competencias || []).length;
  }

  // ---- wiring -------------------------------------------------------------

  // The period is the panel's one choice (the session's, shown in the top
  // bar too): choosing another one opens the page again for it, on the same report.
  function trocarQuadrimestre(quad) {
    var destino = new URL(window.location.href);
    destino.searchParams.set('quad', quad);
    destino.searchParams.set('relatorio', estado.report);
    window.location.assign(destino.pathname + destino.search);
  }

  function relatorioPedido() {
    var pedido = new URLSearchParams(window.location.search).get('relatorio') || '';
    return GRUPOS.some(function (g) { return g.itens.some(function (it) { return it[0] === pedido; }); }) ? pedido : '';
  }

  function iniciar() {
    var q = quadSelect();
    estado.quad = q ? q.value : '';
    estado.report = relatorioPedido() || estado.report;
    preencherRelatorios();
    preencherEquipes({});
    $('ovForm').addEventListener('submit', function (ev) { ev.preventDefault(); carregar(); });
    $('ovReport').addEventListener('change', carregar);
    q.addEventListener('change', function () { trocarQuadrimestre(q.value); });
    // A team narrows the answer in hand; with none (a failed or pending
    // answer) the report is asked again, so a failure is said again, never
    // drawn as a dashboard of zeros.
    $('ovEquipe').addEventListener('change', function () {
      if (estado.dados) mostrarDashboard(estado.dados);
      else carregar();
    });
    OV.ligacoes.forEach(function (ligar) { ligar(); });
    carregar();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', iniciar);
  else iniciar();
})();
