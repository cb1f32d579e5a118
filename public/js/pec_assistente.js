// The clinical-note assistant inside the e-SUS APS PEC page. Installed in
// the PEC page with
//   <script src="https://<quorvel>/assets/js/pec_assistente.js"></script>
// (or a copy of it with data-api="https://<quorvel>"), it talks to the
// assistant API of that address with a bearer token, never with cookies. The
// PEC page hands it the open attendance through
//   window.QuorvelAssistente.abrirAtendimento({atendimento_id, paciente: {nome, cpf, cns}}).
// Every text that comes from the server is written as text, never as markup.
(function () {
  'use strict';
  if (window.QuorvelAssistente) return;

  var PROTOCOLO = 'cpf-chave-v701';
  var CHAVE_CREDENCIAL = 'quorvel_pec_assistente_credencial';
  var script = document.currentScript;
  var API = (function () {
    var declared = script && script.getAttribute('data-api');
    var origin = declared || (script && script.src ? new URL(script.src).origin : window.location.origin);
    return origin.replace(/\/+$/, '') + '/api/pec-assistente';
  })();
  var ASSETS = API.replace(/\/api\/pec-assistente$/, '') + '/assets/js/';

  var estado = { token: '', atendimento: null, ultimoCodigo: '', ocupado: false };
  var ui = {};

  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { node.setAttribute(k, attrs[k]); });
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function chamar(metodo, acao, corpo) {
    var headers = {};
    if (corpo !== undefined) headers['Content-Type'] = 'application/json';
    if (estado.token) headers.Authorization = 'Bearer ' + estado.token;
    return fetch(API + acao, {
      method: metodo,
      headers: headers,
      body: corpo === undefined ? undefined : JSON.stringify(corpo),
      credentials: 'omit',
      cache: 'no-store',
      mode: 'cors',
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (dados) {
        if (!r.ok) {
          var erro = new Error(dados.message || 'Assistente indisponível no momento.');
          erro.codigo = dados.codigo || '';
          erro.status = r.status;
          throw erro;
        }
        return dados;
      });
    });
  }

  // The public pages' proof-of-work solver, loaded once from the same address.
  var solver = null;
  function carregarSolver() {
    if (window.portaPublicaDesafio) return Promise.resolve(window.portaPublicaDesafio);
    if (!solver) {
      solver = new Promise(function (resolve, reject) {
        var s = el('script', { src: ASSETS + 'captcha_publico.js' });
        s.onload = function () { resolve(window.portaPublicaDesafio); };
        s.onerror = function () { reject(new Error('Não foi possível carregar a verificação do assistente.')); };
        document.head.appendChild(s);
      });
    }
    return solver;
  }

  function desafio() {
    return Promise.all([chamar('GET', '/desafio'), carregarSolver()]).then(function (partes) {
      var d = partes[0];
      var inicio = Date.now();
      var nonce = partes[1].resolver(d.sal, d.bits);
      var espera = (d.espera_minima || 0) * 1000 - (Date.now() - inicio) + 50;
      return new Promise(function (r) { setTimeout(r, Math.max(0, espera)); }).then(function () {
        return { captcha: d.desafio, captcha_nonce: String(nonce) };
      });
    });
  }

  function credencialGuardada() {
    try { return window.localStorage.getItem(CHAVE_CREDENCIAL) || ''; } catch (e) { return ''; }
  }
  function guardarCredencial(valor) {
    try {
      if (valor) window.localStorage.setItem(CHAVE_CREDENCIAL, valor);
      else window.localStorage.removeItem(CHAVE_CREDENCIAL);
    } catch (e) { /* storage off: the code is asked again next time */ }
  }

  function aviso(texto, tipo) {
    ui.aviso.textContent = texto || '';
    ui.aviso.setAttribute('data-tipo', tipo || '');
  }

  function identificar(evento) {
    evento.preventDefault();
    var cpf = ui.cpf.value.replace(/\D/g, '');
    var chave = ui.chave.value.trim();
    var credencial = chave ? '' : credencialGuardada();
    if (!chave && !credencial) { aviso('Informe a chave inicial enviada pelo administrador.', 'erro'); return; }
    ui.entrar.disabled = true;
    aviso('Verificando…');
    desafio().then(function (prova) {
      var profissional = chave ? { cpf: cpf, chave: chave } : { cpf: cpf, credencial: credencial };
      return chamar('POST', '/identificar', {
        website: '', captcha: prova.captcha, captcha_nonce: prova.captcha_nonce, profissional: profissional,
      });
    }).then(function (r) {
      estado.token = r.token || '';
      if (r.credencial) guardarCredencial(r.credencial);
      ui.chave.value = '';
      ui.cpf.value = '';
      ui.painel.setAttribute('data-estado', 'identificado');
      aviso('');
      if (estado.atendimento) return lerContexto();
      return null;
    }).catch(function (e) {
      if (e.codigo === 'nao_confere' && credencial) guardarCredencial('');
      aviso(e.message, 'erro');
    }).then(function () { ui.entrar.disabled = false; });
  }

  function desenharCartao(card) {
    var item = el('li', { class: 'qa-cartao', 'data-codigo': String(card.codigo || '') });
    var codigo = String(card.codigo || '');
    var nome = String(card.nome || '');
    if (nome.indexOf(codigo + ' - ') === 0) nome = nome.slice(codigo.length + 3);
    var titulo = el('div', { class: 'qa-cartao-titulo' });
    titulo.appendChild(el('strong', {}, codigo));
    titulo.appendChild(el('span', {}, ' · ' + nome));
    item.appendChild(titulo);
    item.appendChild(el('div', { class: 'qa-cartao-situacao' }, card.status_label || ''));
    if (card.resumo) item.appendChild(el('div', { class: 'qa-cartao-resumo' }, card.resumo));
    return item;
  }

  function desenharContexto(ctx) {
    ui.cartoes.textContent = '';
    ui.avisos.textContent = '';
    var cidadao = ctx.cidadao && ctx.cidadao.nome ? ctx.cidadao.nome : '';
    ui.paciente.textContent = cidadao ? cidadao + (ctx.quadrimestre ? ' · ' + ctx.quadrimestre : '') : 'Paciente não encontrado na carga.';
    (ctx.indicadores || []).forEach(function (card) { ui.cartoes.appendChild(desenharCartao(card)); });
    (ctx.warnings || []).forEach(function (w) { ui.avisos.appendChild(el('li', {}, w)); });
    ui.painel.setAttribute('data-estado', 'contexto');
  }

  function sessaoTerminada(e) {
    if (e.status === 401) {
      estado.token = '';
      ui.painel.setAttribute('data-estado', 'entrada');
    }
    aviso(e.message, 'erro');
  }

  function lerContexto() {
    if (!estado.token || !estado.atendimento) return Promise.resolve();
    aviso('Carregando indicadores…');
    return chamar('POST', '/contexto', estado.atendimento).then(function (r) {
      aviso('');
      desenharContexto(r.contexto || {});
    }).catch(sessaoTerminada);
  }

  function perguntar(evento) {
    evento.preventDefault();
    var pergunta = ui.pergunta.value.trim();
    if (!pergunta || estado.ocupado || !estado.atendimento) return;
    estado.ocupado = true;
    ui.enviar.disabled = true;
    aviso('Consultando…');
    var corpo = JSON.parse(JSON.stringify(estado.atendimento));
    corpo.pergunta = pergunta;
    corpo.ultimo_codigo = estado.ultimoCodigo;
    chamar('POST', '/pergunta', corpo).then(function (r) {
      estado.ultimoCodigo = r.codigo || '';
      ui.resposta.textContent = r.resposta || '';
      ui.resposta.setAttribute('data-origem', r.origem || '');
      aviso('');
    }).catch(sessaoTerminada).then(function () {
      estado.ocupado = false;
      ui.enviar.disabled = false;
    });
  }

  function sair() {
    var token = estado.token;
    estado.token = '';
    ui.painel.setAttribute('data-estado', 'entrada');
    ui.cartoes.textContent = '';
    ui.resposta.textContent = '';
    if (token) {
      fetch(API + '/sair', { method: 'POST', headers: { Authorization: 'Bearer ' + token }, credentials: 'omit' })
        .catch(function () { /* the session ends by itself */ });
    }
  }

  var ESTILO =
    '#quorvel-assistente{position:fixed;right:16px;bottom:16px;width:360px;max-height:80vh;overflow:auto;z-index:2147483000;' +
    'background:#fff;border:1px solid #c8d3df;border-radius:8px;box-shadow:0 4px 18px rgba(0,0,0,.18);' +
    'font:14px/1.4 system-ui,sans-serif;color:#1d2733}' +
    '#quorvel-assistente header{background:#0b4f8a;color:#fff;padding:8px 12px;font-weight:600;display:flex;justify-content:space-between}' +
    '#quorvel-assistente header button{background:none;border:0;color:#fff;cursor:pointer}' +
    '#quorvel-assistente section{padding:10px 12px}' +
    '#quorvel-assistente input,#quorvel-assistente textarea{width:100%;box-sizing:border-box;margin:4px 0 8px;padding:6px;border:1px solid #c8d3df;border-radius:4px}' +
    '#quorvel-assistente button.qa-acao{background:#0b4f8a;color:#fff;border:0;border-radius:4px;padding:6px 12px;cursor:pointer}' +
    '#quorvel-assistente ul{list-style:none;margin:0;padding:0}' +
    '#quorvel-assistente .qa-cartao{border-top:1px solid #e3e9ef;padding:6px 0}' +
    '#quorvel-assistente .qa-cartao-situacao{color:#0b4f8a}' +
    '#quorvel-assistente .qa-cartao-resumo,#quorvel-assistente .qa-avisos li{color:#52606d;font-size:12px}' +
    '#quorvel-assistente .qa-resposta{white-space:pre-line;background:#f3f7fb;border-radius:4px;padding:8px;margin-top:8px;min-height:1em}' +
    '#quorvel-assistente .qa-aviso[data-tipo=erro]{color:#b42318}' +
    '#quorvel-assistente[data-estado=entrada] .qa-contexto,#quorvel-assistente[data-estado=entrada] .qa-sair{display:none}' +
    '#quorvel-assistente:not([data-estado=entrada]) .qa-entrada{display:none}';

  function montar() {
    var estilo = el('style');
    estilo.textContent = ESTILO;
    document.head.appendChild(estilo);
    var painel = el('aside', { id: 'quorvel-assistente', 'data-estado': 'entrada', 'aria-label': 'Assistente SOAP' });
    var topo = el('header');
    topo.appendChild(el('span', {}, 'Assistente SOAP · Quorvel'));
    var botaoSair = el('button', { type: 'button', class: 'qa-sair' }, 'Sair');
    botaoSair.addEventListener('click', sair);
    topo.appendChild(botaoSair);
    painel.appendChild(topo);

    var entrada = el('form', { class: 'qa-entrada' });
    var sec = el('section');
    sec.appendChild(el('label', { for: 'qa-cpf' }, 'CPF do profissional'));
    ui.cpf = el('input', { id: 'qa-cpf', name: 'cpf', inputmode: 'numeric', autocomplete: 'off' });
    sec.appendChild(ui.cpf);
    sec.appendChild(el('label', { for: 'qa-chave' }, credencialGuardada() ? 'Chave inicial (só se pedida)' : 'Chave inicial'));
    ui.chave = el('input', { id: 'qa-chave', name: 'chave', autocomplete: 'off' });
    sec.appendChild(ui.chave);
    ui.entrar = el('button', { type: 'submit', class: 'qa-acao' }, 'Entrar');
    sec.appendChild(ui.entrar);
    entrada.appendChild(sec);
    entrada.addEventListener('submit', identificar);
    painel.appendChild(entrada);

    var contexto = el('section', { class: 'qa-contexto' });
    ui.paciente = el('div', { class: 'qa-paciente' });
    contexto.appendChild(ui.paciente);
    ui.cartoes = el('ul', { class: 'qa-cartoes' });
    contexto.appendChild(ui.cartoes);
    ui.avisos = el('ul', { class: 'qa-avisos' });
    contexto.appendChild(ui.avisos);
    var form = el('form', { class: 'qa-perguntar' });
    form.appendChild(el('label', { for: 'qa-pergunta' }, 'Pergunta sobre os indicadores'));
    ui.pergunta = el('textarea', { id: 'qa-pergunta', rows: '2', maxlength: '500' });
    form.appendChild(ui.pergunta);
    ui.enviar = el('button', { type: 'submit', class: 'qa-acao' }, 'Perguntar');
    form.appendChild(ui.enviar);
    form.addEventListener('submit', perguntar);
    contexto.appendChild(form);
    ui.resposta = el('div', { class: 'qa-resposta', 'aria-live': 'polite' });
    contexto.appendChild(ui.resposta);
    painel.appendChild(contexto);

    ui.aviso = el('div', { class: 'qa-aviso', role: 'status' });
    painel.appendChild(ui.aviso);
    ui.painel = painel;
    document.body.appendChild(painel);
  }

  function iniciar() {
    chamar('GET', '/config?protocolo=' + encodeURIComponent(PROTOCOLO)).then(function (c) {
      if (!c.ativo) {
        if (c.message) console.warn('Assistente SOAP: ' + c.message);
        return;
      }
      montar();
    }).catch(function () { /* not offered on this page */ });
  }

  window.QuorvelAssistente = {
    abrirAtendimento: function (dados) {
      estado.atendimento = {
        atendimento_id: String((dados && dados.atendimento_id) || ''),
        paciente: {
          nome: String((dados && dados.paciente && dados.paciente.nome) || ''),
          cpf: String((dados && dados.paciente && dados.paciente.cpf) || ''),
          cns: String((dados && dados.paciente && dados.paciente.cns) || ''),
        },
      };
      estado.ultimoCodigo = '';
      if (ui.resposta) ui.resposta.textContent = '';
      return lerContexto();
    },
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', iniciar);
  else iniciar();
})();
