// The WhatsApp console: loads the summary, the queue, the clients, the
// consumption details and the audit from the console endpoint, opens the
// conversation of an audited phone and switches automatic sending per
// client and service; a reading that failed for a reason that passes is
// read again by itself. Every text from the server is written as text.
(function () {
  'use strict';
  const ENDPOINT = '/painel/whatsapp_api/wpp_integrations';
  const root = document.getElementById('wppConsole');
  if (!root) return;
  const form = document.getElementById('wppFilters');
  const tokenInput = form.querySelector('input[name="csrf_token"]');
  const statusLine = document.getElementById('wppStatus');
  const offsets = { clients: 0, details: 0, audit: 0 };
  const R = window.Respostas;

  function filters() {
    const values = {};
    for (const id of ['data_inicio', 'data_fim', 'cliente', 'valor_msg', 'busca']) {
      values[id] = document.getElementById(id).value;
    }
    return values;
  }

  async function read(action, extra) {
    const params = new URLSearchParams(Object.assign({ ajax_action: action }, filters(), extra || {}));
    const r = await R.pedir(ENDPOINT + '?' + params.toString(), { headers: { 'X-Requested-With': 'XMLHttpRequest' } });
    if (!r.ok) throw R.erro(r);
    return r.corpo;
  }

  async function post(values, retried) {
    const params = new URLSearchParams(Object.assign({}, filters(), values, { csrf_token: tokenInput.value }));
    const r = await fetch(ENDPOINT, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'X-Requested-With': 'XMLHttpRequest', Accept: 'application/json' },
      body: params.toString(),
    }).then(R.ler, R.semRede);
    const body = r.corpo && typeof r.corpo === 'object' ? r.corpo : {};
    if (r.status >= 400 && body.csrf_token && !retried) {
      tokenInput.value = body.csrf_token;
      return post(values, true);
    }
    return { ok: r.ok, body: r.ok ? body : Object.assign({}, body, { message: r.msg }) };
  }

  function el(tag, text, className) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function row(cells) {
    const tr = document.createElement('tr');
    for (const cell of cells) {
      if (cell instanceof Node) {
        const td = document.createElement('td');
        td.appendChild(cell);
        tr.appendChild(td);
      } else {
        tr.appendChild(el('td', cell));
      }
    }
    return tr;
  }

  // 2025-05-31 as 31/05/2025.
  function isoDate(v) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(v || ''));
    return m ? `${m[3]}/${m[2]}/${m[1]}` : String(v || '-');
  }

  function say(text, failed) {
    statusLine.textContent = text || '';
    statusLine.className = 'small ' + (failed ? 'text-danger' : 'text-success');
  }

  function renderSummary(s) {
    const cards = [
      ['Clientes', s.total_clientes_br], ['Ativos', s.total_ativos_br], ['e-SUS enviando', s.total_esus_ativo_br],
      ['SISREG enviando', s.total_sisreg_ativo_br], ['Pesquisa enviando', s.total_satisfacao_ativo_br],
      ['Tentativas', s.total_tentativas_br], ['Sucesso', s.total_sucesso_br], ['Falhas', s.total_falha_br],
      ['Falhas e-SUS', s.total_falha_esus_br], ['Falhas SISREG', s.total_falha_sisreg_br],
      ['Falhas pesquisa', s.total_falha_satisfacao_br], ['Custo', s.custo_total_br], ['Valor por mensagem', s.valor_msg_br],
    ];
    const box = document.getElementById('wppSummary');
    box.replaceChildren();
    for (const [label, value] of cards) {
      const card = el('div', null, 'wpp-card');
      card.appendChild(el('div', label, 'wpp-card-label'));
      card.appendChild(el('div', value, 'wpp-card-value'));
      box.appendChild(card);
    }
    document.getElementById('wppPeriodo').textContent = s.periodo_label;
  }

  // The appointment a queued message or a send belongs to: its id, its event
  // and, for a send, the appointment's date and time.
  function agenda(r) {
    const parts = [r.agenda_id, r.evento, [r.data_agenda, r.hora_agenda].filter((v) => v && v !== '-').join(' ')]
      .filter((v) => v && v !== '-');
    return parts.length ? parts.join(' · ') : '-';
  }

  function renderQueue(q) {
    const w = q.worker || {};
    const worker = document.getElementById('wppWorker');
    worker.replaceChildren(el('span', w.active ? 'Worker ativo' : 'Worker parado', w.active ? 'wpp-worker-on' : 'wpp-worker-off'),
      document.createTextNode(' · status ' + (w.status || '-') + ' · último sinal ' + (w.heartbeat_at_br || '-') +
        ' · ' + q.total_active_br + ' na fila'));
    const counts = document.getElementById('wppQueueCounts');
    counts.replaceChildren(...(q.counts || []).map((c) => row([c.service_type, c.status_label, c.total_br])));
    const next = q.next;
    document.getElementById('wppQueueNext').textContent = next
      ? `${next.integration_name} · ${next.service_type} · ${next.paciente} · ${next.telefone} · ${next.status_label} · ` +
        `tentativa ${next.attempts_label} · ${next.next_attempt_at_br}` : '-';
    document.getElementById('wppQueueRetryTotal').textContent = `(${q.total_error_retry_br})`;
    document.getElementById('wppQueueRetrying').replaceChildren(...(q.retrying || []).map((r) =>
      row([r.integration_name, r.service_type, r.paciente, r.telefone, agenda(r), r.status_label, r.attempts_label,
        r.next_attempt_at_br, r.last_error])));
    document.getElementById('wppQueueFailed').replaceChildren(...(q.failed || []).map((r) =>
      row([r.integration_name, r.service_type, r.paciente, r.telefone, agenda(r), r.attempts_label, r.queued_at_br,
        r.updated_at_br, r.last_error])));
  }

  function toggle(client, field, service) {
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'form-check-input wpp-toggle';
    box.checked = Boolean(client[field]) && Boolean(client[service]);
    box.dataset.integrationId = String(client.id);
    box.dataset.field = field;
    box.setAttribute('aria-label', `${field} ${client.name}`);
    box.addEventListener('change', async () => {
      box.disabled = true;
      try {
        const { ok, body } = await post({
          ajax_action: 'toggle_connection', integration_id: String(client.id), field, value: box.checked ? '1' : '0',
        });
        say(body.message, !ok);
        if (!ok) box.checked = !box.checked;
      } catch (e) {
        box.checked = !box.checked;
        say(R.textoDe(e), true);
      } finally {
        box.disabled = false;
      }
    });
    return box;
  }

  function more(id, page) {
    document.getElementById(id).classList.toggle('d-none', !page.has_more);
  }

  async function loadClients(append) {
    if (!append) offsets.clients = 0;
    const page = await read('clients', { offset: offsets.clients });
    const body = document.getElementById('wppClients');
    if (!append) body.replaceChildren();
    for (const c of page.rows) {
      const tr = row([c.name, toggle(c, 'esus_whatsapp_active', 'esus_active'),
        toggle(c, 'sisreg_whatsapp_active', 'sisreg_active'),
        toggle(c, 'satisfaction_whatsapp_active', 'satisfaction_active'),
        c.total_sucesso_br, c.total_tentativas_br, c.total_falha_br, c.custo_br, c.ultimo_envio_br]);
      tr.dataset.integrationId = String(c.id);
      body.appendChild(tr);
    }
    offsets.clients = page.next_offset;
    more('wppClientsMore', page);
  }

  async function loadDetails(append) {
    if (!append) offsets.details = 0;
    const page = await read('details', { offset: offsets.details });
    const body = document.getElementById('wppDetails');
    if (!append) body.replaceChildren();
    for (const d of page.rows) {
      body.appendChild(row([d.integration_name, d.service_type, d.total_sucesso_br, d.total_tentativas_br,
        d.total_falha_br, d.custo_br, d.primeiro_envio_br, d.ultimo_envio_br]));
    }
    offsets.details = page.next_offset;
    more('wppDetailsMore', page);
  }

  async function openConversation(integration, phone) {
    const panel = document.getElementById('wppConversationPanel');
    const chat = document.getElementById('wppConversation');
    const conv = await read('conversation', { integration_name: integration, telefone: phone });
    panel.classList.remove('d-none');
    document.getElementById('wppConversationInfo').textContent =
      `${conv.integration_name} · ${conv.telefone_br} · ${conv.total_sent} enviadas · ${conv.total_received} recebidas`;
    document.getElementById('wppConversationPeriod').textContent =
      `De ${isoDate(conv.data_inicio)} a ${isoDate(conv.data_fim)} · ${conv.total_messages} mensagens`;
    chat.replaceChildren();
    for (const m of conv.messages) {
      const bubble = el('div', null, 'wpp-bubble ' + m.direction);
      bubble.dataset.itemId = m.id;
      bubble.appendChild(el('div', m.text, 'wpp-bubble-text'));
      const meta = el('div', `${m.direction_label} · ${m.created_at_br} · ${m.meta} · ` +
        (m.agenda_id ? `agenda ${m.agenda_id} · ` : ''), 'wpp-bubble-meta');
      meta.appendChild(el('span', m.status_label, m.status_class));
      bubble.appendChild(meta);
      const details = el('details');
      details.appendChild(el('summary', m.details_label, 'wpp-bubble-meta'));
      details.appendChild(el('pre', m.details, 'wpp-bubble-meta'));
      bubble.appendChild(details);
      chat.appendChild(bubble);
    }
    panel.scrollIntoView({ block: 'nearest' });
  }

  async function loadAudit(append) {
    if (!append) offsets.audit = 0;
    const page = await read('audit', { offset: offsets.audit });
    const body = document.getElementById('wppAudit');
    if (!append) body.replaceChildren();
    for (const a of page.rows) {
      const open = el('button', 'Conversa', 'btn btn-sm btn-outline-success wpp-open-chat');
      open.type = 'button';
      open.addEventListener('click', () => openConversation(a.integration_name, a.telefone).catch((e) => say(R.textoDe(e), true)));
      // The status cell opens the answer of the send as it was stored.
      const status = el('details');
      const label = el('summary', a.status_code === null || a.status_code === undefined ? a.status_label
        : `${a.status_label} (${a.status_code})`, a.status_class);
      status.appendChild(label);
      status.appendChild(el('pre', a.response_body, 'wpp-response'));
      const tr = row([a.created_at_br, a.integration_name, a.service_type, a.telefone, agenda(a),
        el('div', a.mensagem, 'wpp-message'), status, a.custo_br, a.chat_received_total_br, open]);
      tr.dataset.auditId = String(a.id);
      body.appendChild(tr);
    }
    document.getElementById('wppAuditTotal').textContent = `(${page.loaded_total} de ${page.total_rows})`;
    offsets.audit = page.next_offset;
    more('wppAuditMore', page);
  }

  // A part of the console that could not be read: its words in the place of
  // its cards or tables, with no "more" button or count of an earlier reading.
  function failedIn(ids, text) {
    for (const id of ids) R.emLugar(document.getElementById(id), text);
  }

  const PARTS = [
    [async () => renderSummary(await read('summary')), ['wppSummary'], []],
    [async () => renderQueue(await read('queue')), ['wppQueueCounts', 'wppQueueRetrying', 'wppQueueFailed'],
      ['wppWorker', 'wppQueueNext', 'wppQueueRetryTotal']],
    [() => loadClients(false), ['wppClients'], ['wppClientsMore']],
    [() => loadDetails(false), ['wppDetails'], ['wppDetailsMore']],
    [() => loadAudit(false), ['wppAudit'], ['wppAuditMore', 'wppAuditTotal']],
  ];

  // A console that could not be read for a reason that passes (no answer,
  // the server or its database away) is read again by itself; a refusal or
  // an ended session is not.
  const REREAD_MS = 15000;
  let reread = null;

  async function loadAll() {
    clearTimeout(reread);
    root.dataset.state = 'loading';
    let first = '';
    let again = false;
    try {
      for (const [load, places, stale] of PARTS) {
        try {
          await load();
        } catch (e) {
          const text = R.textoDe(e);
          failedIn(places, text);
          for (const id of stale) {
            const node = document.getElementById(id);
            if (node.tagName === 'BUTTON') node.classList.add('d-none'); else node.textContent = '-';
          }
          if (!first) first = text;
          if (R.passageira(e)) again = true;
        }
      }
      if (again) reread = setTimeout(loadAll, REREAD_MS);
      say(again ? R.novaTentativa(first, REREAD_MS) : first, Boolean(first));
    } finally {
      root.dataset.state = 'ready';
    }
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    loadAll();
  });
  document.getElementById('wppClientsMore').addEventListener('click', () => loadClients(true).catch((e) => say(R.textoDe(e), true)));
  document.getElementById('wppDetailsMore').addEventListener('click', () => loadDetails(true).catch((e) => say(R.textoDe(e), true)));
  document.getElementById('wppAuditMore').addEventListener('click', () => loadAudit(true).catch((e) => say(R.textoDe(e), true)));
  loadAll();
}());
