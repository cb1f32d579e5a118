// The Orvalis 360 page: picks a report of the engine's catalogue and a
// quadrimestre, shows the load state of the client (update control), the
// published dashboard of the report (value and band, numerator and
// denominator, the monthly series and the team table) or the overall score
// page, the report's nominal list (paged, ordered and searched by the server)
// with its CSV export, the team modality profiles, the special-team panel and
// the written analysis of the overall dashboard. Every value from the server
// is shown as text; every POST carries the session's form token.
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
    if (report === 'cad_acomp') {
      return { no_cidadao: 0, nu_cpf: 1, nu_cns: 2, dt_nascimento: 3, nu_micro_area: 5, no_equipe: 6, dt_fci: 8, dt_fcdt: 9 };
    }
    if (/_acompanhamento_integral$/.test(report)) {
      return { quadrimestre_vinculo: 0, no_cidadao: 1, dt_nascimento: 2, dt_dum: 2, no_equipe: 3, nu_micro_area: 4,
        no_unidade_saude: 5, percentual: 9 };
    }
    if (/^[bm][0-9]_/.test(report)) return ORDEM_BUCAL_EMULTI;
    return { competencia: 0, no_cidadao: 1, idade: 2 };
  }

  function oculta(k) { return LISTA_OCULTAS[k] || /^(pratica_|count_|faixa_)/.test(k); }

  var estado = {
    report: 'geral', quad: '', dados: null, geral: null, presenca: null, grafico: null,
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
  function dataHora(v) {
    var t = txt(v);
    if (!t) return '';
    var d = new Date(t);
    if (isNaN(d.getTime())) return t;
    return d.toLocaleString('pt-BR');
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
    var palavras = txt(k).split('_').filter(Boolean).map(function (p) {
      return Object.prototype.hasOwnProperty.call(PALAVRAS, p) ? PALAVRAS[p] : p;
    }).filter(Boolean);
    var t = palavras.join(' ');
    return t.charAt(0).toUpperCase() + t.slice(1);
  }

  // ---- requests -----------------------------------------------------------

  // What a failed answer says, in the user's words; the server's text as text.
  function recusa(status, corpo) {
    var msg = corpo && (corpo.message || corpo.detail || corpo.error || corpo.mensagem || corpo.result);
    if (typeof msg !== 'string') msg = '';
    if (status === 401) return 'Sessão encerrada. Entre novamente.' + (msg ? ' (' + msg + ')' : '');
    if (status === 503) return (msg || 'Serviço de indicadores indisponível.') + ' Tente novamente em alguns minutos.';
    if (msg === 'Failed request') return 'O serviço de indicadores não atendeu este pedido (Failed request).';
    if (msg) return msg;
    if (status >= 500) return 'O servidor não conseguiu responder (HTTP ' + status + ').';
    return 'Pedido recusado (HTTP ' + status + ').';
  }

  function ler(resposta) {
    return resposta.text().then(function (t) {
      var corpo = null;
      try { corpo = t ? JSON.parse(t) : null; } catch (e) { corpo = null; }
      var falhou = !resposta.ok || !corpo || (corpo && corpo.status === false) || (corpo && typeof corpo.error === 'string' && !corpo.data);
      if (!corpo && resposta.ok) return { ok: false, status: resposta.status, msg: 'Resposta inválida do servidor.' };
      return { ok: !falhou, status: resposta.status, corpo: corpo, msg: falhou ? recusa(resposta.status, corpo) : '' };
    });
  }

  function semRede() {
    return { ok: false, status: 0, msg: 'Não foi possível falar com o servidor. Verifique a conexão e tente novamente.' };
  }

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
    if (alvo.last_success_at) partes.push('Última carga concluída em ' + dataHora(alvo.last_success_at) + '.');
    if (st === 'running') {
      statusCarga('Carga em andamento', 'is-running',
        'Carga iniciada em ' + dataHora(alvo.started_at) + ' (' + numero(alvo.rows_processed || 0, 0) + ' registros). ' + partes.join(' '));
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
    ['ovDashboard', 'ovGraficos', 'ovGeral', 'ovEquipes', 'ovEquipesIndicadores', 'ovLista'].forEach(function (id) { $(id).hidden = true; });
    $('ovResumo').textContent = '';
    $('ovSerieTitulo').textContent = 'Evolução mensal';
    $('ovMesesTitulo').textContent = 'Por competência';
    if (estado.grafico) { estado.grafico.destroy(); estado.grafico = null; }
  }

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
    // The pooled ratio, where the headline is a mean of team means (elsewhere
    // the engine answers the headline itself under this key).
    if (t.criterio_percentual === 'media_das_medias_equipes' && t.percentual_agregado !== null && t.percentual_agregado !== undefined) {
      cartao(host, 'Pela soma do quadrimestre', numero(t.percentual_agregado) + u,
        'Numerador sobre denominador, somados sobre equipes e competências').setAttribute('data-total', 'percentual_agregado');
    }
    cartao(host, 'Equipes', numero(t.equipes, 0), t.competencias !== undefined ? numero(t.competencias, 0) + ' competência(s)' : '');
    $('ovDashboard').hidden = false;

    var linhas = (d.data || []).filter(function (r) { return !eq || txt(r.nu_ine).trim() === eq; });
    var meses = eq ? linhas : (d.competencias || []);
    var rotulos = meses.map(function (m) { return txt(m.competencia_label || m.competencia); });
    var valores = meses.map(function (m) { return m.percentual === null ? null : Number(m.percentual) || 0; });
    var restrito = (window.OV_EQUIPES_PERMITIDAS || {}).restricted;
    grafico(rotulos, valores, 'Resultado' + u, eq ? 'Resultado mensal da equipe escolhida.'
      : restrito ? 'Resultado mensal das equipes do seu recorte.' : 'Resultado mensal do município.');
    var pessoas = colunaPessoas(d);
    tabela($('ovMeses'), [{ chave: 'competencia_label', titulo: 'Mês' }].concat(pessoas ? [pessoas] : []).concat([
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
    $('ovEquipes').hidden = false;
    preencherEquipes((d.searchable || {}).nu_ine_no_equipe);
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
      { chave: 'faixas', titulo: 'Ótimo / Bom / Suficiente / Regular', valor: function (r) {
        var f = r.faixas || {};
        return [f.otimo || 0, f.bom || 0, f.suficiente || 0, f.regular || 0].join(' / ');
      } },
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
      { chave: 'indicadores_presentes', titulo: 'Indicadores', num: true },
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
        { chave: 'peso', titulo: 'Peso', num: true }, { chave: 'equipes', titulo: 'Equipes com resultado', num: true },
        { chave: 'percentual_medio', titulo: 'Resultado médio', num: true },
        { chave: 'aguardando_carga', titulo: 'Aguardando carga', valor: function (i) { return (i.aguardando_carga || []).length || ''; } },
      ], s[1].indicadores || [], null, 'Sem indicadores.');
    });
  }

  var SITUACOES = ['alcancado', 'ainda_pode_alcancar', 'prazo_perdido', 'dispensado', 'nao_ha_tempo', 'ainda_nao_aplicavel']
    .map(function (k) { return [k, STATUS_ROTULOS[k]]; });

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

  function mostrarDashboard(d) {
    limpar();
    estado.dados = d;
    if (estado.report === 'geral') dashboardGeral(d);
    else if (estado.report === 'cad_acomp') dashboardCadastro(d);
    else if (/_acompanhamento_integral$/.test(estado.report)) dashboardIntegral(d);
    else dashboardPadrao(d);
    if (estado.report !== 'geral') {
      $('ovLista').hidden = false;
      estado.lista.start = 0;
      carregarLista();
    }
    // Another report's tables start at their first column (a hidden box
    // keeps its scroll, so this runs once they are shown).
    Array.prototype.forEach.call(document.querySelectorAll('#ovPage .ov-table-wrap'), function (w) { w.scrollLeft = 0; });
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
    // Every list narrows by the unit's CNES and the micro-area typed.
    if ($('ovUnidade').value.trim()) form.unidadeForm = $('ovUnidade').value.trim();
    if ($('ovMicroarea').value.trim()) form.microareaForm = $('ovMicroarea').value.trim();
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

  function carregarLista() {
    var pedido = estado.seq;
    $('ovListaMsg').textContent = 'Consultando lista...';
    var corpo = pedidoLista();
    estado.lista.pedido = corpo;
    Promise.all([engine(corpo), pessoasDaEquipe(corpo)]).then(function (respostas) {
      var r = respostas[0];
      if (pedido !== estado.seq) return;
      if (!r.ok) {
        $('ovListaMsg').textContent = r.msg;
        desenharLista([], 0, 0);
        return;
      }
      $('ovListaMsg').textContent = '';
      var resumo = r.corpo.practice_summary && r.corpo.practice_summary.items;
      estado.praticas = (r.corpo.config && r.corpo.config.practices) || resumo || (estado.dados && estado.dados.praticas) || [];
      estado.lista.daEquipe = respostas[1];
      opcoesDaResposta(r.corpo);
      desenharLista(r.corpo.data || [], Number(r.corpo.recordsFiltered) || 0, Number(r.corpo.recordsTotal) || 0);
    });
  }

  function desenharLista(linhas, filtrados, total) {
    var tab = $('ovTabelaLista');
    var thead = tab.tHead || tab.createTHead();
    var tbody = tab.tBodies[0] || tab.createTBody();
    var chaves = linhas.length ? Object.keys(linhas[0]) : estado.lista.colunas;
    estado.lista.colunas = chaves;
    estado.lista.total = filtrados;
    thead.textContent = '';
    tbody.textContent = '';
    var tr = document.createElement('tr');
    var mapa = ordenaveis(estado.report);
    chaves.forEach(function (k) {
      if (oculta(k)) return;
      var th = el('th', '');
      th.scope = 'col';
      var i = mapa[k];
      if (i === undefined) {
        th.textContent = titulo(k);
        tr.appendChild(th);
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
    });
    var comPendencias = chaves.some(function (k) { return /^pratica_[a-z0-9]+_ok$/.test(k); });
    if (comPendencias) tr.appendChild(el('th', '', 'Boas práticas pendentes'));
    thead.appendChild(tr);
    if (!linhas.length) {
      var vr = document.createElement('tr');
      var td = el('td', 'rp-empty', 'Nenhuma pessoa neste recorte.');
      td.colSpan = Math.max(1, chaves.length);
      vr.appendChild(td);
      tbody.appendChild(vr);
    }
    linhas.forEach(function (r) {
      var linha = document.createElement('tr');
      chaves.forEach(function (k) {
        if (oculta(k)) return;
        linha.appendChild(el('td', typeof r[k] === 'number' ? 'is-num' : '', celulaLista(r[k], k)));
      });
      if (comPendencias) linha.appendChild(el('td', 'ov-pending', pendencias(r)));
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
      if (eq) return f + ' pessoa(s) consideradas no indicador' + escolhida + (busca ? ' que atendem à busca' : '');
      return busca ? f + ' de ' + n + ' pessoa(s) consideradas no indicador' : f + ' pessoa(s) consideradas no indicador';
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

  // The good practices a row has not met (and is not excused from), by the
  // practice labels of the report when its answer names them.
  function pendencias(r) {
    var nomes = {};
    ((estado.praticas || [])).forEach(function (p) { nomes[txt(p.key)] = txt(p.label); });
    var faltam = [];
    Object.keys(r).forEach(function (k) {
      var m = /^pratica_([a-z0-9]+)_ok$/.exec(k);
      if (!m || r[k] !== false || r['pratica_' + m[1] + '_dispensada'] === true) return;
      faltam.push(nomes[m[1]] ? m[1].toUpperCase() + ' - ' + nomes[m[1]] : m[1].toUpperCase());
    });
    return faltam.length ? faltam.join('; ') : 'Nenhuma';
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

  // ---- loading a report ---------------------------------------------------

  function carregar() {
    var pedido = ++estado.seq;
    var anterior = estado.report;
    estado.report = $('ovReport').value || estado.report;
    // Each report's list starts unsearched; its columns differ.
    if (estado.report !== anterior) $('ovBusca').value = '';
    estado.quad = quadSelect().value;
    estado.lista.coluna = null;
    estado.ordem.chave = null;
    $('ovPage').setAttribute('data-state', 'loading');
    aviso('');
    statusCarga('Consultando carga...', '', '');
    var situacao = engine({ action: 'controle_atualizacao', painel: 'orvalis_360' }).then(mostrarCarga);
    var painel = engine();
    // A report opened straight from the address still gets the overall
    // answer's indicator names and coverage.
    var geral = estado.report === 'geral' ? null : garantirGeral();
    Promise.all([situacao, painel, geral]).then(function (res) {
      if (pedido !== estado.seq) return;
      var st = res[0];
      var r = res[1];
      if (!r.ok) {
        limpar();
        if (st === 'aguardando') {
          aviso('Aguardando carga: os indicadores de ' + estado.quad + ' aparecem aqui depois da primeira carga do Orvalis 360. ' + r.msg, false);
        } else {
          aviso(r.msg, true);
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

  function lembrarGeral(d) {
    estado.geral = d;
    var presenca = d && d.presenca_equipes;
    var alguma = presenca && Object.keys(presenca).some(function (k) { return (presenca[k] || []).length; });
    estado.presenca = alguma ? presenca : null;
    preencherRelatorios();
  }

  // The overall payload, for the report select's coverage and the analysis.
  function garantirGeral() {
    if (estado.geral && estado.geral._quad === estado.quad) return Promise.resolve(estado.geral);
    var quad = estado.quad;
    return engine({ report: 'geral' }).then(function (r) {
      if (!r.ok) return null;
      r.corpo._quad = quad;
      lembrarGeral(r.corpo);
      return r.corpo;
    });
  }

  // ---- team profiles and special teams ------------------------------------

  function carregarPerfis() {
    $('ovPerfisMsg').textContent = 'Consultando equipes...';
    postForm(PAINEL + 'equipes_perfil', { base: base(), quad: estado.quad }).then(function (r) {
      var tab = $('ovTabelaPerfis');
      var tbody = tab.tBodies[0];
      tbody.textContent = '';
      if (!r.ok) { $('ovPerfisMsg').textContent = r.msg; tab.hidden = true; return; }
      if (r.corpo.disponivel === false) { $('ovPerfisMsg').textContent = txt(r.corpo.mensagem); tab.hidden = true; return; }
      var equipes = r.corpo.equipes || [];
      var respostas = r.corpo.respostas || {};
      $('ovPerfisMsg').textContent = equipes.length + ' equipe(s) ativa(s) no e-SUS APS.';
      equipes.forEach(function (e) { tbody.appendChild(linhaPerfil(e, respostas)); });
      tab.hidden = !equipes.length;
    });
  }

  function linhaPerfil(e, respostas) {
    var tr = document.createElement('tr');
    var perfil = e.perfil || {};
    var nome = el('td', '', txt(e.no_equipe));
    nome.appendChild(el('div', 'ov-muted', 'INE ' + txt(e.nu_ine)));
    tr.appendChild(nome);
    tr.appendChild(el('td', '', txt(e.sigla_tipo)));
    var tdSel = el('td', '');
    var tdAcao = el('td', '');
    var aplicado = (e.perfil_aplicado && e.perfil_aplicado.rotulo) || perfil.rotulo;
    if (perfil.alteravel && (perfil.opcoes || []).length) {
      var sel = el('select', 'form-select form-select-sm');
      sel.setAttribute('aria-label', 'Modalidade de ' + txt(e.no_equipe));
      var auto = el('option', '', 'Automática');
      auto.value = '';
      sel.appendChild(auto);
      perfil.opcoes.forEach(function (o) {
        var op = el('option', '', txt(o.rotulo));
        op.value = txt(o.chave);
        sel.appendChild(op);
      });
      sel.value = txt(respostas[e.nu_ine] || '');
      tdSel.appendChild(sel);
      var b = el('button', 'rp-btn', 'Salvar');
      b.type = 'button';
      b.addEventListener('click', function () {
        b.disabled = true;
        postForm(PAINEL + 'equipe_perfil', { equipe: e.nu_ine, opcao: sel.value, base: base() }).then(function (r) {
          b.disabled = false;
          $('ovPerfisMsg').textContent = r.ok ? txt(r.corpo.message || r.corpo.success) : r.msg;
        });
      });
      tdAcao.appendChild(b);
    } else {
      tdSel.textContent = txt(aplicado);
    }
    if (e.profile_pending_load) tdSel.appendChild(el('div', 'ov-pending', 'Muda na próxima carga'));
    tr.appendChild(tdSel);
    tr.appendChild(tdAcao);
    return tr;
  }

  function carregarEspeciais() {
    var host = $('ovEspeciaisCorpo');
    $('ovEspeciaisMsg').textContent = 'Consultando equipes especiais...';
    postForm(PAINEL + 'equipes_especiais', { base: base(), quad: estado.quad }).then(function (r) {
      host.textContent = '';
      if (!r.ok) { $('ovEspeciaisMsg').textContent = r.msg; return; }
      if (r.corpo.disponivel === false) { $('ovEspeciaisMsg').textContent = txt(r.corpo.mensagem); return; }
      var fams = r.corpo.familias || [];
      $('ovEspeciaisMsg').textContent = fams.length ? (r.corpo.carregado ? 'Resultados da carga publicada.' : 'Ainda sem carga publicada para o período.')
        : 'O cliente não tem equipes prisionais nem de consultório na rua.';
      fams.forEach(function (f) {
        var box = el('div', 'ov-family');
        box.appendChild(el('h3', '', txt(f.rotulo)));
        if (f.aviso) box.appendChild(el('p', 'rp-metric-note', txt(f.aviso)));
        if (f.erro) box.appendChild(el('p', 'ov-pending', txt(f.erro)));
        var inds = f.indicadores || [];
        var colunas = [{ chave: 'no_equipe', titulo: 'Equipe' }];
        inds.forEach(function (i) {
          var chave = txt(i.key);
          colunas.push({ chave: chave, titulo: txt(i.sigla || i.nota || i.label || chave), valor: function (e) {
            var res = (e.resultados || {})[chave];
            if (!res || res.percentual === null || res.percentual === undefined) return res && res.classificacao ? txt(res.classificacao) : '';
            return numero(res.percentual) + ' % · ' + txt(res.classificacao);
          } });
        });
        var wrap = el('div', 'ov-table-wrap');
        var tab = el('table', 'rp-table');
        wrap.appendChild(tab);
        box.appendChild(wrap);
        host.appendChild(box);
        tabela(tab, colunas, f.equipes || [], null, 'Nenhuma equipe desta família.');
      });
    });
  }

  // ---- the written analysis -----------------------------------------------

  function lista(host, tituloTexto, itens) {
    if (!itens || !itens.length) return;
    host.appendChild(el('h3', '', tituloTexto));
    var ul = el('ul', '');
    itens.forEach(function (i) { ul.appendChild(el('li', '', celula(i))); });
    host.appendChild(ul);
  }

  function mostrarAnalise(rel) {
    var host = $('ovAnaliseCorpo');
    host.textContent = '';
    if (rel.resumo_executivo) {
      host.appendChild(el('h3', '', 'Resumo executivo'));
      host.appendChild(el('p', '', rel.resumo_executivo));
    }
    lista(host, 'Gargalos prioritários', rel.gargalos_prioritarios);
    lista(host, 'Análise por indicador', rel.analise_por_indicador);
    lista(host, 'Propostas de melhoria', rel.propostas_melhoria);
    var plano = rel.plano_30_60_90 || {};
    lista(host, 'Próximos 30 dias', plano['30_dias']);
    lista(host, 'De 30 a 60 dias', plano['60_dias']);
    lista(host, 'De 60 a 90 dias', plano['90_dias']);
    lista(host, 'Pontos de atenção', rel.pontos_atencao);
  }

  function salvarChave() {
    var chave = $('ovChave').value.trim();
    if (!chave) { $('ovAnaliseMsg').textContent = 'Informe a chave antes de salvar.'; return; }
    $('ovAnaliseMsg').textContent = 'Salvando a chave...';
    postJson(PAINEL + 'groq_analysis', { action: 'save_key', groq_api_key: chave }).then(ler, semRede).then(function (r) {
      $('ovAnaliseMsg').textContent = r.ok ? txt(r.corpo.message) : r.msg;
      if (r.ok) $('ovChave').value = '';
    });
  }

  function analisar() {
    var botao = $('ovAnalisar');
    botao.disabled = true;
    $('ovAnaliseMsg').textContent = 'Gerando a análise (pode levar até um minuto)...';
    garantirGeral().then(function (g) {
      if (!g) { $('ovAnaliseMsg').textContent = 'Carregue o Dashboard Geral antes de gerar a análise.'; return null; }
      var permitidas = window.OV_EQUIPES_PERMITIDAS || {};
      var pedido = {
        action: 'generate_analysis', indicadores: g.indicadores_geral || g.indicadores || [], quadrimestre: estado.quad,
        escopo: permitidas.restricted ? 'Equipes do usuário' : 'Município', totals: g.totals || {},
      };
      var chave = $('ovChave').value.trim();
      if (chave) pedido.groq_api_key = chave;
      return postJson(PAINEL + 'groq_analysis', pedido).then(ler, semRede).then(function (r) {
        if (!r.ok) { $('ovAnaliseMsg').textContent = r.msg; return; }
        $('ovChave').value = '';
        $('ovAnaliseMsg').textContent = txt(r.corpo.message) + (r.corpo.model ? ' Modelo: ' + txt(r.corpo.model) + '.' : '');
        mostrarAnalise(r.corpo.analysis_report || {});
      });
    }).then(function () { botao.disabled = false; }, function () { botao.disabled = false; });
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
    $('ovEquipe').addEventListener('change', function () { if (estado.dados) mostrarDashboard(estado.dados); });
    $('ovListaForm').addEventListener('submit', function (ev) { ev.preventDefault(); estado.lista.start = 0; carregarLista(); });
    $('ovTamanho').addEventListener('change', function () { estado.lista.start = 0; carregarLista(); });
    // A list filter's choice asks for the list again (typed ones on Buscar).
    FILTROS_LISTA.forEach(function (f) {
      if ($(f[0]).tagName !== 'SELECT') return;
      $(f[0]).addEventListener('change', function () { estado.lista.start = 0; carregarLista(); });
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
    $('ovPerfisCarregar').addEventListener('click', carregarPerfis);
    $('ovEspeciaisCarregar').addEventListener('click', carregarEspeciais);
    $('ovChaveSalvar').addEventListener('click', salvarChave);
    $('ovAnaliseForm').addEventListener('submit', function (ev) { ev.preventDefault(); analisar(); });
    carregar();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', iniciar);
  else iniciar();
})();
