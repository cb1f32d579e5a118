// The users page: the list read page by page from the user list route, the
// create form, and the editor fragment of one user with its steps and the
// permission blocks loaded on demand.
(function () {
  'use strict';
  var PAGE_SIZE = 25;
  var state = { start: 0, total: 0, search: '', filters: Object.assign({ responsavel: '', cliente_base: '', id_cliente: '' },
    typeof INITIAL_FILTERS === 'object' && INITIAL_FILTERS ? INITIAL_FILTERS : {}) };
  var token = typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '';
  var body = document.querySelector('#tabela_filtro tbody');
  var editor = document.getElementById('usersEditorPanel');
  var listPanel = document.getElementById('usersListPanel');
  var rows = [];

  function cell(html) { var td = document.createElement('td'); td.innerHTML = html; return td; }
  function textCell(text) { var td = document.createElement('td'); td.textContent = text == null ? '' : String(text); return td; }
  function refreshIcons() { if (window.feather) window.feather.replace(); }

  function load() {
    var q = new URLSearchParams({ draw: '1', start: String(state.start), length: String(PAGE_SIZE), 'search[value]': state.search,
      'order[0][column]': '1', 'order[0][dir]': 'asc' });
    Object.keys(state.filters).forEach(function (k) { if (state.filters[k]) q.set(k, state.filters[k]); });
    return fetch('/painel/users/list?' + q.toString(), { headers: { Accept: 'application/json' }, credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        rows = Array.isArray(data.data) ? data.data : [];
        state.total = Number(data.recordsFiltered || 0);
        body.textContent = '';
        if (!rows.length) {
          var tr = document.createElement('tr');
          var td = textCell(data.error || 'Nenhum usuário encontrado.');
          td.colSpan = 9;
          tr.appendChild(td);
          body.appendChild(tr);
        }
        rows.forEach(function (row, i) {
          var tr = document.createElement('tr');
          tr.dataset.index = String(i);
          tr.appendChild(cell(row.nome_html || ''));
          tr.appendChild(textCell(row.cpf_usuario));
          tr.appendChild(textCell(row.perfil));
          tr.appendChild(textCell(row.login_usuario));
          tr.appendChild(textCell(row.data_usuario));
          tr.appendChild(cell(row.ativo_html || ''));
          tr.appendChild(cell(row.clientes_html || ''));
          tr.appendChild(textCell(row.responsavel));
          tr.appendChild(cell(row.acoes || ''));
          body.appendChild(tr);
        });
        var last = Math.min(state.start + rows.length, state.total);
        document.getElementById('usersCount').textContent = state.total ? (state.start + 1) + '–' + last + ' de ' + state.total : '0 usuários';
        document.getElementById('usersPrev').disabled = state.start <= 0;
        document.getElementById('usersNext').disabled = state.start + PAGE_SIZE >= state.total;
        refreshIcons();
      });
  }

  function postForm(action, fields) {
    var form = document.createElement('form');
    form.method = 'post';
    form.action = action;
    Object.keys(fields).forEach(function (k) {
      var input = document.createElement('input');
      input.type = 'hidden';
      input.name = k;
      input.value = fields[k];
      form.appendChild(input);
    });
    document.body.appendChild(form);
    form.submit();
  }

  function showStep(root, step) {
    var sections = root.querySelectorAll('[data-user-step]');
    var count = sections.length;
    sections.forEach(function (s) { s.hidden = Number(s.dataset.userStep) !== step; });
    root.querySelectorAll('[data-user-progress-step]').forEach(function (li) {
      li.classList.toggle('is-current', Number(li.dataset.userProgressStep) === step);
    });
    root.querySelector('[data-user-step-back]').hidden = step <= 1;
    root.querySelector('[data-user-step-next]').hidden = step >= count;
    root.querySelector('[data-user-step-submit]').hidden = step < count;
    root.dataset.step = String(step);
    if (step === 3) loadSection(root, 'pages');
  }

  function loadSection(root, section) {
    var marker = root.querySelector('input[data-permission-loaded="' + section + '"]');
    var box = root.querySelector('[data-permission-section="' + section + '"]');
    if (!marker || !box || marker.value === '1') return Promise.resolve();
    return fetch('/painel/users/modal?id_usuario=' + encodeURIComponent(root.dataset.userId) + '&section=' + section,
      { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (!data.status) return;
        box.innerHTML = data.html;
        marker.value = '1';
        refreshIcons();
      });
  }

  function loadTeams(root, clientId, group) {
    fetch('/api/get_teams?id_cliente=' + encodeURIComponent(clientId) + '&id_usuario=' + encodeURIComponent(root.dataset.userId),
      { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        var list = document.createElement('div');
        list.className = 'row g-1 mt-2';
        var loaded = document.createElement('input');
        loaded.type = 'hidden';
        loaded.name = 'team_clients_loaded[]';
        loaded.value = String(clientId);
        list.appendChild(loaded);
        (data.equipes || []).forEach(function (t) {
          var label = document.createElement('label');
          label.className = 'col-md-6 form-check';
          var box = document.createElement('input');
          box.type = 'checkbox';
          box.className = 'form-check-input me-1';
          box.name = 'equipes_cliente[' + clientId + '][]';
          box.value = t.nu_ine;
          box.checked = !!t.selected;
          label.appendChild(box);
          label.appendChild(document.createTextNode((t.no_equipe || '') + ' (' + t.nu_ine + ')'));
          list.appendChild(label);
        });
        if (!(data.equipes || []).length) list.appendChild(document.createTextNode(data.message || 'Nenhuma equipe encontrada.'));
        var empty = group.querySelector('.team-empty-state');
        if (empty) empty.remove();
        group.appendChild(list);
        group.dataset.teamClientLoaded = '1';
        var marker = root.querySelector('input[data-permission-loaded="teams"]');
        if (marker) marker.value = '1';
      });
  }

  function openEditor(row) {
    fetch('/painel/users/modal?id_usuario=' + encodeURIComponent(row.id_usuario), { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (!data.status) { window.alert(data.message || 'Não foi possível abrir o usuário.'); return; }
        editor.innerHTML = data.html;
        editor.dataset.userId = String(row.id_usuario);
        editor.hidden = false;
        listPanel.hidden = true;
        document.getElementById('usersNewPanel').hidden = true;
        showStep(editor, 1);
        refreshIcons();
        var title = document.getElementById('editar_usuario_titulo');
        if (title) title.focus();
      });
  }

  function closeEditor() {
    editor.hidden = true;
    editor.textContent = '';
    listPanel.hidden = false;
    document.getElementById('usersNewPanel').hidden = false;
  }

  editor.addEventListener('click', function (ev) {
    var t = ev.target.closest('button');
    if (!t) return;
    if (t.dataset.userAction === 'close-editor') closeEditor();
    else if (t.hasAttribute('data-user-step-next')) showStep(editor, Number(editor.dataset.step) + 1);
    else if (t.hasAttribute('data-user-step-back')) showStep(editor, Number(editor.dataset.step) - 1);
    else if (t.dataset.teamClientLoad) loadTeams(editor, t.dataset.teamClientLoad, t.closest('[data-team-client-group]'));
    else if (t.dataset.pageAction) {
      var on = t.dataset.pageAction === 'all';
      var scope = t.closest('.client-group') || editor;
      scope.querySelectorAll('input[type=checkbox][data-checkbox-group]').forEach(function (b) { b.checked = on; });
    } else if (t.getAttribute('data-bs-target') && /permission|collapse/.test(t.getAttribute('data-bs-target'))) {
      loadSection(editor, 'pages');
      loadSection(editor, 'teams');
    }
  });

  body.addEventListener('click', function (ev) {
    var button = ev.target.closest('button[data-user-action]');
    if (!button) return;
    var row = rows[Number(button.closest('tr').dataset.index)];
    if (!row) return;
    var action = button.dataset.userAction;
    if (action === 'edit') openEditor(row);
    else if (action === 'responsavel') {
      state.filters.responsavel = row.login_usuario || '';
      document.getElementById('usersResponsavel').value = state.filters.responsavel;
      state.start = 0;
      load();
    } else if (action === 'delete') {
      if (window.confirm('Excluir o usuário ' + (row.nome_usuario || row.login_usuario) + '?')) {
        postForm('./api/delete_user', { csrf_token: token, id_usuario: String(row.id_usuario),
          responsavel: state.filters.responsavel, cliente_base: state.filters.cliente_base, id_cliente: state.filters.id_cliente });
      }
    }
  });

  document.getElementById('usersFilters').addEventListener('submit', function (ev) {
    ev.preventDefault();
    state.search = document.getElementById('usersSearch').value.trim();
    state.filters.responsavel = document.getElementById('usersResponsavel').value.trim();
    state.start = 0;
    load();
  });
  document.getElementById('usersClear').addEventListener('click', function () {
    document.getElementById('usersSearch').value = '';
    document.getElementById('usersResponsavel').value = '';
    state.search = '';
    state.filters = { responsavel: '', cliente_base: '', id_cliente: '' };
    state.start = 0;
    load();
  });
  document.getElementById('usersPrev').addEventListener('click', function () { state.start = Math.max(0, state.start - PAGE_SIZE); load(); });
  document.getElementById('usersNext').addEventListener('click', function () { state.start += PAGE_SIZE; load(); });

  // The create form: the session token and, for the administrator, the client choices.
  var newForm = document.getElementById('usersNewForm');
  newForm.querySelector('input[name=csrf_token]').value = token;
  var clientSelect = newForm.querySelector('select[data-ajax-clients]');
  if (clientSelect) {
    (function fill(page) {
      fetch('/painel/users/client_options?page=' + page, { credentials: 'same-origin' })
        .then(function (r) { return r.json(); })
        .then(function (data) {
          (data.results || []).forEach(function (c) {
            var o = document.createElement('option');
            o.value = c.id;
            o.textContent = c.text;
            clientSelect.appendChild(o);
          });
          if (data.pagination && data.pagination.more && page < 20) fill(page + 1);
        });
    })(1);
  }

  document.getElementById('usersResponsavel').value = state.filters.responsavel || '';
  load();
})();
