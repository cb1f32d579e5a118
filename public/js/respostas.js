// How the module pages read the answer of a request and show a failed one.
// A failed answer (a refusal of any status, a "busy" answer that says
// status false, a body that is not JSON, no answer at all) is said in words
// where the list, count, options or figure would have been drawn, never as
// an empty list or a zero. A refusal of our own keeps its own words; an
// ended session always reads "Sessão encerrada. Entre novamente.".
(function () {
  'use strict';
  var SESSAO = 'Sessão encerrada. Entre novamente.';
  var SEM_REDE = 'Não foi possível falar com o servidor. Verifique a conexão e tente novamente.';
  var INVALIDA = 'Resposta inválida do servidor.';

  // The answer's own text: the first of message, detail, error, mensagem, erro that is a non-empty string.
  function propria(corpo) {
    if (!corpo || typeof corpo !== 'object') return '';
    var chaves = ['message', 'detail', 'error', 'mensagem', 'erro'];
    for (var i = 0; i < chaves.length; i++) {
      var v = corpo[chaves[i]];
      if (typeof v === 'string' && v.trim()) return v.trim();
    }
    return '';
  }

  // What a failed answer says, in the user's words.
  function texto(status, corpo) {
    if (status === 401) return SESSAO;
    var dito = propria(corpo);
    if (dito) return dito;
    if (status === 0) return SEM_REDE;
    if (status === 403) return 'Seu perfil não tem acesso a esta consulta.';
    if (status === 503) return 'O servidor está ocupado agora. Tente de novo em instantes.';
    if (status >= 500) return 'O servidor não conseguiu responder (HTTP ' + status + ').';
    if (status >= 400) return 'Pedido recusado (HTTP ' + status + ').';
    return 'O servidor recusou o pedido.';
  }

  // Whether a parsed body is a refusal even under a 200: status, ok or
  // success false, or an error text of its own.
  function recusou(corpo) {
    if (!corpo || typeof corpo !== 'object' || Array.isArray(corpo)) return false;
    if (corpo.status === false || corpo.ok === false || corpo.success === false) return true;
    return typeof corpo.error === 'string' && corpo.error.trim() !== '';
  }

  // A request answered by the login page (a redirect after the session ended).
  function foiAoLogin(resposta) {
    if (!resposta.redirected || !resposta.url) return false;
    try { return new URL(resposta.url, window.location.href).pathname === '/login'; } catch (e) { return false; }
  }

  // The answer as {ok, status, corpo, msg}: `corpo` the parsed JSON (null
  // when the body is not JSON), `msg` the failure in words ('' when ok).
  function ler(resposta) {
    return resposta.text().then(function (t) {
      var corpo = null;
      try { corpo = t ? JSON.parse(t) : null; } catch (e) { corpo = null; }
      var status = foiAoLogin(resposta) ? 401 : resposta.status;
      if (status !== 401 && resposta.ok && corpo !== null && !recusou(corpo)) return { ok: true, status: status, corpo: corpo, msg: '' };
      var msg = status !== 401 && resposta.ok && corpo === null ? INVALIDA : texto(status, corpo);
      return { ok: false, status: status, corpo: corpo, msg: msg };
    }, function () {
      return { ok: false, status: resposta.status, corpo: null, msg: resposta.ok ? SEM_REDE : texto(resposta.status, null) };
    });
  }

  function semRede() { return { ok: false, status: 0, corpo: null, msg: SEM_REDE }; }

  // A read answer as the body its routes give ({status, message, ...}): a
  // failed one as status false with its words as the message, over whatever
  // else the body held.
  function corpoDe(r) {
    var c = r.corpo && typeof r.corpo === 'object' && !Array.isArray(r.corpo) ? r.corpo : {};
    if (!r.ok) {
      c.status = false;
      c.message = r.msg;
    }
    return c;
  }

  // fetch with the session's cookie, read by `ler`; never rejects.
  function pedir(url, opcoes) {
    var o = Object.assign({ credentials: 'same-origin' }, opcoes || {});
    o.headers = Object.assign({ Accept: 'application/json' }, (opcoes && opcoes.headers) || {});
    return fetch(url, o).then(ler, semRede);
  }

  // An Error that carries the failed answer, for scripts that reject on failure.
  function erro(r) {
    var e = new Error(r.msg);
    e.resposta = r;
    return e;
  }

  // The words of a caught failure: a failed answer's, a thrown Error's, or no network.
  function textoDe(falha) {
    if (falha && falha.resposta) return falha.resposta.msg;
    if (falha && falha.name === 'TypeError' && /fetch|network|load failed/i.test(falha.message || '')) return SEM_REDE;
    return falha && falha.message ? falha.message : SEM_REDE;
  }

  function aviso(tag, msg) {
    var n = document.createElement(tag);
    n.className = 'q-falha';
    n.setAttribute('role', 'alert');
    n.textContent = msg;
    return n;
  }

  // The columns of the table around `tbody`, by its header's last row.
  function colunasDe(tbody) {
    var tabela = tbody.closest('table');
    var cabeca = tabela && tabela.tHead;
    var linha = cabeca && cabeca.rows.length ? cabeca.rows[cabeca.rows.length - 1] : null;
    if (!linha) return 1;
    return Array.prototype.reduce.call(linha.cells, function (n, c) { return n + (c.colSpan || 1); }, 0);
  }

  // A table body that holds only the failure, across `colunas` columns (by
  // default all the columns of its header).
  function naTabela(tbody, msg, colunas) {
    tbody.textContent = '';
    var tr = document.createElement('tr');
    var td = aviso('td', '');
    // The words stay in sight at the left of a table wider than the screen.
    var texto = document.createElement('span');
    texto.textContent = msg;
    td.appendChild(texto);
    td.colSpan = colunas || colunasDe(tbody);
    tr.appendChild(td);
    tbody.appendChild(tr);
  }

  // A box (a list, a card, a chart's frame) that holds only the failure;
  // a list (ul, ol) holds it as its one item.
  function noLugar(caixa, msg) {
    caixa.textContent = '';
    caixa.appendChild(aviso(/^(UL|OL)$/.test(caixa.tagName) ? 'li' : 'p', msg));
  }

  // A disabled choice that says why the options could not be read.
  function opcaoDeFalha(msg) {
    var o = document.createElement('option');
    o.disabled = true;
    o.className = 'q-falha';
    o.textContent = msg;
    return o;
  }

  // A select whose options could not be read: only that choice.
  function nasOpcoes(select, msg) {
    select.textContent = '';
    var o = opcaoDeFalha(msg);
    o.value = '';
    o.selected = true;
    select.appendChild(o);
  }

  // The failure where `no` would have been drawn: a table (its body), a
  // table body, a select, or any other box.
  function emLugar(no, msg) {
    if (no.tagName === 'TABLE') naTabela(no.tBodies[0], msg);
    else if (no.tagName === 'TBODY') naTabela(no, msg);
    else if (no.tagName === 'SELECT') nasOpcoes(no, msg);
    else noLugar(no, msg);
  }

  // Whether a failed answer (or a caught failure that carries one) may pass
  // by itself: no answer at all, or the server or its database away (5xx).
  // A refusal or an ended session does not; reading again will not change it.
  // An answer that says so itself ("transient": a busy or silent e-SUS APS
  // answered in words under 200) passes too.
  function passageira(falha) {
    var r = falha && falha.resposta ? falha.resposta : falha;
    if (!r || r.ok || typeof r.status !== 'number') return false;
    return r.status === 0 || r.status >= 500 || Boolean(r.corpo && r.corpo.transient === true);
  }

  // What a page that reads by itself says of a reading that failed and that
  // it reads again in `ms`: "Falha na leitura: <why>. Nova tentativa em N s."
  function novaTentativa(msg, ms) {
    var dito = String(msg || '').trim();
    if (dito && !/[.!?…]$/.test(dito)) dito += '.';
    return 'Falha na leitura: ' + (dito ? dito + ' ' : '') + 'Nova tentativa em ' + Math.max(1, Math.round(ms / 1000)) + ' s.';
  }

  // How long a page that reads by itself waits before it reads again after a
  // reading that failed for a reason that passes.
  var RELEITURA_MS = 15000;

  // The words of a failure as any reader gives it: a failed answer of `ler`,
  // a body of `corpoDe` (its message), a caught failure.
  function palavrasDe(falha) {
    if (falha && falha.resposta) return falha.resposta.msg;
    if (falha && typeof falha.ok === 'boolean' && typeof falha.msg === 'string') return falha.msg;
    if (falha && falha.status === false && typeof falha.message === 'string') return falha.message;
    return textoDe(falha);
  }

  // A body of `corpoDe` that still knows the answer it came from, so that
  // `passageira` can judge it (the answer is not one of the body's members).
  function corpoQueLembra(r) {
    var c = corpoDe(r);
    Object.defineProperty(c, 'resposta', { value: r, enumerable: false, configurable: true });
    return c;
  }

  // A reading that a page makes by itself (on opening, on its own turn),
  // read again while it fails for a reason that passes. `releitura(ler, ms)`
  // gives the function to call with each failure of `ler`: it answers the
  // words to show in the reading's place, "Falha na leitura: <why>. Nova
  // tentativa em N s." with `ler` asked again in `ms` (15 s by default) for
  // a failure that passes, the failure's own words for one that does not
  // (a refusal, an ended session); `dito` holds those words. Its `parar()` drops a reading still due:
  // `ler` calls it as it starts, so only one is ever due. A person's own
  // action (a save) is never given to it.
  function releitura(ler, ms) {
    var espera = null;
    var intervalo = ms || RELEITURA_MS;
    function parar() {
      clearTimeout(espera);
      espera = null;
    }
    function falhou(falha) {
      parar();
      var msg = palavrasDe(falha);
      if (passageira(falha)) {
        espera = setTimeout(ler, intervalo);
        msg = novaTentativa(msg, intervalo);
      }
      falhou.dito = msg;
      return msg;
    }
    // The words it gave last ('' before any failure): a message line that
    // still holds them is cleared once the reading succeeds.
    falhou.dito = '';
    falhou.parar = parar;
    falhou.pendente = function () { return espera !== null; };
    return falhou;
  }

  window.Respostas = {
    SESSAO: SESSAO, SEM_REDE: SEM_REDE, INVALIDA: INVALIDA, novaTentativa: novaTentativa, passageira: passageira,
    RELEITURA_MS: RELEITURA_MS, releitura: releitura, palavrasDe: palavrasDe, corpoQueLembra: corpoQueLembra,
    texto: texto, recusou: recusou, foiAoLogin: foiAoLogin, ler: ler, semRede: semRede, corpoDe: corpoDe, pedir: pedir, erro: erro, textoDe: textoDe,
    naTabela: naTabela, noLugar: noLugar, opcaoDeFalha: opcaoDeFalha, nasOpcoes: nasOpcoes, emLugar: emLugar,
  };
})();
