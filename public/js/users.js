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

  function addHidden(form, fields) {
    Object.keys(fields).forEach(function (k) {
      var input = document.createElement('input');
      input.type = 'hidden';
      input.name = k;
      input.value = fields[k];
      form.appendChild(input);
    });
  }

  function postForm(action, fields) {
    var form = document.createElement('form');
    form.method = 'post';
    form.action = action;
    addHidden(form, fields);
    document.body.appendChild(form);
    form.submit();
  }

  // The fields of a step that must be filled before the next one.
  function stepProblem(root, step) {
    var section = root.querySelector('[data-user-step="' + step + '"]');
    if (!section) return '';
    var missing = Array.prototype.filter.call(section.querySelectorAll('input[required][type=text], select[required]'),
      function (f) { return f.type === 'text' ? !f.value.trim() : !f.selectedOptions.length; });
    if (!missing.length) return '';
    missing[0].focus();
    var label = section.querySelector('label[for="' + missing[0].id + '"]');
    return 'Preencha o campo ' + (label ? label.textContent.replace(/\s*\*\s*$/, '') : 'obrigatório') + '.';
  }

  function tellStep(root, message) {
    var line = root.querySelector('.user-step-error');
    if (!line) return;
    line.textContent = message;
    line.hidden = !message;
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
    if (!marker || !box || marker.value === '1' || box.dataset.loading === '1') return Promise.resolve();
    box.dataset.loading = '1';
    return fetch('/painel/users/modal?id_usuario=' + encodeURIComponent(root.dataset.userId) + '&section=' + section,
      { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        box.dataset.loading = '';
        if (!data.status) {
          box.textContent = data.message || 'Não foi possível carregar este bloco.';
          return;
        }
        box.innerHTML = data.html;
        marker.value = '1';
        if (section === 'pages') box.querySelectorAll('[data-page-client-group]').forEach(countPages);
        refreshIcons();
      });
  }

  // "3 de 11 páginas" on each client's page group.
  function countPages(group) {
    var boxes = group.querySelectorAll('input.page-checkbox');
    var on = Array.prototype.filter.call(boxes, function (b) { return b.checked; }).length;
    var badge = group.querySelector('[data-page-count]');
    if (badge) badge.textContent = on + ' de ' + boxes.length + (boxes.length === 1 ? ' página' : ' páginas');
  }

  function countTeams(group) {
    var on = group.querySelectorAll('input[type=checkbox][name^="equipes_cliente["]:checked').length;
    var badge = group.querySelector('[data-team-count]');
    if (badge) badge.textContent = on ? on + (on === 1 ? ' equipe selecionada' : ' equipes selecionadas') : 'Todas as equipes';
  }

  function loadTeams(root, clientId, group) {
    fetch('/api/get_teams?id_cliente=' + encodeURIComponent(clientId) + '&id_usuario=' + encodeURIComponent(root.dataset.userId),
      { credentials: 'same-origin' })
      .then(function (r) { return r.json(); })
      .then(function (data) {
        if (data.status === false) {
          var failed = group.querySelector('.team-empty-state');
          if (failed) failed.textContent = data.message || 'Não foi possível carregar as equipes.';
          return;
        }
        var teams = data.equipes || [];
        var list = document.createElement('div');
        list.className = 'row g-1 mt-2';
        var loaded = document.createElement('input');
        loaded.type = 'hidden';
        loaded.name = 'team_clients_loaded[]';
        loaded.value = String(clientId);
        list.appendChild(loaded);
        teams.forEach(function (t) {
          var label = document.createElement('label');
          label.className = 'col-md-6 form-check team-option';
          label.dataset.teamName = ((t.no_equipe || '') + ' ' + t.nu_ine).toLowerCase();
          var box = document.createElement('input');
          box.type = 'checkbox';
          box.className = 'form-check-input';
          box.name = 'equipes_cliente[' + clientId + '][]';
          box.value = t.nu_ine;
          box.checked = !!t.selected;
          label.appendChild(box);
          label.appendChild(document.createTextNode((t.no_equipe || 'Equipe sem nome') + ' (INE ' + t.nu_ine + ')'));
          list.appendChild(label);
        });
        var empty = group.querySelector('.team-empty-state');
        if (empty) empty.remove();
        if (teams.length > 8) {
          var search = document.createElement('input');
          search.type = 'search';
          search.className = 'form-control form-control-sm team-search';
          search.placeholder = 'Filtrar equipes por nome ou INE';
          search.setAttribute('aria-label', 'Filtrar equipes');
          search.addEventListener('input', function () {
            var q = search.value.trim().toLowerCase();
            list.querySelectorAll('.team-option').forEach(function (l) { l.hidden = q && l.dataset.teamName.indexOf(q) < 0; });
          });
          group.appendChild(search);
        }
        if (!teams.length) {
          var none = document.createElement('div');
          none.className = 'team-empty-state';
          none.textContent = 'Nenhuma equipe encontrada para este cliente. Confira a conexão com o e-SUS APS.';
          list.appendChild(none);
        }
        group.appendChild(list);
        group.dataset.teamClientLoaded = '1';
        var button = group.querySelector('[data-team-client-load]');
        if (button) button.disabled = true;
        countTeams(group);
        var marker = root.querySelector('input[data-permission-loaded="teams"]');
        if (marker) marker.value = '1';
      });
  }

  // The client choices of a select fed by the client options route, after
  // those already in it.
  function fillClients(select) {
    (function fill(page) {
      fetch('/painel/users/client_options?page=' + page, { credentials: 'same-origin' })
        .then(function (r) { return r.json(); })
        .then(function (data) {
          (data.results || []).forEach(function (c) {
            if (select.querySelector('option[value="' + String(c.id).replace(/"/g, '') + '"]')) return;
            var o = document.createElement('option');
            o.value = c.id;
            o.textContent = c.text;
            select.appendChild(o);
          });
          if (data.pagination && data.pagination.more && page < 20) fill(page + 1);
        });
    })(1);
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
        editor.querySelectorAll('select[data-ajax-clients]').forEach(fillClients);
        addHidden(editor.querySelector('form'), returnFields());
        refreshIcons();
        var title = document.getElementById('editar_usuario_titulo');
        if (title) title.focus();
      });
  }

  // The list filters the save's redirect brings back.
  function returnFields() {
    return { return_responsavel: state.filters.responsavel || '', return_cliente_base: state.filters.cliente_base || '',
      return_id_cliente: state.filters.id_cliente || '' };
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
    else if (t.hasAttribute('data-user-step-next')) {
      var problem = stepProblem(editor, Number(editor.dataset.step));
      tellStep(editor, problem);
      if (!problem) showStep(editor, Number(editor.dataset.step) + 1);
    } else if (t.hasAttribute('data-user-step-back')) {
      tellStep(editor, '');
      showStep(editor, Number(editor.dataset.step) - 1);
    }
    else if (t.dataset.teamClientLoad) loadTeams(editor, t.dataset.teamClientLoad, t.closest('[data-team-client-group]'));
    else if (t.dataset.pageAction) {
      var on = t.dataset.pageAction === 'all';
      var scope = t.closest('.client-group') || editor;
      scope.querySelectorAll('input[type=checkbox][data-checkbox-group]').forEach(function (b) { b.checked = on; });
      if (scope.matches('[data-page-client-group]')) countPages(scope);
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
        postForm('./api/delete_user', Object.assign({ csrf_token: token, id_usuario: String(row.id_usuario) }, returnFields()));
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
  if (clientSelect) fillClients(clientSelect);
  // Only the global administrator's list takes the creator filter.
  document.getElementById('usersResponsavelField').hidden = !clientSelect;

  editor.addEventListener('change', function (ev) {
    var box = ev.target;
    if (!(box instanceof HTMLInputElement) || box.type !== 'checkbox') return;
    var pages = box.closest('[data-page-client-group]');
    if (pages) countPages(pages);
    var teams = box.closest('[data-team-client-group]');
    if (teams) countTeams(teams);
  });

  document.getElementById('usersResponsavel').value = state.filters.responsavel || '';
  load();
})();
