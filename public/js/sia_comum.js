// What the BPA-I and RAAS pages share: posting an action to the page's
// dispatcher, the catalogue fetch from DATASUS, the status lines, the definition lists of the catalogue and
// the result, the file bytes from Base64, the editor's cells (a row's warnings one to a line) and its row editor, the unit search, the typed
// look-ups and the CID-10 link card. Every text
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
    // The answer's body; a failed one (any refusal, no answer, a body that is
    // not JSON) as status false with the failure in words as its message.
    return fetch(rota, { method: 'POST', body: form, credentials: 'same-origin' })
      .then(window.Respostas.ler, window.Respostas.semRede).then(function (x) {
        var r = window.Respostas.corpoQueLembra(x);
        if (r.message === undefined && r.detail !== undefined) r.message = String(r.detail);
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

  // A cell holding one small button.
  function celulaBotao(tr, texto, fn) {
    var td = document.createElement('td');
    var botao = document.createElement('button');
    botao.type = 'button';
    botao.className = 'btn btn-secondary btn-sm';
    botao.textContent = texto;
    botao.addEventListener('click', fn);
    td.appendChild(botao);
    tr.appendChild(td);
    return botao;
  }

  // A row's warnings cell: why it is left out of the file, or each of its
  // warnings on a line of its own.
  function celulaAvisos(tr, row) {
    var td = document.createElement('td');
    var avisos = row._validation_warnings || [];
    if (row._eligibility_reason) {
      td.textContent = String(row._eligibility_reason);
    } else if (avisos.length) {
      var ul = document.createElement('ul');
      ul.className = 'bpai-avisos';
      avisos.forEach(function (aviso) {
        var li = document.createElement('li');
        li.textContent = String(aviso);
        ul.appendChild(li);
      });
      td.appendChild(ul);
    }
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

  // The page's unit list from the dispatcher's unit search: the first units
  // of the municipality, or those matching the typed text `q`.
  // A list read on opening that failed for a reason that passes is read again by itself.
  // Its words, once the list is read, leave the message line they took.
  var unidadesFalharam = {};
  function carregarUnidades(rota, selectId, msgId, q) {
    var falhou = unidadesFalharam[selectId] || (unidadesFalharam[selectId] =
      window.Respostas.releitura(function () { carregarUnidades(rota, selectId, msgId, falhou.q); }));
    falhou.parar();
    falhou.q = q;
    var campos = q ? { q: q } : {};
    return enviar(rota, q ? 'search_unidades' : 'list_unidades', campos).then(function (r) {
      var sel = $(selectId);
      sel.textContent = '';
      if (!r.status) {
        window.Respostas.nasOpcoes(sel, falhou(r));
        mensagem(msgId, falhou.dito, false);
        return r;
      }
      if (falhou.dito && $(msgId).textContent === falhou.dito) mensagem(msgId, '', true);
      (r.unidades || []).forEach(function (u) {
        var op = document.createElement('option');
        op.value = String(u.id);
        op.textContent = u.text || String(u.id);
        sel.appendChild(op);
      });
      if (q && !(r.unidades || []).length) mensagem(msgId, 'Nenhuma unidade encontrada para "' + q + '".', false);
      return r;
    });
  }

  // Runs `fn` once the user stops typing for a moment.
  function aoDigitar(input, fn) {
    var espera = null;
    input.addEventListener('input', function () {
      clearTimeout(espera);
      espera = setTimeout(function () { fn(input.value.trim()); }, 300);
    });
  }

  // The unit search box: the typed text narrows the unit list.
  function ligarBuscaUnidade(rota, inputId, selectId, msgId) {
    aoDigitar($(inputId), function (q) { carregarUnidades(rota, selectId, msgId, q); });
  }

  // A <datalist> of suggestions bound to `input`, created on first use.
  function sugestoes(input, itens) {
    var id = input.id ? input.id + 'Opcoes' : '';
    var lista = id && document.getElementById(id);
    if (!lista) {
      lista = document.createElement('datalist');
      if (!id) id = 'siaOpcoes' + Math.random().toString(36).slice(2);
      lista.id = id;
      input.insertAdjacentElement('afterend', lista);
      input.setAttribute('list', id);
    }
    lista.textContent = '';
    itens.forEach(function (it) {
      var op = document.createElement('option');
      op.value = it.valor;
      op.label = it.texto;
      op.textContent = it.texto;
      lista.appendChild(op);
    });
  }

  // A typed look-up: at two characters or more, `buscar(texto)` gives the
  // suggestions ({valor, texto}) offered under the input.
  function ligarConsulta(input, buscar) {
    aoDigitar(input, function (q) {
      if (q.length < 2) return;
      buscar(q).then(function (itens) { sugestoes(input, itens || []); });
    });
  }

  // The procedures of the client's PEC matching the text, as suggestions.
  function consultaProcedimentos(rota, q) {
    return enviar(rota, 'search_procedimentos', { q: q }).then(function (r) {
      return (r.results || []).map(function (p) { return { valor: String(p.co_proced), texto: p.text || String(p.co_proced) }; });
    });
  }

  // The values the SIA catalogue allows for a field (`campo`), as the
  // dispatcher's catalogue action answers them.
  function opcoesDoCatalogo(rota, competencia, campo, procedimento) {
    return enviar(rota, 'catalogo_sia_opcoes', { competencia: competencia, campo: campo, procedimento: procedimento || '' })
      .then(function (r) { return r.status && r.opcoes ? r.opcoes : { disponivel: false, opcoes: [] }; });
  }

  // The competence YYYYMM of a year input and a month select.
  function competenciaTexto(ano, mes) {
    var m = String(mes || '');
    return String(ano || '') + (m.length === 1 ? '0' + m : m);
  }

  // The row editor: one input per editable key, bound to the row, and the
  // read-only keys shown but not editable. `aoMudar(chave, valor)` hears every
  // change; `rotulos` names the keys; `extras(chave, input)` may add look-ups.
  function editorDeLinha(host, row, editaveis, somenteLeitura, rotulos, aoMudar, extras) {
    host.textContent = '';
    var inputs = {};
    function campo(chave, editavel) {
      var label = document.createElement('label');
      label.appendChild(document.createTextNode((rotulos && rotulos[chave]) || chave));
      var input = document.createElement('input');
      input.className = 'form-control form-control-sm';
      input.id = host.id + '_' + chave;
      input.dataset.campo = chave;
      input.value = row[chave] == null ? '' : String(row[chave]);
      if (editavel) {
        input.addEventListener('input', function () {
          row[chave] = input.value;
          if (aoMudar) aoMudar(chave, input.value);
        });
      } else {
        input.readOnly = true;
        input.tabIndex = -1;
      }
      label.appendChild(input);
      host.appendChild(label);
      inputs[chave] = input;
      if (editavel && extras) extras(chave, input);
    }
    (editaveis || []).forEach(function (k) { campo(k, true); });
    (somenteLeitura || []).forEach(function (k) { if (!inputs[k]) campo(k, false); });
    return inputs;
  }

  // The CID-10 links of the chosen unit and month that the client's PEC bears
  // out, listed in `ids.tabela`; each one's code can be corrected in place.
  function ligarCid10(rota, acoes, ids, campos) {
    function linha(item) {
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
      celulaBotao(tr, 'Salvar', function () {
        var c = campos();
        c.id = String(item.id);
        c.cid10 = input.value;
        enviar(rota, acoes.atualizar, c).then(function (r) {
          mensagem(ids.msg, r.message, r.status);
          if (r.status && r.item) {
            input.value = r.item.cid10 == null ? '' : String(r.item.cid10);
            tr.children[4].textContent = r.item.updated_at_br == null ? '' : String(r.item.updated_at_br);
          }
        });
      });
      return tr;
    }
    $(ids.botao).addEventListener('click', function () {
      mensagem(ids.msg, 'Carregando...', true);
      enviar(rota, acoes.listar, campos()).then(function (r) {
        var itens = r.status ? (r.items || []) : [];
        var corpo = $(ids.tabela).querySelector('tbody');
        corpo.textContent = '';
        itens.forEach(function (item) { corpo.appendChild(linha(item)); });
        $(ids.tabela).hidden = itens.length === 0;
        var texto = r.status && itens.length === 0 ? 'Nenhum CID-10 informado para a unidade na competência.' : r.message;
        mensagem(ids.msg, texto, r.status);
      });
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
      }).then(function () { botao.disabled = false; });
    });
  }

  window.SiaPagina = {
    $: $, mensagem: mensagem, enviar: enviar, lista: lista, mostrarCatalogo: mostrarCatalogo, celula: celula, celulaBotao: celulaBotao,
    celulaAvisos: celulaAvisos,
    campoEditavel: campoEditavel, ligarDownload: ligarDownload, carregarUnidades: carregarUnidades,
    ligarBuscaDatasus: ligarBuscaDatasus, ligarBuscaUnidade: ligarBuscaUnidade, sugestoes: sugestoes,
    ligarConsulta: ligarConsulta, consultaProcedimentos: consultaProcedimentos, opcoesDoCatalogo: opcoesDoCatalogo,
    competenciaTexto: competenciaTexto, editorDeLinha: editorDeLinha, ligarCid10: ligarCid10,
  };
})();
