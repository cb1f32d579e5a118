// The RAAS page: loads and saves the client's entity settings, reads or
// fills the SIA catalogue, generates the month's file for a unit, offers it
// for download (the bytes go through a Blob, never a text), lists on demand
// the rows the generation left out, and rebuilds the file from edited rows,
// all through the page's one dispatcher. Answers are shown as text only.
(function () {
  'use strict';

  var ROTA = '/gerar-raas';
  var CAMPOS = ['nome_orgao_origem', 'sigla_orgao_origem', 'cgccpf', 'nome_orgao_destino', 'indicador_destino',
    'uf_codigo', 'versao_sistema', 'versao_bdsia', 'servico_default', 'classificacao_default'];

  var P = window.SiaPagina;
  var $ = P.$;
  var mensagem = P.mensagem;
  var celula = P.celula;
  var campoEditavel = P.campoEditavel;
  function enviar(acao, campos, arquivo) { return P.enviar(ROTA, acao, campos, arquivo); }

  function preencher(config) {
    CAMPOS.forEach(function (k) { if ($(k)) $(k).value = config[k] == null ? '' : String(config[k]); });
    $('active').checked = !!config.active;
    if (!$('raasSrv').value) $('raasSrv').value = config.servico_default || '';
    if (!$('raasClf').value) $('raasClf').value = config.classificacao_default || '';
  }

  function competencia() {
    return { ano: $('raasAno').value, mes: $('raasMes').value };
  }

  function mostrarCatalogo(cat) { P.mostrarCatalogo($('raasCatalogo'), cat); }

  function carregar() {
    enviar('load_config').then(function (r) {
      if (r.status) preencher(r.config || {});
      // Before the first save the settings are only defaults: production is
      // switched on by whoever saves the entity, not shown as already on.
      if (r.status && !r.configured) $('active').checked = false;
      mensagem('raasConfigMsg', r.status ? (r.configured ? r.message : 'Entidade ainda não configurada.') : r.message, r.status);
    });
  }

  $('raasConfigForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var campos = {};
    CAMPOS.forEach(function (k) { campos[k] = $(k).value; });
    campos.active = $('active').checked ? '1' : '0';
    enviar('save_config', campos).then(function (r) {
      if (r.status) preencher(r.config || {});
      mensagem('raasConfigMsg', r.message, r.status);
    });
  });

  $('raasCatalogoStatus').addEventListener('click', function () {
    enviar('catalogo_raas_status', competencia()).then(function (r) {
      mensagem('raasCatalogoMsg', r.message, r.status);
      mostrarCatalogo(r.catalogo);
    });
  });

  P.ligarBuscaDatasus(ROTA, 'buscar_catalogo_raas_datasus',
    { botao: 'raasCatalogoBuscar', certificado: 'raasIgnorarCertificado', msg: 'raasCatalogoMsg' }, competencia, mostrarCatalogo);

  $('raasCatalogoEnviar').addEventListener('click', function () {
    var arquivo = $('raasPacote').files[0];
    mensagem('raasCatalogoMsg', 'Enviando...', true);
    enviar('upload_catalogo_raas', competencia(), arquivo).then(function (r) {
      mensagem('raasCatalogoMsg', r.message, r.status);
      mostrarCatalogo(r.catalogo);
    });
  });

  var ultimo = null;  // the last answer: rows, ignored rows, unit and the query's procedure list
  var urlArquivo = null;

  function mostrarLinhas() {
    var corpo = $('raasLinhas').querySelector('tbody');
    corpo.textContent = '';
    var linhas = ultimo.rows.concat(ultimo.ignored_rows);
    linhas.forEach(function (row) {
      var tr = document.createElement('tr');
      if (row._eligibility_reason) tr.className = 'bpai-ignorada';
      celula(tr, row._folha);
      campoEditavel(tr, row, 'procedimento_codigo');
      celula(tr, row.no_cidadao);
      celula(tr, row.data_procedimento);
      campoEditavel(tr, row, 'qtd');
      campoEditavel(tr, row, 'cid_codigo');
      celula(tr, row._eligibility_reason || (row._validation_warnings || []).join(' '));
      corpo.appendChild(tr);
    });
    $('raasLinhas').hidden = linhas.length === 0;
    $('raasRegenerar').hidden = linhas.length === 0;
  }

  function mostrarResultado(r) {
    P.lista($('raasResumo'), [['Arquivo', r.filename], ['Folhas', r.total_pacientes], ['Ações', r.total_procedimentos],
      ['Consultados', r.total_consultado], ['Ignorados', r.total_ignorados], ['Avisos', r.total_avisos]]);
    urlArquivo = P.ligarDownload($('raasBaixar'), r, urlArquivo);
    ultimo = {
      rows: r.rows || [], ignored_rows: r.ignored_rows || [], unidade_id: r.unidade_id, unidade_cnes: r.unidade_cnes,
      unidade_nome: r.unidade_nome, srv: r.srv, clf: r.clf,
      ignored_query_procedures: r.ignored_query_procedures || (ultimo && ultimo.ignored_query_procedures),
      ignored_loaded: !!r.ignored_loaded,
    };
    $('raasVerIgnorados').hidden = ultimo.ignored_loaded || !ultimo.ignored_query_procedures || !r.total_ignorados;
    mostrarLinhas();
  }

  $('raasGerar').addEventListener('click', function () {
    var campos = competencia();
    campos.unidade_id = $('raasUnidade').value;
    campos.srv = $('raasSrv').value;
    campos.clf = $('raasClf').value;
    mensagem('raasGeracaoMsg', 'Gerando...', true);
    enviar('gerar_raas', campos).then(function (r) {
      mensagem('raasGeracaoMsg', r.message, r.status);
      if (r.status) mostrarResultado(r);
    });
  });

  $('raasVerIgnorados').addEventListener('click', function () {
    if (!ultimo) return;
    var campos = competencia();
    campos.unidade_id = ultimo.unidade_id == null ? '' : String(ultimo.unidade_id);
    campos.ignored_query_procedures = JSON.stringify(ultimo.ignored_query_procedures || []);
    mensagem('raasGeracaoMsg', 'Carregando ignorados...', true);
    enviar('list_ignored_rows', campos).then(function (r) {
      mensagem('raasGeracaoMsg', r.message, r.status);
      if (!r.status) return;
      ultimo.ignored_rows = r.ignored_rows || [];
      ultimo.ignored_loaded = true;
      $('raasVerIgnorados').hidden = true;
      mostrarLinhas();
    });
  });

  $('raasRegenerar').addEventListener('click', function () {
    if (!ultimo) return;
    var campos = competencia();
    campos.unidade_id = ultimo.unidade_id == null ? '' : String(ultimo.unidade_id);
    campos.unidade_cnes = ultimo.unidade_cnes == null ? '' : String(ultimo.unidade_cnes);
    campos.unidade_nome = ultimo.unidade_nome == null ? '' : String(ultimo.unidade_nome);
    campos.srv = ultimo.srv == null ? '' : String(ultimo.srv);
    campos.clf = ultimo.clf == null ? '' : String(ultimo.clf);
    campos.rows_json = JSON.stringify(ultimo.rows.concat(ultimo.ignored_rows));
    mensagem('raasGeracaoMsg', 'Regenerando...', true);
    enviar('regenerate_raas_rows', campos).then(function (r) {
      mensagem('raasGeracaoMsg', r.message, r.status);
      if (r.status) mostrarResultado(r);
    });
  });

  carregar();
  P.carregarUnidades(ROTA, 'raasUnidade', 'raasGeracaoMsg');
})();
