// The professionals of one client and their clinical-note assistant
// activation, shared by the clients page and the municipal administrator's
// assistant page: the list with each person's state, issuing a one-time
// activation code (shown once, here only) and revoking an activation. Every
// text from the server is written as text.
//
//   QuorvelAtivacoes.abrir(container, base, csrfToken)
//   QuorvelAtivacoes.copiar(readOnlyField, button)
(function () {
  'use strict';
  if (window.QuorvelAtivacoes) return;

  var STATES = {
    sem_chave: ['Sem chave', 'is-none'],
    pendente: ['Chave aguardando uso', 'is-wait'],
    expirada: ['Chave expirada', 'is-off'],
    ativa: ['Ativo no PEC', 'is-on'],
    revogada: ['Revogado', 'is-off'],
  };

  function el(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text != null) e.textContent = String(text);
    return e;
  }

  function messageOf(data, status) {
    if (status === 401) return window.Respostas.SESSAO;
    if (data && typeof data.message === 'string' && data.message) return data.message;
    if (data && typeof data.detail === 'string' && data.detail) return data.detail;
    return 'Falha na requisição (HTTP ' + status + ').';
  }

  // Copies a read-only field's text and says so on its button.
  function copiar(field, button) {
    field.select();
    if (navigator.clipboard) navigator.clipboard.writeText(field.value).catch(function () { document.execCommand('copy'); });
    else document.execCommand('copy');
    var label = button.textContent;
    button.textContent = 'Copiado';
    setTimeout(function () { button.textContent = label; }, 1500);
  }

  function answer(r) {
    return r.json().catch(function () { return {}; }).then(function (data) { return { status: r.status, data: data }; });
  }

  function teamsOf(item) {
    var names = [];
    (item.lotacoes || []).forEach(function (l) {
      var name = l.equipe || l.equipe_nome || '';
      if (name && names.indexOf(name) < 0) names.push(name);
    });
    return names.length ? names.join(', ') : 'Sem equipe';
  }

  // One line per allocation: the team, then the occupation and the health unit.
  function allocationsCell(item) {
    var td = el('td', 'soap-allocations');
    var list = (item.lotacoes || []).filter(function (l) { return l && typeof l === 'object'; });
    if (!list.length) { td.textContent = 'Sem equipe'; return td; }
    list.forEach(function (l) {
      var line = el('div', 'soap-allocation');
      line.appendChild(el('span', '', l.equipe || l.equipe_nome || 'Sem equipe'));
      var more = [l.cbo_nome, l.unidade_nome].filter(function (v) { return v; }).join(' · ');
      if (more) line.appendChild(el('small', '', more));
      td.appendChild(line);
    });
    return td;
  }

  function abrir(box, base, token) {
    box.textContent = '';
    box.classList.add('soap-activations');
    var head = el('div', 'soap-activations-head');
    var titles = el('div');
    titles.appendChild(el('h3', 'h6 mb-0', 'Profissionais e chaves de ativação'));
    titles.appendChild(el('p', 'soap-activations-note',
      'Cada profissional ativa o assistente uma vez no PEC com a própria chave. Gerar ou revogar uma chave encerra as sessões abertas da pessoa.'));
    head.appendChild(titles);
    var tools = el('div', 'soap-activations-tools');
    var filter = el('input', 'form-control form-control-sm');
    filter.type = 'search';
    filter.placeholder = 'Filtrar por nome ou equipe';
    filter.setAttribute('aria-label', 'Filtrar profissionais');
    var reload = el('button', 'btn btn-sm btn-outline-secondary', 'Atualizar lista');
    reload.type = 'button';
    tools.appendChild(filter);
    tools.appendChild(reload);
    head.appendChild(tools);
    box.appendChild(head);
    var status = el('p', 'soap-activations-status');
    status.setAttribute('role', 'status');
    status.setAttribute('aria-live', 'polite');
    box.appendChild(status);
    var reveal = el('div', 'soap-code');
    reveal.hidden = true;
    box.appendChild(reveal);
    var wrap = el('div', 'table-responsive');
    var table = el('table', 'table table-sm align-middle soap-activations-table');
    var thead = el('thead');
    var hr = el('tr');
    ['Profissional', 'Lotações', 'Situação', 'Ações'].forEach(function (t) { hr.appendChild(el('th', '', t)); });
    thead.appendChild(hr);
    table.appendChild(thead);
    var tbody = el('tbody');
    table.appendChild(tbody);
    wrap.appendChild(table);
    box.appendChild(wrap);
    var items = [];
    // Why the list could not be read ('' once read): said in the table's place.
    var unread = '';

    function tell(ok, text) {
      status.dataset.ok = ok ? 'true' : 'false';
      status.textContent = text || '';
    }

    function showCode(item, code, message) {
      reveal.textContent = '';
      reveal.appendChild(el('strong', '', 'Chave de ativação de ' + (item.nome || 'profissional') + ':'));
      var line = el('div', 'soap-code-line');
      var value = el('input', 'form-control form-control-sm');
      value.readOnly = true;
      value.value = code;
      value.setAttribute('aria-label', 'Chave de ativação');
      var copy = el('button', 'btn btn-sm btn-outline-secondary', 'Copiar');
      copy.type = 'button';
      copy.addEventListener('click', function () { copiar(value, copy); });
      line.appendChild(value);
      line.appendChild(copy);
      reveal.appendChild(line);
      reveal.appendChild(el('p', 'soap-activations-note', message || ''));
      reveal.hidden = false;
    }

    function paint() {
      if (unread) { window.Respostas.naTabela(tbody, unread, 4); return; }
      tbody.textContent = '';
      var q = filter.value.trim().toLowerCase();
      var shown = items.filter(function (item) {
        return !q || ((item.nome || '') + ' ' + teamsOf(item)).toLowerCase().indexOf(q) >= 0;
      });
      if (!shown.length) {
        var tr = el('tr');
        var td = el('td', 'text-muted', items.length ? 'Nenhum profissional para este filtro.'
          : 'Nenhum profissional com lotação ativa na última carga. Execute a carga Lotações ativas do cliente.');
        td.colSpan = 4;
        tr.appendChild(td);
        tbody.appendChild(tr);
      }
      shown.forEach(function (item) {
        var tr = el('tr');
        tr.dataset.profId = String(item.prof_id);
        var who = el('td', 'soap-person');
        who.appendChild(el('strong', '', item.nome || 'Sem nome'));
        if (item.cpf_mascara) who.appendChild(el('small', '', 'CPF ' + item.cpf_mascara));
        tr.appendChild(who);
        tr.appendChild(allocationsCell(item));
        var stateInfo = STATES[item.ativacao] || [item.ativacao || '-', 'is-none'];
        var stateCell = el('td');
        stateCell.appendChild(el('span', 'soap-state ' + stateInfo[1], stateInfo[0]));
        tr.appendChild(stateCell);
        var actions = el('td', 'soap-actions');
        var canIssue = item.ativacao === 'sem_chave' || item.ativacao === 'expirada' || item.ativacao === 'revogada';
        var issue = el('button', 'btn btn-sm btn-outline-primary', 'Gerar chave');
        issue.type = 'button';
        issue.dataset.soapAction = 'chave';
        issue.disabled = !canIssue;
        var revoke = el('button', 'btn btn-sm btn-outline-danger', 'Revogar');
        revoke.type = 'button';
        revoke.dataset.soapAction = 'revogar';
        revoke.disabled = item.ativacao === 'sem_chave' || item.ativacao === 'revogada';
        actions.appendChild(issue);
        actions.appendChild(revoke);
        tr.appendChild(actions);
        tbody.appendChild(tr);
      });
    }

    // The list is read again by itself after a reading that failed for a reason that passes.
    // The box opened again for another client leaves this reading behind.
    var failed = window.Respostas.releitura(function () { if (box.quorvelLeitura === failed) load(); });
    if (box.quorvelLeitura) box.quorvelLeitura.parar();
    box.quorvelLeitura = failed;

    function load() {
      failed.parar();
      box.dataset.state = 'loading';
      return window.Respostas.pedir('/painel/clientes/pec_assistente/profissionais?base=' + encodeURIComponent(base || ''))
        .then(function (r) {
          items = r.ok && Array.isArray(r.corpo.profissionais) ? r.corpo.profissionais : [];
          unread = r.ok ? '' : failed(r);
          paint();
          box.dataset.state = r.ok ? 'ready' : 'error';
        });
    }

    function change(item, action) {
      if (action === 'revogar' && !window.confirm('Revogar a ativação de ' + (item.nome || 'profissional') +
        '? As sessões abertas no PEC são encerradas.')) return;
      box.dataset.state = 'busy';
      var form = new URLSearchParams({ csrf_token: token || '', base: base || '', prof_id: String(item.prof_id) });
      fetch('/painel/clientes/pec_assistente/' + action, {
        method: 'POST', credentials: 'same-origin', body: form,
        headers: { Accept: 'application/json', 'Content-Type': 'application/x-www-form-urlencoded' },
      }).then(answer).then(function (r) {
        var ok = r.status === 200 && r.data.status === true;
        // A new code carries its message beside it.
        tell(ok, ok && action === 'chave' ? '' : messageOf(r.data, r.status));
        if (ok && action === 'chave') showCode(item, r.data.chave || '', r.data.message);
        if (ok && action === 'revogar') reveal.hidden = true;
        var said = status.textContent;
        return load().then(function () { tell(ok, said); });
      }).catch(function () {
        tell(false, 'Falha de comunicação com o servidor.');
        box.dataset.state = 'ready';
      });
    }

    tbody.addEventListener('click', function (ev) {
      var b = ev.target.closest('button[data-soap-action]');
      if (!b) return;
      var id = Number(b.closest('tr').dataset.profId);
      var item = items.filter(function (i) { return i.prof_id === id; })[0];
      if (item) change(item, b.dataset.soapAction);
    });
    filter.addEventListener('input', paint);
    reload.addEventListener('click', function () { tell(true, ''); load(); });
    return load();
  }

  window.QuorvelAtivacoes = { abrir: abrir, copiar: copiar };
})();
