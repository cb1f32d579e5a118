// The users page: the list read page by page from the user list route
// (searched, ordered by its headers, narrowed by creator or client), the
// create form with its searchable client field and the pages to grant for
// each chosen client, and the editor fragment of one user with its steps and
// the permission blocks loaded on demand.
(function () {
  'use strict';
  var PAGE_SIZE = 25;
  // The list opens ordered by name (column 1 of the user list's order map).
  var state = { start: 0, total: 0, search: '', order: 1, dir: 'asc',
    filters: Object.assign({ responsavel: '', cliente_base: '', id_cliente: '' },
      typeof INITIAL_FILTERS === 'object' && INITIAL_FILTERS ? INITIAL_FILTERS : {}) };
  var token = typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '';
  var R = window.Respostas;
  var body = document.querySelector('#tabela_filtro tbody');
  var editor = document.getElementById('usersEditorPanel');
  var listPanel = document.getElementById('usersListPanel');
  var rows = [];

  function cell(html) { var td = document.createElement('td'); td.innerHTML = html; return td; }
  function textCell(text) { var td = document.createElement('td'); td.textContent = text == null ? '' : String(text); return td; }
  function refreshIcons() { if (window.feather) window.feather.replace(); }

  // The list is read again by itself after a reading that failed for a reason that passes.
  var listFailed = R.releitura(load);

  function load() {
    listFailed.parar();
    var q = new URLSearchParams({ draw: '1', start: String(state.start), length: String(PAGE_SIZE), 'search[value]': state.search,
      'order[0][column]': String(state.order), 'order[0][dir]': state.dir });
    Object.keys(state.filters).forEach(function (k) { if (state.filters[k]) q.set(k, state.filters[k]); });
    return R.pedir('/painel/users/list?' + q.toString())
      .then(function (r) {
        if (!r.ok) return failedList(listFailed(r));
        var data = r.corpo;
        rows = Array.isArray(data.data) ? data.data : [];
        state.total = Number(data.recordsFiltered || 0);
        body.textContent = '';
        if (!rows.length) {
          var tr = document.createElement('tr');
          var td = textCell('Nenhum usuário encontrado.');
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
        document.querySelectorAll('#tabela_filtro th[data-order]').forEach(function (th) {
          th.setAttribute('aria-sort', Number(th.dataset.order) === state.order ? (state.dir === 'desc' ? 'descending' : 'ascending') : 'none');
        });
        showClientFilter();
        refreshIcons();
      });
  }

  // A list that could not be read says why in its place, with no count and no pager.
  function failedList(message) {
    rows = [];
    R.naTabela(body, message, 9);
    document.getElementById('usersCount').textContent = '';
    document.getElementById('usersPrev').disabled = true;
    document.getElementById('usersNext').disabled = true;
  }

  // A header orders the list by its column; a second click turns the direction.
  function orderBy(th) {
    var column = Number(th.dataset.order);
    state.dir = column === state.order && state.dir === 'asc' ? 'desc' : 'asc';
    state.order = column;
    state.start = 0;
    load();
  }
  var head = document.querySelector('#tabela_filtro thead');
  head.addEventListener('click', function (ev) {
    var th = ev.target.closest('th[data-order]');
    if (th) orderBy(th);
  });
  head.addEventListener('keydown', function (ev) {
    var th = ev.target.closest('th[data-order]');
    if (th && (ev.key === 'Enter' || ev.key === ' ')) { ev.preventDefault(); orderBy(th); }
  });

  // The answer's body, or a rejection that carries the failure in words.
  function getJson(url) {
    return R.pedir(url).then(function (r) {
      if (!r.ok) throw R.erro(r);
      return r.corpo;
    });
  }

  // A searchable client field over a select, fed by the client options
  // route: the search box asks for the clients whose name, alias or base
  // holds the text (`q`), twenty at a time (`page`), and "Mais clientes"
  // reads the next page. Chosen clients stay in the list while a new search
  // replaces the others; a select's first option with an empty value (the
  // "all clients" choice of a filter) stays too.
  function clientPicker(select) {
    var box = document.createElement('div');
    box.className = 'client-picker';
    var search = document.createElement('input');
    search.type = 'search';
    search.className = 'form-control form-control-sm client-picker-search';
    search.placeholder = 'Buscar por nome, alias ou base';
    search.setAttribute('aria-label', 'Buscar cliente');
    var tools = document.createElement('div');
    tools.className = 'client-picker-tools';
    var more = document.createElement('button');
    more.type = 'button';
    more.className = 'btn btn-sm btn-outline-secondary';
    more.textContent = 'Mais clientes';
    more.hidden = true;
    var status = document.createElement('span');
    status.className = 'client-picker-status';
    status.setAttribute('aria-live', 'polite');
    select.parentNode.insertBefore(box, select);
    box.appendChild(search);
    box.appendChild(select);
    tools.appendChild(more);
    tools.appendChild(status);
    box.appendChild(tools);
    var page = 1;
    var pending = null;
    // The clients read by the field itself (on opening, or for the text
    // typed) are read again after a reading that failed for a reason that
    // passes, while the field is on the page; a newer reading drops it.
    var readFailed = R.releitura(function () { if (box.isConnected) read(again); });
    var again = 1;

    function read(wanted) {
      readFailed.parar();
      var q = search.value.trim();
      status.textContent = 'Buscando…';
      status.classList.remove('q-falha');
      return getJson('/painel/users/client_options?' + new URLSearchParams({ q: q, page: String(wanted) }).toString())
        .then(function (data) {
          if (q !== search.value.trim()) return;
          page = wanted;
          if (wanted === 1) {
            Array.prototype.slice.call(select.options).forEach(function (o) { if (o.value && !o.selected) o.remove(); });
          }
          (data.results || []).forEach(function (c) {
            var id = String(c.id);
            if (Array.prototype.some.call(select.options, function (o) { return o.value === id; })) return;
            var o = document.createElement('option');
            o.value = id;
            o.textContent = c.text;
            o.dataset.base = c.base || '';
            o.title = (c.alias ? 'alias ' + c.alias + ' · ' : '') + 'base ' + (c.base || '');
            select.appendChild(o);
          });
          more.hidden = !(data.pagination && data.pagination.more);
          var shown = Array.prototype.filter.call(select.options, function (o) { return o.value; }).length;
          status.textContent = shown ? '' : (q ? 'Nenhum cliente encontrado para esta busca.' : 'Nenhum cliente ativo.');
        })
        .catch(function (e) {
          if (q !== search.value.trim()) return;
          again = wanted;
          status.textContent = readFailed(e);
          status.classList.add('q-falha');
          more.hidden = true;
        });
    }

    search.addEventListener('input', function () {
      clearTimeout(pending);
      pending = setTimeout(function () { read(1); }, 300);
    });
    search.addEventListener('keydown', function (ev) {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      clearTimeout(pending);
      read(1);
    });
    more.addEventListener('click', function () { read(page + 1); });
    read(1);
    return { read: read, search: search };
  }

  // ---- the client filter of the list (global administrator) ----------------

  var clientFilter = document.getElementById('usersCliente');
  var clientFilterPicker = null;
  var filterNames = {};

  // The line that says which client narrows the list, with a way out of it.
  function showClientFilter() {
    var line = document.getElementById('usersClientFilterLine');
    var id = state.filters.id_cliente;
    var base = state.filters.cliente_base;
    if (!id && !base) { line.hidden = true; return; }
    var bare = String(base || '').replace(/^_+/, '');
    var name = id ? filterNames['id:' + id] : filterNames['base:' + bare];
    if (!name && id && clientFilter) {
      var known = Array.prototype.filter.call(clientFilter.options, function (o) { return o.value === String(id); })[0];
      if (known) name = known.textContent + (known.dataset.base ? ' (' + known.dataset.base + ')' : '');
    }
    document.getElementById('usersClientFilterName').textContent = name || (bare ? '_' + bare : 'id ' + id);
    line.hidden = false;
    if (!name && bare && filterNames['base:' + bare] === undefined) {
      // The client of a list opened from the clients page, by its base.
      filterNames['base:' + bare] = '';
      getJson('/painel/users/client_options?' + new URLSearchParams({ q: bare }).toString()).then(function (data) {
        var c = (data.results || []).filter(function (r) { return r.base === '_' + bare; })[0];
        if (!c) return;
        filterNames['base:' + bare] = c.text + ' (_' + bare + ')';
        showClientFilter();
      }).catch(function () {});
    }
  }

  function chooseClientFilter() {
    var o = clientFilter.selectedOptions[0];
    state.filters.id_cliente = o && o.value ? o.value : '';
    state.filters.cliente_base = '';
    if (o && o.value) filterNames['id:' + o.value] = o.textContent + (o.dataset.base ? ' (' + o.dataset.base + ')' : '');
  }

  function clearClientFilter() {
    state.filters.id_cliente = '';
    state.filters.cliente_base = '';
    if (clientFilter) clientFilter.value = '';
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
    return R.pedir('/painel/users/modal?id_usuario=' + encodeURIComponent(root.dataset.userId) + '&section=' + section)
      .then(function (r) {
        box.dataset.loading = '';
        var data = r.corpo;
        if (!r.ok || !data.status) {
          R.noLugar(box, r.ok ? 'Não foi possível carregar este bloco.' : r.msg);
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
    R.pedir('/api/get_teams?id_cliente=' + encodeURIComponent(clientId) + '&id_usuario=' + encodeURIComponent(root.dataset.userId))
      .then(function (r) {
        // Without a list the client's stored teams are neither shown nor sent: a save keeps them.
        if (!r.ok) {
          var failed = group.querySelector('.team-empty-state, .q-falha');
          if (failed) { failed.textContent = r.msg; failed.className = 'q-falha'; failed.setAttribute('role', 'alert'); }
          return;
        }
        var data = r.corpo;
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
        var empty = group.querySelector('.team-empty-state, .q-falha');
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

  function openEditor(row) {
    R.pedir('/painel/users/modal?id_usuario=' + encodeURIComponent(row.id_usuario))
      .then(function (r) {
        var data = r.corpo;
        if (!r.ok || !data.status) { window.alert(r.ok ? 'Não foi possível abrir o usuário.' : r.msg); return; }
        editor.innerHTML = data.html;
        editor.dataset.userId = String(row.id_usuario);
        editor.hidden = false;
        listPanel.hidden = true;
        document.getElementById('usersNewPanel').hidden = true;
        showStep(editor, 1);
        editor.querySelectorAll('select[data-ajax-clients]').forEach(clientPicker);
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
    clearClientFilter();
    state.start = 0;
    load();
  });
  document.getElementById('usersClientFilterClear').addEventListener('click', function () {
    clearClientFilter();
    state.start = 0;
    load();
  });
  document.getElementById('usersPrev').addEventListener('click', function () { state.start = Math.max(0, state.start - PAGE_SIZE); load(); });
  document.getElementById('usersNext').addEventListener('click', function () { state.start += PAGE_SIZE; load(); });

  // The create form: the session token and, for the administrator, the client choices.
  var newForm = document.getElementById('usersNewForm');
  newForm.querySelector('input[name=csrf_token]').value = token;
  var clientSelect = newForm.querySelector('select[data-ajax-clients]');
  if (clientSelect) clientPicker(clientSelect);
  // Only the global administrator's list takes the creator and client filters.
  document.getElementById('usersResponsavelField').hidden = !clientSelect;
  document.getElementById('usersClienteField').hidden = !clientSelect;
  if (clientSelect) {
    clientFilterPicker = clientPicker(clientFilter);
    clientFilter.addEventListener('change', function () {
      chooseClientFilter();
      state.start = 0;
      load();
    });
  }

  // ---- the pages granted on creation -----------------------------------------

  // One group of page boxes per client the new user is linked to, read from
  // the pages a user of that client may be granted; each box is named by the
  // page and the client id, as the create route reads it. A group already
  // drawn keeps its ticks while other clients come and go.
  var pagesBox = document.getElementById('usersNewPages');
  var pageGroups = {};

  function pageGroup(clientId, base, name) {
    var group = document.createElement('div');
    group.className = 'client-group page-client-group';
    group.setAttribute('data-page-client-group', '');
    group.dataset.clientId = clientId;
    var header = document.createElement('div');
    header.className = 'page-client-header';
    var title = document.createElement('div');
    var nameLine = document.createElement('div');
    nameLine.className = 'page-client-name';
    nameLine.textContent = name;
    var meta = document.createElement('div');
    meta.className = 'page-client-meta';
    meta.textContent = 'Módulos liberados para este cliente.';
    title.appendChild(nameLine);
    title.appendChild(meta);
    var tools = document.createElement('div');
    tools.className = 'page-client-tools';
    var count = document.createElement('span');
    count.className = 'page-count-badge';
    count.setAttribute('data-page-count', '');
    count.textContent = 'Carregando';
    var actions = document.createElement('div');
    actions.className = 'page-client-actions';
    [['all', 'Marcar todas', 'btn-outline-primary'], ['none', 'Limpar', 'btn-outline-secondary']].forEach(function (a) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn btn-sm ' + a[2];
      b.dataset.pageAction = a[0];
      b.textContent = a[1];
      actions.appendChild(b);
    });
    tools.appendChild(count);
    tools.appendChild(actions);
    header.appendChild(title);
    header.appendChild(tools);
    var grid = document.createElement('div');
    grid.className = 'row g-2 page-grid';
    group.appendChild(header);
    group.appendChild(grid);
    // The pages are read again by themselves after a reading that failed for
    // a reason that passes, while the group is shown.
    var readFailed = R.releitura(readPages);
    group.pararLeitura = readFailed.parar;

    function readPages() {
      readFailed.parar();
      count.textContent = 'Carregando';
      getJson('/api/getPages?' + new URLSearchParams({ base: base }).toString()).then(function (pages) {
        if (!Array.isArray(pages)) throw new Error((pages && (pages.detail || pages.message)) || '');
        if (!group.isConnected) return;
        grid.textContent = '';
        drawPages(pages);
      }).catch(function (e) {
        if (!group.isConnected) return;
        count.textContent = '';
        R.noLugar(grid, readFailed(e));
      });
    }

    function drawPages(pages) {
      var seen = {};
      pages.forEach(function (p, i) {
        var page = String(p.page || '').trim();
        if (!page || seen[page]) return;
        seen[page] = true;
        var cellBox = document.createElement('div');
        cellBox.className = 'col-12 col-md-6 col-xl-4 page-item';
        var option = document.createElement('div');
        option.className = 'page-option';
        var input = document.createElement('input');
        input.type = 'checkbox';
        input.className = 'form-check-input page-checkbox';
        input.name = page + '_' + clientId;
        input.value = '';
        input.id = 'new_page_' + clientId + '_' + i;
        var label = document.createElement('label');
        label.className = 'page-option-label';
        label.htmlFor = input.id;
        var kind = document.createElement('span');
        kind.className = 'page-option-kind';
        kind.textContent = p.report_id ? 'Power BI' : 'Página';
        var text = document.createElement('span');
        text.className = 'page-option-name';
        text.textContent = page;
        label.appendChild(kind);
        label.appendChild(text);
        option.appendChild(input);
        option.appendChild(label);
        cellBox.appendChild(option);
        grid.appendChild(cellBox);
      });
      if (!grid.children.length) {
        var none = document.createElement('div');
        none.className = 'page-empty-state';
        none.textContent = 'Nenhuma página disponível para este cliente.';
        grid.appendChild(none);
      }
      countPages(group);
    }

    readPages();
    return group;
  }

  // The clients of the new user: the chosen ones for the administrator, the
  // manager's own client (whose pages an empty base lists) otherwise.
  function newUserClients() {
    if (clientSelect) {
      return Array.prototype.map.call(clientSelect.selectedOptions, function (o) {
        return { id: o.value, base: o.dataset.base || '', name: o.textContent };
      });
    }
    var own = newForm.querySelector('input[name="id_cliente[]"]');
    return own && own.value ? [{ id: own.value, base: '', name: 'Páginas do município' }] : [];
  }

  function drawNewPages() {
    var clients = newUserClients();
    var wanted = {};
    clients.forEach(function (c) {
      wanted[c.id] = true;
      if (!pageGroups[c.id]) pageGroups[c.id] = pageGroup(c.id, c.base, c.name);
      pagesBox.appendChild(pageGroups[c.id]);
    });
    Object.keys(pageGroups).forEach(function (id) {
      if (!wanted[id]) { pageGroups[id].pararLeitura(); pageGroups[id].remove(); delete pageGroups[id]; }
    });
    document.getElementById('usersNewPagesEmpty').hidden = clients.length > 0;
  }
  if (clientSelect) clientSelect.addEventListener('change', drawNewPages);
  newForm.addEventListener('click', function (ev) {
    var b = ev.target.closest('button[data-page-action]');
    if (!b) return;
    var group = b.closest('[data-page-client-group]');
    group.querySelectorAll('input.page-checkbox').forEach(function (box) { box.checked = b.dataset.pageAction === 'all'; });
    countPages(group);
  });
  newForm.addEventListener('change', function (ev) {
    var group = ev.target.closest && ev.target.closest('[data-page-client-group]');
    if (group) countPages(group);
  });
  drawNewPages();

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
