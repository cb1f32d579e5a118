// The setup wizard page: fills the form from GET ./setup/status, posts it to
// POST ./setup and shows the answer. Passwords are never filled in or kept.
(function () {
  'use strict';
  var form = document.getElementById('setup-form');
  var result = document.getElementById('setup-result');
  var statusLine = document.getElementById('setup-status');
  var submit = document.getElementById('setup-submit');
  var loginLink = document.getElementById('setup-login-link');

  function show(kind, text) {
    result.className = 'alert alert-' + kind;
    result.textContent = text;
  }

  var checks = document.getElementById('setup-checks');
  var files = document.getElementById('setup-files');
  var backendBox = document.getElementById('setup-backend');
  var CHECKS = [
    ['configured', 'Arquivo de configuração do banco'],
    ['server_connected', 'Servidor PostgreSQL'],
    ['database_exists', 'Banco do sistema'],
    ['schema_ready', 'Estrutura base'],
    ['admin_ready', 'Administrador ativo']
  ];

  // One line per step of the installation, with the tables still missing
  // under the schema step.
  function drawChecks(status) {
    checks.textContent = '';
    CHECKS.forEach(function (c) {
      var ok = status[c[0]] === true;
      var li = document.createElement('li');
      li.dataset.check = c[0];
      li.dataset.ok = String(ok);
      var icon = document.createElement('i');
      icon.className = ok ? 'fa fa-circle-check' : 'fa fa-circle-xmark';
      var label = document.createElement('span');
      label.textContent = c[1] + (c[0] === 'server_connected' && status.dbcheck_connected ? ' (via ' + status.dbcheck_connected + ')' : '');
      if (c[0] === 'schema_ready' && !ok && status.missing_tables && status.missing_tables.length) {
        var missing = document.createElement('small');
        missing.textContent = 'Tabelas ausentes: ' + status.missing_tables.join(', ');
        label.appendChild(missing);
      }
      li.appendChild(icon);
      li.appendChild(label);
      checks.appendChild(li);
    });
    var lines = [];
    if (status.config_path) lines.push('Configuração: ' + status.config_path);
    if (status.env_file_path) lines.push('Ambiente: ' + status.env_file_path + (status.env_ready ? ' (presente)' : ' (ausente)'));
    if (status.env_windows_ps1_path) lines.push('Instalador do ambiente: ' + status.env_windows_ps1_path);
    if (status.env_windows_cmd_path) lines.push('Instalador do ambiente (cmd): ' + status.env_windows_cmd_path);
    files.textContent = lines.join('\n');
    files.style.whiteSpace = 'pre-line';
  }

  // Load failures of the engine and the file services after the setup: the
  // installation stands, but these parts did not load.
  function backendText(backend) {
    if (!backend) return '';
    var parts = [];
    if (backend.orvalis) parts.push('motor de indicadores: ' + backend.orvalis);
    Object.keys(backend.selvan || {}).forEach(function (k) {
      if (backend.selvan[k]) parts.push(k + ': ' + backend.selvan[k]);
    });
    return parts.length ? 'Falha ao carregar ' + parts.join('; ') + '.' : '';
  }

  function fill(status) {
    if (status && status.message) statusLine.textContent = status.message;
    if (status) drawChecks(status);
    var cfg = status && status.config;
    if (!cfg) return;
    ['dbhost', 'dbport', 'dbuser', 'dbname', 'sslmode'].forEach(function (key) {
      var field = form.elements[key];
      if (field && cfg[key]) field.value = cfg[key];
    });
  }

  // A status that could not be read is said in the checks' place; the form keeps its defaults.
  window.Respostas.pedir('./setup/status').then(function (r) {
    if (r.ok) fill(r.corpo);
    else window.Respostas.noLugar(checks, r.msg);
  });

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var password = form.elements.admin_password.value;
    if (password.length < 6) {
      show('danger', 'A senha do administrador deve ter pelo menos 6 caracteres.');
      return;
    }
    if (password !== form.elements.admin_password_confirm.value) {
      show('danger', 'A confirmação da senha do administrador não confere.');
      return;
    }
    var body = new URLSearchParams(new FormData(form));
    if (!form.elements.create_database.checked) body.delete('create_database');
    submit.disabled = true;
    show('info', 'Instalando: criando o banco, a estrutura e o administrador…');
    fetch('./setup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
      credentials: 'same-origin',
      body: body.toString()
    })
      .then(function (r) { return r.json().catch(function () { return { status: false, message: 'Resposta inválida do servidor (' + r.status + ').' }; }); })
      .then(function (answer) {
        if (answer.installation) fill(answer.installation);
        if (answer.status) {
          show('success', answer.message);
          var failed = backendText(answer.backend);
          backendBox.textContent = failed;
          backendBox.classList.toggle('d-none', !failed);
          form.classList.add('d-none');
          loginLink.href = answer.login_url || './login?cliente=admin';
          loginLink.classList.remove('d-none');
        } else {
          show('danger', answer.message || 'Falha na instalação.');
          submit.disabled = false;
        }
      })
      .catch(function () {
        show('danger', 'Não foi possível falar com o servidor. Tente de novo.');
        submit.disabled = false;
      })
      .finally(function () {
        form.elements.admin_password.value = '';
        form.elements.admin_password_confirm.value = '';
        form.elements.dbpass.value = '';
      });
  });
})();
