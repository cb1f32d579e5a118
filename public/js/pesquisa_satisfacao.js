// The satisfaction survey page: reads the dashboard of the chosen period and
// filters, pages the survey log through the server (DataTables parameters),
// links the CSV of what is shown, and keeps the client's send lists. Every
// text from the server is placed as text, never as markup.
(function () {
  'use strict';
  var root = document.getElementById('surveyPage');
  if (!root) return;
  var byId = function (id) { return document.getElementById(id); };
  var log = { draw: 0, start: 0, length: 25, column: 0, dir: 'desc', total: 0 };
  var pending = 0;

  function pad(n) { return n < 10 ? '0' + n : String(n); }
  function iso(d) { return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()); }
  (function defaultPeriod() {
    var now = new Date();
    byId('surveyStart').value = iso(new Date(now.getFullYear(), now.getMonth(), 1));
    byId('surveyEnd').value = iso(new Date(now.getFullYear(), now.getMonth() + 1, 0));
  })();

  function message(text, isError) {
    var box = byId('surveyMessage');
    box.textContent = text || '';
    box.classList.toggle('is-error', !!isError);
  }

  function cell(row, text, className) {
    var td = document.createElement('td');
    td.textContent = text == null ? '' : String(text);
    if (className) td.className = className;
    row.appendChild(td);
    return td;
  }

  function scope() {
    var p = new URLSearchParams();
    p.set('data_inicio', byId('surveyStart').value);
    p.set('data_fim', byId('surveyEnd').value);
    [['unidade', 'surveyUnit'], ['equipe', 'surveyTeam'], ['cargo', 'surveyRole'], ['profissional', 'surveyProfessional']]
      .forEach(function (f) { if (byId(f[1]).value) p.set(f[0], byId(f[1]).value); });
    return p;
  }

  var R = window.Respostas;

  // The answer's body, or a rejection that carries the failure in words.
  function readJson(r) {
    if (!r.ok) throw R.erro(r);
    return r.corpo;
  }

  function get(url) {
    return R.pedir(url).then(readJson);
  }

  // A read that failed: its words in each table's (or list's) place, then
  // passed on to the page's message line.
  function failIn(ids) {
    return function (e) {
      ids.forEach(function (id) { R.emLugar(byId(id), R.textoDe(e)); });
      throw e;
    };
  }

  function post(url, fields) {
    var body = new URLSearchParams(fields);
    body.set('csrf_token', typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '');
    return fetch(url, {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' }, body: body,
    }).then(R.ler, R.semRede).then(readJson);
  }

  function fillSelect(id, values) {
    var select = byId(id);
    var current = select.value;
    while (select.options.length > 1) select.remove(1);
    (values || []).forEach(function (v) {
      var o = document.createElement('option');
      o.value = v;
      o.textContent = v;
      select.appendChild(o);
    });
    select.value = (values || []).indexOf(current) >= 0 ? current : '';
  }

  function number(v, digits) {
    if (v == null) return '-';
    return Number(v).toLocaleString('pt-BR', { minimumFractionDigits: digits, maximumFractionDigits: digits });
  }

  function cards(summary) {
    var list = [
      ['Atendimentos', summary.total], ['Enviadas', summary.sent], ['Respondidas', summary.responded],
      ['Taxa de resposta', number(summary.response_rate, 1) + '%'], ['Nota média', number(summary.avg_score, 2)],
      ['NPS', number(summary.nps, 1)], ['Promotores', summary.promoters], ['Neutros', summary.neutrals],
      ['Detratores', summary.detractors], ['Pendentes', summary.pending], ['Falhas', summary.failed],
      ['Expiradas', summary.expired], ['Não enviadas', summary.not_sent],
    ];
    var box = byId('surveyCards');
    box.replaceChildren();
    list.forEach(function (item) {
      var card = document.createElement('div');
      card.className = 'survey-card';
      card.dataset.card = item[0];
      var label = document.createElement('div');
      label.className = 'survey-card-label';
      label.textContent = item[0];
      var value = document.createElement('div');
      value.className = 'survey-card-value';
      value.textContent = item[1] == null ? '-' : String(item[1]);
      card.append(label, value);
      box.appendChild(card);
    });
  }

  function groups(id, list, kind) {
    var body = byId(id).querySelector('tbody');
    body.replaceChildren();
    var top = Math.max.apply(null, [1].concat((list || []).map(function (g) { return g.total; })));
    (list || []).forEach(function (g) {
      var tr = document.createElement('tr');
      cell(tr, g.label);
      cell(tr, g.total);
      cell(tr, g.responded);
      cell(tr, number(g.response_rate, 1) + '%');
      cell(tr, number(g.avg_score, 2));
      if (kind === 'dated') {
        var bar = document.createElement('div');
        bar.className = 'survey-bar';
        bar.style.width = Math.round((g.total / top) * 100) + '%';
        cell(tr, '').appendChild(bar);
      }
      body.appendChild(tr);
    });
  }

  var BUCKETS = { promotor: 'Promotor', neutro: 'Neutro', detrator: 'Detrator', sem_nota: 'Sem nota' };

  // A score's bucket as the small coloured tag the comments and the log share.
  function bucketTag(bucket, text) {
    var key = String(bucket || 'sem_nota').replace(/[^a-z_]/g, '');
    var tag = document.createElement('span');
    tag.className = 'survey-bucket survey-bucket-' + key;
    tag.dataset.bucket = key;
    tag.textContent = text;
    return tag;
  }

  function comments(list) {
    var box = byId('surveyComments');
    box.replaceChildren();
    if (!list || !list.length) {
      var empty = document.createElement('li');
      empty.textContent = 'Nenhum comentário no período.';
      box.appendChild(empty);
      return;
    }
    list.forEach(function (c) {
      var li = document.createElement('li');
      li.dataset.commentId = String(c.id);
      var text = document.createElement('div');
      text.className = 'survey-comment-text';
      text.textContent = c.text;
      text.appendChild(bucketTag(c.bucket, c.score == null ? 'sem nota' : 'nota ' + c.score));
      var meta = document.createElement('div');
      meta.className = 'survey-comment-meta';
      meta.textContent = [c.paciente_nome, c.profissional_nome, c.unidade_nome, c.response_at].filter(Boolean).join(' · ');
      li.append(text, meta);
      box.appendChild(li);
    });
  }

  function loadDashboard() {
    return get('/painel/pesquisa_satisfacao/dashboard?' + scope().toString()).then(function (d) {
      var active = byId('surveyActive');
      active.textContent = d.satisfaction_active ? 'Envio ativo' : 'Envio desativado';
      active.className = 'badge ' + (d.satisfaction_active ? 'text-bg-success' : 'text-bg-secondary');
      cards(d.summary || {});
      groups('surveyDaily', d.daily, 'dated');
      groups('surveyMonthly', d.monthly, 'dated');
      groups('surveyUnits', d.units, 'units');
      groups('surveyProfessionals', d.professionals, 'professionals');
      comments(d.comments);
      fillSelect('surveyUnit', d.unit_options);
      fillSelect('surveyTeam', d.team_options);
      fillSelect('surveyRole', d.role_options);
      fillSelect('surveyProfessional', d.professional_options);
      if (d.load_error) message(d.load_error, true);
    }, failIn(['surveyCards', 'surveyDaily', 'surveyMonthly', 'surveyUnits', 'surveyProfessionals', 'surveyComments']));
  }

  // The survey messages sent in the period and their estimated cost.
  function loadConsumo() {
    var p = new URLSearchParams();
    p.set('data_inicio', byId('surveyStart').value);
    p.set('data_fim', byId('surveyEnd').value);
    return get('/painel/pesquisa_satisfacao/whatsapp_consumo_kpi?' + p.toString()).then(function (d) {
      byId('surveyConsumoTotal').textContent = number(d.total_mensagens, 0);
      byId('surveyConsumoValor').textContent = 'R$ ' + number(d.valor_estimado_brl, 3);
      byId('surveyConsumoPeriodo').textContent = (d.periodo_label || '') + ' · R$ ' + number(d.valor_unitario_brl, 3) + ' por mensagem';
    }, function (e) {
      byId('surveyConsumoTotal').textContent = '-';
      byId('surveyConsumoValor').textContent = '-';
      byId('surveyConsumoPeriodo').textContent = R.textoDe(e);
    });
  }

  function logParams() {
    var p = scope();
    p.set('start', String(log.start));
    p.set('length', String(log.length));
    p.set('search[value]', byId('surveySearch').value.trim());
    p.set('order[0][column]', String(log.column));
    p.set('order[0][dir]', log.dir);
    return p;
  }

  function csvLink() {
    var p = logParams();
    p.delete('start');
    p.delete('length');
    p.set('export_csv', '1');
    byId('surveyCsv').href = '/painel/pesquisa_satisfacao/logs?' + p.toString();
  }

  function loadLog() {
    log.draw += 1;
    var p = logParams();
    p.set('draw', String(log.draw));
    csvLink();
    return get('/painel/pesquisa_satisfacao/logs?' + p.toString()).then(function (d) {
      if (d.draw !== log.draw) return;
      var body = byId('surveyLog').querySelector('tbody');
      body.replaceChildren();
      (d.data || []).forEach(function (r) {
        var tr = document.createElement('tr');
        tr.dataset.surveyId = String(r.id);
        [r.atendimento_data, r.paciente_nome, r.unidade_nome, r.profissional_nome, r.status_label, r.sent_at,
          r.response_at, r.response_text].forEach(function (v) { cell(tr, v); });
        var score = cell(tr, r.score == null ? '' : String(r.score), 'survey-score');
        if (r.score != null || (r.bucket && r.bucket !== 'sem_nota')) score.appendChild(bucketTag(r.bucket, BUCKETS[r.bucket] || r.bucket));
        cell(tr, r.match_status);
        cell(tr, r.send_log);
        body.appendChild(tr);
      });
      log.total = d.recordsFiltered || 0;
      var first = log.total ? log.start + 1 : 0;
      byId('surveyLogInfo').textContent = first + '–' + Math.min(log.start + log.length, log.total) + ' de ' + log.total;
      byId('surveyPrev').disabled = log.start <= 0;
      byId('surveyNext').disabled = log.start + log.length >= log.total;
    }, function (e) {
      if (p.get('draw') !== String(log.draw)) return;
      byId('surveyLogInfo').textContent = '';
      byId('surveyPrev').disabled = true;
      byId('surveyNext').disabled = true;
      return failIn(['surveyLog'])(e);
    });
  }

  function ruleRows(id, rules, kind) {
    var body = byId(id).querySelector('tbody');
    body.replaceChildren();
    (rules || []).forEach(function (r) {
      var tr = document.createElement('tr');
      tr.dataset.ruleId = String(r.id);
      cell(tr, kind === 'unit' ? r.nu_cnes : r.documento);
      cell(tr, kind === 'unit' ? r.unit_name : r.professional_name);
      cell(tr, r.updated_at_br);
      var button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn btn-link btn-sm text-danger';
      button.textContent = 'Remover';
      button.dataset.removeRule = kind;
      button.dataset.id = String(r.id);
      cell(tr, '').appendChild(button);
      body.appendChild(tr);
    });
  }

  var ROUTES = {
    unit: { url: '/painel/pesquisa_satisfacao/whatsapp_unit_rules', table: 'surveyUnitRules' },
    professional: { url: '/painel/pesquisa_satisfacao/whatsapp_professional_rules', table: 'surveyProfessionalRules' },
  };

  // A list read that fails says so in the table's place; a refused change keeps the rows.
  function rules(kind, fields, announce) {
    return post(ROUTES[kind].url, fields).then(function (d) {
      ruleRows(ROUTES[kind].table, d.rules, kind);
      if (announce) message(d.message, false);
    }, fields.action === 'list' ? failIn([ROUTES[kind].table]) : function (e) { throw e; });
  }

  // The page's readings are read again by themselves after one that failed
  // for a reason that passes: the places say the cause, the message line
  // when the page reads again.
  var refreshFailed = R.releitura(refresh);
  var logFailed = R.releitura(logOnly);
  var rulesFailed = R.releitura(loadRules);

  function refresh() {
    refreshFailed.parar();
    logFailed.parar();
    pending += 1;
    root.dataset.surveyState = 'loading';
    message('', false);
    log.start = 0;
    return Promise.all([loadDashboard(), loadLog(), loadConsumo()])
      .catch(function (e) { message(refreshFailed(e), true); })
      .then(function () {
        pending -= 1;
        if (!pending) root.dataset.surveyState = 'ready';
      });
  }

  function logOnly() {
    logFailed.parar();
    root.dataset.surveyState = 'loading';
    return loadLog().then(function () {
      if (logFailed.dito && byId('surveyMessage').textContent === logFailed.dito) message('', false);
    }, function (e) { message(logFailed(e), true); })
      .then(function () { root.dataset.surveyState = 'ready'; });
  }

  // The rule lists, each in its table; one that could not be read for a
  // reason that passes says in its place when the page reads it again.
  function loadRules() {
    rulesFailed.parar();
    var tables = [ROUTES.unit.table, ROUTES.professional.table];
    return Promise.all([rules('unit', { action: 'list' }), rules('professional', { action: 'list' })]).then(function () {
      if (rulesFailed.dito && byId('surveyMessage').textContent === rulesFailed.dito) message('', false);
    }, function (e) {
      var said = rulesFailed(e);
      if (R.passageira(e)) tables.forEach(function (id) { if (byId(id).querySelector('.q-falha')) R.emLugar(byId(id), said); });
      message(said, true);
    });
  }

  byId('surveyFilters').addEventListener('submit', function (ev) { ev.preventDefault(); refresh(); });
  byId('surveyPrev').addEventListener('click', function () { log.start = Math.max(0, log.start - log.length); logOnly(); });
  byId('surveyNext').addEventListener('click', function () { log.start += log.length; logOnly(); });
  byId('surveyPageSize').addEventListener('change', function () {
    log.length = Number(byId('surveyPageSize').value) || 25;
    log.start = 0;
    logOnly();
  });
  var searchTimer = null;
  byId('surveySearch').addEventListener('input', function () {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(function () { log.start = 0; logOnly(); }, 300);
  });
  byId('surveyLog').querySelector('thead').addEventListener('click', function (ev) {
    var th = ev.target instanceof Element ? ev.target.closest('th[data-order]') : null;
    if (!th) return;
    var column = Number(th.dataset.order);
    log.dir = log.column === column && log.dir === 'asc' ? 'desc' : 'asc';
    log.column = column;
    byId('surveyLog').querySelectorAll('th[data-order]').forEach(function (h) {
      h.classList.toggle('is-sorted', h === th);
      h.dataset.dir = h === th ? (log.dir === 'asc' ? '▲' : '▼') : '';
    });
    log.start = 0;
    logOnly();
  });
  byId('surveyUnitForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    rules('unit', { action: 'save', nu_cnes: byId('surveyUnitCnes').value, unit_name: byId('surveyUnitName').value }, true)
      .then(function () { byId('surveyUnitForm').reset(); })
      .catch(function (e) { message(R.textoDe(e), true); });
  });
  byId('surveyProfessionalForm').addEventListener('submit', function (ev) {
    ev.preventDefault();
    rules('professional', { action: 'save', documento: byId('surveyProfessionalDoc').value,
      professional_name: byId('surveyProfessionalName').value }, true)
      .then(function () { byId('surveyProfessionalForm').reset(); })
      .catch(function (e) { message(R.textoDe(e), true); });
  });
  root.addEventListener('click', function (ev) {
    var button = ev.target instanceof Element ? ev.target.closest('[data-remove-rule]') : null;
    if (!button) return;
    rules(button.dataset.removeRule, { action: 'delete', id: button.dataset.id }, true)
      .catch(function (e) { message(R.textoDe(e), true); });
  });

  loadRules();
  refresh();
})();
