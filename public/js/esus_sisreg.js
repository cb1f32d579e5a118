// The reminder panel: the appointments of a period from SISREG or from the
// PEC agenda with their WhatsApp marks, a resend button per row and the
// batch resend of the period's appointments whose time changed, the
// WhatsApp consumption of the period, the SISREG status rules, the unit and
// professional send lists and the unit locations. Every value from the
// server is placed as text.
(function () {
  'use strict';
  var root = document.getElementById('reminderPanel');
  if (!root) return;
  var byId = function (id) { return document.getElementById(id); };
  var token = function () { return typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : ''; };
  // A municipal user's requests name no client (the session's is used); the
  // global administrator chooses one from the client list. Every request of
  // the panel (reports, consumption, lists, resends, unit search) carries
  // the choice: postForm, postJson and panelGet add it (a request made for
  // rows already drawn names the client they were read for).
  var globalAdmin = typeof NIVEL_ACESSO !== 'undefined' && NIVEL_ACESSO === 1;
  var cliente = function () { return globalAdmin ? byId('panelCliente').value : ''; };

  // Every answer as { status, data, ok, msg }: `ok` false for any failed
  // answer (a refusal, a busy answer, a body that is not JSON, no answer at
  // all, status 0), `msg` its words.
  var R = window.Respostas;
  function result(x) { return { status: x.status, data: x.corpo || {}, ok: x.ok, msg: x.msg }; }
  function answer(res) { return R.ler(res).then(result); }
  function noAnswer() { return result(R.semRede()); }
  // The answer of a list request marks whether the administrator has since
  // chosen another client (its rows are then not drawn).
  function postForm(path, fields) {
    var asked = cliente();
    var body = new URLSearchParams();
    Object.keys(fields).forEach(function (k) { body.append(k, fields[k] == null ? '' : String(fields[k])); });
    body.append('cliente', asked);
    body.append('csrf_token', token());
    return fetch(path, {
      method: 'POST', credentials: 'same-origin', body: body,
      headers: { 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
    }).then(answer, noAnswer).then(function (r) { r.stale = asked !== cliente(); r.action = fields.action; return r; });
  }
  function postJson(path, fields) {
    var body = Object.assign({ cliente: cliente() }, fields, { csrf_token: token() });
    return fetch(path, {
      method: 'POST', credentials: 'same-origin', body: JSON.stringify(body),
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
    }).then(answer, noAnswer);
  }
  function getJson(path, params) {
    var query = new URLSearchParams(params).toString();
    return fetch(path + (query ? '?' + query : ''), {
      credentials: 'same-origin', headers: { 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
    }).then(answer, noAnswer);
  }
  function panelGet(path, params) {
    return getJson(path, Object.assign({ cliente: cliente() }, params));
  }
  // An answer given for a client the administrator has since left is dropped:
  // nothing of one client is drawn under another's name.
  function forClient(then) {
    var asked = cliente();
    return function (r) { return asked === cliente() ? then(r) : null; };
  }
  function say(id, result, fallback) {
    var d = result.data || {};
    byId(id).textContent = result.ok ? d.message || d.detail || fallback || '' : result.msg;
    byId(id).className = 'rp-status mt-2 mb-1 ' + (result.ok ? 'text-success' : 'text-danger');
  }
  function row(cells) {
    var tr = document.createElement('tr');
    cells.forEach(function (value) {
      var td = document.createElement('td');
      if (value instanceof Node) td.appendChild(value); else td.textContent = value == null ? '' : String(value);
      tr.appendChild(td);
    });
    return tr;
  }
  function button(label, cls, onClick) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn-sm ' + cls;
    b.textContent = label;
    b.addEventListener('click', onClick);
    return b;
  }
  // A list that could not be read: its words stand in the table's place.
  // A list that could not be read for a reason that passes says in its place
  // when the lists are read again, which they are by themselves.
  var listsFailed = R.releitura(loadLists);
  function failed(r) { return { falha: r.action === 'list' ? listsFailed(r) : r.msg }; }
  function fill(id, items, toRow, empty) {
    if (items === null) return;
    var body = byId(id);
    if (items && items.falha) { R.naTabela(body, items.falha); return; }
    body.replaceChildren();
    if (!items || !items.length) {
      var tr = row([empty]);
      tr.firstChild.colSpan = 8;
      tr.firstChild.className = 'text-muted';
      body.appendChild(tr);
      return;
    }
    items.forEach(function (item) { body.appendChild(toRow(item)); });
  }
  function newRequestId() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    var b = new Uint8Array(16);
    crypto.getRandomValues(b);
    b[6] = (b[6] & 15) | 64;
    b[8] = (b[8] & 63) | 128;
    var h = Array.prototype.map.call(b, function (x) { return (x + 256).toString(16).slice(1); }).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }
  function period() {
    return { data_inicio: byId('sisreg_data_inicio').value, data_fim: byId('sisreg_data_fim').value };
  }

  // ---- Appointments of the period and their resend
  function resend(source, item, requestId, btn, client) {
    btn.disabled = true;
    return postJson('/painel/esus_sisreg/reenviar', {
      source_type: source, agenda_id: item.codigo_solicitacao, marcacao_id: item.codigo_marcacao,
      request_id: requestId, cliente: client,
    }).then(function (r) {
      say('resendMessage', r, 'Falha ao reenviar.');
      btn.disabled = false;
    });
  }
  function reportRow(source, client) {
    return function (item) {
      var requestId = newRequestId();  // one id per row: a second click repeats the same request
      var btn = button('Reenviar', 'btn-outline-primary rp-resend', function () { resend(source, item, requestId, btn, client); });
      var tr = row([item.codigo_solicitacao, item.no_usuario, item.data_marcacao_formatada, item.status_solicitacao,
        item.nome_unidade_executante, item.nome_profissional_executante, item.whatsapp_status || '', btn]);
      tr.dataset.codigo = item.codigo_solicitacao == null ? '' : String(item.codigo_solicitacao);
      if (item.message_time_mismatch) tr.classList.add('rp-mismatch');
      return tr;
    };
  }
  // A page past the last one holds no row: the line says where the last is.
  function pageInfo(d) {
    var where = Number(d.page) > Number(d.total_pages)
      ? 'Página ' + d.page + ' além da última (' + d.total_pages + ')'
      : 'Página ' + d.page + ' de ' + d.total_pages;
    return where + ' · ' + d.total + ' consulta(s)';
  }
  // The batch: every appointment of the period whose time differs from its
  // last reminder, read page by page from the report, then resent one by
  // one in batch mode (the server checks the period and the difference again).
  function reportPath(source) {
    return source === 'esus' ? '/painel/esus_sisreg/esus_aps_agenda_report' : '/painel/esus_sisreg/sisreg_api_report';
  }
  // The whole batch names the client chosen when it started.
  function mismatchedRows(source, p, client, page, found) {
    var q = { data_inicio: p.data_inicio, data_fim: p.data_fim, page_number: page, page_size: 500, cliente: client };
    return panelGet(reportPath(source), q).then(function (r) {
      if (!r.ok) throw new Error(r.msg);
      (r.data.rows || []).forEach(function (item) { if (item.message_time_mismatch) found.push(item); });
      var pages = Number(r.data.total_pages) || 1;
      return page < pages ? mismatchedRows(source, p, client, page + 1, found) : found;
    });
  }
  function runBatch() {
    var source = byId('reportSource').value;
    var p = period();
    var client = cliente();
    var btn = byId('resendBatchRun');
    var out = byId('resendBatchMessage');
    var tally = { queued: 0, skipped: 0, failed: 0 };
    btn.disabled = true;
    root.dataset.batch = 'running';
    out.className = 'rp-status mt-2 mb-0';
    out.textContent = 'Procurando consultas com horário alterado...';
    var refused = null;
    function next(rows, i) {
      if (i >= rows.length || refused) return Promise.resolve(rows);
      out.textContent = 'Reenviando ' + (i + 1) + ' de ' + rows.length + '...';
      var item = rows[i];
      return postJson('/painel/esus_sisreg/reenviar', {
        source_type: source, agenda_id: item.codigo_solicitacao, marcacao_id: item.codigo_marcacao,
        request_id: newRequestId(), only_time_mismatch: '1', data_inicio: p.data_inicio, data_fim: p.data_fim,
        cliente: client,
      }).then(function (r) {
        var d = r.data || {};
        if (r.status === 202) tally.queued += 1;
        else if (r.ok && d.skipped) tally.skipped += 1;
        else if (r.status === 422 || r.status === 403) refused = r;
        else tally.failed += 1;
        return next(rows, i + 1);
      });
    }
    return mismatchedRows(source, p, client, 1, []).then(function (rows) {
      if (!rows.length) {
        out.textContent = 'Nenhuma consulta do período com horário diferente do último lembrete.';
        return null;
      }
      return next(rows, 0).then(function () {
        if (refused) return say('resendBatchMessage', refused, 'Falha ao reenviar.');
        out.textContent = 'Lote concluído: ' + tally.queued + ' reenvio(s) na fila, ' + tally.skipped + ' dispensado(s)' +
          (tally.failed ? ', ' + tally.failed + ' falha(s)' : '') + '.';
        out.className = 'rp-status mt-2 mb-0 ' + (tally.failed ? 'text-danger' : 'text-success');
        return null;
      });
    }).catch(function (e) {
      out.textContent = e.message || 'Falha ao reenviar.';
      out.className = 'rp-status mt-2 mb-0 text-danger';
    }).then(function () {
      btn.disabled = false;
      root.dataset.batch = 'ready';
    });
  }

  function runReport() {
    var source = byId('reportSource').value;
    var path = reportPath(source);
    var p = period();
    p.page_number = byId('reportPage').value;
    p.page_size = byId('reportPageSize').value;
    p.cliente = cliente();
    root.dataset.report = 'loading';
    byId('reportMessage').textContent = 'Consultando...';
    return panelGet(path, p).then(forClient(function (r) {
      var d = r.data || {};
      say('reportMessage', r, 'Falha na consulta.');
      byId('reportInfo').textContent = r.ok ? pageInfo(d) : '';
      fill('reportRows', r.ok ? d.rows : failed(r), reportRow(source, p.cliente), 'Nenhuma consulta.');
      root.dataset.report = 'ready';
    }));
  }

  // ---- Consumption
  // The figures of the period, then its messages page by page; the pager
  // reads only the list again.
  var consumo = { page: 1, pages: 1 };
  function money(v) { return 'R$ ' + Number(v || 0).toFixed(3).replace('.', ','); }
  function runConsumo() {
    var p = period();
    p.source = byId('consumoSource').value;
    root.dataset.consumo = 'loading';
    consumo.page = 1;
    return panelGet('/painel/esus_sisreg/whatsapp_consumo_kpi', p).then(forClient(function (r) {
      var d = r.data || {};
      say('consumoMessage', r, 'Falha ao calcular.');
      byId('consumoTotal').textContent = r.ok ? String(d.total_mensagens) : '-';
      byId('consumoValor').textContent = r.ok ? money(d.valor_estimado_brl) : '-';
      byId('consumoPeriodo').textContent = r.ok ? (d.periodo_label || '') : '-';
      return consumoLogs();
    }));
  }
  function consumoLogs() {
    var p = period();
    p.source = byId('consumoSource').value;
    p.action = 'logs';
    p.page_number = String(consumo.page);
    p.page_size = byId('consumoPageSize').value;
    root.dataset.consumo = 'loading';
    return panelGet('/painel/esus_sisreg/whatsapp_consumo_kpi', p).then(forClient(function (r) {
      var d = r.data || {};
      fill('consumoRows', r.ok ? d.rows : failed(r), function (m) {
        return row([m.created_at_formatado, m.service_type, m.telefone, m.paciente, m.evento, m.status_label,
          [m.data_agenda, m.hora_agenda].filter(Boolean).join(' '), m.template_name]);
      }, 'Nenhuma mensagem.');
      consumo.page = r.ok ? Number(d.page) || 1 : 1;
      consumo.pages = r.ok ? Number(d.total_pages) || 1 : 1;
      byId('consumoInfo').textContent = r.ok
        ? 'Página ' + consumo.page + ' de ' + consumo.pages + ' · ' + d.total_rows + ' mensagem(ns)' : '';
      byId('consumoPrev').disabled = consumo.page <= 1;
      byId('consumoNext').disabled = consumo.page >= consumo.pages;
      root.dataset.consumo = 'ready';
    }));
  }

  // ---- Lists
  // The rows to show: the answer's list; the failure's words when the list
  // itself could not be read or the client was refused, so nothing of an
  // earlier client stays on screen; null (keep the rows) when only the
  // change was refused.
  function listed(r, key) {
    if (r.stale) return null;
    if (r.ok) return r.data[key];
    return r.action === 'list' || r.status === 0 || r.status === 401 || r.status === 403 || r.status === 404 ? failed(r) : null;
  }
  // A stored word as the form's select names it ("Agendamento", "e-SUS"),
  // the stored word itself when the select has no such choice.
  function optionLabel(selectId, value) {
    var options = byId(selectId).options;
    for (var i = 0; i < options.length; i++) if (options[i].value === value) return options[i].textContent;
    return value;
  }
  function ruleRow(rule) {
    return row([rule.status_text, optionLabel('ruleEvent', rule.event_type), rule.updated_at_br, button('Excluir', 'btn-outline-danger', function () {
      postForm('/painel/esus_sisreg/status_rules', { action: 'delete', id: rule.id }).then(showRules);
    })]);
  }
  function showRules(r) {
    say('rulesMessage', r);
    fill('rulesRows', listed(r, 'rules'), ruleRow, 'Nenhuma regra personalizada.');
  }
  // A listed record back in its form: field id -> the record's key.
  function intoForm(record, fields) {
    Object.keys(fields).forEach(function (id) {
      var v = record[fields[id]];
      byId(id).value = v == null ? '' : String(v);
    });
  }
  // Editing a unit puts it back in the form, its link token and sentence included.
  function editUnit(rule) {
    intoForm(rule, { unitId: 'id', unitCnes: 'nu_cnes', unitName: 'unit_name', unitSiteToken: 'site_link_token',
      unitMessage: 'custom_message' });
    byId('unitSource').value = rule.source_type || 'ambos';
    byId('unitSave').textContent = 'Salvar';
  }
  function unitRow(rule) {
    var actions = document.createElement('span');
    actions.className = 'd-flex flex-wrap justify-content-end gap-1';
    actions.appendChild(button('Editar', 'btn-outline-secondary', function () { editUnit(rule); }));
    actions.appendChild(button('Remover', 'btn-outline-danger', function () {
      postForm('/painel/esus_sisreg/agenda_units', { action: 'delete', id: rule.id }).then(showUnits);
    }));
    return row([optionLabel('unitSource', rule.source_type), rule.nu_cnes, rule.unit_name, rule.site_link_token, rule.custom_message, actions]);
  }
  function showUnits(r) {
    say('unitsMessage', r);
    fill('unitsRows', listed(r, 'rules'), unitRow, 'Todas as unidades recebem lembretes.');
  }
  function profRow(rule) {
    return row([optionLabel('profSource', rule.source_type), rule.documento, rule.professional_name, button('Remover', 'btn-outline-danger', function () {
      postForm('/painel/esus_sisreg/agenda_professionals', { action: 'delete', id: rule.id }).then(showProfs);
    })]);
  }
  function showProfs(r) {
    say('profMessage', r);
    fill('profRows', listed(r, 'rules'), profRow, 'Todos os profissionais recebem lembretes.');
  }
  function mapLink(url) {
    var text = url == null ? '' : String(url);
    if (!/^https?:\/\//i.test(text)) return text;
    var a = document.createElement('a');
    a.href = text;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    a.textContent = 'abrir';
    return a;
  }
  // Editing a location puts it back in the form; saving then changes that row.
  function editMap(loc) {
    intoForm(loc, { mapId: 'id', mapCnes: 'nu_cnes', mapUnitName: 'unit_name', mapLink: 'maps_token', mapCity: 'city_name',
      mapUf: 'uf_name' });
    byId('mapSave').textContent = 'Salvar alterações';
  }
  function clearMapForm() {
    byId('mapsForm').reset();
    byId('mapId').value = '';
    byId('mapSave').textContent = 'Salvar';
  }
  function mapRow(loc) {
    var actions = document.createElement('span');
    actions.className = 'd-flex flex-wrap justify-content-end gap-1';
    actions.appendChild(button('Editar', 'btn-outline-secondary', function () { editMap(loc); }));
    actions.appendChild(button('Excluir', 'btn-outline-danger', function () {
      postForm('/painel/esus_sisreg/unit_maps', { action: 'delete', id: loc.id }).then(function (r) {
        say('mapsMessage', r);
        if (r.ok && byId('mapId').value === String(loc.id)) clearMapForm();
        return loadMaps(false);
      });
    }));
    var tr = row([loc.nu_cnes, loc.unit_name, [loc.city_name, loc.uf_name].filter(Boolean).join('/'), mapLink(loc.maps_token), actions]);
    tr.dataset.id = loc.id == null ? '' : String(loc.id);
    return tr;
  }
  function loadMaps(announce) {
    return postForm('/painel/esus_sisreg/unit_maps', { action: 'list' }).then(function (r) {
      if (announce) say('mapsMessage', r);
      fill('mapsRows', listed(r, 'data'), mapRow, 'Nenhuma localização cadastrada.');
    });
  }
  function loadLists() {
    listsFailed.parar();
    return Promise.all([
      postForm('/painel/esus_sisreg/status_rules', { action: 'list' }).then(showRules),
      postForm('/painel/esus_sisreg/agenda_units', { action: 'list' }).then(showUnits),
      postForm('/painel/esus_sisreg/agenda_professionals', { action: 'list' }).then(showProfs),
      loadMaps(true),
    ]);
  }

  // The unit pickers: units of the client's PEC offered as the CNES is
  // typed; picking one fills the unit's name.
  function unitPicker(cnesId, listId, nameId) {
    var timer = null;
    var found = {};
    byId(cnesId).addEventListener('input', function () {
      clearTimeout(timer);
      var typed = byId(cnesId).value.trim();
      var key = cliente() + '|' + typed;  // the units of the chosen client only
      if (found[key] !== undefined) {
        byId(nameId).value = found[key];
        return;
      }
      if (typed.length < 2) return;
      timer = setTimeout(function () {
        var client = cliente();
        panelGet('/painel/esus_sisreg/unit_options', { q: typed, cliente: client }).then(function (r) {
          if (client !== cliente()) return;
          var list = byId(listId);
          list.replaceChildren();
          ((r.data && r.data.results) || []).forEach(function (u) {
            found[client + '|' + u.cnes] = u.nome;
            var o = document.createElement('option');
            o.value = u.cnes;
            o.label = u.text;
            list.appendChild(o);
          });
          root.dataset[listId] = 'ready';
        });
      }, 300);
    });
  }
  // ---- The client choice of the global administrator: every active client,
  // read page by page from the client options route of the user pages.
  var CLIENT_PAGES_MAX = 50;
  // A page of clients that could not be read for a reason that passes is
  // read again by itself, its failure's choice then taken away.
  var clientsAgain = 1;
  var clientsFailed = R.releitura(function () { readClientChoices(clientsAgain); });
  function readClientChoices(page) {
    clientsFailed.parar();
    Array.prototype.slice.call(byId('panelCliente').querySelectorAll('option.q-falha')).forEach(function (o) { o.remove(); });
    return getJson('/painel/users/client_options', { page: String(page) }).then(function (r) {
      var d = r.data || {};
      if (!r.ok) {
        // The clients past the session's could not be read: said as the select's last choice.
        clientsAgain = page;
        byId('panelCliente').appendChild(R.opcaoDeFalha(clientsFailed(r)));
        return;
      }
      (d.results || []).forEach(function (c) {
        var o = document.createElement('option');
        o.value = c.base || '';
        o.textContent = (c.text || c.base) + (c.alias ? ' (' + c.alias + ')' : '');
        byId('panelCliente').appendChild(o);
      });
      if (d.pagination && d.pagination.more && page < CLIENT_PAGES_MAX) return readClientChoices(page + 1);
    });
  }
  function clientChoice() {
    if (!globalAdmin) return Promise.resolve();
    byId('panelClienteNome').hidden = true;
    byId('panelClienteRotulo').hidden = true;
    byId('panelCliente').hidden = false;
    document.querySelector('label[for=panelCliente]').hidden = false;
    byId('panelCliente').addEventListener('change', function () {
      // Nothing of the previous client stays on screen.
      ['reportRows', 'consumoRows', 'rulesRows', 'unitsRows', 'profRows', 'mapsRows']
        .forEach(function (id) { byId(id).replaceChildren(); });
      // What the forms hold (a record being edited included) belongs to the previous client.
      ['rulesForm', 'unitsForm', 'profForm'].forEach(function (id) { byId(id).reset(); });
      byId('unitId').value = '';
      byId('unitSave').textContent = 'Incluir';
      clearMapForm();
      ['reportInfo', 'reportMessage', 'resendMessage', 'resendBatchMessage', 'consumoMessage', 'consumoInfo']
        .forEach(function (id) { byId(id).textContent = ''; });
      ['consumoTotal', 'consumoValor', 'consumoPeriodo'].forEach(function (id) { byId(id).textContent = '-'; });
      consumo.page = 1;
      consumo.pages = 1;
      byId('consumoPrev').disabled = true;
      byId('consumoNext').disabled = true;
      loadLists();
    });
    return readClientChoices(1).then(function () { root.dataset.clients = 'ready'; });
  }
  clientChoice();

  unitPicker('unitCnes', 'unitOptions', 'unitName');
  unitPicker('mapCnes', 'mapUnitOptions', 'mapUnitName');

  byId('reportForm').addEventListener('submit', function (e) { e.preventDefault(); runReport(); });
  byId('consumoRun').addEventListener('click', function () { runConsumo(); });
  byId('consumoPrev').addEventListener('click', function () { consumo.page = Math.max(1, consumo.page - 1); consumoLogs(); });
  byId('consumoNext').addEventListener('click', function () { consumo.page = Math.min(consumo.pages, consumo.page + 1); consumoLogs(); });
  byId('consumoPageSize').addEventListener('change', function () { consumo.page = 1; consumoLogs(); });
  byId('resendBatchRun').addEventListener('click', function () { runBatch(); });
  byId('panelReload').addEventListener('click', function () { loadLists(); });
  byId('rulesForm').addEventListener('submit', function (e) {
    e.preventDefault();
    postForm('/painel/esus_sisreg/status_rules', {
      action: 'save', status_text: byId('ruleStatus').value, event_type: byId('ruleEvent').value,
    }).then(showRules);
  });
  byId('unitsForm').addEventListener('submit', function (e) {
    e.preventDefault();
    postForm('/painel/esus_sisreg/agenda_units', {
      action: 'save', id: byId('unitId').value, source_type: byId('unitSource').value, nu_cnes: byId('unitCnes').value,
      unit_name: byId('unitName').value, site_link_token: byId('unitSiteToken').value, custom_message: byId('unitMessage').value,
    }).then(function (r) {
      if (r.ok) {
        byId('unitId').value = '';
        byId('unitSave').textContent = 'Incluir';
      }
      return showUnits(r);
    });
  });
  byId('profForm').addEventListener('submit', function (e) {
    e.preventDefault();
    postForm('/painel/esus_sisreg/agenda_professionals', {
      action: 'save', source_type: byId('profSource').value, documento: byId('profDocumento').value,
      professional_name: byId('profNome').value,
    }).then(showProfs);
  });
  byId('mapsForm').addEventListener('submit', function (e) {
    e.preventDefault();
    postForm('/painel/esus_sisreg/unit_maps', {
      action: 'save', id: byId('mapId').value, nu_cnes: byId('mapCnes').value, unit_name: byId('mapUnitName').value,
      maps_token: byId('mapLink').value, city_name: byId('mapCity').value, uf_name: byId('mapUf').value,
    }).then(function (r) {
      say('mapsMessage', r);
      if (r.ok) clearMapForm();
      return Promise.all([loadMaps(false), postForm('/painel/esus_sisreg/agenda_units', { action: 'list' }).then(function (u) {
        if (!u.stale) fill('unitsRows', listed(u, 'rules'), unitRow, 'Todas as unidades recebem lembretes.');
      })]);
    });
  });

  loadLists().then(function () { root.dataset.state = 'ready'; }, function () { root.dataset.state = 'error'; });
})();
