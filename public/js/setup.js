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

  function fill(status) {
    if (status && status.message) statusLine.textContent = status.message;
    var cfg = status && status.config;
    if (!cfg) return;
    ['dbhost', 'dbport', 'dbuser', 'dbname', 'sslmode'].forEach(function (key) {
      var field = form.elements[key];
      if (field && cfg[key]) field.value = cfg[key];
    });
  }

  fetch('./setup/status', { headers: { Accept: 'application/json' }, credentials: 'same-origin' })
    .then(function (r) { return r.json(); })
    .then(fill)
    .catch(function () { /* the form keeps its defaults */ });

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
