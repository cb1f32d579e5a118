// The BPA-I page: loads and saves the client's entity settings and its saved
// procedure lists, reads or fills the SIA catalogue, generates the month's
// file for a unit with those lists and the swaps asked for, offers it for
// download (the bytes go through a Blob, never a text) and rebuilds it from
// edited rows (every field the answer names editable), all through the page's
// one dispatcher. Units, procedures, services and classifications are looked
// up as the user types. Answers are shown as text only.
(function () {
  'use strict';

  var ROTA = '/painel/bpai/save_config';
  var CAMPOS = ['nome_orgao_origem', 'sigla_orgao_origem', 'cgccpf', 'nome_orgao_destino', 'indicador_destino',
    'versao_sistema', 'selvan_api_url'];

  var P = window.SiaPagina;
  var $ = P.$;
  var mensagem = P.mensagem;
  var celula = P.celula;
  var campoEditavel = P.campoEditavel;
  function enviar(acao, campos, arquivo) { return P.enviar(ROTA, acao, campos, arquivo); }

  function preencher(config) {
    CAMPOS.forEach(function (k) { if ($(k)) $(k).value = config[k] == null ? '' : String(config[k]); });
    $('active').checked = !!config.active;
  }

  function competencia() {
    return { ano: $('bpaAno').value, mes: $('bpaMes').value };
  }

  function mostrarCatalogo(cat) { P.mostrarCatalogo($('bpaiCatalogo'), cat); }

  // The settings and lists read on opening are read again by themselves
  // after a reading that failed for a reason that passes.
  var configFalhou = window.Respostas.releitura(carregar);
  var listasFalharam = window.Respostas.releitura(carregarListas);

  function carregar() {
    configFalhou.parar();
    enviar('load_config').then(function (r) {
      if (r.status) preencher(r.config || {});
      // Settings that could not be read are not saved over the stored ones.
      $('bpaiSalvar').disabled = !r.status;
      mensagem('bpaiConfigMsg', r.status ? (r.configured ? r.message : 'Entidade ainda não configurada.') : configFalhou(r), r.status);
    });
  }

  $('bpaiConfigForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var campos = {};
    CAMPOS.forEach(function (k) { campos[k] = $(k).value; });
    campos.active = $('active').checked ? '1' : '0';
    enviar('save_config', campos).then(function (r) {
      if (r.status) preencher(r.config || {});
      mensagem('bpaiConfigMsg', r.message, r.status);
    });
  });

  function codigos(lista) {
    return (lista || []).map(function (r) { return r.co_proced; }).join('\n');
  }

  function linhas(id) {
    return $(id).value.split(/\s+/).filter(function (v) { return v !== ''; });
  }

  function carregarListas() {
    listasFalharam.parar();
    enviar('list_saved_procedimentos').then(function (r) {
      // Lists that could not be read are not saved over the stored ones.
      $('bpaiSalvarListas').disabled = !r.status;
      if (!r.status) { mensagem('bpaiListasMsg', listasFalharam(r), false); return; }
      if (listasFalharam.dito && listasFalharam.dito === $('bpaiListasMsg').textContent) mensagem('bpaiListasMsg', '', true);
      $('bpaiConsiderar').value = codigos(r.procedimentos_considerar);
      $('bpaiIgnorar').value = codigos(r.procedimentos_ignorar);
    });
  }

  $('bpaiSalvarListas').addEventListener('click', function () {
    enviar('save_procedimentos', {
      procedimentos_considerar: JSON.stringify(linhas('bpaiConsiderar')),
      procedimentos_ignorar: JSON.stringify(linhas('bpaiIgnorar')),
    }).then(function (r) {
      if (r.status) {
        $('bpaiConsiderar').value = codigos(r.procedimentos_considerar);
        $('bpaiIgnorar').value = codigos(r.procedimentos_ignorar);
      }
      mensagem('bpaiListasMsg', r.message, r.status);
    });
  });

  $('bpaiCatalogoStatus').addEventListener('click', function () {
    enviar('catalogo_sia_status', competencia()).then(function (r) {
      mensagem('bpaiCatalogoMsg', r.message, r.status);
      mostrarCatalogo(r.catalogo);
    });
  });

  P.ligarBuscaDatasus(ROTA, 'buscar_catalogo_sia_datasus',
    { botao: 'bpaiCatalogoBuscar', certificado: 'bpaiIgnorarCertificado', msg: 'bpaiCatalogoMsg' }, competencia, mostrarCatalogo);

  $('bpaiCatalogoEnviar').addEventListener('click', function () {
    var arquivo = $('bpaiPacote').files[0];
    mensagem('bpaiCatalogoMsg', 'Enviando...', true);
    enviar('upload_catalogo_sia', competencia(), arquivo).then(function (r) {
      mensagem('bpaiCatalogoMsg', r.message, r.status);
      mostrarCatalogo(r.catalogo);
    });
  });

  // The procedure search of the lists: the chosen code goes into one of them.
  P.ligarConsulta($('bpaiProcBusca'), function (q) { return P.consultaProcedimentos(ROTA, q); });
  function incluirNaLista(id) {
    var codigo = $('bpaiProcBusca').value.replace(/\D/g, '');
    if (codigo.length !== 10) {
      mensagem('bpaiListasMsg', 'Escolha um procedimento de 10 dígitos na busca.', false);
      return;
    }
    var atuais = linhas(id);
    if (atuais.indexOf(codigo) < 0) atuais.push(codigo);
    $(id).value = atuais.join('\n');
    $('bpaiProcBusca').value = '';
    mensagem('bpaiListasMsg', 'Procedimento ' + codigo + ' incluído. Salve as listas para guardá-las.', true);
  }
  $('bpaiAddConsiderar').addEventListener('click', function () { incluirNaLista('bpaiConsiderar'); });
  $('bpaiAddIgnorar').addEventListener('click', function () { incluirNaLista('bpaiIgnorar'); });

  // The service and classification searches of the generation.
  function itensBusca(r, chave) {
    return (r.results || []).map(function (x) { return { valor: String(x[chave]), texto: x.text || String(x[chave]) }; });
  }
  P.ligarConsulta($('bpaiSrv'), function (q) {
    return enviar('search_servicos_bpa', { q: q }).then(function (r) { return itensBusca(r, 'co_servico'); });
  });
  P.ligarConsulta($('bpaiClf'), function (q) {
    return enviar('search_classificacoes_bpa', { q: q, srv: $('bpaiSrv').value }).then(function (r) {
      return itensBusca(r, 'co_classificacao');
    });
  });

  // The procedure swaps asked for with the generation.
  function novaTroca(origem, destino) {
    var tr = document.createElement('tr');
    [['origem', origem], ['destino', destino]].forEach(function (par, i) {
      var td = document.createElement('td');
      var input = document.createElement('input');
      input.className = 'form-control form-control-sm';
      input.id = 'bpaiTroca' + (++novaTroca.n) + '_' + par[0];
      input.dataset.troca = par[0];
      input.value = par[1] || '';
      input.setAttribute('aria-label', i === 0 ? 'Procedimento de origem' : 'Procedimento de destino');
      P.ligarConsulta(input, function (q) { return P.consultaProcedimentos(ROTA, q); });
      td.appendChild(input);
      tr.appendChild(td);
    });
    P.celulaBotao(tr, 'Remover', function () {
      tr.remove();
      $('bpaiTrocas').hidden = !$('bpaiTrocas').querySelector('tbody tr');
    });
    $('bpaiTrocas').querySelector('tbody').appendChild(tr);
    $('bpaiTrocas').hidden = false;
  }
  novaTroca.n = 0;
  $('bpaiAddTroca').addEventListener('click', function () { novaTroca('', ''); });

  function trocas() {
    var out = [];
    $('bpaiTrocas').querySelectorAll('tbody tr').forEach(function (tr) {
      var origem = tr.querySelector('[data-troca="origem"]').value.replace(/\D/g, '');
      var destino = tr.querySelector('[data-troca="destino"]').value.replace(/\D/g, '');
      if (origem || destino) out.push({ origem: origem, destino: destino });
    });
    return out;
  }

  var ROTULOS = {
    cnes: 'CNES', cmp: 'Competência', cnsmed: 'CNS do profissional', no_profissional: 'Profissional', cbo: 'CBO',
    dtaten: 'Data do atendimento', pa: 'Procedimento (SIGTAP)', ibge: 'IBGE do município', cid: 'CID-10',
    qt: 'Quantidade', caten: 'Caráter do atendimento', naut: 'Número da autorização', org: 'Origem da informação',
    srv: 'Serviço', clf: 'Classificação', equipe_seq: 'Sequência da equipe', equipe_area: 'Área da equipe',
    cep_pcnte: 'CEP', lograd_pcnte: 'Código do logradouro', end_pcnte: 'Endereço', compl_pcnte: 'Complemento',
    num_pcnte: 'Número', bairro_pcnte: 'Bairro', ddtel_pcnte: 'Telefone', email_pcnte: 'E-mail', ine: 'INE da equipe',
    situacao_rua: 'Situação de rua', sem_cpf: 'Sem CPF', documento_paciente: 'Documento do paciente',
    cnspac: 'CNS do paciente', cpf_pcnte: 'CPF do paciente', cnpj: 'CNPJ', nmpac: 'Paciente', dtnasc: 'Nascimento',
    sexo: 'Sexo', idade: 'Idade', raca: 'Raça/cor', etnia: 'Etnia', nac: 'Nacionalidade',
    pa_original: 'Procedimento original',
  };

  var ultimo = null;  // the last generation answer: rows, unit and the editor's field lists
  var urlArquivo = null;
  var emEdicao = null;

  // The catalogue's allowed values for the row being edited: service and
  // classification of its procedure, and the attendance character.
  function opcoesDaLinha(row, inputs) {
    var cmp = /^\d{6}$/.test(String(row.cmp || '')) ? String(row.cmp) : P.competenciaTexto($('bpaAno').value, $('bpaMes').value);
    if (inputs.srv || inputs.clf) {
      P.opcoesDoCatalogo(ROTA, cmp, 'servico_classificacao', String(row.pa || '').replace(/\D/g, '')).then(function (o) {
        var lista = o.opcoes || [];
        if (inputs.srv) P.sugestoes(inputs.srv, lista.map(function (x) { return { valor: x.servico, texto: x.valor + ' ' + (x.texto || '') }; }));
        if (inputs.clf) P.sugestoes(inputs.clf, lista.map(function (x) { return { valor: x.classificacao, texto: x.valor + ' ' + (x.texto || '') }; }));
      });
    }
    if (inputs.caten) {
      P.opcoesDoCatalogo(ROTA, cmp, 'carater').then(function (o) {
        P.sugestoes(inputs.caten, (o.opcoes || []).map(function (x) { return { valor: x.valor, texto: x.valor + ' - ' + (x.texto || '') }; }));
      });
    }
  }

  function editar(row) {
    emEdicao = row;
    $('bpaiEditorTitulo').textContent = 'Linha em edição: ' + (row.nmpac || '') + ' · ' + (row.dtaten || '') + ' · ' + (row.pa || '');
    var inputs = P.editorDeLinha($('bpaiEditor'), row, ultimo.editable_fields, ultimo.readonly_fields, ROTULOS,
      function (chave) { if (chave === 'qt' || chave === 'cid') mostrarLinhas(); },
      function (chave, input) {
        if (chave !== 'pa') return;
        P.ligarConsulta(input, function (q) { return P.consultaProcedimentos(ROTA, q); });
        input.addEventListener('change', function () { opcoesDaLinha(row, inputs); mostrarLinhas(); });
      });
    opcoesDaLinha(row, inputs);
    $('bpaiEditorBox').hidden = false;
  }

  $('bpaiEditorFechar').addEventListener('click', function () {
    emEdicao = null;
    $('bpaiEditorBox').hidden = true;
    mostrarLinhas();
  });

  function mostrarLinhas() {
    var corpo = $('bpaiLinhas').querySelector('tbody');
    corpo.textContent = '';
    ultimo.rows.forEach(function (row) {
      var tr = document.createElement('tr');
      if (row._eligibility_reason) tr.className = 'bpai-ignorada';
      if (row === emEdicao) tr.className += ' table-active';
      celula(tr, row.pa);
      celula(tr, row.nmpac);
      celula(tr, row.dtaten);
      campoEditavel(tr, row, 'qt');
      campoEditavel(tr, row, 'cid');
      P.celulaAvisos(tr, row);
      P.celulaBotao(tr, 'Editar', function () { editar(row); mostrarLinhas(); });
      corpo.appendChild(tr);
    });
    $('bpaiLinhas').hidden = ultimo.rows.length === 0;
    $('bpaiRegenerar').hidden = ultimo.rows.length === 0;
  }

  function resumoEmTabela(tabela, itens, campos) {
    var corpo = tabela.tBodies[0];
    corpo.textContent = '';
    (itens || []).forEach(function (item) {
      var tr = document.createElement('tr');
      campos(item).forEach(function (v) { celula(tr, v); });
      corpo.appendChild(tr);
    });
    tabela.hidden = !corpo.rows.length;
  }
  // A date of the file (aaaammdd) as dd/mm/aaaa.
  function dataBr(v) {
    var m = /^(\d{4})(\d{2})(\d{2})$/.exec(String(v || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : String(v || '');
  }

  function mostrarResultado(r) {
    P.lista($('bpaiResumo'), [['Arquivo', r.filename], ['Linhas', r.total_linhas], ['Ignoradas', r.total_ignorados],
      ['Pacientes', r.total_pacientes], ['Sem CPF', r.sem_cpf_total]]);
    urlArquivo = P.ligarDownload($('bpaiBaixar'), r, urlArquivo);
    // The run's warnings summed by reason, and the patients written without CPF.
    resumoEmTabela($('bpaiAvisosMotivo'), r.avisos_por_motivo, function (a) {
      return [a.motivo, a.total, (a.exemplos || []).join(', ')];
    });
    resumoEmTabela($('bpaiSemCpf'), r.sem_cpf, function (s) { return [s.paciente, s.cns, s.procedimento, dataBr(s.data)]; });
    ultimo = {
      rows: (r.rows || []).concat(r.ignored_rows || []), unidade_id: r.unidade_id, unidade_cnes: r.unidade_cnes,
      unidade_nome: r.unidade_nome, editable_fields: r.editable_fields || ['qt', 'cid'], readonly_fields: r.readonly_fields || [],
    };
    emEdicao = null;
    $('bpaiEditorBox').hidden = true;
    mostrarLinhas();
  }

  $('bpaiGerar').addEventListener('click', function () {
    var campos = competencia();
    campos.unidade_id = $('bpaiUnidade').value;
    campos.srv = $('bpaiSrv').value;
    campos.clf = $('bpaiClf').value;
    campos.procedimentos_considerar = JSON.stringify(linhas('bpaiConsiderar'));
    campos.procedimentos_ignorar = JSON.stringify(linhas('bpaiIgnorar'));
    campos.procedimentos_trocas_json = JSON.stringify(trocas());
    mensagem('bpaiGeracaoMsg', 'Gerando...', true);
    enviar('gerar_bpa', campos).then(function (r) {
      mensagem('bpaiGeracaoMsg', r.message, r.status);
      if (r.status) mostrarResultado(r);
    });
  });

  $('bpaiRegenerar').addEventListener('click', function () {
    if (!ultimo) return;
    var campos = competencia();
    campos.unidade_id = ultimo.unidade_id == null ? '' : String(ultimo.unidade_id);
    campos.unidade_cnes = ultimo.unidade_cnes == null ? '' : String(ultimo.unidade_cnes);
    campos.unidade_nome = ultimo.unidade_nome == null ? '' : String(ultimo.unidade_nome);
    campos.rows_json = JSON.stringify(ultimo.rows);
    mensagem('bpaiGeracaoMsg', 'Regenerando...', true);
    enviar('regenerate_bpa_rows', campos).then(function (r) {
      mensagem('bpaiGeracaoMsg', r.message, r.status);
      if (r.status) mostrarResultado(r);
    });
  });

  P.ligarCid10(ROTA, { listar: 'list_bpai_cid10_competencia', atualizar: 'update_bpai_cid10' },
    { botao: 'bpaiCid10Listar', msg: 'bpaiCid10Msg', tabela: 'bpaiCid10' },
    function () { var c = competencia(); c.unidade_id = $('bpaiUnidade').value; return c; });

  // The global administrator also sees the links kept aside for naming no
  // municipality; they apply to no generation.
  if (typeof NIVEL_ACESSO !== 'undefined' && NIVEL_ACESSO === 1) {
    $('bpaiCid10SemClienteCard').hidden = false;
    $('bpaiCid10SemClienteListar').addEventListener('click', function () {
      mensagem('bpaiCid10SemClienteMsg', 'Carregando...', true);
      enviar('list_bpai_cid10_sem_cliente').then(function (r) {
        var itens = r.status ? (r.items || []) : [];
        var corpo = $('bpaiCid10SemCliente').querySelector('tbody');
        corpo.textContent = '';
        itens.forEach(function (item) {
          var tr = document.createElement('tr');
          [item.data_atendimento_br, item.cliente, item.profissional, item.procedimento, item.cid10,
            item.afastado_em_br].forEach(function (v) { celula(tr, v); });
          corpo.appendChild(tr);
        });
        $('bpaiCid10SemCliente').hidden = itens.length === 0;
        var texto = r.message;
        if (r.status) {
          texto = itens.length === 0 ? 'Nenhum CID-10 sem município.'
            : 'Mostrando ' + itens.length + ' de ' + r.total + ' CID-10 sem município.';
        }
        mensagem('bpaiCid10SemClienteMsg', texto, r.status);
      });
    });
  }

  carregar();
  carregarListas();
  P.carregarUnidades(ROTA, 'bpaiUnidade', 'bpaiGeracaoMsg');
  P.ligarBuscaUnidade(ROTA, 'bpaiUnidadeBusca', 'bpaiUnidade', 'bpaiGeracaoMsg');
})();
