// The Power BI panel of one client on the clients page: the credentials of
// the application that embeds the client's reports and the report list, read
// from the client's report settings and saved by the Power BI form route. The
// stored secret never reaches the page: the field stays empty and only says
// that a secret is saved; an empty field on save keeps it. "Testar
// configuração" checks the typed credentials against the first report of the
// list before saving (the test uses only what is typed, so it needs the
// secret typed as well). "Renovar token" on a saved report forces a new
// embed token for it.
(function () {
  'use strict';
  var C = window.QuorvelClientes;
  var panel = document.getElementById('clientPowerbiPanel');
  if (!C || !panel) return;
  var form = document.getElementById('clientPowerbiForm');
  var rows = document.querySelector('#powerbiReports tbody');
  var stateLine = document.getElementById('powerbiState');
  var secretStored = false;
  // Why the stored settings could not be read ('' once read): the form is
  // then not saved, so a failed read never empties the report list.
  var unread = '';

  function cellInput(name, value, rule, placeholder) {
    var td = document.createElement('td');
    var input = document.createElement('input');
    input.type = 'text';
    input.className = 'form-control form-control-sm';
    input.name = name;
    input.value = value == null ? '' : String(value);
    if (rule) input.dataset.reportRule = rule;
    if (placeholder) input.placeholder = placeholder;
    td.appendChild(input);
    var feedback = document.createElement('div');
    feedback.className = 'invalid-feedback';
    td.appendChild(feedback);
    return td;
  }

  function addRow(report) {
    var r = report || {};
    var tr = document.createElement('tr');
    var id = document.createElement('input');
    id.type = 'hidden';
    id.name = 'id_embeds[]';
    id.value = r.id_embed == null ? '' : String(r.id_embed);
    var first = cellInput('report_ids[]', r.report_id, 'report', 'GUID do relatório');
    first.appendChild(id);
    tr.appendChild(first);
    tr.appendChild(cellInput('names[]', r.name, 'name', 'Nome mostrado'));
    tr.appendChild(cellInput('pages[]', r.page, 'page', 'Texto do menu'));
    tr.appendChild(cellInput('configs[]', r.config || 'powerbi_embed', 'config'));
    var actions = document.createElement('td');
    var buttons = document.createElement('div');
    buttons.className = 'report-actions';
    actions.appendChild(buttons);
    // A saved report can have its embed token renewed at once.
    if (r.id_embed != null && r.id_embed !== '') {
      var renew = document.createElement('button');
      renew.type = 'button';
      renew.className = 'btn btn-sm btn-outline-primary';
      renew.dataset.reportRenew = String(r.id_embed);
      renew.dataset.reportName = r.name || r.report_id || '';
      renew.textContent = 'Renovar token';
      buttons.appendChild(renew);
    }
    var remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'btn btn-sm btn-outline-danger';
    remove.dataset.reportRemove = '1';
    remove.textContent = 'Remover';
    buttons.appendChild(remove);
    tr.appendChild(actions);
    rows.appendChild(tr);
    document.getElementById('powerbiNoReports').hidden = true;
    return tr;
  }

  function paint(data) {
    form.elements.locatario_id.value = data.locatario_id || '';
    form.elements.client_id.value = data.client_id || '';
    form.elements.group_id.value = data.group_id || '';
    form.elements.client_secret.value = '';
    secretStored = !!data.client_secret_definido;
    form.elements.client_secret.placeholder = secretStored ? 'Segredo salvo' : 'Segredo do aplicativo';
    document.getElementById('powerbiSecretState').hidden = !secretStored;
    form.elements.active.checked = data.active === 1 || data.active === true || data.active === '1';
    rows.textContent = '';
    (data.relatorios || []).forEach(addRow);
    document.getElementById('powerbiNoReports').hidden = rows.children.length > 0;
  }

  function open(row) {
    C.openPanel(panel, row);
    document.getElementById('powerbiTestResult').hidden = true;
    document.getElementById('powerbiTokenResult').hidden = true;
    form.elements.base.value = row.base_param || row.base || '';
    C.tell(stateLine, true, 'Lendo as configurações…');
    form.querySelectorAll('.is-invalid').forEach(function (i) { C.showField(i, ''); });
    readSettings(form.elements.base.value);
  }

  // The client's settings, read as the panel opens; a reading that failed
  // for a reason that passes is made again by itself while the panel still
  // shows that client.
  var settingsFailed = window.Respostas.releitura(function () {
    if (!panel.hidden && settingsFailed.base === form.elements.base.value) readSettings(settingsFailed.base);
  });
  function readSettings(base) {
    settingsFailed.parar();
    unread = 'Lendo as configurações…';
    C.getJson('/api/getReports?base=' + encodeURIComponent(base)).then(function (r) {
      if (base !== form.elements.base.value) return;
      if (!r.ok) {
        paint({});
        settingsFailed.base = base;
        unread = settingsFailed(r);
        window.Respostas.naTabela(rows, unread, 5);
        document.getElementById('powerbiNoReports').hidden = true;
        C.tell(stateLine, false, unread);
        return;
      }
      unread = '';
      paint(r.data);
      C.tell(stateLine, true, '');
    });
  }

  // A report row needs its id, name and menu page; the module defaults to the Power BI page.
  function reportProblem(input) {
    var rule = input.dataset.reportRule;
    if (rule === 'config' && !input.value.trim()) input.value = 'powerbi_embed';
    if (rule === 'report' && !input.value.trim()) return 'Informe o id do relatório.';
    if (rule === 'name' && !input.value.trim()) return 'Informe o nome.';
    if (rule === 'page' && !input.value.trim()) return 'Informe a página do menu.';
    return '';
  }

  form.addEventListener('submit', function (ev) {
    if (unread) {
      ev.preventDefault();
      C.tell(stateLine, false, unread);
      return;
    }
    var ok = C.validate(form, function (input) {
      if (input.dataset.rule === 'segredo' && !secretStored && !input.value.trim()) return 'Informe o segredo do aplicativo.';
      return '';
    });
    var first = null;
    rows.querySelectorAll('[data-report-rule]').forEach(function (input) {
      var message = reportProblem(input);
      C.showField(input, message);
      if (message && !first) first = input;
    });
    if (first && ok) first.focus();
    if (!ok || first) ev.preventDefault();
  });

  function testLine(id, text) { document.getElementById(id).textContent = text || ''; }

  document.getElementById('powerbiTest').addEventListener('click', function () {
    var report = rows.querySelector('input[name="report_ids[]"]');
    var box = document.getElementById('powerbiTestResult');
    var button = this;
    box.hidden = false;
    box.dataset.ok = 'true';
    testLine('powerbiTestAzure', 'Testando…');
    testLine('powerbiTestEmbed', '');
    button.disabled = true;
    C.post('/api/powerbi/test-config', {
      base: form.elements.base.value, locatario_id: form.elements.locatario_id.value, client_id: form.elements.client_id.value,
      client_secret: form.elements.client_secret.value, group_id: form.elements.group_id.value,
      report_id: report ? report.value : '',
    }).then(function (r) {
      var d = r.data || {};
      box.dataset.ok = d.status === true ? 'true' : 'false';
      testLine('powerbiTestAzure', d.azure_message || C.messageOf(d, r.status));
      testLine('powerbiTestEmbed', d.embed_message || '');
    }).catch(function () {
      box.dataset.ok = 'false';
      testLine('powerbiTestAzure', 'Falha de comunicação com o servidor.');
    }).then(function () { button.disabled = false; });
  });

  document.getElementById('powerbiAddReport').addEventListener('click', function () {
    addRow().querySelector('input[type=text]').focus();
  });
  // The answers of the token routes open with a check or a cross mark written as a character reference.
  function markText(text) {
    return String(text || '').replace(/&#9745;/g, '\u2611').replace(/&#9746;/g, '\u2612');
  }

  // A forced renewal of one report's embed token: the cached token is dropped
  // (for every user that shared it) and a new one asked for with the stored
  // credentials.
  function renewToken(button) {
    var name = button.dataset.reportName;
    if (!window.confirm('Renovar agora o token de incorporação do relatório ' + name + '? O token guardado deixa de ser usado' +
      ' por todos os usuários.')) return;
    var line = document.getElementById('powerbiTokenResult');
    line.hidden = false;
    C.tell(line, true, 'Renovando o token…');
    button.disabled = true;
    C.post('/api/check_token', { origem: 'reset_token', id_embed: button.dataset.reportRenew, base: form.elements.base.value })
      .then(function (r) {
        var d = r.data || {};
        var said = d.message ? markText(d.message) : C.messageOf(d, r.status);
        if (d.detalhe) said += ' (' + d.detalhe + ')';
        C.tell(line, r.status === 200 && d.status === true, said);
      })
      .catch(function () { C.tell(line, false, 'Falha de comunicação com o servidor.'); })
      .then(function () { button.disabled = false; });
  }

  rows.addEventListener('click', function (ev) {
    var renew = ev.target.closest('[data-report-renew]');
    if (renew) { renewToken(renew); return; }
    var b = ev.target.closest('[data-report-remove]');
    if (!b) return;
    b.closest('tr').remove();
    document.getElementById('powerbiNoReports').hidden = rows.children.length > 0;
  });

  document.addEventListener('quorvel:cliente', function (ev) {
    if (ev.detail.action === 'powerbi') open(ev.detail.row);
  });
})();
