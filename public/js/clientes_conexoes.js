// The connection view of one client on the clients page: its e-SUS PEC
// connection, the e-SUS notices and survey switches, the SISREG and WhatsApp
// credentials (with the App Secret that signs the webhook's notifications)
// and its units, read from the client's connection settings and
// saved through the connection routes; the webhook's verify token (one for
// the installation) is shown and can be regenerated. Stored secrets never reach the page:
// their fields stay empty and only say that a value is saved.
(function () {
  'use strict';
  var C = window.QuorvelClientes;
  var view = document.getElementById('clientConnections');
  if (!view || !C) return;
  var post = C.post;
  var messageOf = C.messageOf;
  var R = window.Respostas;
  var result = document.getElementById('connResult');
  var current = null;

  function $(id) { return document.getElementById(id); }

  function show(ok, message) {
    result.dataset.ok = ok ? 'true' : 'false';
    result.textContent = message || '';
  }

  function secretField(id, stored) {
    var input = $(id);
    input.value = '';
    input.placeholder = stored.placeholder || '';
    input.dataset.hasSecret = stored.has_secret ? '1' : '0';
  }

  function paint(p) {
    current = p;
    $('connClientName').textContent = p.cliente || p.base || '';
    var e = p.esus || {};
    $('connEsusHost').value = e.host || '';
    $('connEsusPort').value = e.port || '5432';
    $('connEsusDbname').value = e.dbname || '';
    $('connEsusUser').value = e.user || '';
    $('connEsusSslmode').value = e.sslmode || 'prefer';
    $('connEsusActive').checked = !!e.active;
    secretField('connEsusPassword', {
      has_secret: e.has_secret,
      placeholder: e.has_secret ? 'Senha salva; preencha para substituir' : '',
    });
    var q = p.quorvel || {};
    $('connEsusTracking').checked = !!q.esus_active;
    $('connSurvey').checked = !!q.satisfaction_active;
    $('connSisregActive').checked = !!q.sisreg_active;
    $('connWhatsappActive').checked = !!q.whatsapp_active;
    $('connSisregUrl').value = (p.sisreg || {}).url || '';
    secretField('connSisregAuthorization', p.sisreg || {});
    $('connWhatsappPhone').value = (p.whatsapp || {}).phone_number_id || '';
    secretField('connWhatsappToken', p.whatsapp || {});
    secretField('connWhatsappAppSecret', {
      has_secret: (p.whatsapp || {}).has_app_secret,
      placeholder: (p.whatsapp || {}).app_secret_placeholder,
    });
    var hook = p.whatsapp_webhook || {};
    $('connWebhookPath').textContent = hook.path || '';
    $('connWebhookToken').value = hook.verify_token || '';
  }

  function unitsOf(list) {
    var body = document.querySelector('#connUnits tbody');
    body.textContent = '';
    list.forEach(function (u) {
      var tr = document.createElement('tr');
      [u.nu_cnes, u.unit_name, u.maps_token, u.site_link_token, u.custom_message].forEach(function (v) {
        var td = document.createElement('td');
        td.textContent = v == null ? '' : String(v);
        tr.appendChild(td);
      });
      var td = document.createElement('td');
      var edit = document.createElement('button');
      edit.type = 'button';
      edit.className = 'btn btn-sm btn-outline-secondary me-1 mb-1';
      edit.textContent = 'Editar';
      edit.addEventListener('click', function () { editUnit(u); });
      td.appendChild(edit);
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn btn-sm btn-outline-danger';
      remove.dataset.unitId = String(u.id);
      remove.textContent = 'Excluir';
      td.appendChild(remove);
      tr.appendChild(td);
      body.appendChild(tr);
    });
  }

  // A listed unit back in the form: saving it then changes that unit.
  var UNIT_FIELDS = [['connUnitId', 'id'], ['connUnitCnes', 'nu_cnes'], ['connUnitName', 'unit_name'], ['connUnitMaps', 'maps_token'],
    ['connUnitCity', 'city_name'], ['connUnitUf', 'uf_name'], ['connUnitSite', 'site_link_token'], ['connUnitMessage', 'custom_message']];
  function editUnit(u) {
    UNIT_FIELDS.forEach(function (pair) { $(pair[0]).value = u && u[pair[1]] != null ? String(u[pair[1]]) : ''; });
  }

  function integration(action, extra) {
    var fields = Object.assign({ action: action, cliente: current.cliente, base: current.base }, extra || {});
    return post('/painel/connections/integration_api', fields);
  }

  // The units' table, or why it could not be read in its place.
  function loadUnits() {
    return integration('list_unit_maps').then(function (r) {
      if (r.status === 200 && !R.recusou(r.data) && Array.isArray(r.data.data)) unitsOf(r.data.data);
      else R.naTabela(document.querySelector('#connUnits tbody'), messageOf(r.data, r.status), 6);
    }, function (e) {
      R.naTabela(document.querySelector('#connUnits tbody'), R.textoDe(e), 6);
    });
  }

  // The client the view was last opened for: its settings, when a reading
  // of them failed for a reason that passes, are read again by themselves
  // while the view still shows that client.
  var opening = null;
  var openFailed = R.releitura(function () { if (!view.hidden && opening === openFailed.base) open(opening); });

  function open(base) {
    openFailed.parar();
    opening = base;
    view.hidden = false;
    view.dataset.state = 'loading';
    show(true, '');
    return C.getJson('/painel/clientes/connections?base=' + encodeURIComponent(base)).then(function (r) {
      if (!r.ok) {
        openFailed.base = base;
        throw new Error(openFailed(r));
      }
      if (!r.data.status) throw new Error(messageOf(r.data, r.status));
      paint(r.data);
      return loadUnits();
    }).then(function () {
      view.dataset.state = 'ready';
    }).catch(function (err) {
      view.dataset.state = 'error';
      show(false, err.message);
    });
  }

  // Runs one save or test, tells its answer and, after a save, reads the
  // stored settings again (secret fields come back empty and marked saved).
  function run(request, reload) {
    view.dataset.state = 'busy';
    return request.then(function (r) {
      show(r.status === 200 && r.data.status === true, messageOf(r.data, r.status));
      if (!reload || r.data.status !== true) return null;
      var message = result.textContent;
      return open(current.base).then(function () { show(true, message); });
    }).catch(function () {
      show(false, 'Falha de comunicação com o servidor.');
    }).then(function () {
      if (view.dataset.state === 'busy') view.dataset.state = 'ready';
    });
  }

  function esusFields(type) {
    return {
      type: type, base: current.base, cliente: current.cliente,
      host: $('connEsusHost').value, port: $('connEsusPort').value, dbname: $('connEsusDbname').value,
      user: $('connEsusUser').value, password: $('connEsusPassword').value, sslmode: $('connEsusSslmode').value,
      active: $('connEsusActive').checked ? 'on' : '',
    };
  }

  function actionFields(action) {
    switch (action) {
      case 'save_esus': return { active: $('connEsusTracking').checked ? 'on' : '' };
      case 'save_satisfaction': return { active: $('connSurvey').checked ? 'on' : '' };
      case 'test_sisreg':
      case 'save_sisreg':
        return { sisreg_url: $('connSisregUrl').value, sisreg_authorization: $('connSisregAuthorization').value,
          active: $('connSisregActive').checked ? 'on' : '' };
      default:
        return { whatsapp_phone_number_id: $('connWhatsappPhone').value, whatsapp_token: $('connWhatsappToken').value,
          whatsapp_app_secret: action === 'save_whatsapp' ? $('connWhatsappAppSecret').value : '',
          active: $('connWhatsappActive').checked ? 'on' : '' };
    }
  }

  document.addEventListener('click', function (event) {
    var target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    var opener = target.closest('[data-connections-base]');
    if (opener) {
      open(opener.dataset.connectionsBase);
      view.scrollIntoView({ block: 'start' });
      return;
    }
    if (!current || !view.contains(target)) return;
    var esus = target.closest('[data-conn-esus]');
    if (esus) {
      var type = esus.dataset.connEsus;
      run(post('/painel/connections/conn_esus_aps', esusFields(type)), type === 'save_conexao_esus');
      return;
    }
    var action = target.closest('[data-conn-action]');
    if (action) {
      var name = action.dataset.connAction;
      run(integration(name, actionFields(name)), name.indexOf('save_') === 0);
      return;
    }
    var remove = target.closest('[data-unit-id]');
    if (remove) {
      run(integration('delete_unit_maps', { id: remove.dataset.unitId }), false).then(loadUnits);
      return;
    }
    if (target.id === 'connUnitSave') {
      var fields = {};
      UNIT_FIELDS.forEach(function (pair) { fields[pair[1]] = $(pair[0]).value; });
      var saved = integration('save_unit_maps', fields).then(function (r) {
        if (r.status === 200 && r.data.status === true) editUnit(null);
        return r;
      });
      run(saved, false).then(loadUnits);
      return;
    }
    if (target.id === 'connWebhookRegenerate') {
      if (!window.confirm('Regenerar o token de verificação do webhook? O token atual deixa de valer e a configuração do webhook na Meta precisa receber o novo.')) return;
      // The route reads no body: the form token goes in the header.
      run(fetch('/painel/clientes/webhook_config/regenerate', {
        method: 'POST', credentials: 'same-origin', headers: { Accept: 'application/json', 'X-CSRF-Token': C.token },
      }).then(function (r) {
        return r.json().catch(function () { return {}; }).then(function (data) {
          if (data.status === true) {
            $('connWebhookPath').textContent = data.path || '';
            $('connWebhookToken').value = data.verify_token || '';
          }
          return { status: r.status, data: data };
        });
      }), false);
      return;
    }
    if (target.id === 'connClose') {
      view.hidden = true;
      current = null;
    }
  });
})();
