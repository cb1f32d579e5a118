// The clients page: the client list read page by page from the client list route,
// each row with the button that opens the client's connection view.
(function () {
  'use strict';
  var body = document.querySelector('#tabela_filtro tbody');
  function td(text) { var c = document.createElement('td'); c.textContent = text == null ? '' : String(text); return c; }
  fetch('/painel/clientes/list?draw=1&start=0&length=500', { headers: { Accept: 'application/json' }, credentials: 'same-origin' })
    .then(function (r) { return r.json(); })
    .then(function (data) {
      var rows = Array.isArray(data.data) ? data.data : [];
      body.textContent = '';
      rows.forEach(function (row) {
        var tr = document.createElement('tr');
        [row.nome, row.alias, row.base, row.co_ibge, row.ativo === 'Sim' || row.ativo === true ? 'Ativo' : 'Inativo'].forEach(function (v) { tr.appendChild(td(v)); });
        var users = td('');
        var link = document.createElement('a');
        link.href = '?page=users&cliente_base=' + encodeURIComponent(row.base_param || row.base || '');
        link.textContent = 'Ver usuários';
        users.appendChild(link);
        tr.appendChild(users);
        var integrations = td('');
        var suffix = row.base_param || row.base || '';
        // The administrative client takes no connection settings.
        if (suffix.replace(/^_+/, '') === 'admin') { tr.appendChild(integrations); body.appendChild(tr); return; }
        var open = document.createElement('button');
        open.type = 'button';
        open.className = 'btn btn-sm btn-outline-primary';
        open.dataset.connectionsBase = suffix;
        open.dataset.connectionsName = row.nome || row.alias || row.base || '';
        open.textContent = 'Conexões';
        integrations.appendChild(open);
        tr.appendChild(integrations);
        body.appendChild(tr);
      });
      document.getElementById('clientesCount').textContent = rows.length + ' de ' + (data.recordsTotal || rows.length) + ' clientes';
    });
})();
