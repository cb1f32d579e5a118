// The Orvalis 360 page, panels: the team modality profiles (read and
// answered per team), the special-team panel and the written analysis of
// the overall dashboard.
(function () {
  'use strict';

  var OV = window.Orvalis360;
  var PAINEL = OV.PAINEL, estado = OV.estado, $ = OV.$, txt = OV.txt, el = OV.el, base = OV.base, numero = OV.numero,
    celula = OV.celula, ler = OV.ler, semRede = OV.semRede, postJson = OV.postJson, postForm = OV.postForm,
    tabela = OV.tabela, garantirGeral = OV.garantirGeral;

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

  OV.ligacoes.push(function () {
    $('ovPerfisCarregar').addEventListener('click', carregarPerfis);
    $('ovEspeciaisCarregar').addEventListener('click', carregarEspeciais);
    $('ovChaveSalvar').addEventListener('click', salvarChave);
    $('ovAnaliseForm').addEventListener('submit', function (ev) { ev.preventDefault(); analisar(); });
  });
})();
