// The Orvalis 360 page, nominal lists: the list of the chosen report, paged,
// ordered and searched by the server, with the filters each family of lists
// reads (picked from the report's own option lists), the count line in the
// words of its report, what the answer says of the listed persons as a
// whole (good practices, condition, the registration charts) and the CSV
// export.
(function () {
  'use strict';

  var OV = window.Orvalis360;
  var ENGINE = OV.ENGINE, estado = OV.estado, $ = OV.$, txt = OV.txt, el = OV.el, numero = OV.numero,
    rotuloStatus = OV.rotuloStatus, celula = OV.celula, ler = OV.ler, semRede = OV.semRede, postJson = OV.postJson,
    envelope = OV.envelope, engine = OV.engine, equipeEscolhida = OV.equipeEscolhida, SITUACOES = OV.SITUACOES, tabela = OV.tabela;

  var TITULOS = {
    status_praticas: 'Situação das boas práticas', acoes_sugeridas: 'Ações sugeridas',
    no_cidadao: 'Nome', nu_cpf_cidadao: 'CPF', nu_cpf: 'CPF', nu_cns_cidadao: 'CNS', nu_cns: 'CNS', dt_nascimento: 'Nascimento',
    nu_identificador: 'CPF ou CNS', nu_nis_pis_pasep: 'NIS/PIS/PASEP', nu_cpf_responsavel: 'CPF do responsável',
    nu_cns_responsavel: 'CNS do responsável', st_responsavel_familiar: 'Responsável familiar', nu_ms: 'Número MS',
    idade: 'Idade', ds_sexo: 'Sexo', no_sexo: 'Sexo', no_equipe: 'Equipe', nu_ine: 'INE', no_unidade_saude: 'Unidade',
    nu_cnes: 'CNES', nu_micro_area: 'Microárea', competencia_label: 'Competência', competencia: 'Competência',
    competencia_inicio: 'Início da competência', competencia_fim: 'Fim da competência', mes: 'Mês', ano: 'Ano',
    no_profissional: 'Profissional', nu_cns_profissional: 'CNS do profissional', nu_cbo: 'CBO', no_cbo: 'Ocupação',
    dt_atendimento: 'Atendimento', dt_atend: 'Atendimento', dt_registro: 'Registro',
    ds_tipo_atendimento: 'Tipo de atendimento', tipo_demanda: 'Tipo de demanda', ds_local_atendimento: 'Local do atendimento',
    tipo_registro: 'Tipo de registro', co_proced: 'Código do procedimento', ds_proced: 'Procedimento', quantidade: 'Quantidade',
    dt_primeira_consulta: 'Primeira consulta', ig_primeira_consulta: 'Idade gestacional na 1ª consulta',
    dt_dois_anos: 'Completa 2 anos', dt_dum: 'DUM', dt_parto: 'Parto', dt_fim_puerperio: 'Fim do puerpério',
    dt_fci: 'Última FCI', dt_fcdt: 'Última FCDT', visitas_intervalo_dias: 'Intervalo entre visitas (dias)',
    pendencias: 'Pendências', pontos: 'Pontos', elegivel_indicador: 'Considerada no indicador',
    motivo_inelegibilidade: 'Motivo de não ser considerada', tipo_equipe: 'Tipo de equipe', sg_tipo_equipe: 'Tipo de equipe',
    is_numerador: 'No numerador', is_denominador: 'No denominador', obito: 'Óbito', fora_area: 'Fora de área',
    mudou_territorio: 'Mudou de território', cadastro_sem_saida: 'Cadastro sem saída', vinculado_equipe_valida: 'Vinculada a equipe válida',
    tem_cadastro_individual: 'Cadastro individual', st_recebe_beneficio: 'Recebe benefício', beneficio_fci: 'Benefício na FCI',
    categoria: 'Categoria', quadrimestre_vinculo: 'Quadrimestre de vínculo', situacao: 'Situação',
    classificacao: 'Classificação', numerador: 'Numerador', denominador: 'Denominador', percentual: 'Resultado',
    total_alcancadas: 'Práticas alcançadas', total_ainda_possiveis: 'Práticas que ainda podem ser alcançadas',
    total_prazo_perdido: 'Práticas com prazo perdido', avaliado_no_quadrimestre: 'Avaliada no quadrimestre',
    fim_gestacao_estimado: 'Fim da gestação estimado',
  };
  // Words of the column keys, for a title of a key the map above lacks.
  var PALAVRAS = {
    dt: 'data', nu: 'número', no: 'nome', ds: 'descrição', qt: 'quantidade', st: 'situação', is: '', tem: 'tem', co: 'código',
    cidadao: 'cidadão', cbo: 'CBO', cns: 'CNS', cpf: 'CPF', ine: 'INE', cnes: 'CNES', fci: 'FCI', fcdt: 'FCDT', dum: 'DUM',
    equipe: 'equipe', unidade: 'unidade', saude: 'saúde', micro: 'micro', area: 'área', atendimento: 'atendimento',
    consulta: 'consulta', primeira: 'primeira', ultima: 'última', ultimo: 'último', numerador: 'numerador', denominador: 'denominador',
    obito: 'óbito', fora: 'fora de', responsavel: 'responsável', beneficio: 'benefício', gestacao: 'gestação', puerperio: 'puerpério',
    exodontia: 'exodontia', procedimento: 'procedimento', profissional: 'profissional', competencia: 'competência', mes: 'mês',
    vinculo: 'vínculo', periodo: 'período', inicio: 'início', fim: 'fim', situacao: 'situação', tipo: 'tipo', de: 'de', da: 'da', do: 'do',
  };
  // Keys of the list rows kept out of the table (they stay in the CSV); the
  // practice flags are summed up in the pending-items column.
  var LISTA_OCULTAS = {
    id: true, order_by: true, source_key: true, generation_id: true, published: true, quadrimestre: true, report: true,
    report_label: true, competencia_label: true, co_fat_cidadao_pec: true, co_cidadao: true, detalhes: true, data_corte: true,
    created_at: true, pessoa_key: true, rn: true,
  };
  // The columns each list orders by, under the column numbers of its order
  // map (the engine's list protocol); other columns are shown unsortable.
  var ORDEM_C1 = { competencia: 0, dt_atendimento: 1, no_cidadao: 2, nu_micro_area: 3, no_equipe: 4, no_profissional: 5,
    tipo_demanda: 6, ds_tipo_atendimento: 7, no_unidade_saude: 8 };
  var ORDEM_BUCAL_EMULTI = { competencia: 0, no_cidadao: 1, idade: 2, no_equipe: 3, nu_micro_area: 4, no_unidade_saude: 5,
    pontos: 8, percentual: 9 };
  function ordenaveis(report) {
    if (report === 'c1_mais_acesso' || report === 'r1_mais_acesso') return ORDEM_C1;
    if (report === 'c2_cuidado_infantil') {
      return { competencia: 0, no_cidadao: 1, dt_nascimento: 2, dt_dois_anos: 3, no_equipe: 4, nu_micro_area: 5,
        no_unidade_saude: 6, pontos: 13, percentual: 14 };
    }
    if (report === 'c3_gestacao_puerperio') {
      return { competencia: 0, no_cidadao: 1, dt_parto: 2, dt_dum: 3, no_equipe: 4, nu_micro_area: 5, no_unidade_saude: 6,
        pontos: 19, percentual: 20 };
    }
    // The list's modes number their columns apart; the request says which
    // mode the answer is of.
    var pedido = estado.lista.pedido || { formData: {} };
    var modo = txt((pedido.formData || {}).nominalModeForm);
    if (report === 'cad_acomp') {
      if (pedido.nominal_mode) {
        return { no_cidadao: 0, dt_nascimento: 1, nu_micro_area: 2, no_equipe: 3, no_unidade_saude: 4, dt_fci: 5, dt_fcdt: 6,
          motivo_inelegibilidade: 7 };
      }
      return { no_cidadao: 0, nu_cpf: 1, nu_cns: 2, dt_nascimento: 3, nu_micro_area: 5, no_equipe: 6, dt_fci: 8, dt_fcdt: 9 };
    }
    if (/_acompanhamento_integral$/.test(report)) {
      // Column 2 is the child's birth date on the child lists and the date
      // of the last menstrual period on the pregnancy lists; the other date
      // is shown unsortable.
      var integral = { quadrimestre_vinculo: 0, no_cidadao: 1, no_equipe: 3, nu_micro_area: 4,
        no_unidade_saude: 5, total_alcancadas: 6, total_ainda_possiveis: 7, total_prazo_perdido: 8, percentual: 9 };
      integral[report === 'c2_acompanhamento_integral' || /^r2_/.test(report) ? 'dt_nascimento' : 'dt_dum'] = 2;
      return integral;
    }
    if (report === 'b1_primeira_consulta' && modo === 'populacao_b1') {
      return { no_cidadao: 0, idade: 1, no_equipe: 2, no_profissional: 4, nu_micro_area: 5 };
    }
    if (report === 'b2_tratamento_concluido' && modo === 'passiveis_b2') {
      return { no_cidadao: 0, idade: 1, no_equipe: 2, no_profissional: 3, nu_micro_area: 4, dt_registro: 5 };
    }
    if (/^[bm][0-9]_/.test(report)) return ORDEM_BUCAL_EMULTI;
    // Care lines and per-person lists: the team columns move one place on
    // the lists with a condition or an age band, the score after the
    // report's practices.
    var t = report === 'c7_prevencao_cancer' || COM_CONDICAO[report] ? 4 : 3;
    var p = t + 4 + (((estado.lista.config || {}).practices) || []).length;
    var mapa = { competencia: 0, no_cidadao: 1, idade: 2, no_equipe: t, nu_micro_area: t + 1, no_unidade_saude: t + 2 };
    mapa.pontos = p;
    mapa.percentual = p + 1;
    return mapa;
  }
  // The lists that carry the state of the person's condition.
  var COM_CONDICAO = { c4_diabetes: true, c5_hipertensao: true, r4_diabetes: true, r5_hipertensao: true };

  // The report's own good practices: its configuration's, or on the integral
  // lists those its answer sums up. The oral-health and eMulti lists have
  // none of their own: their two flags are the numerator and denominator the
  // list shows in columns of their own.
  function praticasDoRelatorio() {
    var f = familiaLista(estado.report);
    return f === 'bucal' || f === 'emulti' ? [] : (estado.praticas || []);
  }
  function praticaDoRelatorio(letra) {
    return praticasDoRelatorio().filter(function (p) { return txt(p.key) === letra; })[0] || null;
  }
  // The practice of a status column (status_a, ...), by its letter.
  function letraDoStatus(k) {
    var m = /^status_([a-z])$/.exec(k);
    return m ? m[1] : null;
  }

  // A practice's status column is shown only for a practice of the report
  // (a table holds the letters of the family's longest list).
  function oculta(k) {
    var letra = letraDoStatus(k);
    if (letra) return !praticaDoRelatorio(letra);
    return LISTA_OCULTAS[k] || /^(pratica_|count_|faixa_)/.test(k);
  }

  // The state of the person's condition, kept in the row's details: only a
  // stored true or false tells it; anything else is no information.
  function rotuloCondicao(detalhes) {
    var v = detalhes.condicao_ativa;
    return v === true ? 'Ativa' : v === false ? 'Inativa' : 'Sem informação';
  }
  // Columns the list draws from the row's details, each after the row key
  // it follows: the person's condition after the age on the lists that
  // carry it, the linked family team after the oral-health team on the B1
  // population.
  function colunasDosDetalhes() {
    if (COM_CONDICAO[estado.report]) {
      return [{ apos: 'idade', titulo: 'Condição (ativa = problema não resolvido)', valor: rotuloCondicao }];
    }
    if (populacaoB1(estado.report)) {
      return [{ apos: 'no_equipe', titulo: 'Equipe vinculada', valor: function (d) { return txt(d.no_equipe_vinculada) || '—'; } }];
    }
    return [];
  }
  function detalhesDe(r) { return r.detalhes && typeof r.detalhes === 'object' ? r.detalhes : {}; }

  // A date of the engine's rows (ISO, with or without a time) as dd/mm/aaaa;
  // a month (aaaa-mm) as mm/aaaa, as the competence labels write it.
  function dataBr(v) {
    var m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?.*)?$/.exec(v);
    if (m) {
      var dia = m[3] + '/' + m[2] + '/' + m[1];
      var comHora = m[4] !== undefined && (m[4] + m[5] + (m[6] || '00')) !== '000000';
      return comHora ? dia + ' ' + m[4] + ':' + m[5] + ':' + (m[6] || '00') : dia;
    }
    m = /^(\d{4})-(\d{2})$/.exec(v);
    return m ? m[2] + '/' + m[1] : v;
  }
  // A list cell; a practice's status column (status_a, ...) by its label.
  function celulaLista(v, chave) {
    if (typeof v === 'string' && /^status_[a-z0-9]+$/.test(chave || '')) return rotuloStatus(v);
    return typeof v === 'string' ? dataBr(v.trim()) : celula(v);
  }

  function titulo(k) {
    if (TITULOS[k]) return TITULOS[k];
    var pratica = letraDoStatus(k) && praticaDoRelatorio(letraDoStatus(k));
    if (pratica) return rotuloDaPratica(pratica);
    var palavras = txt(k).split('_').filter(Boolean).map(function (p) {
      return Object.prototype.hasOwnProperty.call(PALAVRAS, p) ? PALAVRAS[p] : p;
    }).filter(Boolean);
    var t = palavras.join(' ');
    return t.charAt(0).toUpperCase() + t.slice(1);
  }

  // ---- the nominal list ---------------------------------------------------

  // The family of a report's list, by the filters it reads.
  function familiaLista(r) {
    if (r === 'c1_mais_acesso' || r === 'r1_mais_acesso') return 'c1';
    if (r === 'c2_cuidado_infantil' || r === 'c3_gestacao_puerperio') return 'c2c3';
    if (/_acompanhamento_integral$/.test(r)) return 'integral';
    if (r === 'cad_acomp') return 'cadastro';
    if (/^b[1-6]_/.test(r)) return 'bucal';
    if (/^m[12]_/.test(r)) return 'emulti';
    return 'linha';  // C4 to C7 and the per-person lists of the special teams
  }
  function daFamilia() {
    var fams = Array.prototype.slice.call(arguments);
    return function (r) { return fams.indexOf(familiaLista(r)) >= 0; };
  }
  function dosRelatorios() {
    var rels = Array.prototype.slice.call(arguments);
    return function (r) { return rels.indexOf(r) >= 0; };
  }
  function populacaoB1(r) { return r === 'b1_primeira_consulta' && $('ovModo').value === 'populacao_b1'; }

  // The list's own filters, besides team, unit and micro-area: the control,
  // the form field it fills and the lists that read it (a control is shown
  // only on those, and only a shown control is sent).
  var FILTROS_LISTA = [
    ['ovCompetencia', 'competenciaForm', daFamilia('c1', 'c2c3', 'linha', 'bucal', 'emulti')],
    ['ovTipo', 'tipoForm', daFamilia('c1')],
    ['ovModo', 'nominalModeForm', dosRelatorios('b1_primeira_consulta', 'b2_tratamento_concluido')],
    ['ovModoCadastro', null, daFamilia('cadastro')],
    ['ovElegibilidade', 'elegibilidadeForm', daFamilia('c2c3', 'linha', 'integral')],
    ['ovPratica', null, daFamilia('c2c3', 'linha', 'integral')],
    ['ovPraticaSituacao', null, daFamilia('c2c3', 'linha', 'integral')],
    ['ovStatus', 'statusForm', daFamilia('integral')],
    ['ovVinculo', 'quadrimestreVinculoForm', daFamilia('integral')],
    ['ovFaixa', 'faixaEtariaForm', dosRelatorios('c7_prevencao_cancer')],
    ['ovCondicao', 'condicaoForm', dosRelatorios('c4_diabetes', 'c5_hipertensao', 'r4_diabetes', 'r5_hipertensao')],
    ['ovPassivel', 'passivelPrimeiraConsultaForm', populacaoB1],
    ['ovEquipeVinculada', 'equipeVinculadaForm', populacaoB1],
    ['ovDentista', 'dentistaForm', dosRelatorios('b1_primeira_consulta', 'b2_tratamento_concluido')],
    ['ovNome', 'nomeForm', daFamilia('cadastro')],
    ['ovCpf', 'cpfForm', daFamilia('cadastro')],
    ['ovCns', 'cnsForm', daFamilia('cadastro')],
    ['ovSemCadastro', null, daFamilia('cadastro')],
    ['ovGrafico', null, daFamilia('cadastro')],
  ];
  var MODOS_BUCAL = {
    b1_primeira_consulta: [['', 'Primeiras consultas'], ['populacao_b1', 'População do último mês']],
    b2_tratamento_concluido: [['', 'Primeiras consultas e tratamentos concluídos'], ['passiveis_b2', 'Pessoas passíveis']],
  };
  var CUMPRIMENTO = [['', 'Qualquer situação'], ['cumprido', 'Cumprida'], ['nao_cumprido', 'Não cumprida']];

  function opcoes(select, pares) {
    select.textContent = '';
    pares.forEach(function (p) {
      var o = el('option', '', p[1]);
      o.value = p[0];
      select.appendChild(o);
    });
  }

  // The competence months of the page's quadrimestre (Q1 is January to April).
  function mesesDoQuadrimestre() {
    var m = /^Q([1-3])\.(\d{4})$/.exec(txt(estado.quad).trim());
    if (!m) return [];
    var meses = [];
    for (var i = 1; i <= 4; i++) {
      var mes = String((Number(m[1]) - 1) * 4 + i).padStart(2, '0');
      meses.push([m[2] + '-' + mes, mes + '/' + m[2]]);
    }
    return meses;
  }

  // Another report's list starts with its own filters at their defaults.
  function reiniciarFiltros() {
    var r = estado.report;
    estado.filtrosDo = r;
    FILTROS_LISTA.forEach(function (f) { $(f[0]).value = ''; });
    $('ovUnidade').value = '';
    $('ovMicroarea').value = '';
    // M1 without a month reads the window of the current month.
    opcoes($('ovCompetencia'), [['', r === 'm1_media_atendimentos' ? 'Mês atual' : 'Todas']].concat(mesesDoQuadrimestre()));
    opcoes($('ovModo'), MODOS_BUCAL[r] || []);
    $('ovElegibilidade').value = 'considerados';
    opcoes($('ovPratica'), [['', 'Todas']]);
    var integral = familiaLista(r) === 'integral';
    opcoes($('ovPraticaSituacao'), CUMPRIMENTO.concat(integral ? SITUACOES : []));
    opcoes($('ovStatus'), [['', 'Qualquer situação']].concat(SITUACOES));
    opcoes($('ovVinculo'), [['', 'Todos']]);
  }

  // The pickers of the list's filters, filled from the report's answer: the
  // option list each one reads (the micro-areas of B1 by its list's mode)
  // and the word its codes go by. A choice still offered is kept.
  var PICKERS = [
    ['ovUnidade', function () { return 'nu_cnes_no_unidade_saude'; }, 'CNES', 'Todas'],
    ['ovMicroarea', function (b1, modo) {
      if (!b1) return 'nu_micro_area';
      return modo === 'populacao_b1' ? 'b1_micro_area' : 'b1_micro_area_primeiras';
    }, '', 'Todas'],
    ['ovDentista', function () { return 'bucal_dentistas'; }, 'CNS', 'Todos'],
    ['ovEquipeVinculada', function () { return 'b1_equipe_vinculada'; }, 'INE', 'Todas'],
  ];
  function opcoesDeLocal() {
    var busca = (estado.dados && estado.dados.searchable) || {};
    var b1 = estado.report === 'b1_primeira_consulta';
    var modo = b1 ? $('ovModo').value : '';
    if (estado.localDe === busca && estado.localModo === modo) return;
    estado.localDe = busca;
    estado.localModo = modo;
    PICKERS.forEach(function (k) {
      var lista = busca[k[1](b1, modo)];
      if (lista === undefined && k[0] === 'ovMicroarea') lista = busca.nu_micro_area;
      var pares = Array.isArray(lista) ? lista.map(function (m) { return [txt(m), txt(m)]; })
        : Object.keys(lista || {}).map(function (codigo) {
          return [codigo, lista[codigo] ? txt(lista[codigo]) + ' (' + k[2] + ' ' + codigo + ')' : k[2] + ' ' + codigo];
        }).sort(function (a, b) { return a[1].localeCompare(b[1], 'pt-BR'); });
      manter($(k[0]), [['', k[3]]].concat(pares));
    });
  }
  function manter(select, pares) {
    var antes = select.value;
    opcoes(select, pares);
    select.value = pares.some(function (p) { return p[0] === antes; }) ? antes : '';
  }

  // The options that come with the list's answer: its good practices and,
  // on the integral lists, the linked quadrimestres of the generation.
  function opcoesDaResposta(corpo) {
    var pratica = $('ovPratica');
    if (pratica.options.length <= 1 && (estado.praticas || []).length) {
      opcoes(pratica, [['', 'Todas']].concat(estado.praticas.map(function (p) {
        return [txt(p.key), txt(p.key).toUpperCase() + ' - ' + txt(p.label)];
      })));
    }
    var vinculo = $('ovVinculo');
    var quads = (corpo.searchable && corpo.searchable.quadrimestres_vinculo) || [];
    if (vinculo.options.length <= 1 && quads.length) {
      opcoes(vinculo, [['', 'Todos']].concat(quads.map(function (q) { return [txt(q), txt(q)]; })));
    }
  }

  function filtrosDaLista(form, corpo) {
    var r = estado.report;
    if (estado.filtrosDo !== r) reiniciarFiltros();
    var mostrados = {};
    FILTROS_LISTA.forEach(function (f) {
      var mostrar = f[2](r);
      $(f[0]).closest('label').hidden = !mostrar;
      mostrados[f[0]] = mostrar;
      var valor = $(f[0]).value.trim();
      if (mostrar && f[1] && valor) form[f[1]] = /^ov(Cpf|Cns)$/.test(f[0]) ? valor.replace(/\D/g, '') : valor;
    });
    var pratica = $('ovPratica').value;
    var situacao = $('ovPraticaSituacao').value;
    if (mostrados.ovPratica && pratica && situacao) corpo.practice_filter = { key: pratica, status: situacao };
    if (mostrados.ovModoCadastro && $('ovModoCadastro').value) corpo.nominal_mode = $('ovModoCadastro').value;
    var sem = $('ovSemCadastro').value.split(':');
    if (mostrados.ovSemCadastro && sem.length === 2) form[sem[0]] = sem[1];
    var fatia = $('ovGrafico').value.split(':');
    if (mostrados.ovGrafico && fatia.length === 2) corpo.chart_filter = { tipo: fatia[0], key: fatia[1] };
  }

  function pedidoLista(extra) {
    var tamanho = Number($('ovTamanho').value) || 25;
    var form = {};
    if (equipeEscolhida()) form.equipeForm = equipeEscolhida();
    // Every list narrows by the unit and the micro-area picked, but the
    // population of B1's last month has no unit to narrow by.
    var comUnidade = !populacaoB1(estado.report);
    $('ovUnidade').closest('label').hidden = !comUnidade;
    if (comUnidade && $('ovUnidade').value) form.unidadeForm = $('ovUnidade').value;
    if ($('ovMicroarea').value) form.microareaForm = $('ovMicroarea').value;
    var corpo = {
      origem: 'nominal', limit: tamanho, draw: ++estado.lista.draw, start: estado.lista.start, length: tamanho,
      search_value: $('ovBusca').value.trim(), formData: form,
      order: estado.lista.coluna === null ? [] : [{ column: estado.lista.coluna, dir: estado.lista.dir }],
    };
    filtrosDaLista(form, corpo);
    Object.keys(extra || {}).forEach(function (k) { corpo[k] = extra[k]; });
    return corpo;
  }

  // The persons of the chosen team's list, considered in the indicator or
  // not (the list's total counts the whole municipality's): one row asked
  // for, its filtered count read. Nothing to ask without a team.
  // The same holds for any other filter chosen (unit, micro-area, ...): the
  // count is of the persons within every filter of the list.
  function pessoasDaEquipe(corpo) {
    if (!filtrosDoRecorte(corpo).length || !listaDeConsiderados(estado.report)) return Promise.resolve(null);
    var form = Object.assign({}, corpo.formData, { elegibilidadeForm: 'todos' });
    return engine(pedidoLista({ start: 0, length: 1, limit: 1, search_value: '', order: [],
      formData: form })).then(function (r) {
      return r.ok ? Number(r.corpo.recordsFiltered) || 0 : null;
    });
  }

  // Whether the list is narrowed to part of the municipality, and in which
  // words: a team alone is "da equipe", anything else "do recorte".
  function filtrosDoRecorte(corpo) {
    var chaves = Object.keys(corpo.formData).filter(function (k) { return k !== 'elegibilidadeForm'; });
    if (corpo.practice_filter) chaves.push('practice_filter');
    return chaves;
  }

  // A list that could not be read for a reason that passes is read again by
  // itself, while the page still shows the report it was asked for.
  var listaFalhouEm = null;
  var listaDeNovo = window.Respostas.releitura(function () { if (listaFalhouEm === estado.seq) carregarLista(); });

  function carregarLista() {
    listaDeNovo.parar();
    var pedido = estado.seq;
    $('ovListaMsg').textContent = 'Consultando lista...';
    opcoesDeLocal();
    var corpo = pedidoLista();
    estado.lista.pedido = corpo;
    Promise.all([engine(corpo), pessoasDaEquipe(corpo)]).then(function (respostas) {
      var r = respostas[0];
      if (pedido !== estado.seq) return;
      if (!r.ok) {
        listaFalhouEm = pedido;
        var msg = listaDeNovo(r);
        $('ovListaMsg').textContent = msg;
        estado.lista.config = null;
        resumoDaLista({});
        listaFalhou(msg);
        return;
      }
      $('ovListaMsg').textContent = '';
      var resumo = r.corpo.practice_summary && r.corpo.practice_summary.items;
      estado.lista.config = r.corpo.config || null;
      estado.praticas = (r.corpo.config && r.corpo.config.practices) || resumo || (estado.dados && estado.dados.praticas) || [];
      estado.lista.daEquipe = respostas[1];
      opcoesDaResposta(r.corpo);
      resumoDaLista(r.corpo);
      desenharLista(r.corpo.data || [], Number(r.corpo.recordsFiltered) || 0, Number(r.corpo.recordsTotal) || 0);
    });
  }

  // What the answer says of the listed persons as a whole: one line per
  // good practice, the state of the condition, and the registration charts.
  function resumoDaLista(corpo) {
    resumoPraticas(corpo.practice_summary);
    resumoCondicao(corpo.condicao_resumo);
    graficosCadastro(corpo.aggregates);
  }

  // One line per good practice: who of the listed persons meets it, the
  // share of the list and, where a practice can be waived, who is waived;
  // on the integral lists also the six situations of each practice.
  function resumoPraticas(s) {
    var itens = (s && s.items) || [];
    $('ovPraticasResumo').hidden = !itens.length;
    if (!itens.length) return;
    var integral = familiaLista(estado.report) === 'integral';
    var total = Number(s.total) || 0;
    $('ovPraticasTitulo').textContent = 'Boas práticas das ' + numero(total, 0) + ' pessoa(s) listadas';
    var colunas = [{ chave: 'label', titulo: 'Boa prática', valor: function (i) {
      return txt(i.key).toUpperCase() + ' - ' + txt(i.label);
    } }];
    if (integral) colunas = colunas.concat(SITUACOES.map(function (x) { return { chave: x[0], titulo: x[1], num: true }; }));
    colunas.push({ chave: 'cumpridos', titulo: integral ? 'Cumprida (alcançada ou dispensada)' : 'Cumprem', valor: function (i) {
      return numero(i.cumpridos, 0) + ' de ' + numero(i.total, 0);
    } });
    colunas.push({ chave: 'percentual', titulo: 'Percentual', valor: function (i) { return numero(i.percentual) + ' %'; } });
    if (!integral && itens.some(function (i) { return i.dispensadas !== undefined; })) {
      colunas.push({ chave: 'dispensadas', titulo: 'Dispensadas', valor: function (i) {
        return i.dispensadas === undefined ? '—' : numero(i.dispensadas, 0);
      } });
    }
    tabela($('ovTabelaPraticas'), colunas, itens, null);
  }

  // The state of the person's condition over the list as it would be
  // without the condition chosen.
  function resumoCondicao(c) {
    var linha = $('ovCondicaoResumo');
    linha.hidden = !c;
    if (!c) return;
    linha.textContent = 'Condição das pessoas da lista, qualquer que seja a condição escolhida: ' + numero(c.ativa, 0) +
      ' ativa(s), ' + numero(c.inativa, 0) + ' inativa(s), ' + numero(c.sem_informacao, 0) + ' sem informação, de ' +
      numero(c.total, 0) + ' pessoa(s).';
  }

  // The registration list's two charts; a bar lists the persons of its slice.
  var FATIAS = {
    fatorX: { 'MICI e MICDT Atualizados': 'mici_micdt_atualizados', 'MICI Atualizados': 'mici_atualizados',
      'Cadastros desatualizados': 'cadastros_desatualizados' },
    fatorY: { Acompanhados: 'acompanhados', 'Não Acompanhados': 'nao_acompanhados' },
  };
  function graficosCadastro(a) {
    var mostrar = !!a && familiaLista(estado.report) === 'cadastro' && typeof Chart !== 'undefined';
    $('ovListaGraficos').hidden = !mostrar;
    estado.lista.graficos = estado.lista.graficos || {};
    Object.keys(FATIAS).forEach(function (tipo) {
      var atual = estado.lista.graficos[tipo];
      if (atual) { atual.destroy(); delete estado.lista.graficos[tipo]; }
      if (!mostrar) return;
      var rotulos = Object.keys(FATIAS[tipo]);
      var escolhida = $('ovGrafico').value;
      estado.lista.graficos[tipo] = new Chart($(tipo === 'fatorX' ? 'ovGraficoX' : 'ovGraficoY'), {
        type: 'bar',
        data: { labels: rotulos, datasets: [{ label: 'Pessoas', data: rotulos.map(function (k) { return Number((a[tipo] || {})[k]) || 0; }),
          backgroundColor: rotulos.map(function (k) { return escolhida === tipo + ':' + FATIAS[tipo][k] ? '#b45309' : '#0f766e'; }) }] },
        options: {
          responsive: true, maintainAspectRatio: false, animation: false,
          plugins: { legend: { display: false } }, scales: { y: { beginAtZero: true } },
          onClick: function (ev, barras) {
            if (!barras.length) return;
            var valor = tipo + ':' + FATIAS[tipo][rotulos[barras[0].index]];
            $('ovGrafico').value = $('ovGrafico').value === valor ? '' : valor;
            estado.lista.start = 0;
            carregarLista();
          },
        },
      });
    });
  }

  function desenharLista(linhas, filtrados, total) {
    var tab = $('ovTabelaLista');
    var thead = tab.tHead || tab.createTHead();
    var tbody = tab.tBodies[0] || tab.createTBody();
    // An empty page keeps the columns of the same list only (another report
    // or mode has columns of its own).
    var deQual = chaveDasColunas();
    var chaves = linhas.length ? Object.keys(linhas[0]) : estado.lista.colunasDe === deQual ? estado.lista.colunas : [];
    estado.lista.colunas = chaves;
    estado.lista.colunasDe = deQual;
    estado.lista.total = filtrados;
    thead.textContent = '';
    tbody.textContent = '';
    var tr = document.createElement('tr');
    var mapa = ordenaveis(estado.report);
    var extras = colunasDosDetalhes();
    var extrasApos = function (k, fazer) { extras.forEach(function (x) { if (x.apos === k) fazer(x); }); };
    var tituloExtra = function (x) {
      var th = el('th', '', x.titulo);
      th.scope = 'col';
      tr.appendChild(th);
    };
    chaves.forEach(function (k) {
      if (oculta(k)) return;
      var th = el('th', '');
      th.scope = 'col';
      var i = mapa[k];
      if (i === undefined) {
        th.textContent = titulo(k);
        tr.appendChild(th);
        extrasApos(k, tituloExtra);
        return;
      }
      var b = el('button', 'ov-sort', titulo(k));
      b.type = 'button';
      b.setAttribute('data-chave', k);
      b.addEventListener('click', function () {
        estado.lista.dir = estado.lista.coluna === i && estado.lista.dir === 'asc' ? 'desc' : 'asc';
        estado.lista.coluna = i;
        estado.lista.start = 0;
        carregarLista();
      });
      th.appendChild(b);
      th.setAttribute('aria-sort', estado.lista.coluna === i ? (estado.lista.dir === 'asc' ? 'ascending' : 'descending') : 'none');
      tr.appendChild(th);
      extrasApos(k, tituloExtra);
    });
    var comPendencias = listaComPendencias(chaves);
    if (comPendencias) tr.appendChild(el('th', '', 'Boas práticas pendentes'));
    if (tr.cells.length) thead.appendChild(tr);
    if (!linhas.length) {
      var vr = document.createElement('tr');
      var td = el('td', 'rp-empty', 'Nenhuma pessoa neste recorte.');
      td.colSpan = Math.max(1, tr.cells.length);
      vr.appendChild(td);
      tbody.appendChild(vr);
    }
    linhas.forEach(function (r) {
      var linha = document.createElement('tr');
      chaves.forEach(function (k) {
        if (oculta(k)) return;
        linha.appendChild(el('td', typeof r[k] === 'number' ? 'is-num' : '', celulaLista(r[k], k)));
        extras.forEach(function (x) { if (x.apos === k) linha.appendChild(el('td', '', x.valor(detalhesDe(r)))); });
      });
      if (comPendencias) {
        var faltam = pendencias(r);
        linha.appendChild(el('td', faltam === 'Nenhuma' ? 'ov-pending is-none' : 'ov-pending', faltam));
      }
      tbody.appendChild(linha);
    });
    var tamanho = Number($('ovTamanho').value) || 25;
    var pagina = Math.floor(estado.lista.start / tamanho) + 1;
    var paginas = Math.max(1, Math.ceil(filtrados / tamanho));
    $('ovPagina').textContent = 'Página ' + pagina + ' de ' + paginas;
    $('ovListaInfo').textContent = infoLista(filtrados, total, linhas);
    $('ovAnterior').disabled = estado.lista.start <= 0;
    $('ovProxima').disabled = estado.lista.start + tamanho >= filtrados;
  }

  // A list that could not be read: its words in the table's place, with no
  // count and no page of an earlier list.
  function listaFalhou(msg) {
    var tab = $('ovTabelaLista');
    (tab.tHead || tab.createTHead()).textContent = '';
    window.Respostas.naTabela(tab.tBodies[0] || tab.createTBody(), msg, 1);
    estado.lista.total = 0;
    $('ovPagina').textContent = '';
    $('ovListaInfo').textContent = '';
    $('ovAnterior').disabled = true;
    $('ovProxima').disabled = true;
  }

  // Which list the columns are of: the report and the mode of its list.
  function chaveDasColunas() {
    return [estado.report, $('ovModo').value, $('ovModoCadastro').value].join('|');
  }

  // Lists that, with no eligibility chosen, show only the persons considered
  // in the indicator (the total counts every person of the list).
  function listaDeConsiderados(report) {
    return /^(c[2-7]|r[2-6]|p[1-6]|cr[1-4])_/.test(report) && !/_acompanhamento_integral$/.test(report);
  }

  // What the list's two counts are, in the words of its report, within the
  // chosen team when there is one.
  function infoLista(filtrados, total, linhas) {
    var busca = $('ovBusca').value.trim() !== '';
    var corpo = estado.lista.pedido || pedidoLista();
    var recorte = filtrosDoRecorte(corpo);
    var eq = recorte.length > 0;
    var equipe = recorte.length === 1 && recorte[0] === 'equipeForm';
    var escolhida = equipe ? ' na equipe escolhida' : ' no recorte escolhido';
    var r = estado.report;
    var f = numero(filtrados, 0);
    var n = numero(total, 0);
    if (/_acompanhamento_integral$/.test(r)) {
      // The list's total is of the persons of the eligibility chosen.
      var elegiveis = corpo.formData.elegibilidadeForm;
      var quais = elegiveis === 'nao_considerados' ? ' pessoa(s) não consideradas no indicador'
        : elegiveis === 'todos' ? ' pessoa(s), consideradas no indicador ou não' : ' pessoa(s) consideradas no indicador';
      if (eq) return f + quais + escolhida + (busca ? ' que atendem à busca' : '');
      return busca ? f + ' de ' + n + quais + ' que atendem à busca' : f + quais;
    }
    if (listaDeConsiderados(r)) {
      var daEquipe = eq ? estado.lista.daEquipe : null;
      if (eq && daEquipe === null) {
        return f + ' pessoa(s) consideradas no indicador' + escolhida + (busca ? ' que atendem à busca' : '');
      }
      var todas = eq ? daEquipe : total;
      var onde = eq ? (equipe ? ' na lista da equipe' : ' na lista do recorte escolhido') : ' na lista';
      // The persons shown are those of the eligibility chosen.
      var quem = corpo.formData.elegibilidadeForm;
      if (quem === 'nao_considerados' && !busca) {
        return f + ' pessoa(s) não consideradas no indicador, de ' + numero(todas, 0) + onde;
      }
      if (quem === 'todos' && !busca) return f + ' pessoa(s), consideradas no indicador ou não' + (eq ? escolhida : ' na lista');
      if (quem === 'nao_considerados' || quem === 'todos') {
        return f + ' de ' + numero(todas, 0) + ' pessoa(s)' + (eq ? (equipe ? ' da equipe' : ' do recorte') : '') + ' que atendem à busca';
      }
      if (busca) return f + ' de ' + numero(todas, 0) + ' pessoa(s)' + (eq ? (equipe ? ' da equipe' : ' do recorte') : '') +
        ' (consideradas no indicador que atendem à busca)';
      return f + ' pessoa(s) consideradas no indicador, de ' + numero(todas, 0) + onde + ' (' +
        numero(Math.max(0, todas - filtrados), 0) + ' não consideradas)';
    }
    var t = (estado.dados && estado.dados.totals) || {};
    var modo = corpo.formData.nominalModeForm;
    if (r === 'b1_primeira_consulta' && modo === 'populacao_b1') {
      var ultimo = linhas.length ? txt(linhas[0].competencia_label) : '';
      return f + ' de ' + n + ' pessoa(s) da população do último mês' + (ultimo ? ' (' + ultimo + ')' : '');
    }
    if (r === 'b2_tratamento_concluido' && modo === 'passiveis_b2') return f + ' de ' + n + ' pessoa(s) passíveis de tratamento concluído';
    if (r === 'b2_tratamento_concluido') {
      return f + ' de ' + n + ' atendimento(s): primeiras consultas e tratamentos concluídos; o denominador conta só as ' +
        numero(t.denominador, 0) + ' primeiras consultas';
    }
    if (r === 'b1_primeira_consulta') return f + ' de ' + n + ' primeira(s) consulta(s)';
    if (r === 'm1_media_atendimentos') {
      var mes = linhas.length ? txt(linhas[0].competencia_label) : '';
      // Five newer occupations count in the indicator only from 12/2025 on;
      // the list shows their attendances in every window.
      var antes = linhas.length && txt(linhas[0].competencia) < '2025-12';
      return f + ' de ' + n + ' pessoa(s) com CPF ou CNS válido, por equipe, atendidas nos 4 meses' +
        (mes ? ' até ' + mes : ' até a competência da lista') +
        (antes ? '; inclui as ocupações que o indicador só conta a partir de 12/2025' : '');
    }
    return f + ' de ' + n + ' registro(s)';
  }

  // A practice as "A - its label" (its letter alone when it has no label).
  function rotuloDaPratica(p) {
    return txt(p.key).toUpperCase() + (txt(p.label) ? ' - ' + txt(p.label) : '');
  }

  // Whether the rows carry the met flag of some practice of the report.
  function listaComPendencias(chaves) {
    return praticasDoRelatorio().some(function (p) { return chaves.indexOf('pratica_' + txt(p.key) + '_ok') >= 0; });
  }

  // The report's good practices a row has not met and is not excused from
  // (waived, as the row's flag or, on the integral lists, its status says).
  function pendencias(r) {
    var faltam = praticasDoRelatorio().filter(function (p) {
      var x = txt(p.key);
      return r['pratica_' + x + '_ok'] === false && r['pratica_' + x + '_dispensada'] !== true &&
        r['status_' + x] !== 'dispensado';
    });
    return faltam.length ? faltam.map(rotuloDaPratica).join('; ') : 'Nenhuma';
  }

  function nomeCsv(cabecalho) {
    var m = /filename="?([^";]+)"?/i.exec(cabecalho || '');
    var carimbo = m ? (/(\d{8}_\d{6})\.csv$/.exec(m[1]) || [])[1] : '';
    return 'orvalis_360_' + estado.report + '_' + estado.quad.replace('.', '_') + (carimbo ? '_' + carimbo : '') + '.csv';
  }

  function baixarCsv() {
    var botao = $('ovCsv');
    botao.disabled = true;
    $('ovListaMsg').textContent = 'Preparando o arquivo CSV...';
    postJson(ENGINE, envelope(pedidoLista({ export_csv: true, start: 0 }))).then(function (resposta) {
      var tipo = resposta.headers.get('Content-Type') || '';
      if (!resposta.ok || tipo.indexOf('text/csv') < 0) {
        return ler(resposta).then(function (r) { $('ovListaMsg').textContent = r.msg || 'O servidor não enviou o arquivo.'; });
      }
      var nome = nomeCsv(resposta.headers.get('Content-Disposition'));
      return resposta.blob().then(function (blob) {
        window.quorvelBaixarArquivo(blob, nome);
        $('ovListaMsg').textContent = 'Arquivo ' + nome + ' baixado.';
      });
    }, function () { $('ovListaMsg').textContent = semRede().msg; }).then(function () { botao.disabled = false; });
  }

  OV.ligacoes.push(function () {
    $('ovListaForm').addEventListener('submit', function (ev) { ev.preventDefault(); estado.lista.start = 0; carregarLista(); });
    $('ovTamanho').addEventListener('change', function () { estado.lista.start = 0; carregarLista(); });
    // A list filter's choice asks for the list again (typed ones on Buscar).
    FILTROS_LISTA.forEach(function (f) {
      if ($(f[0]).tagName !== 'SELECT') return;
      $(f[0]).addEventListener('change', function () {
        // Another mode numbers its columns apart: its list starts unsorted.
        if (f[0] === 'ovModo' || f[0] === 'ovModoCadastro') estado.lista.coluna = null;
        estado.lista.start = 0;
        carregarLista();
      });
    });
    ['ovUnidade', 'ovMicroarea'].forEach(function (id) {
      $(id).addEventListener('change', function () { estado.lista.start = 0; carregarLista(); });
    });
    $('ovAnterior').addEventListener('click', function () {
      var t = Number($('ovTamanho').value) || 25;
      estado.lista.start = Math.max(0, estado.lista.start - t);
      carregarLista();
    });
    $('ovProxima').addEventListener('click', function () {
      estado.lista.start += Number($('ovTamanho').value) || 25;
      carregarLista();
    });
    $('ovCsv').addEventListener('click', baixarCsv);
  });

  Object.assign(OV, { carregarLista: carregarLista });
})();
