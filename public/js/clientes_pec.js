// The PEC panel of one client on the clients page: the signed link the PEC
// opens (its switch, signing key and origin, and the address to register in
// the PEC), the clinical-note assistant (its switch and PEC origin, the
// address its script calls and the script download) and the professionals'
// activation codes. The stored signing key never reaches the page: the field
// stays empty and its placeholder says whether one is saved.
(function () {
  'use strict';
  var C = window.QuorvelClientes;
  var panel = document.getElementById('clientPecPanel');
  if (!C || !panel) return;
  var current = null;

  function $(id) { return document.getElementById(id); }

  function paintLink(view) {
    var v = view || {};
    $('pecLinkActive').checked = !!v.active;
    $('pecLinkKey').value = '';
    var stored = !!(v.has_signing_key || v.has_secret);
    $('pecLinkKey').placeholder = stored ? 'Chave salva' : (v.placeholder || '');
    $('pecLinkKeyState').textContent = stored ? (v.placeholder || '') : '';
    $('pecLinkKeyState').hidden = !stored;
    $('pecLinkOrigin').value = v.pec_origin || '';
    $('pecLinkUrl').value = v.registration_url || '';
  }

  function paintAssistant(view) {
    var v = view || {};
    $('pecAssistantActive').checked = !!v.active;
    $('pecAssistantOrigin').value = v.pec_origin || '';
    $('pecAssistantEndpoint').value = v.api_endpoint || '';
  }

  function open(row) {
    C.openPanel(panel, row);
    current = row.base_param || row.base || '';
    $('pecAssistantScript').href = '/painel/clientes/pec_assistente/script?base=' + encodeURIComponent(current);
    ['pecLinkResult', 'pecAssistantResult'].forEach(function (id) { C.tell($(id), true, ''); });
    $('pecLinkWarnings').hidden = true;
    readSettings(current);
    window.QuorvelAtivacoes.abrir($('pecActivations'), current, C.token);
  }

  // The client's settings, read as the panel opens; a reading that failed
  // for a reason that passes is made again by itself while the panel still
  // shows that client.
  var settingsFailed = window.Respostas.releitura(function () {
    if (!panel.hidden && settingsFailed.base === current) readSettings(current);
  });
  function readSettings(base) {
    settingsFailed.parar();
    C.tell($('pecState'), true, 'Lendo as configurações…');
    C.getJson('/painel/clientes/connections?base=' + encodeURIComponent(base)).then(function (r) {
      if (base !== current) return;
      if (!r.ok) {
        settingsFailed.base = base;
        C.tell($('pecState'), false, settingsFailed(r));
        return;
      }
      if (!r.data.status) throw new Error(C.messageOf(r.data, r.status));
      paintLink(r.data.pec_atendimento);
      paintAssistant(r.data.pec_assistente);
      C.tell($('pecState'), true, '');
    }).catch(function (err) {
      C.tell($('pecState'), false, err.message);
    });
  }

  function warnings(list) {
    var box = $('pecLinkWarnings');
    box.textContent = '';
    (list || []).forEach(function (w) {
      var li = document.createElement('li');
      li.textContent = String(w);
      box.appendChild(li);
    });
    box.hidden = !box.children.length;
  }

  $('pecLinkForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var result = $('pecLinkResult');
    C.tell(result, true, 'Salvando…');
    C.post('/painel/clientes/pec_atendimento', {
      base: current, active: $('pecLinkActive').checked ? 'on' : '', signing_key: $('pecLinkKey').value,
      pec_origin: $('pecLinkOrigin').value.trim(),
    }).then(function (r) {
      var ok = r.status === 200 && r.data.status === true;
      C.tell(result, ok, C.messageOf(r.data, r.status));
      if (ok) {
        paintLink(r.data.pec_atendimento);
        warnings(r.data.warnings);
      }
    }).catch(function () { C.tell(result, false, 'Falha de comunicação com o servidor.'); });
  });

  $('pecAssistantForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var result = $('pecAssistantResult');
    C.tell(result, true, 'Salvando…');
    C.post('/painel/clientes/pec_assistente', {
      base: current, active: $('pecAssistantActive').checked ? 'on' : '', pec_origin: $('pecAssistantOrigin').value.trim(),
    }).then(function (r) {
      var ok = r.status === 200 && r.data.status === true;
      C.tell(result, ok, C.messageOf(r.data, r.status));
      if (ok) paintAssistant(r.data.pec_assistente);
    }).catch(function () { C.tell(result, false, 'Falha de comunicação com o servidor.'); });
  });

  // The download answers JSON when the script is not available: say so instead of saving it.
  $('pecAssistantScript').addEventListener('click', function (ev) {
    ev.preventDefault();
    var link = ev.currentTarget;
    var result = $('pecAssistantResult');
    fetch(link.href, { credentials: 'same-origin' }).then(function (r) {
      var type = r.headers.get('Content-Type') || '';
      if (r.status !== 200 || type.indexOf('javascript') < 0) {
        return r.json().catch(function () { return {}; }).then(function (data) {
          C.tell(result, false, C.messageOf(data, r.status));
        });
      }
      return r.blob().then(function (blob) {
        var url = URL.createObjectURL(blob);
        var a = document.createElement('a');
        a.href = url;
        a.download = 'js_e_sus.js';
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
        C.tell(result, true, 'Script do PEC baixado.');
      });
    }).catch(function () { C.tell(result, false, 'Falha de comunicação com o servidor.'); });
  });

  document.addEventListener('quorvel:cliente', function (ev) {
    if (ev.detail.action === 'pec') open(ev.detail.row);
  });
})();
