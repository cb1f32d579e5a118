// The Power BI viewer of the report page. The page sets reportName and
// reportEmbedId and calls check_token(config, base, 'load_report') once it
// has loaded: the token routes make sure a valid embed token covers the
// report, then load_report asks for the report's embed data and opens the
// embedded report in #reportContainer, handing it the token by message.
(function () {
  'use strict';

  var EMBED_ORIGIN = 'https://app.powerbi.com';
  var state = { config: 'powerbi_embed', base: '' };

  function loading() { return document.getElementById('powerbiLoading'); }

  function say(text) {
    var msg = document.getElementById('powerbiLoadingMessage');
    if (msg) msg.textContent = text;
  }

  function fail(text) {
    var box = loading();
    if (box) {
      box.hidden = false;
      box.classList.add('is-error');
    }
    say(text);
  }

  // The routes mark their messages with a check or cross mark entity.
  function plain(message, fallback) {
    var text = typeof message === 'string' ? message : '';
    text = text.replace(/^&#974[56];\s*/, '').trim();
    return text || fallback;
  }

  function post(url, values) {
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
      body: new URLSearchParams(values).toString(),
    }).then(window.Respostas.ler, window.Respostas.semRede).then(window.Respostas.corpoQueLembra);
  }

  function values() {
    return { page: state.config, base: state.base, origem: 'report', id_embed: String(window.reportEmbedId || '') };
  }

  // The opening's readings (the token, then the report) are made again from
  // the token's check after one that failed for a reason that passes; the
  // box says so, and when.
  var deNovo = window.Respostas.releitura(function () { window.check_token(state.config, state.base, state.next); });

  // The failure of an opening's reading, in the box: the route's words (or
  // `padrao`), and when the page reads again if the failure passes.
  function falhou(answer, padrao) {
    var r = answer && answer.resposta;
    var words = plain(answer && answer.message, padrao);
    if (r && !r.ok) r = { ok: false, status: r.status, corpo: r.corpo, msg: words };
    fail(r && !r.ok ? deNovo(r) : words);
  }

  function reading() {
    var box = loading();
    if (box) box.classList.remove('is-error');
  }

  window.check_token = function (config, base, next) {
    deNovo.parar();
    state.config = config || 'powerbi_embed';
    state.base = base || '';
    state.next = next;
    reading();
    say('Verificando o token do relatório...');
    post('./api/check_token', values())
      .then(function (answer) {
        if (!answer || answer.status !== true) {
          falhou(answer, 'Não foi possível validar o token do relatório.');
          return;
        }
        var fn = window[next];
        if (typeof fn === 'function') fn();
      })
      .catch(function () { fail('Não foi possível validar o token do relatório.'); });
  };

  window.load_report = function () {
    reading();
    say('Carregando o relatório...');
    post('./api/get_data_report', values())
      .then(function (answer) {
        if (!answer || answer.status !== true || !answer.report_id || !answer.token) {
          falhou(answer, 'Não foi possível carregar o relatório.');
          return;
        }
        var container = document.getElementById('reportContainer');
        if (!container) return;
        var frame = document.createElement('iframe');
        frame.title = String(window.reportName || 'Relatório');
        frame.allowFullscreen = true;
        frame.src = EMBED_ORIGIN + '/reportEmbed?reportId=' + encodeURIComponent(answer.report_id) +
          '&groupId=' + encodeURIComponent(answer.group_id || '');
        frame.addEventListener('load', function () {
          frame.contentWindow.postMessage({
            method: 'POST',
            url: '/report/load',
            headers: { 'x-sdk-type': 'js', 'x-sdk-wrapper': 'quorvel' },
            body: {
              type: 'report',
              id: answer.report_id,
              groupId: answer.group_id || '',
              accessToken: answer.token,
              tokenType: 1,
              settings: { panes: { filters: { visible: false } } },
            },
          }, EMBED_ORIGIN);
          var box = loading();
          if (box) box.hidden = true;
        }, { once: true });
        container.appendChild(frame);
      })
      .catch(function () { fail('Não foi possível carregar o relatório.'); });
  };
})();
