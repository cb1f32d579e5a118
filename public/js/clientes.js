// The clients page: the registration form, the client list read page by page
// from the client list route (searched, ordered by its headers and paged), the edit form of one client and the table of
// the users linked to one client (searched, ordered and paged by the client
// users route). The other
// panels of a client (connections, Power BI, PEC and assistant) live in
// their own scripts and open on the `quorvel:cliente` event sent here. Form
// fields are checked here before the post, with the error shown at the field.
(function () {
  'use strict';
  var PAGE_SIZE = 20;
  var token = typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '';
  var R = window.Respostas;
  var body = document.querySelector('#tabela_filtro tbody');
  // The list opens ordered by name (column 3 of the client list's order map).
  var state = { start: 0, total: 0, search: '', rows: [], order: 3, dir: 'asc' };

  function $(id) { return document.getElementById(id); }

  // ------------------------------------------------------------ field checks
  function onlyDigits(text) { return String(text || '').replace(/\D+/g, ''); }

  var RULES = {
    obrigatorio: function (v) { return v.trim() ? '' : 'Preencha este campo.'; },
    nome: function (v) { return v.trim() ? '' : 'Informe o nome do município.'; },
    alias: function (v, input) {
      var a = v.trim();
      if (!a) return 'Informe o alias de acesso do município.';
      return /\s/.test(a) ? 'O alias não pode ter espaços: ele faz parte do endereço de login.' : '';
    },
    ibge: function (v) {
      var d = onlyDigits(v);
      if (!d) return 'Informe o código IBGE do município.';
      return d.length === 7 ? '' : 'O código IBGE do município tem 7 dígitos.';
    },
    populacao: function (v) {
      var t = v.trim();
      return !t || /^\d+$/.test(t) ? '' : 'Informe a população só com números, sem pontos nem espaços.';
    },
  };

  function showField(input, message) {
    input.classList.toggle('is-invalid', !!message);
    input.setAttribute('aria-invalid', message ? 'true' : 'false');
    var feedback = input.parentElement.querySelector('.invalid-feedback');
    if (feedback) feedback.textContent = message || '';
  }

  // Checks every field of `form` that names a rule; the first wrong one gets the focus.
  function validate(form, extra) {
    var first = null;
    form.querySelectorAll('[data-rule]').forEach(function (input) {
      var rule = RULES[input.dataset.rule];
      var message = rule ? rule(input.value, input) : '';
      if (!message && extra) message = extra(input) || '';
      showField(input, message);
      if (message && !first) first = input;
    });
    if (first) first.focus();
    return !first;
  }

  function messageOf(data, status) {
    if (status === 401) return R.SESSAO;
    if (data && typeof data.message === 'string' && data.message) return data.message;
    if (data && typeof data.detail === 'string' && data.detail) return data.detail;
    return 'Falha na requisição (HTTP ' + status + ').';
  }

  // A form post that answers JSON, with the session's form token.
  function post(path, fields) {
    var form = new URLSearchParams(fields);
    form.set('csrf_token', token);
    return fetch(path, {
      method: 'POST', credentials: 'same-origin', body: form,
      headers: { Accept: 'application/json', 'Content-Type': 'application/x-www-form-urlencoded' },
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (data) { return { status: r.status, data: data }; });
    });
  }

  // A read that answers JSON: { ok, status, data, msg }, `msg` the failure in words; it never rejects.
  function getJson(path) {
    return R.pedir(path).then(function (r) { return { ok: r.ok, status: r.status, data: r.corpo || {}, msg: r.msg }; });
  }

  function tell(line, ok, message) {
    line.dataset.ok = ok ? 'true' : 'false';
    line.textContent = message || '';
  }

  function isAdminClient(row) { return row.id_cliente === 1 || String(row.base || '').replace(/^_+/, '') === 'admin'; }

  function hidePanels() {
    document.querySelectorAll('[data-client-panel]').forEach(function (p) { p.hidden = true; });
  }

  // Shows one client panel with the client's name and base in its heading.
  function openPanel(panel, row) {
    hidePanels();
    panel.querySelectorAll('[data-client-name]').forEach(function (e) { e.textContent = row.nome || row.alias || row.base; });
    panel.querySelectorAll('[data-client-base]').forEach(function (e) { e.textContent = row.base || ''; });
    panel.hidden = false;
    panel.scrollIntoView({ block: 'start' });
  }

  window.QuorvelClientes = {
    token: token, validate: validate, showField: showField, post: post, getJson: getJson, tell: tell,
    messageOf: messageOf, openPanel: openPanel, isAdminClient: isAdminClient,
  };

  document.querySelectorAll('form input[name=csrf_token]').forEach(function (i) { i.value = token; });

  // ---------------------------------------------------------------- the list
  function td(text) { var c = document.createElement('td'); c.textContent = text == null ? '' : String(text); return c; }

  // The "Ativo" or "Inativo" badge of a client or a user.
  function stateCell(on) {
    var cell = td('');
    var badge = document.createElement('span');
    badge.className = 'client-state ' + (on ? 'is-on' : 'is-off');
    badge.textContent = on ? 'Ativo' : 'Inativo';
    cell.appendChild(badge);
    return cell;
  }

  // A short label of the client (its menu set, its type), or "-".
  function pillCell(text) {
    var cell = td('');
    var pill = document.createElement('span');
    pill.className = 'client-pill';
    pill.textContent = text ? String(text) : '-';
    cell.appendChild(pill);
    return cell;
  }

  // The one line of an empty table page.
  function emptyLine(tbody, text, span) {
    var tr = document.createElement('tr');
    var cell = td(text);
    cell.colSpan = span;
    tr.appendChild(cell);
    tbody.appendChild(tr);
  }

  // The count line and the pager buttons of a paged table after a read of `shown` rows.
  function showPage(st, size, ids, shown, noun) {
    var last = Math.min(st.start + shown, st.total);
    $(ids.count).textContent = st.total ? (st.start + 1) + '–' + last + ' de ' + st.total + ' ' + noun : '';
    $(ids.prev).disabled = st.start <= 0;
    $(ids.next).disabled = st.start + size >= st.total;
  }

  // The search form and the pager of a paged table: each reads again from the right row.
  function bindPager(st, size, ids, reload) {
    $(ids.form).addEventListener('submit', function (ev) {
      ev.preventDefault();
      st.search = $(ids.input).value.trim();
      st.start = 0;
      reload();
    });
    $(ids.prev).addEventListener('click', function () { st.start = Math.max(0, st.start - size); reload(); });
    $(ids.next).addEventListener('click', function () { st.start += size; reload(); });
  }

  // The sortable headers of a paged table: a click or Enter orders by the
  // header's column, a second one turns the direction; aria-sort says which.
  function markOrder(tableId, st) {
    document.querySelectorAll('#' + tableId + ' th[data-order]').forEach(function (th) {
      th.setAttribute('aria-sort', Number(th.dataset.order) === st.order ? (st.dir === 'desc' ? 'descending' : 'ascending') : 'none');
    });
  }

  function bindOrder(tableId, st, reload) {
    function order(th) {
      var column = Number(th.dataset.order);
      st.dir = column === st.order && st.dir === 'asc' ? 'desc' : 'asc';
      st.order = column;
      st.start = 0;
      reload();
    }
    var head = document.querySelector('#' + tableId + ' thead');
    head.addEventListener('click', function (ev) {
      var th = ev.target.closest('th[data-order]');
      if (th) order(th);
    });
    head.addEventListener('keydown', function (ev) {
      var th = ev.target.closest('th[data-order]');
      if (th && (ev.key === 'Enter' || ev.key === ' ')) { ev.preventDefault(); order(th); }
    });
  }

  function button(label, action, kind) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-sm ' + (kind || 'btn-outline-primary');
    b.dataset.clientAction = action;
    b.textContent = label;
    return b;
  }

  function rowOf(row, index) {
    var tr = document.createElement('tr');
    tr.dataset.index = String(index);
    var name = document.createElement('td');
    name.className = 'client-name';
    var strong = document.createElement('strong');
    strong.textContent = row.nome || '';
    name.appendChild(strong);
    tr.appendChild(name);
    var base = td('');
    var code = document.createElement('code');
    code.textContent = row.base || '';
    base.appendChild(code);
    tr.appendChild(base);
    tr.appendChild(td(row.alias));
    tr.appendChild(td(row.co_ibge));
    tr.appendChild(td(row.populacao_ibge === '' ? '-' : Number(row.populacao_ibge).toLocaleString('pt-BR')));
    tr.appendChild(pillCell(row.info));
    tr.appendChild(pillCell(row.tipo_cliente));
    tr.appendChild(stateCell(row.ativo));
    tr.appendChild(td(row.data_cadastro));
    var actions = td('');
    var box = document.createElement('div');
    box.className = 'clients-row-actions';
    box.appendChild(button('Editar', 'edit'));
    box.appendChild(button('Usuários', 'users', 'btn-outline-secondary'));
    // The administrative client takes no connection, Power BI or PEC settings.
    if (!isAdminClient(row)) {
      var connections = button('Conexões', 'connections');
      connections.dataset.connectionsBase = row.base_param || row.base || '';
      connections.dataset.connectionsName = row.nome || row.alias || row.base || '';
      box.appendChild(connections);
      box.appendChild(button('Power BI', 'powerbi'));
      box.appendChild(button('PEC e assistente', 'pec'));
      box.appendChild(row.ativo ? button('Desativar', 'deactivate', 'btn-outline-danger')
        : button('Ativar', 'activate', 'btn-outline-success'));
    }
    actions.appendChild(box);
    tr.appendChild(actions);
    return tr;
  }

  var CLIENT_PAGER = { form: 'clientsSearchForm', input: 'clientsSearch', count: 'clientesCount', prev: 'clientsPrev', next: 'clientsNext' };

  // Each list is read again by itself after a reading that failed for a reason that passes.
  var listFailed = R.releitura(load);
  var usersFailed = R.releitura(loadUsers);

  function load() {
    listFailed.parar();
    var q = new URLSearchParams({ draw: '1', start: String(state.start), length: String(PAGE_SIZE),
      'search[value]': state.search, 'order[0][column]': String(state.order), 'order[0][dir]': state.dir });
    return getJson('/painel/clientes/list?' + q.toString()).then(function (r) {
      var data = r.data;
      state.rows = r.ok && Array.isArray(data.data) ? data.data : [];
      state.total = r.ok ? Number(data.recordsFiltered || 0) : 0;
      body.textContent = '';
      if (!r.ok) R.naTabela(body, listFailed(r), 10);
      else if (!state.rows.length) {
        emptyLine(body, state.search ? 'Nenhum cliente encontrado para esta busca.' : 'Nenhum cliente cadastrado.', 10);
      }
      state.rows.forEach(function (row, i) { body.appendChild(rowOf(row, i)); });
      showPage(state, PAGE_SIZE, CLIENT_PAGER, state.rows.length, 'clientes');
      markOrder('tabela_filtro', state);
    });
  }

  // -------------------------------------------------------- edit and status
  var editForm = $('clientEditForm');

  function openEdit(row) {
    openPanel($('clientEditPanel'), row);
    var admin = isAdminClient(row);
    editForm.elements.id_cliente.value = String(row.id_cliente);
    editForm.elements.nome_cliente.value = row.nome || '';
    editForm.elements.ibge.value = row.co_ibge || '';
    editForm.elements.populacao_ibge.value = row.populacao_ibge === '' ? '' : String(row.populacao_ibge);
    editForm.elements.alias.value = row.alias || '';
    editForm.elements.active.checked = !!row.ativo;
    // The administrative client keeps its name and alias and stays active.
    editForm.elements.nome_cliente.readOnly = admin;
    editForm.elements.alias.readOnly = admin;
    $('clientEditActiveField').hidden = admin;
    editForm.querySelectorAll('[data-rule]').forEach(function (i) { showField(i, ''); });
    editForm.elements.nome_cliente.focus();
  }

  // The edit route takes every field; an empty population is a zero.
  function fillPopulation(form) {
    var p = form.elements.populacao_ibge;
    if (!p.value.trim()) p.value = '0';
  }

  function setActive(row, on) {
    if (!on && !window.confirm('Desativar o cliente ' + (row.nome || row.alias) + '? Ele sai das cargas e da escolha de clientes.')) return;
    openEdit(row);
    editForm.elements.active.checked = on;
    fillPopulation(editForm);
    editForm.submit();
  }

  // Whether another client already has this alias (the list's search, then
  // an exact match): '' when free, else what to say at the field (the
  // alias taken, or why the clients could not be read).
  function aliasProblem(alias, ownId) {
    var q = new URLSearchParams({ draw: '1', start: '0', length: '100', 'search[value]': alias });
    return getJson('/painel/clientes/list?' + q.toString()).then(function (r) {
      if (!r.ok) return r.msg;
      var rows = Array.isArray(r.data.data) ? r.data.data : [];
      return rows.some(function (c) { return c.alias === alias && c.id_cliente !== ownId; }) ? 'Este alias já é de outro cliente.' : '';
    });
  }

  // Checks the fields, then the alias against the other clients, then posts.
  function checkedSubmit(form, ownId, before) {
    form.addEventListener('submit', function (ev) {
      ev.preventDefault();
      if (!validate(form)) return;
      var alias = form.querySelector('[data-rule=alias]');
      aliasProblem(alias.value.trim(), ownId()).then(function (problem) {
        if (problem) {
          showField(alias, problem);
          alias.focus();
          return;
        }
        if (before) before(form);
        form.submit();
      });
    });
  }

  checkedSubmit(editForm, function () { return Number(editForm.elements.id_cliente.value); }, fillPopulation);
  var newForm = $('clientNewForm');
  checkedSubmit(newForm, function () { return 0; });
  newForm.addEventListener('input', function (ev) {
    if (ev.target.name === 'new_alias') {
      document.querySelector('[data-alias-preview]').textContent = ev.target.value.trim() || 'alias';
    }
    if (ev.target.classList.contains('is-invalid')) showField(ev.target, '');
  });
  editForm.addEventListener('input', function (ev) {
    if (ev.target.classList.contains('is-invalid')) showField(ev.target, '');
  });

  body.addEventListener('click', function (ev) {
    var b = ev.target.closest('button[data-client-action]');
    if (!b) return;
    var row = state.rows[Number(b.closest('tr').dataset.index)];
    if (!row) return;
    var action = b.dataset.clientAction;
    if (action === 'edit') openEdit(row);
    else if (action === 'users') openUsers(row);
    else if (action === 'deactivate') setActive(row, false);
    else if (action === 'activate') setActive(row, true);
    else {
      hidePanels();
      document.dispatchEvent(new CustomEvent('quorvel:cliente', { detail: { action: action, row: row } }));
    }
  });

  document.addEventListener('click', function (ev) {
    var close = ev.target.closest('[data-client-close]');
    if (close) close.closest('[data-client-panel]').hidden = true;
    var copy = ev.target.closest('[data-copy]');
    if (copy && window.QuorvelAtivacoes) window.QuorvelAtivacoes.copiar($(copy.dataset.copy), copy);
  });

  // ---------------------------------------------------- the client's users
  var USERS_PAGE = 10;
  var USERS_PAGER = { form: 'clientUsersSearchForm', input: 'clientUsersSearch', count: 'clientUsersCount', prev: 'clientUsersPrev',
    next: 'clientUsersNext' };
  var users = { client: null, start: 0, total: 0, search: '', order: 0, dir: 'asc' };
  var usersBody = document.querySelector('#clientUsersTable tbody');

  function userRow(u) {
    var tr = document.createElement('tr');
    var name = td('');
    var strong = document.createElement('strong');
    strong.textContent = u.nome_usuario || '';
    name.appendChild(strong);
    tr.appendChild(name);
    tr.appendChild(td(u.cpf_usuario));
    tr.appendChild(td(u.perfil));
    tr.appendChild(td(u.login_usuario));
    tr.appendChild(td(u.data_usuario));
    tr.appendChild(stateCell(u.usuario_ativo));
    tr.appendChild(td(u.responsavel || '-'));
    return tr;
  }

  function loadUsers() {
    usersFailed.parar();
    var q = new URLSearchParams({ id_cliente: String(users.client.id_cliente), draw: '1', start: String(users.start),
      length: String(USERS_PAGE), 'search[value]': users.search, 'order[0][column]': String(users.order), 'order[0][dir]': users.dir });
    return getJson('/painel/clientes/client_users?' + q.toString()).then(function (r) {
      var data = r.data;
      var rows = r.ok && Array.isArray(data.data) ? data.data : [];
      users.total = r.ok ? Number(data.recordsFiltered || 0) : 0;
      usersBody.textContent = '';
      if (!r.ok) R.naTabela(usersBody, usersFailed(r), 7);
      else if (!rows.length) {
        emptyLine(usersBody, users.search ? 'Nenhum usuário encontrado para esta busca.' : 'Nenhum usuário vinculado a este cliente.', 7);
      }
      rows.forEach(function (u) { usersBody.appendChild(userRow(u)); });
      showPage(users, USERS_PAGE, USERS_PAGER, rows.length, 'usuários');
      markOrder('clientUsersTable', users);
    });
  }

  function openUsers(row) {
    openPanel($('clientUsersPanel'), row);
    users.client = row;
    users.start = 0;
    users.search = '';
    users.order = 0;
    users.dir = 'asc';
    $('clientUsersSearch').value = '';
    $('clientUsersManage').href = '?page=users&cliente_base=' + encodeURIComponent(row.base_param || row.base || '');
    loadUsers();
  }

  bindOrder('clientUsersTable', users, loadUsers);
  bindOrder('tabela_filtro', state, load);
  bindPager(users, USERS_PAGE, USERS_PAGER, loadUsers);
  bindPager(state, PAGE_SIZE, CLIENT_PAGER, load);

  load();
})();
