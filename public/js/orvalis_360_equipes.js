// The Orvalis 360 page, panels: the team modality profiles (read and
// answered per team), the special-team panel and the written analysis of
// the overall dashboard.
(function () {
  'use strict';

  var OV = window.Orvalis360;
  var PAINEL = OV.PAINEL, estado = OV.estado, $ = OV.$, txt = OV.txt, el = OV.el, base = OV.base, numero = OV.numero,
    celula = OV.celula, ler = OV.ler, semRede = OV.semRede, postJson = OV.postJson, postForm = OV.postForm,
    tabela = OV.tabela, garantirGeral = OV.garantirGeral, faixa = OV.faixa, dataHora = OV.dataHora;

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

  // A team's row: its modality as the resolved profile gives it (the select
  // left on no answer reads the profile's own label), the teams whose
  // modality must be answered marked, and the profile's notice under it.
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
      var resposta = txt(respostas[e.nu_ine] || '');
      var sel = el('select', 'form-select form-select-sm');
      sel.setAttribute('aria-label', 'Modalidade de ' + txt(e.no_equipe));
      // Without an answer the empty choice is the profile resolved for the
      // team; with one, choosing it removes the answer.
      var auto = el('option', '', resposta ? 'Automática' : txt(perfil.rotulo) || 'Automática');
      auto.value = '';
      sel.appendChild(auto);
      perfil.opcoes.forEach(function (o) {
        var op = el('option', '', txt(o.rotulo));
        op.value = txt(o.chave);
        sel.appendChild(op);
      });
      sel.value = resposta;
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
    if (perfil.pergunta === true) {
      tr.setAttribute('data-pergunta', 'true');
      tdSel.appendChild(el('div', 'ov-pending ov-ask', 'Modalidade a confirmar'));
    }
    if (perfil.aviso) tdSel.appendChild(el('div', 'rp-metric-note ov-profile-notice', txt(perfil.aviso)));
    if (e.profile_pending_load) tdSel.appendChild(el('div', 'ov-pending', 'Muda na próxima carga completa'));
    tr.appendChild(tdSel);
    tr.appendChild(tdAcao);
    return tr;
  }

  // The technical-note 12 conditions, as the funding page names them.
  var CONDICOES_NT12 = { sem_populacao_feminina: 'Sem população feminina', sem_gestantes_elegiveis: 'Sem gestantes elegíveis' };

  // The family's indicators as the catalogue defines them: code, title,
  // description and the good practices with their points.
  function definicoesDaFamilia(box, inds) {
    if (!inds.length) return;
    var wrap = el('div', 'ov-table-wrap');
    var tab = el('table', 'rp-table ov-definitions');
    wrap.appendChild(tab);
    box.appendChild(wrap);
    tabela(tab, [
      { chave: 'sigla', titulo: 'Indicador' },
      { chave: 'titulo', titulo: 'Título e descrição', valor: function (i) { return txt(i.titulo) + '. ' + txt(i.descricao); } },
      { chave: 'boas_praticas', titulo: 'Boas práticas (pontos)', valor: function (i) { return OV.boasPraticas(i.boas_praticas); } },
    ], inds, null, 'Sem indicadores definidos.');
  }

  // One team's result in one indicator: result, band and score, and the
  // mark of a result given full weight by a confirmed Nota 12 exception.
  function celulaEspecial(td, res) {
    var det = res && res.detalhes;
    var integral = det && det.pontuacao_integral_nt12 === true;
    if (!res || (!integral && (res.percentual === null || res.percentual === undefined) && !res.classificacao)) {
      td.textContent = '—';
      td.title = 'Sem resultado neste indicador';
      return;
    }
    if (res.percentual !== null && res.percentual !== undefined) td.appendChild(el('div', 'ov-result', numero(res.percentual) + ' %'));
    if (res.classificacao) td.appendChild(faixa(res.classificacao));
    if (res.nota !== null && res.nota !== undefined) {
      td.appendChild(el('div', 'ov-muted', 'nota ' + numero(res.nota, 3) + ' de ' + numero(res.nota_max)));
    }
    if (integral) {
      td.setAttribute('data-nt12', 'true');
      td.appendChild(el('div', 'ov-nt12', 'Pontuação integral (Nota 12)'));
      var partes = [CONDICOES_NT12[det.condicao] || txt(det.condicao)];
      if (det.cnes) partes.push('CNES ' + txt(det.cnes));
      if (det.fonte) partes.push(txt(det.fonte));
      td.appendChild(el('div', 'ov-muted ov-nt12-fonte', partes.filter(Boolean).join(' · ')));
    }
  }

  // The family's teams with the result of each of its indicators.
  function resultadosDaFamilia(box, inds, equipes) {
    var wrap = el('div', 'ov-table-wrap');
    var tab = el('table', 'rp-table ov-special-results');
    wrap.appendChild(tab);
    box.appendChild(wrap);
    var tr = document.createElement('tr');
    var th = el('th', '', 'Equipe');
    th.scope = 'col';
    tr.appendChild(th);
    inds.forEach(function (i) {
      var h = el('th', 'is-num', txt(i.sigla || i.chave));
      h.scope = 'col';
      h.title = txt(i.titulo);
      tr.appendChild(h);
    });
    tab.createTHead().appendChild(tr);
    var tbody = tab.createTBody();
    if (!equipes.length) {
      var vr = document.createElement('tr');
      var td = el('td', 'rp-empty', 'Nenhuma equipe desta família.');
      td.colSpan = inds.length + 1;
      vr.appendChild(td);
      tbody.appendChild(vr);
      return;
    }
    equipes.forEach(function (e) {
      var linha = document.createElement('tr');
      var nome = el('th', '', txt(e.no_equipe) || 'Equipe sem nome');
      nome.scope = 'row';
      var ident = ['INE ' + txt(e.nu_ine)];
      if (e.no_unidade_saude) ident.push(txt(e.no_unidade_saude));
      nome.appendChild(el('div', 'ov-muted', ident.join(' · ')));
      if (e.perfil && e.perfil.rotulo) nome.appendChild(el('div', 'ov-muted', 'Modalidade: ' + txt(e.perfil.rotulo)));
      linha.appendChild(nome);
      inds.forEach(function (i) {
        var cel = el('td', 'is-num');
        celulaEspecial(cel, (e.resultados || {})[txt(i.chave)]);
        linha.appendChild(cel);
      });
      tbody.appendChild(linha);
    });
  }

  function carregarEspeciais() {
    var host = $('ovEspeciaisCorpo');
    $('ovEspeciaisMsg').textContent = 'Consultando equipes especiais...';
    postForm(PAINEL + 'equipes_especiais', { base: base(), quad: estado.quad }).then(function (r) {
      host.textContent = '';
      if (!r.ok) { $('ovEspeciaisMsg').textContent = r.msg; return; }
      if (r.corpo.disponivel === false) { $('ovEspeciaisMsg').textContent = txt(r.corpo.mensagem); return; }
      var fams = r.corpo.familias || [];
      var periodo = txt(r.corpo.quadrimestre);
      $('ovEspeciaisMsg').textContent = !fams.length ? 'O cliente não tem equipes prisionais nem de consultório na rua.'
        : r.corpo.carregado ? 'Resultados da carga publicada de ' + periodo + ' (lidos em ' + dataHora(r.corpo, 'gerado_em') + ').'
          : 'Ainda sem carga publicada para ' + periodo + '.';
      fams.forEach(function (f) {
        var box = el('div', 'ov-family');
        box.setAttribute('data-familia', txt(f.familia));
        box.appendChild(el('h3', '', txt(f.rotulo)));
        if (f.aviso) box.appendChild(el('p', 'rp-metric-note', txt(f.aviso)));
        if (f.erro) box.appendChild(el('p', 'ov-pending', txt(f.erro)));
        var inds = f.indicadores || [];
        definicoesDaFamilia(box, inds);
        resultadosDaFamilia(box, inds, f.equipes || []);
        host.appendChild(box);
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
      if (!g) { $('ovAnaliseMsg').textContent = estado.falhaGeral || 'Carregue o Dashboard Geral antes de gerar a análise.'; return null; }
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

  OV.ligacoes.push(function () {
    $('ovPerfisCarregar').addEventListener('click', carregarPerfis);
    $('ovEspeciaisCarregar').addEventListener('click', carregarEspeciais);
    $('ovChaveSalvar').addEventListener('click', salvarChave);
    $('ovAnaliseForm').addEventListener('submit', function (ev) { ev.preventDefault(); analisar(); });
  });
})();
