// What the BPA-I and RAAS pages share: posting an action to the page's
// dispatcher, the catalogue fetch from DATASUS, the status lines, the definition lists of the catalogue and
// the result, the file bytes from Base64 and the editor's cells. Every text
// is set as text, never as markup.
(function () {
  'use strict';

  function $(id) { return document.getElementById(id); }

  function mensagem(id, texto, ok) {
    var el = $(id);
    el.textContent = texto || '';
    el.className = 'bpai-msg ' + (ok ? 'bpai-ok' : 'bpai-erro');
  }

  function enviar(rota, acao, campos, arquivo) {
    var form = new FormData();
    form.append('action', acao);
    form.append('csrf_token', typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '');
    Object.keys(campos || {}).forEach(function (k) { form.append(k, campos[k]); });
    if (arquivo) form.append('arquivo', arquivo, arquivo.name);
    return fetch(rota, { method: 'POST', body: form, credentials: 'same-origin' }).then(function (r) {
      return r.json().catch(function () { return { status: false, message: 'Resposta inválida do servidor.' }; });
    }).then(function (r) {
      if (r && r.message === undefined && r.detail !== undefined) r.message = String(r.detail);
      return r;
    });
  }

  // A <dl> of (term, value) pairs; empty values are left out.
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

  function mostrarCatalogo(host, cat) {
    if (!cat) { host.textContent = ''; return; }
    lista(host, [
      ['Disponível', cat.disponivel ? 'sim' : 'não'],
      ['Competência solicitada', cat.competencia_solicitada],
      ['Competência em uso', cat.competencia_efetiva],
      ['Versão', cat.versao],
      ['Aviso', cat.aviso || cat.erro],
    ]);
  }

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

  // An input bound to row[chave]: typing changes the row that is sent back.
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

  // Points the download link at the answer's file, or hides it.
  function ligarDownload(link, r, anterior) {
    if (anterior) URL.revokeObjectURL(anterior);
    link.hidden = !r.arquivo_pronto;
    if (!r.arquivo_pronto) return null;
    var url = URL.createObjectURL(new Blob([bytesDeBase64(r.content_base64)], { type: 'text/plain' }));
    link.href = url;
    link.download = r.filename;
    return url;
  }

  // The page's unit list from the dispatcher's unit search.
  function carregarUnidades(rota, selectId, msgId) {
    enviar(rota, 'list_unidades').then(function (r) {
      var sel = $(selectId);
      sel.textContent = '';
      (r.unidades || []).forEach(function (u) {
        var op = document.createElement('option');
        op.value = String(u.id);
        op.textContent = u.text || String(u.id);
        sel.appendChild(op);
      });
      if (!r.status) mensagem(msgId, r.message, false);
    });
  }

  // The catalogue package of the chosen competence fetched from DATASUS by the
  // server; the button waits while the download and the extraction run.
  function ligarBuscaDatasus(rota, acao, ids, competencia, mostrar) {
    var botao = $(ids.botao);
    botao.addEventListener('click', function () {
      var campos = competencia();
      campos.ignorar_certificado = $(ids.certificado).checked ? '1' : '0';
      botao.disabled = true;
      mensagem(ids.msg, 'Buscando o pacote BDSIA no DATASUS...', true);
      enviar(rota, acao, campos).then(function (r) {
        mensagem(ids.msg, r.message, r.status);
        if (r.status) mostrar(r.catalogo);
      }, function () {
        mensagem(ids.msg, 'Sem conexão com o servidor.', false);
      }).then(function () { botao.disabled = false; });
    });
  }

  window.SiaPagina = {
    $: $, mensagem: mensagem, enviar: enviar, lista: lista, mostrarCatalogo: mostrarCatalogo, celula: celula,
    campoEditavel: campoEditavel, ligarDownload: ligarDownload, carregarUnidades: carregarUnidades,
    ligarBuscaDatasus: ligarBuscaDatasus,
  };
})();
