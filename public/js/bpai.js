// The BPA-I page: loads and saves the client's entity settings and its saved
// procedure lists, reads or fills the SIA catalogue, generates the month's
// file for a unit, offers it for download (the bytes go through a Blob, never
// a text) and rebuilds it from edited rows, all through the page's one
// dispatcher. Answers are shown as text only.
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

  function carregar() {
    enviar('load_config').then(function (r) {
      if (r.status) preencher(r.config || {});
      mensagem('bpaiConfigMsg', r.status ? (r.configured ? r.message : 'Entidade ainda não configurada.') : r.message, r.status);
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
    enviar('list_saved_procedimentos').then(function (r) {
      if (!r.status) { mensagem('bpaiListasMsg', r.message, false); return; }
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

  var ultimo = null;  // the last generation answer: rows and unit
  var urlArquivo = null;

  function mostrarResultado(r) {
    P.lista($('bpaiResumo'), [['Arquivo', r.filename], ['Linhas', r.total_linhas], ['Ignoradas', r.total_ignorados],
      ['Pacientes', r.total_pacientes], ['Sem CPF', r.sem_cpf_total]]);
    urlArquivo = P.ligarDownload($('bpaiBaixar'), r, urlArquivo);
    var corpo = $('bpaiLinhas').querySelector('tbody');
    corpo.textContent = '';
    var linhas = (r.rows || []).concat(r.ignored_rows || []);
    linhas.forEach(function (row) {
      var tr = document.createElement('tr');
      if (row._eligibility_reason) tr.className = 'bpai-ignorada';
      celula(tr, row.pa);
      celula(tr, row.nmpac);
      celula(tr, row.dtaten);
      campoEditavel(tr, row, 'qt');
      campoEditavel(tr, row, 'cid');
      celula(tr, row._eligibility_reason || (row._validation_warnings || []).join(' '));
      corpo.appendChild(tr);
    });
    $('bpaiLinhas').hidden = linhas.length === 0;
    $('bpaiRegenerar').hidden = linhas.length === 0;
    ultimo = { rows: linhas, unidade_id: r.unidade_id, unidade_cnes: r.unidade_cnes, unidade_nome: r.unidade_nome };
  }

  $('bpaiGerar').addEventListener('click', function () {
    var campos = competencia();
    campos.unidade_id = $('bpaiUnidade').value;
    campos.srv = $('bpaiSrv').value;
    campos.clf = $('bpaiClf').value;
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

  // The CID-10 links of the chosen unit and month that the client's PEC bears
  // out; each one's code can be corrected in place.
  function camposCid10() {
    var campos = competencia();
    campos.unidade_id = $('bpaiUnidade').value;
    return campos;
  }

  function linhaCid10(item) {
    var tr = document.createElement('tr');
    celula(tr, item.data_atendimento_br);
    celula(tr, item.profissional);
    celula(tr, item.procedimento);
    var td = document.createElement('td');
    var input = document.createElement('input');
    input.className = 'form-control form-control-sm';
    input.maxLength = 20;
    input.value = item.cid10 == null ? '' : String(item.cid10);
    input.setAttribute('aria-label', 'CID-10');
    td.appendChild(input);
    tr.appendChild(td);
    celula(tr, item.updated_at_br);
    var acao = document.createElement('td');
    var salvar = document.createElement('button');
    salvar.type = 'button';
    salvar.className = 'btn btn-secondary btn-sm';
    salvar.textContent = 'Salvar';
    salvar.addEventListener('click', function () {
      var campos = camposCid10();
      campos.id = String(item.id);
      campos.cid10 = input.value;
      enviar('update_bpai_cid10', campos).then(function (r) {
        mensagem('bpaiCid10Msg', r.message, r.status);
        if (r.status && r.item) {
          input.value = r.item.cid10 == null ? '' : String(r.item.cid10);
          tr.children[4].textContent = r.item.updated_at_br == null ? '' : String(r.item.updated_at_br);
        }
      });
    });
    acao.appendChild(salvar);
    tr.appendChild(acao);
    return tr;
  }

  $('bpaiCid10Listar').addEventListener('click', function () {
    mensagem('bpaiCid10Msg', 'Carregando...', true);
    enviar('list_bpai_cid10_competencia', camposCid10()).then(function (r) {
      var itens = r.status ? (r.items || []) : [];
      var corpo = $('bpaiCid10').querySelector('tbody');
      corpo.textContent = '';
      itens.forEach(function (item) { corpo.appendChild(linhaCid10(item)); });
      $('bpaiCid10').hidden = itens.length === 0;
      var texto = r.status && itens.length === 0 ? 'Nenhum CID-10 informado para a unidade na competência.' : r.message;
      mensagem('bpaiCid10Msg', texto, r.status);
    });
  });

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
})();
