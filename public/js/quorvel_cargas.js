// The load tracking board: reads the board payload, places its two
// server-built HTML fields (task cards, client rows) into the page and
// every other text as text; sums up each run of many steps (how many are
// done, what runs now and for how long) and reads again while a load runs, until a load it
// dispatched has ended, or after a reading that failed for a reason that passes; dispatches manual loads and saves the current
// periods through the board's routes, and truncates what the loads stored
// for a task, a period and one client or all, after a confirmation (which
// says that an indicator quadrimestre's closed months come back only with a
// manual load of the whole quadrimestre). The
// period list of the manual and truncate forms follows the chosen task from
// the option lists the server wrote into the page (quadrimestres, PBF
// periods, production years).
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
    }).then(window.Respostas.ler, window.Respostas.semRede).then(function (r) {
      // A failure is said in its words, an ended session's or its own.
      return { ok: r.ok, data: window.Respostas.corpoDe(r) };
    });
  }

  // ---- progress of a run ----------------------------------------------

  // The steps of a client row from its report flags: how many the run has
  // (steps left aside are not counted), how many are done, running, failed
  // or waiting for their summary, and the names of the running ones.
  function steps(row) {
    var out = { total: 0, done: 0, running: 0, failed: 0, awaiting: 0, names: [] };
    row.querySelectorAll('.quorvel-flags .quorvel-flag').forEach(function (flag) {
      var c = flag.classList;
      if (c.contains('quorvel-flag-muted')) return;
      out.total += 1;
      if (c.contains('quorvel-flag-awaiting-summary')) out.awaiting += 1;
      else if (c.contains('quorvel-flag-success')) out.done += 1;
      else if (c.contains('quorvel-flag-error')) out.failed += 1;
      else if (c.contains('quorvel-flag-running')) {
        out.running += 1;
        var label = flag.querySelector('.quorvel-flag-label');
        if (label) out.names.push(label.textContent);
      }
    });
    return out;
  }

  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

  // A bar and a line: "12 de 39 etapas concluídas", what runs now and for how long.
  function progressElement(st, running, elapsed) {
    var box = document.createElement('div');
    box.className = 'quorvel-progress' + (running ? ' is-running' : '') + (st.failed ? ' has-errors' : '');
    box.setAttribute('role', 'progressbar');
    box.setAttribute('aria-valuemin', '0');
    box.setAttribute('aria-valuemax', String(st.total));
    box.setAttribute('aria-valuenow', String(st.done));
    var bar = document.createElement('span');
    bar.className = 'quorvel-progress-bar';
    var fill = document.createElement('i');
    fill.style.width = (st.total ? Math.round((100 * st.done) / st.total) : 0) + '%';
    bar.appendChild(fill);
    var parts = [st.done + ' de ' + plural(st.total, 'etapa concluída', 'etapas concluídas')];
    if (st.awaiting) parts.push(plural(st.awaiting, 'aguardando resumo', 'aguardando resumo'));
    if (st.failed) parts.push(plural(st.failed, 'com falha', 'com falha'));
    if (running && st.names.length) parts.push('em execução: ' + st.names.join(', '));
    if (running && elapsed) parts.push('há ' + elapsed);
    var line = document.createElement('span');
    line.className = 'quorvel-progress-text';
    line.textContent = parts.join(' · ');
    box.setAttribute('aria-label', line.textContent);
    box.appendChild(bar);
    box.appendChild(line);
    return box;
  }

  // Rows of several steps get their progress; their chips open with the row.
  function summariseRows() {
    byId('quorvelClientRows').querySelectorAll('tr[data-quorvel-task]').forEach(function (row) {
      var flags = row.querySelector('.quorvel-flags');
      var st = steps(row);
      if (!flags || st.total < 2) return;
      var running = row.getAttribute('data-quorvel-status') === 'running';
      var cells = row.querySelectorAll('td');
      var elapsed = cells[8] ? cells[8].textContent.trim() : '';
      flags.classList.add('is-summarised');
      flags.insertBefore(progressElement(st, running, elapsed), flags.firstChild);
    });
  }

  // The task cards follow the board's task catalogue; a running task's card
  // adds the steps done over its running client rows.
  var TASK_ORDER = ['orvalis360', 'tarnel_360', 'pbf_saude', 'producao', 'lotacoes_ativas'];
  function summariseCards() {
    var cards = byId('quorvelTaskCards').querySelectorAll('.quorvel-task-card');
    cards.forEach(function (card, i) {
      if (!card.querySelector('.badge.text-bg-primary')) return;
      var total = { total: 0, done: 0, running: 0, failed: 0, awaiting: 0, names: [] };
      byId('quorvelClientRows').querySelectorAll('tr[data-quorvel-task="' + TASK_ORDER[i] + '"][data-quorvel-status="running"]')
        .forEach(function (row) {
          var st = steps(row);
          ['total', 'done', 'running', 'failed', 'awaiting'].forEach(function (k) { total[k] += st[k]; });
          total.names = total.names.concat(st.names);
        });
      if (total.total < 2) return;
      var time = card.querySelector('.border-top strong');
      var box = progressElement(total, true, time ? time.textContent.trim() : '');
      box.classList.add('quorvel-card-progress');
      var metrics = card.querySelector('.row.g-2');
      if (metrics) metrics.insertAdjacentElement('afterend', box);
    });
  }

  // While a load runs the board reads itself again, so its steps and its
  // time so far keep up; after a failed reading it reads again at the same
  // pace whatever it showed before, so the board comes back by itself.
  // A load the board has just started is followed until a reading no longer
  // counts its run among those still reporting, whatever its kind: its
  // client rows may be written only after the dispatch's answer.
  var RUNNING_REFRESH_MS = 10000;
  var nextRead = null;
  var started = {};  // run -> how many readings had begun when it was dispatched
  var readings = 0;
  function readAgainIn(ms) {
    clearTimeout(nextRead);
    nextRead = setTimeout(refresh, ms);
  }
  function following() { return Object.keys(started).length > 0; }
  // The runs a dispatch's answer names (one, or one per client).
  function followDispatched(d) {
    var runs = [d.id_execucao].concat((d.started || []).map(function (s) { return s && s.id_execucao; }));
    runs.forEach(function (id) { if (id !== null && id !== undefined && id !== '') started[String(id)] = readings; });
  }
  // Only a reading begun after the dispatch can tell that its run ended; one
  // that could not tell which runs still report keeps them followed.
  function forgetEnded(open, reading) {
    if (!Array.isArray(open)) return;
    var still = {};
    open.forEach(function (id) { still[String(id)] = true; });
    Object.keys(started).forEach(function (id) { if (!still[id] && started[id] < reading) delete started[id]; });
  }
  function followRunning() {
    clearTimeout(nextRead);
    if (following() || byId('quorvelClientRows').querySelector('tr[data-quorvel-status="running"]')) {
      readAgainIn(RUNNING_REFRESH_MS);
    }
  }

  var loading = false;
  function refresh() {
    if (loading) return Promise.resolve();
    loading = true;
    var reading = ++readings;
    root.dataset.quorvelState = 'loading';
    return window.Respostas.pedir('/painel/quorvel_cargas/index')
      .then(function (r) {
        if (!r.ok) throw window.Respostas.erro(r);
        var p = r.corpo;
        var open = {};
        byId('quorvelClientRows').querySelectorAll('tr.quorvel-row-open').forEach(function (row) {
          open[row.getAttribute('data-quorvel-task') + '|' + row.getAttribute('data-quorvel-client')] = true;
        });
        byId('quorvelTaskCards').innerHTML = p.task_cards_html || '';
        byId('quorvelClientRows').innerHTML = p.client_rows_html || '';
        // A row the user opened stays open across the readings.
        byId('quorvelClientRows').querySelectorAll('tr[data-quorvel-task]').forEach(function (row) {
          if (!open[row.getAttribute('data-quorvel-task') + '|' + row.getAttribute('data-quorvel-client')]) return;
          row.classList.add('quorvel-row-open');
          var toggle = row.querySelector('.quorvel-log-toggle');
          if (toggle) toggle.setAttribute('aria-expanded', 'true');
        });
        summariseRows();
        summariseCards();
        forgetEnded(p.open_runs, reading);
        followRunning();
        setText('quorvelLastRead', p.last_read || '-');
        // One row per task and client: the clients are counted once each.
        var clients = {};
        byId('quorvelClientRows').querySelectorAll('tr[data-quorvel-task]').forEach(function (row) {
          clients[row.getAttribute('data-quorvel-client')] = true;
        });
        setText('quorvelClientCount', Object.keys(clients).length);
        setText('quorvelRowCount', p.client_count || 0);
        showBox('quorvelLoadError', p.load_error ? 'Falha na leitura: ' + p.load_error : '');
        showBox('quorvelBlocked', p.manual_blocked ? p.manual_block_message : '');
        byId('manualGenerationButton').disabled = !!p.manual_blocked || !eligible;
        root.dataset.quorvelState = 'ready';
      })
      .catch(function (e) {
        // The board could not be read: its words in the table's and the cards' place, no count of an earlier
        // reading, and no block of a load that may have ended meanwhile (the dispatch route still refuses
        // a manual load while another runs). A failure that may pass is read again by itself.
        var said = window.Respostas.textoDe(e);
        var again = window.Respostas.passageira(e);
        showBox('quorvelLoadError', again ? window.Respostas.novaTentativa(said, RUNNING_REFRESH_MS) : 'Falha na leitura: ' + said);
        window.Respostas.noLugar(byId('quorvelTaskCards'), said);
        window.Respostas.naTabela(byId('quorvelClientRows'), said);
        setText('quorvelClientCount', '-');
        setText('quorvelRowCount', '-');
        showBox('quorvelBlocked', '');
        byId('manualGenerationButton').disabled = !eligible;
        if (again || following()) readAgainIn(RUNNING_REFRESH_MS);
        else clearTimeout(nextRead);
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

  // The period list and the report list of the task chosen in a form.
  function followTask(form) {
    var task = byId(form.task).value;
    var period = byId(form.period);
    var kind = task === 'pbf_saude' ? 'vigencia' : task === 'producao' ? 'year' : task === 'lotacoes_ativas' ? '' : 'quad';
    period.innerHTML = kind ? (options[kind] || '') : '';
    period.disabled = !kind;
    period.dataset.kind = kind;
    setText(form.label, kind === 'vigencia' ? 'Vigência' : kind === 'year' ? 'Ano' : 'Quadrimestre');
    byId(form.report).disabled = task !== 'orvalis360';
    if (form.limit) followLoadOptions(task);
  }

  // The manual form's load options: the whole quadrimestre and the page
  // timeout belong to the indicator loads; the page size to every load that
  // reads one, within that load's own bounds.
  var LIMIT_BOUNDS = { orvalis360: [1, 100000], tarnel_360: [1, 100000], producao: [100, 50000], pbf_saude: [1, 50000] };
  function followLoadOptions(task) {
    var indicator = task === 'orvalis360' || task === 'tarnel_360';
    var force = byId('manualForceFullQuad');
    force.disabled = !indicator;
    if (!indicator) force.checked = false;
    var timeout = byId('manualTimeout');
    timeout.disabled = !indicator;
    if (!indicator) timeout.value = '';
    var limit = byId('manualLimit');
    var bounds = LIMIT_BOUNDS[task];
    limit.disabled = !bounds;
    if (!bounds) limit.value = '';
    else { limit.min = String(bounds[0]); limit.max = String(bounds[1]); }
  }

  // A whole number typed in a field, or null when the field is empty or off.
  function wholeNumber(id) {
    var field = byId(id);
    var text = field.disabled ? '' : field.value.trim();
    return /^\d+$/.test(text) ? Number(text) : null;
  }

  // The request of a form: the task, the client, the period under its own key, the report.
  function formBody(form) {
    var task = byId(form.task).value;
    var period = byId(form.period);
    var body = { task: task, base: byId(form.base).value };
    if (period.dataset.kind === 'vigencia') body.vigencia = period.value;
    else if (period.dataset.kind === 'year') body.year = period.value;
    else if (period.dataset.kind === 'quad') body.quad = period.value;
    if (task === 'orvalis360') body.report = byId(form.report).value;
    if (form.limit) {
      if (!byId('manualForceFullQuad').disabled) body.force_full_quad = byId('manualForceFullQuad').checked;
      var limit = wholeNumber('manualLimit');
      if (limit !== null) body.limit = limit;
      var timeout = wholeNumber('manualTimeout');
      if (timeout !== null) body.timeout = timeout;
    }
    return body;
  }

  var MANUAL = { task: 'manualTask', base: 'manualBase', period: 'manualQuad', label: 'manualQuadLabel', report: 'manualReport',
                 limit: true };
  var TRUNCATE = { task: 'truncateTask', base: 'truncateBase', period: 'truncatePeriod', label: 'truncatePeriodLabel',
                   report: 'truncateReport' };
  byId('manualTask').addEventListener('change', function () { followTask(MANUAL); });
  followTask(MANUAL);

  // The truncate form offers the manual form's clients and reports and the
  // tasks that store data (the active professionals' load stores none).
  function copyOptions(from, to, keep) {
    [].forEach.call(byId(from).options, function (o) {
      if (keep && !keep(o.value)) return;
      var copy = document.createElement('option');
      copy.value = o.value;
      copy.textContent = o.textContent;
      byId(to).appendChild(copy);
    });
  }
  copyOptions('manualBase', 'truncateBase');
  copyOptions('manualTask', 'truncateTask', function (v) { return v !== 'lotacoes_ativas'; });
  copyOptions('manualReport', 'truncateReport');
  byId('truncateBase').disabled = !eligible;
  byId('truncateButton').disabled = !eligible;
  byId('truncateTask').addEventListener('change', function () { followTask(TRUNCATE); });
  followTask(TRUNCATE);

  function answerText(res, fallback) {
    var d = res.data || {};
    var text = d.message || fallback;
    if (d.errors && d.errors.length) text += ' ' + d.errors.join(' | ');
    if (d.skipped && d.skipped.length) text += ' Fora: ' + d.skipped.join(' | ');
    return text;
  }

  function selectedText(id) {
    var sel = byId(id);
    return sel.selectedIndex >= 0 ? sel.options[sel.selectedIndex].textContent : '';
  }

  byId('quorvelTruncateForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var body = formBody(TRUNCATE);
    var all = /^(all|todos)$/i.test(body.base);
    var what = selectedText('truncateTask') + ' de ' + selectedText('truncatePeriod') +
      (body.report ? ' (' + selectedText('truncateReport') + ')' : '');
    var whom = all ? 'de todos os clientes aptos' : 'do cliente ' + selectedText('truncateBase');
    // An indicator load run later brings back only the open month unless it reloads the whole quadrimestre.
    var indicator = body.task === 'orvalis360' || body.task === 'tarnel_360';
    var back = indicator ? ' Os meses já fechados do quadrimestre só voltam com um disparo manual que marque' +
      ' "Recarregar o quadrimestre inteiro"; sem essa opção, a carga traz de volta só o mês em aberto.' : '';
    if (!window.confirm('Apagar os dados de ' + what + ' ' + whom + '? Esta ação não pode ser desfeita.' + back)) return;
    setText('quorvelTruncateResult', 'Truncando...');
    byId('quorvelTruncateResult').className = 'small mt-2 mb-0';
    post('/painel/quorvel_cargas/truncate', body).then(function (res) {
      var ok = res.ok && (res.data || {}).status !== false;
      setText('quorvelTruncateResult', answerText(res, ok ? 'Truncagem concluída.' : 'Truncagem recusada.'));
      byId('quorvelTruncateResult').className = 'small mt-2 mb-0 ' + (ok ? 'text-success' : 'text-danger');
      return refresh();
    }).catch(function (e) { setText('quorvelTruncateResult', 'Falha na truncagem: ' + window.Respostas.textoDe(e)); });
  });

  byId('quorvelManualForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var body = formBody(MANUAL);
    setText('quorvelManualResult', 'Enviando...');
    post('/painel/quorvel_cargas/manual', body).then(function (res) {
      var d = res.data || {};
      if (res.ok) followDispatched(d);
      setText('quorvelManualResult', answerText(res, res.ok ? 'Disparo enviado.' : 'Disparo recusado.'));
      // a call the service did not answer in time may still start its load: not told as refused
      var tone = res.ok ? 'text-success' : (d.pode_iniciar ? 'text-warning' : 'text-danger');
      byId('quorvelManualResult').className = 'small mt-2 mb-0 ' + tone;
      return refresh();
    }).catch(function (e) { setText('quorvelManualResult', 'Falha no disparo: ' + window.Respostas.textoDe(e)); });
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
      .catch(function (e) { setText('quorvelConfigResult', 'Falha ao salvar: ' + window.Respostas.textoDe(e)); });
  });

  refresh();
})();
