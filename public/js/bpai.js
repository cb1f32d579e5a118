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
    });
  }

  function preencher(config) {
    CAMPOS.forEach(function (k) { if ($(k)) $(k).value = config[k] == null ? '' : String(config[k]); });
    $('active').checked = !!config.active;
  }

  function competencia() {
    return { ano: $('bpaAno').value, mes: $('bpaMes').value };
  }

  function mostrarCatalogo(cat) {
    var host = $('bpaiCatalogo');
    host.textContent = '';
    if (!cat) return;
    var linhas = [
      ['Disponível', cat.disponivel ? 'sim' : 'não'],
      ['Competência solicitada', cat.competencia_solicitada],
      ['Competência em uso', cat.competencia_efetiva],
      ['Versão', cat.versao],
      ['Aviso', cat.aviso || cat.erro],
    ];
    linhas.forEach(function (par) {
      if (par[1] === undefined || par[1] === null || par[1] === '') return;
      var dt = document.createElement('dt');
      dt.textContent = par[0];
      var dd = document.createElement('dd');
      dd.textContent = String(par[1]);
      host.appendChild(dt);
      host.appendChild(dd);
    });
  }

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
    return td;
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

  function mostrarResultado(r) {
    var resumo = $('bpaiResumo');
    resumo.textContent = '';
    [['Arquivo', r.filename], ['Linhas', r.total_linhas], ['Ignoradas', r.total_ignorados],
      ['Pacientes', r.total_pacientes], ['Sem CPF', r.sem_cpf_total]].forEach(function (par) {
      var dt = document.createElement('dt');
      dt.textContent = par[0];
      var dd = document.createElement('dd');
      dd.textContent = par[1] == null ? '' : String(par[1]);
      resumo.appendChild(dt);
      resumo.appendChild(dd);
    });
    var link = $('bpaiBaixar');
    if (urlArquivo) URL.revokeObjectURL(urlArquivo);
    urlArquivo = null;
    link.hidden = !r.arquivo_pronto;
    if (r.arquivo_pronto) {
      urlArquivo = URL.createObjectURL(new Blob([bytesDeBase64(r.content_base64)], { type: 'text/plain' }));
      link.href = urlArquivo;
      link.download = r.filename;
    }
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

  function carregarUnidades() {
    enviar('list_unidades').then(function (r) {
      var sel = $('bpaiUnidade');
      sel.textContent = '';
      (r.unidades || []).forEach(function (u) {
        var op = document.createElement('option');
        op.value = String(u.id);
        op.textContent = u.text || String(u.id);
        sel.appendChild(op);
      });
      if (!r.status) mensagem('bpaiGeracaoMsg', r.message, false);
    });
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

  carregar();
  carregarListas();
  carregarUnidades();
})();
