// The funding page: the projected federal transfer of the session's
// quadrimestre by team (Components I, II and III), the totals by group, the
// monthly projection and the trend, the municipal stratum of Component I and
// the reference value table. Users who may change the settings (the answer's
// reference_editable) set the manual stratum, a team's modality, the
// reference values and an eAPP team's Nota Técnica 12 exception here; every change is posted with the session's form token
// and the summary is read again. A summary that could not be read for a reason
// that passes is read again by itself. Every value from the server is shown as text.
(function () {
  'use strict';

  var ROTA = '/painel/financiamento/';
  var CONCEITOS = ['otimo', 'bom', 'suficiente', 'regular'];
  var estado = { resposta: null };

  var P = window.PainelRelatorio;
  var texto = P.texto, numero = P.numero, el = P.el, limpar = P.limpar, celula = P.celula;

  function $(id) { return document.getElementById(id); }

  var moeda = new Intl.NumberFormat('pt-BR', { style: 'currency', currency: 'BRL' });
  var decimal1 = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  function reais(v) { return moeda.format(numero(v)); }
  function pct(v) { return decimal1.format(numero(v)) + '%'; }

  // The answer as window.Respostas.ler reads it.
  function enviar(acao, dados) {
    var body = { base: typeof DEFAULT_BASE === 'string' ? DEFAULT_BASE : '',
      csrf_token: typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '' };
    Object.keys(dados || {}).forEach(function (k) { body[k] = dados[k]; });
    return fetch(ROTA + acao, {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(body),
    }).then(window.Respostas.ler, window.Respostas.semRede);
  }

  // The answer's body; a failed one (any refusal, no answer, a body that is
  // not JSON) as status false with the failure in words as its message.
  function postar(acao, dados) { return enviar(acao, dados).then(window.Respostas.corpoDe); }

  function mensagem(id, msg, ok) {
    var node = $(id);
    node.textContent = texto(msg);
    node.className = 'rp-msg' + (msg ? (ok ? ' is-ok' : ' is-error') : '');
  }

  // ---- notices and totals ------------------------------------------------

  function aviso(lista, nivel, msg) { lista.appendChild(el('p', { className: 'rp-notice is-' + nivel, role: 'note' }, msg)); }

  // Figures of a period some of whose reports are not loaded (or whose load
  // state could not be read): the answer's words go beside every figure.
  function parcial(r) {
    return r.parcial !== false && !!r.aviso_parcial && ((r.teams || []).length > 0 || (r.excluded_teams || []).length > 0);
  }
  function componenteIIPendente(r) {
    return parcial(r) && (r.relatorios_pendentes || []).some(function (p) { return p.report === 'cad_acomp'; });
  }
  // A short mark beside a table's or a card's figures.
  function marcaParcial(r) {
    return parcial(r) ? el('span', { className: 'rp-metric-note is-partial fin-parcial' }, 'Resultados parciais') : '';
  }

  function avisos(r) {
    var lista = $('finAvisos');
    limpar(lista);
    if (parcial(r)) aviso(lista, 'warning', r.aviso_parcial);
    // Reports whose last load failed keep the figures of the last complete load, and say so.
    if (r.aviso_erro_carga) aviso(lista, 'error', r.aviso_erro_carga);
    if (r.period_fallback) {
      aviso(lista, 'warning', 'Não há carga do Orvalis 360 em ' + texto(r.requested_period) + '; os valores abaixo são de ' +
        texto(r.period) + ', a carga mais recente.');
    }
    if (r.geral_desatualizado) {
      aviso(lista, 'warning', 'Os resultados deste quadrimestre foram calculados por uma regra anterior; a próxima carga do Orvalis 360 os atualiza.');
    }
    var ci = r.component_i || {};
    if (ci.aviso) aviso(lista, 'warning', ci.aviso);
    if (!(r.teams || []).length && !(r.excluded_teams || []).length) {
      aviso(lista, 'info', 'Nenhuma equipe com carga do Orvalis 360 neste quadrimestre.');
    }
    var a = r.avisos_especiais || {};
    if (numero(a.sem_modalidade)) aviso(lista, 'info', a.sem_modalidade + ' equipe(s) aguardam a confirmação da modalidade.');
    if (numero(a.sem_peso)) aviso(lista, 'info', a.sem_peso + ' equipe(s) sem pesos publicados para o componente de qualidade.');
    if (numero(a.ecr_eapp)) aviso(lista, 'info', a.ecr_eapp + ' equipe(s) eCR/eAPP no cálculo deste quadrimestre.');
    if (numero(a.peso_adotado)) aviso(lista, 'info', a.peso_adotado + ' equipe(s) com o componente de qualidade calculado por pesos adotados por similaridade com a eSF/eAP.');
  }

  function cartao(rotulo, valor, nota, cor, marca) {
    return el('article', cor ? { style: '--rp-accent: ' + cor } : {}, [
      el('span', { className: 'rp-metric-label' }, rotulo),
      el('strong', { className: 'rp-metric-value' }, valor),
      el('span', { className: 'rp-metric-note' }, nota || ''),
      marca || '',
    ]);
  }

  function totais(r) {
    var t = r.totals || {};
    var caixa = $('finTotais');
    limpar(caixa);
    // The notes split each amount into Components II and III, and the reach
    // card counts the excluded teams and the teams per concept.
    var semII = componenteIIPendente(r) ? ' (não carregado)' : '';
    var partes = function (ii, iii) { return 'II ' + reais(ii) + semII + ' · III ' + reais(iii); };
    var conceitos = t.concept_counts || {};
    var porConceito = [['otimo', 'ótimo'], ['bom', 'bom'], ['suficiente', 'suficiente'], ['regular', 'regular']]
      .filter(function (c) { return numero(conceitos[c[0]]); })
      .map(function (c) { return numero(conceitos[c[0]]) + ' ' + c[1]; });
    caixa.appendChild(cartao('Repasse projetado', reais(t.paid_total), 'no quadrimestre ' + texto(r.period) + ' · ' +
      partes(t.paid_ii_total, t.paid_iii_total), 'var(--concept-bom)', marcaParcial(r)));
    caixa.appendChild(cartao('Repasse no ótimo', reais(t.optimum_total), 'todas as equipes em ótimo · ' +
      partes(t.optimum_ii_total, t.optimum_iii_total), 'var(--concept-otimo)', marcaParcial(r)));
    caixa.appendChild(cartao('Diferença', reais(t.gap_total), 'a recuperar', 'var(--concept-regular)', marcaParcial(r)));
    caixa.appendChild(cartao('Alcance', pct(t.achieved_pct), numero(t.team_count) + ' equipe(s) calculada(s)' +
      (numero(t.excluded_team_count) ? ' · ' + numero(t.excluded_team_count) + ' excluída(s)' : '') +
      (porConceito.length ? ' · ' + porConceito.join(', ') : ''), 'var(--concept-suficiente)', marcaParcial(r)));
    $('finAtualizado').textContent = r.updated_at_br ? 'Carga de ' + texto(r.period) + ' atualizada em ' + texto(r.updated_at_br)
      : 'Quadrimestre ' + texto(r.period);
  }

  function grupos(r) {
    var corpo = $('finGrupos').tBodies[0];
    limpar(corpo);
    (r.groups || []).forEach(function (g) {
      corpo.appendChild(el('tr', {}, [celula(g.label || g.group), celula(numero(g.teams), true), celula(reais(g.paid), true),
        celula(reais(g.optimum), true), celula(reais(g.gap), true)]));
    });
    if (!corpo.rows.length) corpo.appendChild(el('tr', {}, el('td', { colspan: '5', className: 'rp-empty' }, 'Sem equipes no quadrimestre.')));
  }

  // The partial mark in the heads of the panels that draw the period's figures.
  function cabecalhosParciais(r) {
    ['finGrupos', 'finEquipes', 'finMensal'].forEach(function (id) {
      var head = $(id).closest('.rp-panel').querySelector('.rp-panel-head');
      Array.prototype.forEach.call(head.querySelectorAll('.fin-parcial'), function (n) { n.remove(); });
      var marca = marcaParcial(r);
      if (marca) head.appendChild(marca);
    });
  }

  // ---- Component I and the stratum ------------------------------------

  var ORIGENS = { manual: 'definido pelo operador', portaria: 'Portaria GM/MS 3.493/2024', ausente: 'não definido' };

  function estrato(r) {
    var ci = r.component_i || {};
    var dl = $('finEstrato');
    limpar(dl);
    function par(rotulo, valor) { dl.appendChild(el('dt', {}, rotulo)); dl.appendChild(el('dd', {}, valor)); }
    par('Estrato em uso', numero(ci.estrato) ? String(ci.estrato) : 'não definido');
    par('Origem', ORIGENS[ci.origem] || texto(ci.origem));
    par('Estrato oficial', numero(ci.estrato_oficial) ? String(ci.estrato_oficial) : '—');
    if (ci.municipio) par('Município', texto(ci.municipio) + (ci.uf ? ' / ' + texto(ci.uf) : ''));
    var form = $('finEstratoForm');
    form.hidden = !r.reference_editable;
    $('finEstratoValor').value = ci.origem === 'manual' ? String(ci.estrato) : '';
  }

  // ---- teams -------------------------------------------------------------

  function conceito(chave, rotulo) {
    if (!chave) return el('span', { className: 'rp-concept', 'data-concept': 'neutro' }, '—');
    return el('span', { className: 'rp-concept', 'data-concept': texto(chave) }, rotulo || chave);
  }

  // A modality saved since the last load of every indicator: the row's
  // amounts still follow the one that load applied.
  function modalidadeAnterior(team) {
    if (!team.profile_pending_load) return '';
    var anterior = texto(team.profile || '');
    return el('small', { className: 'rp-metric-note fin-modalidade-pendente', role: 'note' },
      'Valores ainda pela modalidade anterior' + (anterior ? ' (' + anterior + ')' : '') +
      ' até a próxima carga completa do Orvalis 360.');
  }

  function modalidade(team, editavel) {
    if (!editavel || !Array.isArray(team.profile_options) || !team.profile_options.length) {
      return el('span', {}, [texto(team.profile_configured_label || team.profile), modalidadeAnterior(team)]);
    }
    var sel = el('select', { className: 'form-select form-select-sm', 'data-ine': texto(team.ine), 'aria-label': 'Modalidade de ' + texto(team.team) });
    var atual = team.financing_excluded ? 'nao_calcular' : texto(team.profile_configured_key || '');
    // A modality chosen through the team's profile answer is confirmed there,
    // where an empty choice is no answer: such a team is offered its
    // modalities only (a team still to be confirmed reads so until one is
    // chosen). Other teams may go back to the automatic profile.
    if (!team.profile_confirmation) sel.appendChild(el('option', { value: '' }, 'Automática'));
    else if (!atual) sel.appendChild(el('option', { value: '', disabled: 'disabled' }, 'Modalidade a confirmar'));
    team.profile_options.forEach(function (o) {
      var opt = el('option', { value: texto(o.key) }, o.label);
      sel.appendChild(opt);
    });
    sel.value = atual;
    sel.addEventListener('change', function () { salvarModalidade(team, sel); });
    return el('span', {}, [sel, modalidadeAnterior(team)]);
  }

  // ---- Nota Técnica 12 (eAPP teams) --------------------------------------

  var CONDICOES_NT12 = [['', 'Sem exceção'], ['sem_populacao_feminina', 'Sem população feminina'],
    ['sem_gestantes_elegiveis', 'Sem gestantes elegíveis']];

  function rotuloCondicao(chave) {
    var achada = CONDICOES_NT12.filter(function (c) { return c[0] === chave; })[0];
    return achada ? achada[1] : texto(chave);
  }

  // The exception row under an eAPP team: what is confirmed, and for users who
  // may, the form that confirms or revokes it for the served quadrimestre.
  function linhaNota12(team, periodo) {
    var atual = team.eapp_excecao_nota12 || {};
    var td = el('td', { colspan: '12' });
    td.appendChild(el('span', { className: 'rp-metric-note' }, 'Nota Técnica 12: ' +
      (atual.condicao ? rotuloCondicao(atual.condicao) + (atual.cnes ? ' · CNES ' + texto(atual.cnes) : '') : 'nenhuma exceção confirmada') + '.'));
    // Indicators the condition covers that kept their computed result, since
    // the team has eligible persons or a positive denominator in them.
    var conflitos = Array.isArray(atual.conflitos) ? atual.conflitos : [];
    if (conflitos.length) {
      td.appendChild(el('span', { className: 'rp-metric-note fin-nt12-conflitos' }, ' Mantidos pelo resultado calculado (há pessoas elegíveis): ' +
        conflitos.map(function (k) { return texto(k).split('_')[0].toUpperCase(); }).join(', ') + '.'));
    }
    if (!team.allow_nt12_exception) return el('tr', { className: 'rp-subrow' }, td);
    var form = el('form', { className: 'rp-toolbar', 'data-ine': texto(team.ine) });
    var cond = el('select', { className: 'form-select form-select-sm', 'aria-label': 'Condição da Nota 12' });
    CONDICOES_NT12.forEach(function (c) { cond.appendChild(el('option', { value: c[0] }, c[1])); });
    cond.value = texto(atual.condicao || '');
    var cnes = el('input', { className: 'form-control form-control-sm', inputmode: 'numeric', maxlength: '7',
      placeholder: 'CNES da unidade prisional', 'aria-label': 'CNES da unidade prisional', value: texto(atual.cnes || '') });
    var fonte = el('input', { className: 'form-control form-control-sm', maxlength: '1000', placeholder: 'Fonte da confirmação',
      'aria-label': 'Fonte da confirmação', value: texto(atual.fonte || '') });
    form.appendChild(cond);
    form.appendChild(cnes);
    form.appendChild(fonte);
    form.appendChild(el('button', { type: 'submit', className: 'rp-btn' }, 'Salvar Nota 12'));
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      mensagem('finEquipesMsg', 'Salvando…', true);
      postar('eapp_excecao_nota12', { ine: team.ine, quad: periodo, condicao: cond.value, cnes: cnes.value.trim(), fonte: fonte.value.trim() })
        .then(function (r) {
          mensagem('finEquipesMsg', r.message || 'Não foi possível gravar a condição da Nota 12.', r.status === true);
          if (r.status === true) carregar();
        });
    });
    td.appendChild(form);
    return el('tr', { className: 'rp-subrow' }, td);
  }

  function equipes(r) {
    var corpo = $('finEquipes').tBodies[0];
    limpar(corpo);
    (r.teams || []).forEach(function (t) {
      corpo.appendChild(el('tr', { 'data-ine': texto(t.ine) }, [
        celula(t.team), celula(t.unidade || '—'), celula(t.ine), el('td', {}, modalidade(t, r.reference_editable)),
        el('td', {}, t.component_ii_pendente
          ? el('span', { className: 'rp-concept', 'data-concept': 'neutro' }, 'não carregado') : conceito(t.component_ii, t.component_ii_label)),
        el('td', {}, [conceito(t.component_iii, t.component_iii_label),
          // Why the quality component is not calculated, or calculated with adopted weights.
          t.component_iii_motivo ? el('small', { className: 'rp-metric-note fin-motivo' }, texto(t.component_iii_motivo)) : '']),
        celula(reais(t.paid_i), true), celula(reais(t.paid_ii), true), celula(reais(t.paid_iii), true),
        celula(reais(t.paid_total), true), celula(reais(t.optimum_total), true), celula(pct(t.achieved_pct), true),
      ]));
      if (t.group === 'eapp') corpo.appendChild(linhaNota12(t, r.period));
    });
    if (!corpo.rows.length) corpo.appendChild(el('tr', {}, el('td', { colspan: '12', className: 'rp-empty' }, 'Nenhuma equipe calculada.')));
    var fora = r.excluded_teams || [];
    $('finExcluidas').hidden = !fora.length;
    var cx = $('finExcluidasTabela').tBodies[0];
    limpar(cx);
    fora.forEach(function (t) {
      cx.appendChild(el('tr', { 'data-ine': texto(t.ine) }, [celula(t.team), celula(t.unidade || '—'), celula(t.ine), el('td', {}, modalidade(t, r.reference_editable))]));
    });
    $('finEquipesNota').textContent = r.reference_editable
      ? 'A modalidade escolhida vale a partir da próxima carga completa do Orvalis 360 (todos os indicadores).' : '';
  }

  // ---- monthly projection and trend ------------------------------------

  function mensal(r) {
    var m = r.monthly || {};
    var tabela = $('finMensal');
    limpar(tabela.tHead);
    limpar(tabela.tBodies[0]);
    var vazio = $('finMensalVazio');
    vazio.classList.remove('q-falha');
    var meses = m.months || [];
    if (!m.available || !meses.length) {
      vazio.hidden = false;
      vazio.textContent = m.reason ? 'Projeção mensal indisponível: ' + texto(m.reason) : 'Projeção mensal indisponível para este quadrimestre.';
      return;
    }
    vazio.hidden = true;
    var cab = el('tr', {}, el('th', {}, 'Equipe'));
    meses.forEach(function (mes) { cab.appendChild(el('th', { className: 'is-num' }, mes.label || mes.competencia)); });
    cab.appendChild(el('th', { className: 'is-num' }, 'Total'));
    tabela.tHead.appendChild(cab);
    var soma = meses.map(function () { return 0; });
    (m.rows || []).forEach(function (row) {
      var tr = el('tr', {}, celula(row.team));
      meses.forEach(function (mes, i) {
        var v = (row.months || []).filter(function (x) { return x.competencia === mes.competencia; })[0];
        soma[i] += v ? numero(v.paid) : 0;
        tr.appendChild(celula(v ? reais(v.paid) : '—', true));
      });
      tr.appendChild(celula(reais(row.paid_total), true));
      tabela.tBodies[0].appendChild(tr);
    });
    var total = el('tr', { className: 'is-total' }, el('th', {}, 'Total'));
    soma.forEach(function (v) { total.appendChild(el('th', { className: 'is-num' }, reais(v))); });
    total.appendChild(el('th', { className: 'is-num' }, reais(m.paid_total)));
    tabela.tBodies[0].appendChild(total);
  }

  function tendencia(r) {
    var corpo = $('finTendencia').tBodies[0];
    limpar(corpo);
    (r.trend || []).forEach(function (p) {
      // A point whose period lacks reports says so beside its figures.
      var nota = !numero(p.team_count) ? '' : p.parcial === true ? ' · resultados parciais'
        : p.parcial === null ? ' · situação da carga indisponível' : '';
      corpo.appendChild(el('tr', {}, [celula(texto(p.quadrimestre) + nota), celula(reais(p.paid_total), true), celula(reais(p.optimum_total), true),
        celula(reais(p.gap_total), true), celula(pct(p.achieved_pct), true)]));
    });
    if (!corpo.rows.length) corpo.appendChild(el('tr', {}, el('td', { colspan: '5', className: 'rp-empty' }, 'Sem quadrimestres anteriores com carga.')));
  }

  // ---- reference values ------------------------------------------------

  function valorEditavel(ref, conceitoChave, valor, editado, oficial) {
    var input = el('input', { className: 'form-control form-control-sm rp-money', inputmode: 'decimal',
      value: decimal2(valor), 'aria-label': texto(ref.label) + ' · ' + conceitoChave, 'data-key': texto(ref.key), 'data-conceito': conceitoChave });
    if (editado) {
      input.classList.add('is-edited');
      // An operator's value: the official one it replaces.
      input.title = 'Valor oficial: ' + reais(oficial);
    }
    input.addEventListener('change', function () { salvarReferencia(ref, conceitoChave, input); });
    return input;
  }

  var fmt2 = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  function decimal2(v) { return fmt2.format(numero(v)); }

  function referencia(r) {
    var corpo = $('finReferencia').tBodies[0];
    limpar(corpo);
    var editavel = !!r.reference_editable;
    (r.reference || []).forEach(function (ref) {
      var tr = el('tr', { 'data-key': texto(ref.key) }, [celula(ref.label), celula(ref.components)]);
      var ci = ref.componente_i_aplicavel
        ? (editavel ? valorEditavel(ref, 'componente_i', ref.componente_i, ref.componente_i_editado, ref.componente_i_oficial) : reais(ref.componente_i))
        : '—';
      tr.appendChild(el('td', { className: 'is-num' }, ci));
      CONCEITOS.forEach(function (c) {
        var ed = ref.editado && ref.editado[c];
        tr.appendChild(el('td', { className: 'is-num' }, editavel ? valorEditavel(ref, c, ref[c], ed, (ref.oficial || {})[c]) : reais(ref[c])));
      });
      tr.appendChild(celula(numero(ref.implantacao) ? reais(ref.implantacao) : '—', true));
      corpo.appendChild(tr);
    });
    // The legal sources of the table: the quality values in force, then the
    // distinct sources of Component I and of the implementation incentive.
    var fonte = r.reference_fonte || {};
    // The table is in force from a competence month, written YYYYMM.
    var desde = /^(\d{4})(\d{2})$/.exec(texto(fonte.desde));
    var fontes = fonte.fonte ? ['Qualidade: ' + texto(fonte.fonte) +
      (desde ? ' (desde ' + desde[2] + '/' + desde[1] + ')' : '')] : [];
    [['componente_i_fonte', 'Componente I: '], ['implantacao_fonte', 'Implantação: ']].forEach(function (f) {
      var vistas = [];
      (r.reference || []).forEach(function (ref) {
        var t = texto(ref[f[0]]).trim();
        if (t && vistas.indexOf(t) < 0) vistas.push(t);
      });
      if (vistas.length) fontes.push(f[1] + vistas.join('; '));
    });
    $('finReferenciaFonte').textContent = fontes.join(' · ');
  }

  // ---- the summary and the settings --------------------------------------

  function mostrar(r) {
    estado.resposta = r;
    avisos(r);
    totais(r);
    cabecalhosParciais(r);
    grupos(r);
    estrato(r);
    equipes(r);
    mensal(r);
    tendencia(r);
    referencia(r);
  }

  // A summary that could not be read: its words (`topo` at the top, when
  // given) in the place of every figure and table, so no earlier or empty
  // figure stays as if read.
  function falhou(msg, topo) {
    estado.resposta = null;
    $('finAtualizado').textContent = '';
    var lista = $('finAvisos');
    limpar(lista);
    aviso(lista, 'error', topo || msg);
    window.Respostas.noLugar($('finTotais'), msg);
    ['finGrupos', 'finEquipes', 'finTendencia', 'finReferencia'].forEach(function (id) {
      window.Respostas.naTabela($(id).tBodies[0], msg);
    });
    window.Respostas.noLugar($('finEstrato'), msg);
    $('finEstratoForm').hidden = true;
    $('finExcluidas').hidden = true;
    $('finEquipesNota').textContent = '';
    $('finReferenciaFonte').textContent = '';
    cabecalhosParciais({ parcial: false });
    limpar($('finMensal').tHead);
    limpar($('finMensal').tBodies[0]);
    $('finMensalVazio').textContent = msg;
    $('finMensalVazio').classList.add('q-falha');
    $('finMensalVazio').hidden = false;
  }

  // A summary that could not be read for a reason that passes (no answer,
  // the server or its database away) is read again by itself; a refusal or
  // an ended session is not. Only the answer of the latest reading is drawn.
  var RELEITURA_MS = 15000;
  var releitura = null;
  var leituras = 0;

  function carregar() {
    clearTimeout(releitura);
    releitura = null;
    var leitura = ++leituras;
    return enviar('financiamento_resumo', {}).then(function (a) {
      if (leitura !== leituras) return;
      var r = window.Respostas.corpoDe(a);
      if (r.status === true) {
        mostrar(r);
        return;
      }
      var msg = r.message || 'Não foi possível carregar o financiamento.';
      if (!window.Respostas.passageira(a)) {
        falhou(msg);
        return;
      }
      falhou(msg, window.Respostas.novaTentativa(msg, RELEITURA_MS));
      releitura = setTimeout(carregar, RELEITURA_MS);
    });
  }

  function salvarModalidade(team, sel) {
    mensagem('finEquipesMsg', 'Salvando…', true);
    sel.disabled = true;
    // The confirmation goes to the team's profile answer, which outranks the
    // operator's modality table for these teams.
    postar('enquadramento', { ine: team.ine, profile_key: sel.value, group: team.group, team: team.team,
      confirmar_perfil: team.profile_confirmation === true }).then(function (r) {
      sel.disabled = false;
      mensagem('finEquipesMsg', r.message || (r.status ? 'Modalidade salva.' : 'Não foi possível gravar o enquadramento.'), r.status === true);
      if (r.status === true) carregar();
    });
  }

  function salvarReferencia(ref, conceitoChave, input) {
    mensagem('finReferenciaMsg', 'Salvando…', true);
    postar('valor_referencia', { profile_key: ref.key, conceito: conceitoChave, valor: input.value.trim() }).then(function (r) {
      if (r.status !== true) {
        mensagem('finReferenciaMsg', r.message || 'Não foi possível gravar o valor.', false);
        return;
      }
      mensagem('finReferenciaMsg', r.editado ? 'Valor salvo.' : 'Valor oficial restabelecido.', true);
      carregar();
    });
  }

  $('finEstratoForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    mensagem('finEstratoMsg', 'Salvando…', true);
    postar('estrato', { estrato: $('finEstratoValor').value }).then(function (r) {
      if (r.status !== true) {
        mensagem('finEstratoMsg', r.message || 'Não foi possível gravar o estrato.', false);
        return;
      }
      mensagem('finEstratoMsg', numero(r.estrato) ? 'Estrato ' + r.estrato + ' salvo.' : 'Estrato oficial restabelecido.', true);
      carregar();
    });
  });

  // The page's own period select (the panel's header has another one of the same name).
  $('finPeriodo').querySelector('select[name="quad"]').addEventListener('change', function () { $('finPeriodo').submit(); });

  carregar();
})();
