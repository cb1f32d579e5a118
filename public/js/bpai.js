// The BPA-I page: loads and saves the client's entity settings and its saved
// procedure lists, and reads or fills the SIA catalogue through the page's
// one dispatcher. Answers are
// shown as text only.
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

  carregar();
  carregarListas();
})();
