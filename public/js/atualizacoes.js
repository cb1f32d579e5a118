// The updates page: reads the update status, forces a check, downloads and
// applies the offered package, and follows the progress while an operation
// runs; a reading that fails (the services restart while an update is
// applied) is read again at the same pace until one succeeds. The two
// routes that change the installation carry the session token.
(function () {
  'use strict';

  var STATUS_TEXT = {
    idle: 'Nenhuma atualização em andamento',
    downloading: 'Baixando',
    ready: 'Pacote pronto para aplicar',
    applying: 'Aplicando atualização',
    installed: 'Atualização instalada',
    rolled_back: 'Atualização desfeita',
    failed: 'Falhou',
    unavailable: 'Canal indisponível',
    error: 'Erro'
  };

  var $ = function (id) { return document.getElementById(id); };
  var FOLLOW_MS = 3000;
  var timer = null;
  var busy = false;
  // Whether the error line holds a failed reading's words (the next good
  // reading clears them) rather than a failed action's.
  var readFailed = false;

  function readAgainIn(ms) {
    clearTimeout(timer);
    timer = setTimeout(refresh, ms);
  }

  function text(id, value) { $(id).textContent = value == null ? '' : String(value); }

  function when(iso) {
    if (!iso) return '—';
    var d = new Date(iso);
    return isNaN(d.getTime()) ? String(iso) : d.toLocaleString('pt-BR');
  }

  // Whole seconds as "1 h 2 min 3 s" (leading zero parts left out).
  function duration(seconds) {
    var s = Math.max(0, Math.round(Number(seconds)));
    var h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), r = s % 60;
    if (h) return h + ' h ' + m + ' min ' + r + ' s';
    if (m) return m + ' min ' + r + ' s';
    return r + ' s';
  }

  var ESTIMATE_SOURCE = { previous_success: 'pela duração da última atualização concluída' };

  function estimateText(state) {
    if (state.estimate_seconds == null) return '';
    var source = state.estimate_source ? ' (' + (ESTIMATE_SOURCE[state.estimate_source] || state.estimate_source) + ')' : '';
    return 'Duração estimada: ' + duration(state.estimate_seconds) + source;
  }

  function request(method, path) {
    var headers = { 'Accept': 'application/json', 'X-Requested-With': 'XMLHttpRequest' };
    if (method === 'POST') headers['X-CSRF-Token'] = typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '';
    return window.Respostas.pedir(path, { method: method, headers: headers }).then(function (r) {
      if (!r.ok) throw window.Respostas.erro(r);
      return r.corpo;
    });
  }

  function show(state) {
    var status = state.status || 'idle';
    text('updInstalled', state.installed_version || '—');
    var label = $('updStatus');
    label.textContent = STATUS_TEXT[status] || status;
    label.dataset.status = status;
    label.classList.remove('q-falha');
    text('updMessage', state.message || '');
    text('updVersion', state.version ? 'Versão ' + state.version : '');
    var check = state.last_check || {};
    text('updChecked', when(check.checked_at));
    text('updCheckMessage', check.message || (check.latest_version ? 'Versão oferecida: ' + check.latest_version : ''));
    text('updAvailable', check.available ? 'Nova versão disponível: ' + check.latest_version : '');
    var progress = state.progress;
    var box = $('updProgressBox');
    if (progress && progress.total) {
      var pct = Math.min(100, Math.round((progress.completed * 100) / progress.total));
      box.hidden = false;
      $('updProgressBar').style.width = pct + '%';
      text('updProgressText', pct + '% (' + progress.completed + ' de ' + progress.total + ' ' +
        (progress.unit === 'files' ? 'arquivos' : 'bytes') + ')');
    } else {
      box.hidden = true;
      text('updProgressText', '');
    }
    text('updEstimate', estimateText(state));
    text('updElapsed', state.elapsed_seconds == null ? '' : 'Tempo decorrido: ' + duration(state.elapsed_seconds));
    var running = status === 'downloading' || status === 'applying';
    var enabled = state.enabled !== false;
    $('updCheck').disabled = busy || running || !enabled;
    $('updDownload').disabled = busy || running || !enabled || !check.available;
    $('updApply').disabled = busy || running || !enabled || status !== 'ready';
    if (readFailed) { text('updError', ''); readFailed = false; }
    if (running) readAgainIn(FOLLOW_MS);
    else { clearTimeout(timer); timer = null; }
  }

  function refresh() {
    return request('GET', '/api/admin/updates/status').then(show).catch(function (e) {
      // The situation could not be read: said where it is shown, with nothing
      // of the last reading (its progress, its message, its buttons) left as
      // if it were current, and read again.
      var said = window.Respostas.textoDe(e);
      var label = $('updStatus');
      label.textContent = said;
      label.dataset.status = 'unread';
      label.classList.add('q-falha');
      ['updMessage', 'updVersion', 'updCheckMessage', 'updAvailable', 'updEstimate', 'updElapsed', 'updProgressText']
        .forEach(function (id) { text(id, ''); });
      text('updInstalled', '—');
      text('updChecked', '—');
      $('updProgressBox').hidden = true;
      ['updCheck', 'updDownload', 'updApply'].forEach(function (id) { $(id).disabled = true; });
      var again = window.Respostas.passageira(e);
      text('updError', again ? window.Respostas.novaTentativa(said, FOLLOW_MS) : said);
      readFailed = true;
      if (again) readAgainIn(FOLLOW_MS);
      else { clearTimeout(timer); timer = null; }
    });
  }

  function act(method, path) {
    busy = true;
    text('updError', '');
    readFailed = false;
    ['updCheck', 'updDownload', 'updApply'].forEach(function (id) { $(id).disabled = true; });
    return request(method, path)
      .catch(function (e) { text('updError', window.Respostas.textoDe(e)); })
      .then(function () { busy = false; return refresh(); });
  }

  $('updCheck').addEventListener('click', function () { act('GET', '/api/admin/updates/check'); });
  $('updDownload').addEventListener('click', function () { act('POST', '/api/admin/updates/download'); });
  $('updApply').addEventListener('click', function () {
    if (window.confirm('Aplicar a atualização agora? Os serviços serão reiniciados pelo auxiliar da instalação.')) {
      act('POST', '/api/admin/updates/apply');
    }
  });
  refresh();
})();
