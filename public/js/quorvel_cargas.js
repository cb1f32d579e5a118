// The load tracking board: reads the board payload, places its two
// server-built HTML fields (task cards, client rows) into the page and
// every other text as text; dispatches manual loads and saves the current
// periods through the board's routes. The period list of the manual form
// follows the chosen task from the option lists the server wrote into the
// page (quadrimestres, PBF periods, production years).
(function () {
  'use strict';
  var root = document.getElementById('quorvelCargas');
  if (!root) return;
  var byId = function (id) { return document.getElementById(id); };

  function setText(id, text) { byId(id).textContent = text == null ? '' : String(text); }

  function showBox(id, text) {
    var box = byId(id);
    box.textContent = text || '';
    box.classList.toggle('d-none', !text);
  }

  function post(url, body) {
    return fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'Accept': 'application/json',
                 'X-CSRF-Token': typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '' },
      body: JSON.stringify(body),
    }).then(function (r) {
      return r.json().catch(function () { return {}; }).then(function (data) { return { ok: r.ok, data: data }; });
    });
  }

  var loading = false;
  function refresh() {
    if (loading) return Promise.resolve();
    loading = true;
    root.dataset.quorvelState = 'loading';
    return fetch('/painel/quorvel_cargas/index', { credentials: 'same-origin', headers: { 'Accept': 'application/json' } })
      .then(function (r) { return r.json(); })
      .then(function (p) {
        byId('quorvelTaskCards').innerHTML = p.task_cards_html || '';
        byId('quorvelClientRows').innerHTML = p.client_rows_html || '';
        setText('quorvelLastRead', p.last_read || '-');
        setText('quorvelClientCount', p.client_count || 0);
        showBox('quorvelLoadError', p.load_error ? 'Falha na leitura: ' + p.load_error : '');
        showBox('quorvelBlocked', p.manual_blocked ? p.manual_block_message : '');
        byId('manualGenerationButton').disabled = !!p.manual_blocked || !eligible;
        root.dataset.quorvelState = 'ready';
      })
      .catch(function (e) {
        showBox('quorvelLoadError', 'Falha na leitura: ' + e.message);
        root.dataset.quorvelState = 'error';
      })
      .then(function () { loading = false; });
  }

  root.addEventListener('click', function (ev) {
    var target = ev.target instanceof Element ? ev.target : null;
    if (!target) return;
    if (target.closest('[data-quorvel-refresh]')) {
      ev.preventDefault();
      refresh();
      return;
    }
    var toggle = target.closest('.quorvel-log-toggle');
    if (toggle) {
      var row = toggle.closest('tr');
      var open = toggle.getAttribute('aria-expanded') !== 'true';
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      if (row) row.classList.toggle('quorvel-row-open', open);
    }
  });

  var options = typeof QUORVEL_OPTIONS === 'object' && QUORVEL_OPTIONS ? QUORVEL_OPTIONS : {};
  var eligible = !byId('manualBase').disabled;

  // The period list and the report list of the chosen task.
  function followTask() {
    var task = byId('manualTask').value;
    var period = byId('manualQuad');
    var kind = task === 'pbf_saude' ? 'vigencia' : task === 'producao' ? 'year' : task === 'lotacoes_ativas' ? '' : 'quad';
    period.innerHTML = kind ? (options[kind] || '') : '';
    period.disabled = !kind;
    period.dataset.kind = kind;
    setText('manualQuadLabel', kind === 'vigencia' ? 'Vigência' : kind === 'year' ? 'Ano' : 'Quadrimestre');
    byId('manualReport').disabled = task !== 'orvalis360';
  }
  byId('manualTask').addEventListener('change', followTask);
  followTask();

  byId('quorvelManualForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var task = byId('manualTask').value;
    var period = byId('manualQuad');
    var body = { task: task, base: byId('manualBase').value };
    if (period.dataset.kind === 'vigencia') body.vigencia = period.value;
    else if (period.dataset.kind === 'year') body.year = period.value;
    else if (period.dataset.kind === 'quad') body.quad = period.value;
    if (task === 'orvalis360') body.report = byId('manualReport').value;
    setText('quorvelManualResult', 'Enviando...');
    post('/painel/quorvel_cargas/manual', body).then(function (res) {
      var d = res.data || {};
      var text = d.message || (res.ok ? 'Disparo enviado.' : 'Disparo recusado.');
      if (d.errors && d.errors.length) text += ' ' + d.errors.join(' | ');
      setText('quorvelManualResult', text);
      byId('quorvelManualResult').className = 'small mt-2 mb-0 ' + (res.ok && d.status !== false ? 'text-success' : 'text-danger');
      return refresh();
    }).catch(function (e) { setText('quorvelManualResult', 'Falha no disparo: ' + e.message); });
  });

  function configValue() {
    return byId(byId('quorvelConfigKey').value === 'current_vigencia' ? 'quorvelConfigVigencia' : 'quorvelConfigQuad');
  }
  byId('quorvelConfigKey').addEventListener('change', function () {
    var key = byId('quorvelConfigKey').value;
    root.querySelectorAll('[data-config-for]').forEach(function (el) {
      el.classList.toggle('d-none', el.getAttribute('data-config-for') !== key);
    });
  });

  byId('quorvelConfigForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    post('/painel/quorvel_cargas/config', { key: byId('quorvelConfigKey').value, value: configValue().value })
      .then(function (res) {
        var d = res.data || {};
        setText('quorvelConfigResult', d.message || (res.ok ? 'Salvo.' : 'Não salvo.'));
        byId('quorvelConfigResult').className = 'small mt-2 mb-0 ' + (res.ok ? 'text-success' : 'text-danger');
        if (res.ok && d.value) configValue().value = d.value;
      })
      .catch(function (e) { setText('quorvelConfigResult', 'Falha ao salvar: ' + e.message); });
  });

  refresh();
})();
