// The RAAS page: loads and saves the client's entity settings (the sheet
// defaults too), reads or fills the SIA catalogue, generates the month's file
// for a unit, offers it for download (the bytes go through a Blob, never a
// text), lists on demand the rows the generation left out, rebuilds the file
// from edited rows (a sheet field changes every action of its sheet), and
// lists and corrects the month's CID-10 links, all through the page's one
// dispatcher. Answers are shown as text only.
(function () {
  'use strict';

  var ROTA = '/gerar-raas';
  var CAMPOS = ['nome_orgao_origem', 'sigla_orgao_origem', 'cgccpf', 'nome_orgao_destino', 'indicador_destino',
    'uf_codigo', 'versao_sistema', 'versao_bdsia', 'servico_default', 'classificacao_default', 'cobertura_esf', 'cnes_esf',
    'uso_drogas', 'tipo_droga'];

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

  // The settings read on opening are read again by themselves after a
  // reading that failed for a reason that passes.
  var configFalhou = window.Respostas.releitura(carregar);

  function carregar() {
    configFalhou.parar();
    enviar('load_config').then(function (r) {
      if (r.status) preencher(r.config || {});
      // Settings that could not be read are not saved over the stored ones.
      $('raasSalvar').disabled = !r.status;
      // Before the first save the settings are only defaults: production is
      // switched on by whoever saves the entity, not shown as already on.
      if (r.status && !r.configured) $('active').checked = false;
      mensagem('raasConfigMsg', r.status ? (r.configured ? r.message : 'Entidade ainda não configurada.') : configFalhou(r), r.status);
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

  var ROTULOS = {
    cnes_unidade: 'CNES da unidade', cns_paciente: 'CNS do paciente', cpf_paciente: 'CPF do paciente',
    no_cidadao: 'Paciente', no_mae: 'Nome da mãe', prontuario: 'Prontuário', data_atendimento: 'Início do atendimento',
    data_fim_atendimento: 'Fim do atendimento', data_nascimento: 'Nascimento', sexo_sg: 'Sexo', co_raca_cor: 'Raça/cor',
    etnia: 'Etnia', nacionalidade: 'Nacionalidade', cid_principal: 'CID-10 principal', ds_logradouro: 'Logradouro',
    nu_numero: 'Número', ds_complemento: 'Complemento', no_bairro: 'Bairro', cod_logradouro: 'Código do logradouro',
    ds_cep: 'CEP', municipio_ibge: 'IBGE do município', nu_telefone_celular: 'Telefone', email_paciente: 'E-mail',
    situacao_rua: 'Situação de rua', dest_paciente: 'Destino do paciente', motivo_saida: 'Motivo de saída',
    origem_paciente: 'Origem do paciente', autorizacao: 'Autorização', nu_celular: 'Celular',
    no_responsavel: 'Responsável', data_obito_alta: 'Data do óbito ou alta', carater_atendimento: 'Caráter do atendimento',
    cobertura_esf: 'Cobertura ESF', cnes_esf: 'CNES da ESF', usu_droga: 'Usuário de drogas', tipo_droga: 'Tipo de droga',
    procedimento_codigo: 'Procedimento (SIGTAP)', cbo_codigo: 'CBO', profissional_cns: 'CNS do profissional',
    data_procedimento: 'Data do procedimento', servico: 'Serviço', classificacao: 'Classificação', qtd: 'Quantidade',
    local_atendimento: 'Local do atendimento', cid_codigo: 'CID-10',
  };
  // Fields whose allowed values the SIA catalogue lists.
  var CAMPO_DO_CATALOGO = { carater_atendimento: 'carater', origem_paciente: 'origem', dest_paciente: 'destino' };

  var ultimo = null;  // the last answer: rows, ignored rows, unit, field lists and the query's procedure list
  var urlArquivo = null;
  var emEdicao = null;

  function todas() { return ultimo.rows.concat(ultimo.ignored_rows); }

  function cmpTexto() { return P.competenciaTexto($('raasAno').value, $('raasMes').value); }

  // The service and classification that the catalogue allows for the
  // action's procedure, offered under the two inputs.
  function opcoesDoServico(row, inputs) {
    if (!inputs.servico && !inputs.classificacao) return;
    P.opcoesDoCatalogo(ROTA, cmpTexto(), 'servico_classificacao', String(row.procedimento_codigo || '').replace(/\D/g, ''))
      .then(function (o) {
        var lista = o.opcoes || [];
        if (inputs.servico) P.sugestoes(inputs.servico, lista.map(function (x) { return { valor: x.servico, texto: x.valor + ' ' + (x.texto || '') }; }));
        if (inputs.classificacao) P.sugestoes(inputs.classificacao, lista.map(function (x) { return { valor: x.classificacao, texto: x.valor + ' ' + (x.texto || '') }; }));
      });
  }

  function comCatalogo(chave, input) {
    if (!CAMPO_DO_CATALOGO[chave]) return;
    P.opcoesDoCatalogo(ROTA, cmpTexto(), CAMPO_DO_CATALOGO[chave]).then(function (o) {
      P.sugestoes(input, (o.opcoes || []).map(function (x) { return { valor: x.valor, texto: x.valor + ' - ' + (x.texto || '') }; }));
    });
  }

  function editar(row) {
    emEdicao = row;
    var folha = ultimo.folha_fields;
    $('raasEditorTitulo').textContent = 'Ação em edição: folha ' + (row._folha || '') + ' · ' + (row.no_cidadao || '') + ' · '
      + (row.procedimento_codigo || '');
    // A sheet field changed here changes every action of the same sheet.
    P.editorDeLinha($('raasEditorFolha'), row, ultimo.editable_fields.filter(function (k) { return folha.indexOf(k) >= 0; }), [],
      ROTULOS, function (chave, valor) {
        todas().forEach(function (outra) { if (outra !== row && outra._folha === row._folha) outra[chave] = valor; });
        mostrarLinhas();
      }, comCatalogo);
    var acao = P.editorDeLinha($('raasEditorAcao'), row, ultimo.editable_fields.filter(function (k) { return folha.indexOf(k) < 0; }),
      [], ROTULOS, function (chave) { if (chave === 'qtd' || chave === 'cid_codigo') mostrarLinhas(); },
      function (chave, input) {
        if (chave !== 'procedimento_codigo') return;
        input.addEventListener('change', function () { opcoesDoServico(row, acao); mostrarLinhas(); });
      });
    opcoesDoServico(row, acao);
    $('raasEditorBox').hidden = false;
  }

  $('raasEditorFechar').addEventListener('click', function () {
    emEdicao = null;
    $('raasEditorBox').hidden = true;
    mostrarLinhas();
  });

  function mostrarLinhas() {
    var corpo = $('raasLinhas').querySelector('tbody');
    corpo.textContent = '';
    var linhas = todas();
    linhas.forEach(function (row) {
      var tr = document.createElement('tr');
      if (row._eligibility_reason) tr.className = 'bpai-ignorada';
      if (row === emEdicao) tr.className += ' table-active';
      celula(tr, row._folha);
      campoEditavel(tr, row, 'procedimento_codigo');
      celula(tr, row.no_cidadao);
      celula(tr, row.data_procedimento);
      campoEditavel(tr, row, 'qtd');
      campoEditavel(tr, row, 'cid_codigo');
      P.celulaAvisos(tr, row);
      P.celulaBotao(tr, 'Editar', function () { editar(row); mostrarLinhas(); });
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
      editable_fields: r.editable_fields || ['procedimento_codigo', 'qtd', 'cid_codigo'], folha_fields: r.folha_fields || [],
    };
    emEdicao = null;
    $('raasEditorBox').hidden = true;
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

  P.ligarCid10(ROTA, { listar: 'list_cid10_competencia', atualizar: 'update_cid10' },
    { botao: 'raasCid10Listar', msg: 'raasCid10Msg', tabela: 'raasCid10' },
    function () { var c = competencia(); c.unidade_id = $('raasUnidade').value; return c; });

  carregar();
  P.carregarUnidades(ROTA, 'raasUnidade', 'raasGeracaoMsg');
  P.ligarBuscaUnidade(ROTA, 'raasUnidadeBusca', 'raasUnidade', 'raasGeracaoMsg');
})();
