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

  function $(id) { return document.getElementById(id); }

  function mensagem(id, texto, ok) {
    var el = $(id);
    el.textContent = texto || '';
    el.className = 'bpai-msg ' + (ok ? 'bpai-ok' : 'bpai-erro');
  }

  function enviar(acao, campos, arquivo) {
    var form = new FormData();
    form.append('action', acao);
    form.append('csrf_token', typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '');
    Object.keys(campos || {}).forEach(function (k) { form.append(k, campos[k]); });
    if (arquivo) form.append('arquivo', arquivo, arquivo.name);
    return fetch(ROTA, { method: 'POST', body: form, credentials: 'same-origin' }).then(function (r) {
      return r.json().catch(function () { return { status: false, message: 'Resposta inválida do servidor.' }; });
    }).then(function (r) {
      if (r && r.message === undefined && r.detail !== undefined) r.message = String(r.detail);
      return r;
    });
  }

  function lista(host, pares) {
    host.textContent = '';
    pares.forEach(function (par) {
      if (par[1] === undefined || par[1] === null || par[1] === '') return;
      var dt = document.createElement('dt');
      dt.textContent = par[0];
      var dd = document.createElement('dd');
      dd.textContent = String(par[1]);
      host.appendChild(dt);
      host.appendChild(dd);
    });
  }

  function preencher(config) {
    CAMPOS.forEach(function (k) { if ($(k)) $(k).value = config[k] == null ? '' : String(config[k]); });
    $('active').checked = !!config.active;
    if (!$('raasSrv').value) $('raasSrv').value = config.servico_default || '';
    if (!$('raasClf').value) $('raasClf').value = config.classificacao_default || '';
  }

  function competencia() {
    return { ano: $('raasAno').value, mes: $('raasMes').value };
  }

  function mostrarCatalogo(cat) {
    if (!cat) { $('raasCatalogo').textContent = ''; return; }
    lista($('raasCatalogo'), [
      ['Disponível', cat.disponivel ? 'sim' : 'não'],
      ['Competência solicitada', cat.competencia_solicitada],
      ['Competência em uso', cat.competencia_efetiva],
      ['Versão', cat.versao],
      ['Aviso', cat.aviso || cat.erro],
    ]);
  }

  function carregar() {
    enviar('load_config').then(function (r) {
      if (r.status) preencher(r.config || {});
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

  function bytesDeBase64(b64) {
    var bin = atob(b64 || '');
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function celula(tr, texto) {
    var td = document.createElement('td');
    td.textContent = texto == null ? '' : String(texto);
    tr.appendChild(td);
  }

  function campoEditavel(tr, row, chave) {
    var td = document.createElement('td');
    var input = document.createElement('input');
    input.className = 'form-control form-control-sm';
    input.dataset.campo = chave;
    input.value = row[chave] == null ? '' : String(row[chave]);
    input.addEventListener('input', function () { row[chave] = input.value; });
    td.appendChild(input);
    tr.appendChild(td);
  }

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
    lista($('raasResumo'), [['Arquivo', r.filename], ['Folhas', r.total_pacientes], ['Ações', r.total_procedimentos],
      ['Consultados', r.total_consultado], ['Ignorados', r.total_ignorados], ['Avisos', r.total_avisos]]);
    var link = $('raasBaixar');
    if (urlArquivo) URL.revokeObjectURL(urlArquivo);
    urlArquivo = null;
    link.hidden = !r.arquivo_pronto;
    if (r.arquivo_pronto) {
      urlArquivo = URL.createObjectURL(new Blob([bytesDeBase64(r.content_base64)], { type: 'text/plain' }));
      link.href = urlArquivo;
      link.download = r.filename;
    }
    ultimo = {
      rows: r.rows || [], ignored_rows: r.ignored_rows || [], unidade_id: r.unidade_id, unidade_cnes: r.unidade_cnes,
      unidade_nome: r.unidade_nome, srv: r.srv, clf: r.clf,
      ignored_query_procedures: r.ignored_query_procedures || (ultimo && ultimo.ignored_query_procedures),
      ignored_loaded: !!r.ignored_loaded,
    };
    $('raasVerIgnorados').hidden = ultimo.ignored_loaded || !ultimo.ignored_query_procedures || !r.total_ignorados;
    mostrarLinhas();
  }

  function carregarUnidades() {
    enviar('list_unidades').then(function (r) {
      var sel = $('raasUnidade');
      sel.textContent = '';
      (r.unidades || []).forEach(function (u) {
        var op = document.createElement('option');
        op.value = String(u.id);
        op.textContent = u.text || String(u.id);
        sel.appendChild(op);
      });
      if (!r.status) mensagem('raasGeracaoMsg', r.message, false);
    });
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
  carregarUnidades();
})();
