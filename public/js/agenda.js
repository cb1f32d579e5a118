// The staff page of the booking agenda: slot ranges (filtered, edited many
// at once) and their PEC synchronisation, a professional's periods, the
// service catalogue (edited, switched off, searched in SIGTAP, seeded from
// the CBOs), the citizens' requests (filtered, refused, each with its
// history), the open-request rule and the citizens' link. Every value goes
// in as text.
(function () {
  'use strict';

  var R = window.Respostas;
  var base = typeof DEFAULT_BASE === 'string' ? DEFAULT_BASE : '';
  var state = { vagas: null, servicos: [], profissional: null, blocos: [] };

  function $(id) { return document.getElementById(id); }

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function row(cells) {
    var tr = document.createElement('tr');
    cells.forEach(function (c) {
      var td = document.createElement('td');
      if (c instanceof Node) td.appendChild(c); else td.textContent = c === null || c === undefined ? '' : String(c);
      tr.appendChild(td);
    });
    return tr;
  }

  function say(text, error) {
    var box = $('agMessage');
    box.textContent = text || '';
    box.classList.toggle('is-error', !!error);
  }

  function dataBr(iso) {
    if (!iso) return '';
    var p = String(iso).slice(0, 10).split('-');
    return p.length === 3 ? p[2] + '/' + p[1] + '/' + p[0] : String(iso);
  }

  function periodo(inicio, fim) {
    return fim ? dataBr(inicio) + ' a ' + dataBr(fim) : 'a partir de ' + dataBr(inicio);
  }

  function hours(a, b) { return String(a || '').slice(0, 5) + ' às ' + String(b || '').slice(0, 5); }

  function api(path, body) {
    var query = new URLSearchParams();
    if (base) query.set('base', base);
    var options = { credentials: 'same-origin', headers: { 'Accept': 'application/json' } };
    if (body !== undefined) {
      options.method = 'POST';
      options.headers['Content-Type'] = 'application/json';
      options.headers['X-CSRF-Token'] = typeof CSRF_TOKEN === 'string' ? CSRF_TOKEN : '';
      body.base = base;
      options.body = JSON.stringify(body);
    } else if (path.indexOf('?') >= 0) {
      var extra = new URLSearchParams(path.slice(path.indexOf('?') + 1));
      extra.forEach(function (v, k) { query.set(k, v); });
      path = path.slice(0, path.indexOf('?'));
    }
    var url = '/painel/agenda/' + path + (body === undefined && query.toString() ? '?' + query.toString() : '');
    return fetch(url, options).then(R.ler, R.semRede).then(function (r) {
      if (!r.ok) throw R.erro(r);
      return r.corpo;
    });
  }

  function fail(err) { say(R.textoDe(err), true); }

  // A read that failed: its words in each place it would have drawn (a
  // table's body, or a whole box), and on the message line.
  // Given the reading's `again` (Respostas.releitura), a failure that passes
  // is read again by itself, the message line saying when.
  function failIn(places, again) {
    return function (err) {
      var text = R.textoDe(err);
      places.forEach(function (id) { R.emLugar($(id), text); });
      say(again ? again(err) : text, true);
    };
  }

  // A reading's success clears the message line that still says its failure.
  function readAgain(read) {
    var again = R.releitura(read);
    again.leu = function (data) {
      if (again.dito && $('agMessage').textContent === again.dito) say('');
      return data;
    };
    return again;
  }

  // ---------------------------------------------------------------- slot ranges

  var LABELS = [
    ['faixas', 'Faixas do PEC'], ['fora_do_pec', 'Fora do PEC'], ['unidades_pec', 'Unidades no PEC'],
    ['profissionais_pec', 'Profissionais no PEC'], ['periodos', 'Períodos publicados'], ['ativas', 'Faixas com vagas'],
    ['vagas', 'Vagas publicadas'], ['unidades', 'Unidades com vagas'], ['profissionais', 'Profissionais com vagas'],
    ['servicos', 'Atendimentos ofertados'], ['consultas', 'Consultas ofertadas'], ['exames', 'Exames e procedimentos'],
    ['encerram_30d', 'Encerram em 30 dias']
  ];

  function drawResumo(resumo) {
    var host = $('agResumo');
    host.textContent = '';
    LABELS.forEach(function (pair) {
      var card = el('article', 'agenda-card');
      card.dataset.key = pair[0];
      card.appendChild(el('strong', '', resumo && resumo[pair[0]] !== undefined ? resumo[pair[0]] : 0));
      card.appendChild(el('span', '', pair[1]));
      host.appendChild(card);
    });
  }

  var SITUACOES = { publicada: 'Publicada', programada: 'Programada', encerrada: 'Encerrada', desligada: 'Desligada', fora_do_pec: 'Fora do PEC' };

  function options(select, items, value, label) {
    var chosen = select.value;
    while (select.options.length > 1) select.remove(1);
    items.forEach(function (item) {
      var option = el('option', '', label(item));
      option.value = String(value(item));
      select.appendChild(option);
    });
    select.value = chosen;
    if (select.value !== chosen) select.value = '';
  }

  function markedFaixas() {
    return Array.prototype.map.call($('agFaixas').querySelectorAll('tbody input:checked'), function (i) { return Number(i.value); });
  }

  function countMarked() {
    var n = markedFaixas().length;
    $('agFaixasMarcadas').textContent = (n ? n + ' faixa(s) marcada(s).' : 'Nenhuma faixa marcada.') +
      ' Só os campos preenchidos ou marcados para limpar mudam nas faixas marcadas.';
  }

  var TIPOS_DE_FAIXA = { consulta: 'Consulta', exame: 'Exame' };

  function drawVagas(data) {
    state.vagas = data;
    options($('agFiltroUnidade'), data.unidades || [], function (u) { return u.id; }, function (u) { return u.nome + ' (' + u.faixas + ')'; });
    options($('agFiltroProf'), data.profissionais || [], function (p) { return p.id; }, function (p) { return p.nome + ' (' + p.faixas + ')'; });
    options($('agFiltroDia'), data.dias || [], function (d) { return d.id; }, function (d) { return d.nome; });
    options($('agPedUnidade'), data.unidades || [], function (u) { return u.id; }, function (u) { return u.nome; });
    options($('agPedEspecialidade'), data.especialidades || [], function (e) { return e; }, function (e) { return e; });
    var lista = $('agEspecialidades');
    lista.textContent = '';
    (data.especialidades || []).forEach(function (e) { lista.appendChild(el('option')).value = e; });
    drawResumo(data.resumo);
    var oferta = $('agOferta').querySelector('tbody');
    oferta.textContent = '';
    (data.oferta || []).forEach(function (o) {
      var situacao = el('span', 'agenda-situacao-' + o.situacao, SITUACOES[o.situacao] || o.situacao);
      oferta.appendChild(row([o.unidade, o.profissional, o.dia_nome, hours(o.hora_inicio, o.hora_fim), periodo(o.inicio, o.fim),
        o.vagas, (o.servicos || []).map(function (s) { return s.nome; }).join(', '), situacao]));
    });
    drawDemanda(data);
    var faixas = $('agFaixas').querySelector('tbody');
    faixas.textContent = '';
    var dias = {};
    (data.dias || []).forEach(function (d) { dias[d.id] = d.nome; });
    (data.faixas || []).forEach(function (f) {
      var mark = document.createElement('input');
      mark.type = 'checkbox';
      mark.className = 'form-check-input';
      mark.value = String(f.id);
      mark.setAttribute('aria-label', 'Marcar a faixa ' + (dias[f.dia_semana] || '') + ' ' + hours(f.hora_inicio, f.hora_fim));
      mark.addEventListener('change', countMarked);
      var tr = row([mark, f.unidade, f.profissional, f.cbo, dias[f.dia_semana] || '', hours(f.hora_inicio, f.hora_fim),
        f.posicoes, f.vagas, TIPOS_DE_FAIXA[f.tipo] || '', f.especialidade, f.ativo ? 'Sim' : 'Não', f.no_pec ? 'Sim' : 'Não',
        f.equipe, f.duracao_minutos === null || f.duracao_minutos === undefined ? '' : f.duracao_minutos + ' min', f.observacao]);
      tr.dataset.faixa = String(f.id);
      faixas.appendChild(tr);
    });
    $('agFaixasTodas').checked = false;
    countMarked();
    var select = $('agProf');
    var chosen = select.value;
    select.textContent = '';
    select.appendChild(el('option', '', 'Escolha um profissional')).value = '';
    (data.profissionais || []).forEach(function (p) {
      var option = el('option', '', p.nome);
      option.value = String(p.id);
      select.appendChild(option);
    });
    select.value = chosen;
  }

  // The requests that hold a position, per slot range and day (60 days back
  // to 180 ahead), soonest day first.
  function drawDemanda(data) {
    var faixas = {};
    (data.oferta || []).forEach(function (o) { faixas[o.id_vaga] = o; });
    (data.faixas || []).forEach(function (f) { faixas[f.id] = f; });
    var dias = {};
    (data.dias || []).forEach(function (d) { dias[d.id] = d.nome; });
    var linhas = (data.pedidos || []).slice().sort(function (a, b) {
      return String(a.data).localeCompare(String(b.data)) || (Number(a.id_vaga) - Number(b.id_vaga));
    });
    var body = $('agDemanda').querySelector('tbody');
    body.textContent = '';
    linhas.forEach(function (p) {
      var f = faixas[p.id_vaga];
      var tr = f
        ? row([dataBr(p.data), dias[f.dia_semana] || f.dia_nome || '', f.unidade, f.profissional, hours(f.hora_inicio, f.hora_fim), p.n])
        : row([dataBr(p.data), '', 'Faixa ' + p.id_vaga, '', '', p.n]);
      tr.dataset.vaga = String(p.id_vaga);
      tr.dataset.data = String(p.data);
      body.appendChild(tr);
    });
    if (!linhas.length) {
      var vazio = row(['Nenhum pedido ocupando vaga entre 60 dias atrás e 180 dias à frente.']);
      vazio.firstChild.colSpan = 6;
      body.appendChild(vazio);
    }
  }

  function loadVagas() {
    var query = new URLSearchParams();
    [['unidade', 'agFiltroUnidade'], ['profissional', 'agFiltroProf'], ['dia', 'agFiltroDia']].forEach(function (pair) {
      if ($(pair[1]).value !== '') query.set(pair[0], $(pair[1]).value);
    });
    var q = query.toString();
    vagasAgain.parar();
    return api('vagas' + (q ? '?' + q : '')).then(vagasAgain.leu).then(drawVagas)
      .catch(failIn(['agResumo', 'agOferta', 'agDemanda', 'agFaixas', 'agProf'], vagasAgain));
  }
  var vagasAgain = readAgain(loadVagas);

  // One change for every marked slot range: only the fields filled in are
  // sent, and a field marked "Limpar" is sent empty, which clears it.
  function salvarLote(event) {
    event.preventDefault();
    var body = { ids: markedFaixas() };
    if ($('agLoteVagas').value !== '') body.vagas = $('agLoteVagas').value;
    if ($('agLoteTipo').value !== '-') body.tipo = $('agLoteTipo').value;
    [['especialidade', 'agLoteEspecialidade', 'agLoteLimparEspecialidade'], ['observacao', 'agLoteObservacao', 'agLoteLimparObservacao'],
      ['vigencia_inicio', 'agLoteInicio', 'agLoteLimparInicio'], ['vigencia_fim', 'agLoteFim', 'agLoteLimparFim']].forEach(function (c) {
      if ($(c[2]).checked) body[c[0]] = '';
      else if ($(c[1]).value.trim()) body[c[0]] = $(c[1]).value;
    });
    if ($('agLoteAtivo').value !== '') body.ativo = $('agLoteAtivo').value;
    api('salvar', body).then(function (data) {
      say(data.alteradas + ' faixa(s) alterada(s).');
      $('agFaixasForm').reset();
      limpezas();
      return loadVagas();
    }).catch(fail);
  }

  // A field marked to be cleared takes no text.
  function limpezas() {
    Array.prototype.forEach.call(document.querySelectorAll('#agFaixasForm [data-limpa]'), function (box) {
      var campo = $(box.dataset.limpa);
      if (box.checked) campo.value = '';
      campo.disabled = box.checked;
    });
  }

  function sync() {
    var button = $('agSync');
    button.disabled = true;
    say('Lendo a agenda do PEC…');
    api('sincronizar', {}).then(function (data) {
      say('Agenda sincronizada: ' + data.inseridas + ' faixa(s) nova(s), ' + data.atualizadas + ' atualizada(s), ' +
        data.fora_do_pec + ' fora do PEC.');
      return loadVagas().then(loadServicos);
    }).catch(fail).then(function () { button.disabled = false; });
  }

  // ---------------------------------------------------------------- professional

  function checkbox(name, value, label, checked) {
    var wrap = el('label', 'form-check-label');
    var box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'form-check-input';
    box.name = name;
    box.value = String(value);
    box.checked = !!checked;
    wrap.appendChild(box);
    wrap.appendChild(document.createTextNode(' ' + label));
    return wrap;
  }

  function checked(host) {
    return Array.prototype.map.call(host.querySelectorAll('input:checked'), function (i) { return Number(i.value); });
  }

  function drawBlocos() {
    var list = $('agBlocos');
    list.textContent = '';
    var faixas = {};
    ((state.profissional || {}).faixas || []).forEach(function (f) { faixas[f.id] = f; });
    var nomes = {};
    state.servicos.forEach(function (s) { nomes[s.id] = s.nome; });
    state.blocos.forEach(function (b, i) {
      var item = el('li', 'agenda-bloco');
      var labels = b.faixas.map(function (id) { var f = faixas[id] || {}; return (f.dia_nome || '') + ' ' + hours(f.hora_inicio, f.hora_fim); });
      item.appendChild(document.createTextNode(labels.join(', ') + ' — ' + periodo(b.inicio, b.fim) + ' — ' + b.vagas +
        ' vaga(s) — ' + b.servicos.map(function (id) { return nomes[id] || ('#' + id); }).join(', ') + ' '));
      var remove = el('button', 'btn btn-link btn-sm', 'Retirar');
      remove.type = 'button';
      remove.addEventListener('click', function () { state.blocos.splice(i, 1); drawBlocos(); });
      item.appendChild(remove);
      list.appendChild(item);
    });
  }

  function drawServicoChecks() {
    var host = $('agBlocoServicos');
    host.textContent = '';
    var sugerido = (state.profissional || {}).servico_sugerido;
    state.servicos.filter(function (s) { return s.ativo; }).forEach(function (s) {
      host.appendChild(checkbox('servico', s.id, s.nome, s.id === sugerido));
    });
  }

  function loadProfissional() {
    var id = $('agProf').value;
    state.profissional = null;
    state.blocos = [];
    $('agProfFaixas').textContent = '';
    if (!id) { drawBlocos(); return Promise.resolve(); }
    return api('profissional?profissional=' + encodeURIComponent(id)).then(function (data) {
      state.profissional = data;
      data.faixas.forEach(function (f) {
        $('agProfFaixas').appendChild(checkbox('faixa', f.id, f.dia_nome + ' ' + hours(f.hora_inicio, f.hora_fim) + ' (' + f.unidade + ')', false));
      });
      state.blocos = data.configuracoes.filter(function (c) { return c.ativo; }).map(function (c) {
        return { faixas: [c.id_vaga], inicio: c.inicio, fim: c.fim, vagas: c.vagas, servicos: c.servicos.map(function (s) { return s.id; }) };
      });
      drawServicoChecks();
      drawBlocos();
    }).catch(failIn(['agProfFaixas']));
  }

  function addBloco() {
    var bloco = { faixas: checked($('agProfFaixas')), inicio: $('agBlocoInicio').value, fim: $('agBlocoFim').value,
      vagas: $('agBlocoVagas').value, servicos: checked($('agBlocoServicos')) };
    if (!bloco.faixas.length) { say('Escolha ao menos uma faixa do profissional.', true); return; }
    state.blocos.push(bloco);
    say('');
    drawBlocos();
  }

  function configurar() {
    var id = $('agProf').value;
    api('configurar', { profissional: id, blocos: state.blocos }).then(function (data) {
      say('Configuração salva: ' + data.faixas + ' faixa(s), ' + data.periodos + ' período(s).');
      var list = $('agAjustes');
      list.textContent = '';
      (data.ajustes || []).forEach(function (a) {
        list.appendChild(el('li', '', a.faixa + ': ' + a.antes + ' ficou ' + (a.depois || 'sem dias') + ' (' + a.efeito + ') por causa de ' + a.novo + '.'));
      });
      return loadVagas().then(loadProfissional);
    }).catch(fail);
  }

  // ---------------------------------------------------------------- catalogue

  function linkButton(label, cls, onClick) {
    var b = el('button', 'btn btn-link btn-sm' + (cls ? ' ' + cls : ''), label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function idades(min, max) {
    if (min === null && max === null) return 'Todas';
    if (max === null) return 'a partir de ' + min;
    if (min === null) return 'até ' + max;
    return min + ' a ' + max;
  }

  // The fields of the form, as a service record.
  var CAMPOS_DO_SERVICO = [['tipo', 'agServicoTipo'], ['nome', 'agServicoNome'], ['descricao', 'agServicoDescricao'],
    ['ordem', 'agServicoOrdem'], ['cbo_codigo', 'agServicoCboCodigo'], ['cbo_nome', 'agServicoCboNome'],
    ['sigtap_codigo', 'agServicoSigtapCodigo'], ['sigtap_nome', 'agServicoSigtapNome'], ['idade_minima', 'agServicoIdadeMin'],
    ['idade_maxima', 'agServicoIdadeMax'], ['sexo', 'agServicoSexo']];

  function editarServico(s) {
    $('agServicoId').value = s ? String(s.id) : '';
    CAMPOS_DO_SERVICO.forEach(function (pair) {
      var v = s ? s[pair[0]] : '';
      $(pair[1]).value = v === null || v === undefined ? '' : String(v);
    });
    if (!s) $('agServicoTipo').value = 'consulta';
    $('agServicoAtivo').checked = s ? !!s.ativo : true;
    $('agServicoTitulo').textContent = s ? 'Editar “' + s.nome + '”' : 'Novo atendimento';
    $('agServicoSalvar').textContent = s ? 'Salvar alterações' : 'Incluir no catálogo';
    $('agServicoNovo').hidden = !s;
    if (s) $('agServicoForm').scrollIntoView({ block: 'nearest' });
  }

  function dadosDoServico(s) {
    var dados = {};
    CAMPOS_DO_SERVICO.forEach(function (pair) { dados[pair[0]] = s[pair[0]] === null || s[pair[0]] === undefined ? '' : s[pair[0]]; });
    dados.id = s.id;
    return dados;
  }

  function drawServicos(data) {
    state.servicos = data.servicos || [];
    var body = $('agServicos').querySelector('tbody');
    body.textContent = '';
    state.servicos.forEach(function (s) {
      var actions = el('span', 'agenda-row-actions');
      actions.appendChild(linkButton('Editar', '', function () { editarServico(s); }));
      actions.appendChild(linkButton(s.ativo ? 'Desligar' : 'Religar', '', function () {
        var dados = dadosDoServico(s);
        dados.ativo = s.ativo ? 'false' : 'true';
        api('servicos/salvar', dados).then(function (r) {
          say('Atendimento “' + r.servico.nome + '” ' + (r.servico.ativo ? 'religado.' : 'desligado: deixa de ser oferecido.'));
          return loadServicos();
        }).catch(fail);
      }));
      actions.appendChild(linkButton('Excluir', 'text-danger', function () {
        api('servicos/excluir', { id: s.id }).then(function () { say('Atendimento excluído do catálogo.'); return loadServicos(); }).catch(fail);
      }));
      var tr = row([s.tipo === 'consulta' ? 'Consulta' : 'Procedimento', s.nome, s.sigtap_codigo || s.cbo_codigo || '',
        idades(s.idade_minima, s.idade_maxima), s.ordem, s.faixas, s.vagas_semana, s.ativo ? 'Sim' : 'Não', actions]);
      tr.dataset.servico = String(s.id);
      if (s.descricao) tr.title = s.descricao;
      body.appendChild(tr);
    });
    var cbos = $('agCbos').querySelector('tbody');
    cbos.textContent = '';
    var nomes = $('agCboNomes');
    nomes.textContent = '';
    (data.cbos || []).forEach(function (c) {
      var mark = document.createElement('input');
      mark.type = 'checkbox';
      mark.className = 'form-check-input';
      mark.value = c.cbo;
      mark.setAttribute('aria-label', 'Criar a consulta de ' + c.cbo);
      cbos.appendChild(row([mark, c.cbo, c.faixas, c.profissionais, c.unidades, c.ja_no_catalogo ? 'Sim' : 'Não']));
      nomes.appendChild(el('option')).value = c.cbo;
    });
    drawServicoChecks();
  }

  function loadServicos() {
    var tipo = $('agServicosTipo').value;
    servicosAgain.parar();
    return api('servicos' + (tipo ? '?tipo=' + encodeURIComponent(tipo) : '')).then(servicosAgain.leu).then(drawServicos)
      .catch(failIn(['agServicos', 'agCbos'], servicosAgain));
  }
  var servicosAgain = readAgain(loadServicos);

  function salvarServico(event) {
    event.preventDefault();
    var dados = {};
    CAMPOS_DO_SERVICO.forEach(function (pair) { dados[pair[0]] = $(pair[1]).value; });
    dados.ativo = $('agServicoAtivo').checked ? 'true' : 'false';
    var id = $('agServicoId').value;
    if (id) dados.id = id;
    api('servicos/salvar', dados).then(function (data) {
      say('Atendimento “' + data.servico.nome + '” ' + (id ? 'atualizado no catálogo.' : 'incluído no catálogo.'));
      editarServico(null);
      return loadServicos();
    }).catch(fail);
  }

  var SEXOS = { feminino: 'Feminino', masculino: 'Masculino' };

  // A SIGTAP procedure fills the procedure fields of the form with its code, name and limits.
  function usarProcedimento(p) {
    $('agServicoTipo').value = 'procedimento';
    $('agServicoSigtapCodigo').value = p.codigo || '';
    $('agServicoSigtapNome').value = p.nome || '';
    if (!$('agServicoNome').value.trim()) $('agServicoNome').value = p.nome || '';
    $('agServicoIdadeMin').value = p.idade_minima === null || p.idade_minima === undefined ? '' : String(p.idade_minima);
    $('agServicoIdadeMax').value = p.idade_maxima === null || p.idade_maxima === undefined ? '' : String(p.idade_maxima);
    $('agServicoSexo').value = p.sexo || '';
    say('Procedimento ' + p.codigo + ' no formulário: confira e salve.');
  }

  function procurarSigtap() {
    var q = new URLSearchParams({ q: $('agSigtapTermo').value, tipo: $('agSigtapTipo').value });
    return api('sigtap?' + q.toString()).then(function (data) {
      var table = $('agSigtap');
      var body = table.querySelector('tbody');
      body.textContent = '';
      (data.procedimentos || []).forEach(function (p) {
        var tr = row([p.codigo, p.nome, p.grupo, idades(p.idade_minima, p.idade_maxima), SEXOS[p.sexo] || 'Ambos',
          linkButton('Usar', '', function () { usarProcedimento(p); })]);
        tr.dataset.codigo = String(p.codigo);
        body.appendChild(tr);
      });
      table.hidden = false;
      say((data.procedimentos || []).length + ' procedimento(s) encontrado(s) no SIGTAP.');
    }).catch(function (err) {
      $('agSigtap').hidden = false;
      failIn(['agSigtap'])(err);
    });
  }

  function semear() {
    var cbos = Array.prototype.map.call($('agCbos').querySelectorAll('tbody input:checked'), function (i) { return i.value; });
    if (!cbos.length) { say('Marque ao menos um CBO.', true); return; }
    api('servicos/semear', { cbos: cbos }).then(function (data) {
      say(data.criados + ' consulta(s) criada(s) no catálogo; ' + data.ja_existiam + ' já existia(m).');
      return loadServicos();
    }).catch(fail);
  }

  // ---------------------------------------------------------------- requests

  // The panel's figures, in the order the answer gives them.
  var TOTAIS = [['solicitacoes', 'Pedidos'], ['aguardando', 'Aguardando'], ['confirmadas', 'Confirmados'],
    ['recusadas', 'Recusados'], ['encerradas', 'Recusados ou cancelados'], ['cidadaos', 'Pacientes'],
    ['consultas', 'Consultas'], ['exames', 'Exames'], ['nao_conferidas', 'Idade não conferida no PEC'],
    ['espera_maxima_dias', 'Maior espera (dias)'], ['vagas_ofertadas', 'Vagas na janela'],
    ['vagas_ocupadas', 'Vagas ocupadas na janela'], ['ocupacao_pct', 'Ocupação (%)']];

  function numero(v, casas) {
    var n = Number(v);
    if (v === null || v === undefined || v === '' || isNaN(n)) return '0';
    return n.toLocaleString('pt-BR', { minimumFractionDigits: casas || 0, maximumFractionDigits: casas || 0 });
  }

  // A counted list (label, total) as rows with a bar sized by the largest.
  function barras(host, titulo, chave, linhas) {
    var box = el('article', 'agenda-chart');
    box.dataset.chave = chave;
    box.appendChild(el('h3', '', titulo));
    var maior = Math.max.apply(null, [1].concat((linhas || []).map(function (l) { return Number(l.total) || 0; })));
    var table = el('table', 'table table-sm agenda-table');
    var body = el('tbody');
    (linhas || []).forEach(function (l) {
      var bar = el('span', 'agenda-bar');
      bar.style.width = Math.round(100 * (Number(l.total) || 0) / maior) + '%';
      var tr = row([l.label, numero(l.total), bar]);
      tr.dataset.total = String(l.total);
      body.appendChild(tr);
    });
    if (!(linhas || []).length) body.appendChild(row(['Nenhum pedido.']));
    table.appendChild(body);
    box.appendChild(table);
    host.appendChild(box);
  }

  // A day series as one column per day; the first and last days under it.
  function serie(host, s) {
    var linhas = s.linhas || [];
    var box = el('article', 'agenda-chart agenda-serie-box');
    box.dataset.chave = s.chave;
    box.appendChild(el('h3', '', s.label));
    var pico = Math.max.apply(null, [0].concat(linhas.map(function (p) { return Number(p.total) || 0; })));
    var maior = Math.max(1, pico);
    var cols = el('div', 'agenda-serie');
    linhas.forEach(function (p) {
      var col = el('span', 'agenda-serie-col');
      col.dataset.data = String(p.data);
      col.dataset.total = String(p.total);
      col.title = p.label + ': ' + numero(p.total) + ' pedido(s)';
      col.style.height = Math.max(2, Math.round(100 * (Number(p.total) || 0) / maior)) + '%';
      if (!Number(p.total)) col.classList.add('is-zero');
      cols.appendChild(col);
    });
    box.appendChild(cols);
    box.appendChild(el('p', 'agenda-note', linhas.length
      ? linhas[0].label + ' a ' + linhas[linhas.length - 1].label + ' · maior dia: ' + numero(pico) + ' pedido(s)'
      : 'Nenhum pedido.'));
    host.appendChild(box);
  }

  // The PEC appointment that confirmed a request, with what differs from the request.
  function agendamentoPec(pec) {
    if (!pec) return '';
    var q = String(pec.quando || '');
    var partes = [dataBr(q) + (q.length > 11 ? ' ' + q.slice(11, 16) : '')];
    [pec.situacao, pec.profissional, pec.unidade].forEach(function (t) { if (t) partes.push(t); });
    var avisos = [];
    if (pec.vale === false) avisos.push('não vale mais');
    if (pec.mesmo_profissional === false) avisos.push('outro profissional');
    if (pec.mesma_data === false) avisos.push('outra data');
    var box = el('span', 'agenda-pec', partes.join(' · '));
    if (avisos.length) box.appendChild(el('small', 'agenda-pec-aviso', ' (' + avisos.join(', ') + ')'));
    return box;
  }

  // A phone as its digits came: (DD) 9XXXX-XXXX or (DD) XXXX-XXXX; other
  // lengths as they are.
  function telefoneBr(t) {
    var d = String(t || '').replace(/\D/g, '');
    if (d.length === 11) return '(' + d.slice(0, 2) + ') ' + d.slice(2, 7) + '-' + d.slice(7);
    if (d.length === 10) return '(' + d.slice(0, 2) + ') ' + d.slice(2, 6) + '-' + d.slice(6);
    return String(t || '');
  }

  // Whom the team calls to confirm a request: the person's phone and masked
  // CPF and, for a minor, the guardian's name, masked CPF and phone and
  // whether the guardian was found in the PEC. An adult's request names
  // the person as guardian, so no guardian line is drawn for it.
  function contato(p) {
    var box = el('span', 'agenda-contato');
    var pessoa = el('span', 'agenda-contato-pessoa');
    pessoa.appendChild(el('span', 'agenda-contato-telefone', p.telefone ? telefoneBr(p.telefone) : 'Sem telefone'));
    if (p.cpf_mascara) pessoa.appendChild(el('span', 'agenda-contato-cpf', 'CPF ' + p.cpf_mascara));
    box.appendChild(pessoa);
    if (p.responsavel_nome && !p.responsavel_proprio) {
      var resp = el('span', 'agenda-contato-responsavel');
      resp.appendChild(el('span', 'agenda-contato-nome', 'Responsável: ' + p.responsavel_nome));
      if (p.responsavel_cpf_mascara) resp.appendChild(el('span', 'agenda-contato-cpf', 'CPF ' + p.responsavel_cpf_mascara));
      if (p.responsavel_telefone) resp.appendChild(el('span', 'agenda-contato-telefone', telefoneBr(p.responsavel_telefone)));
      resp.appendChild(el('span', 'agenda-contato-pec', p.responsavel_conferido_pec ? 'conferido no PEC' : 'não conferido no PEC'));
      box.appendChild(resp);
    }
    return box;
  }

  function drawPedidos(data) {
    $('agPecErro').textContent = data.pec_erro || '';
    $('agPecErro').hidden = !data.pec_erro;
    var janela = data.janela || {};
    $('agPedJanela').textContent = janela.inicio ? 'Vagas e ocupação de ' + dataBr(janela.inicio) + ' a ' + dataBr(janela.fim) + '.' : '';
    var host = $('agPedidosTotais');
    host.textContent = '';
    TOTAIS.forEach(function (pair) {
      var card = el('article', 'agenda-card');
      card.dataset.key = pair[0];
      card.appendChild(el('strong', '', numero((data.totais || {})[pair[0]], pair[0] === 'ocupacao_pct' ? 1 : 0)));
      card.appendChild(el('span', '', pair[1]));
      host.appendChild(card);
    });
    var series = $('agPedSeries');
    series.textContent = '';
    (data.series || []).forEach(function (s) { serie(series, s); });
    var quebras = $('agPedQuebras');
    quebras.textContent = '';
    barras(quebras, 'Situação', 'situacao', data.situacoes || []);
    (data.quebras || []).forEach(function (q) { barras(quebras, q.label, q.chave, q.linhas); });
    var body = $('agPedidos').querySelector('tbody');
    body.textContent = '';
    (data.solicitacoes || []).forEach(function (p) {
      var action = '';
      if (p.pode_recusar) {
        action = el('button', 'btn btn-link btn-sm text-danger', 'Recusar');
        action.type = 'button';
        action.addEventListener('click', function () {
          $('agRecusaId').value = String(p.id);
          $('agRecusaForm').hidden = false;
          $('agRecusaTexto').focus();
        });
      }
      var actions = el('span', 'agenda-row-actions');
      actions.appendChild(linkButton('Histórico', '', function () { loadPedidoHistorico(p); }));
      if (action) actions.appendChild(action);
      var tr = row([p.protocolo, dataBr(p.data_atendimento), p.periodo, p.servico_nome || p.especialidade, p.cidadao,
        p.idade, contato(p), p.unidade, p.situacao_nome, agendamentoPec(p.pec), (p.whatsapp || {}).rotulo, actions]);
      tr.dataset.pedido = String(p.id);
      body.appendChild(tr);
    });
  }

  function loadPedidos() {
    var query = new URLSearchParams();
    [['inicio', 'agPedInicio'], ['fim', 'agPedFim'], ['tipo', 'agPedTipo'], ['situacao', 'agPedSituacao'],
      ['unidade', 'agPedUnidade'], ['especialidade', 'agPedEspecialidade']].forEach(function (pair) {
      if ($(pair[1]).value) query.set(pair[0], $(pair[1]).value);
    });
    var q = query.toString();
    pedidosAgain.parar();
    return api('solicitacoes' + (q ? '?' + q : '')).then(pedidosAgain.leu).then(drawPedidos).catch(function (err) {
      $('agPedSeries').textContent = '';
      $('agPedQuebras').textContent = '';
      $('agPedJanela').textContent = '';
      failIn(['agPedidosTotais', 'agPedidos'], pedidosAgain)(err);
    });
  }
  var pedidosAgain = readAgain(loadPedidos);

  // The timeline of one request, oldest first.
  function loadPedidoHistorico(p) {
    return api('historico?solicitacao=' + encodeURIComponent(p.id)).then(function (data) {
      $('agPedidoHistTitulo').textContent = 'Histórico do pedido ' + (p.protocolo || p.id);
      var quem = $('agPedidoContato');
      quem.textContent = '';
      quem.appendChild(el('strong', '', 'Contato de ' + (p.cidadao || 'paciente') + ': '));
      quem.appendChild(contato(p));
      var list = $('agPedidoEventos');
      list.textContent = '';
      (data.eventos || []).forEach(function (e) { list.appendChild(entryItem(e)); });
      if (!(data.eventos || []).length) list.appendChild(el('li', '', 'Nenhum evento registrado.'));
      $('agPedidoHistorico').hidden = false;
      $('agPedidoHistorico').scrollIntoView({ block: 'nearest' });
    }).catch(function (err) {
      $('agPedidoHistTitulo').textContent = 'Histórico do pedido ' + (p.protocolo || p.id);
      $('agPedidoContato').textContent = '';
      $('agPedidoHistorico').hidden = false;
      failIn(['agPedidoEventos'])(err);
    });
  }

  function recusar(event) {
    event.preventDefault();
    api('solicitacoes/recusar', { id: $('agRecusaId').value, justificativa: $('agRecusaTexto').value }).then(function (data) {
      say('Pedido ' + data.protocolo + ' recusado.');
      $('agRecusaForm').hidden = true;
      $('agRecusaTexto').value = '';
      return loadPedidos();
    }).catch(fail);
  }

  // ---------------------------------------------------------------- rule and link

  function drawLink(data) {
    var url = data.url || '';
    var relative = url.charAt(0) === '/';
    $('agLink').textContent = data.link ? (relative ? window.location.origin + url : url) : 'Nenhum link ativo.';
    // Without a public address configured (or a proxy that sends it) the link
    // is built from this page's own address, which citizens may not reach.
    $('agLinkAviso').hidden = !(data.link && relative);
  }

  // The tab's rule and link, read as it opens; a reading that failed for a
  // reason that passes is made again by itself.
  function loadRegras() {
    regrasAgain.parar();
    return Promise.all([
      api('regras').then(function (data) { $('agLimite').value = data.regras.limite_pedidos_abertos; $('agLimite').min = data.minimo; $('agLimite').max = data.maximo; }),
      api('link').then(drawLink, function (err) { R.emLugar($('agLink'), R.textoDe(err)); throw err; })
    ]).then(regrasAgain.leu).catch(failIn([], regrasAgain));
  }
  var regrasAgain = readAgain(loadRegras);

  function salvarRegras(event) {
    event.preventDefault();
    api('regras/salvar', { limite_pedidos_abertos: $('agLimite').value }).then(function (data) {
      say('Regra salva: até ' + data.regras.limite_pedidos_abertos + ' pedido(s) em aberto por paciente.');
    }).catch(fail);
  }

  // ---------------------------------------------------------------- history

  var proximo = null;

  function entryItem(e) {
    var item = el('li', 'agenda-entry');
    var when = String(e.created_at || '').slice(0, 16).replace('T', ' ');
    item.appendChild(el('div', 'agenda-when', when + ' · ' + (e.feito_por_nome || e.feito_por || '')));
    item.appendChild(el('strong', '', (e.rotulo || '') + (e.titulo ? ' — ' + e.titulo : '')));
    var lines = el('ul');
    (e.mudancas || []).forEach(function (m) { lines.appendChild(el('li', '', m)); });
    item.appendChild(lines);
    return item;
  }

  function drawHistorico(data, append) {
    var list = $('agHistorico');
    if (!append) list.textContent = '';
    (data.itens || []).forEach(function (e) { list.appendChild(entryItem(e)); });
    proximo = data.proximo;
    $('agHistMais').hidden = !data.mais;
    if (data.profissionais) {
      var select = $('agHistProf');
      var chosen = select.value;
      while (select.options.length > 1) select.remove(1);
      data.profissionais.forEach(function (p) {
        var option = el('option', '', p.nome + ' (' + p.alteracoes + ')');
        option.value = p.id;
        select.appendChild(option);
      });
      select.value = chosen;
    }
  }

  function loadHistorico(more) {
    var q = 'historico?profissional=' + encodeURIComponent($('agHistProf').value) +
      '&entidade=' + encodeURIComponent($('agHistEntidade').value);
    if (more && proximo) q += '&antes_de=' + encodeURIComponent(proximo);
    return api(q).then(function (data) { drawHistorico(data, more); }).catch(function (err) {
      $('agHistMais').hidden = true;
      failIn(['agHistorico'])(err);
    });
  }

  // ---------------------------------------------------------------- tabs

  function show(tab) {
    Array.prototype.forEach.call(document.querySelectorAll('.agenda-tab'), function (b) { b.classList.toggle('is-active', b.dataset.tab === tab); });
    Array.prototype.forEach.call(document.querySelectorAll('.agenda-section'), function (s) { s.hidden = s.dataset.section !== tab; });
    say('');
    if (tab === 'vagas') loadVagas();
    if (tab === 'regras') loadRegras();
    if (tab === 'catalogo') loadServicos();
    if (tab === 'pedidos') loadPedidos();
    if (tab === 'historico') loadHistorico(false);
  }

  function start() {
    Array.prototype.forEach.call(document.querySelectorAll('.agenda-tab'), function (b) {
      b.addEventListener('click', function () { show(b.dataset.tab); });
    });
    $('agSync').addEventListener('click', sync);
    $('agProf').addEventListener('change', function () { $('agAjustes').textContent = ''; loadProfissional(); });
    $('agBlocoAdicionar').addEventListener('click', addBloco);
    $('agConfigurar').addEventListener('click', configurar);
    $('agServicoForm').addEventListener('submit', salvarServico);
    $('agServicoNovo').addEventListener('click', function () { editarServico(null); });
    $('agServicosTipo').addEventListener('change', loadServicos);
    $('agSigtapBuscar').addEventListener('click', procurarSigtap);
    $('agSigtapTermo').addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); procurarSigtap(); } });
    $('agSemear').addEventListener('click', semear);
    $('agFaixasForm').addEventListener('submit', salvarLote);
    Array.prototype.forEach.call(document.querySelectorAll('#agFaixasForm [data-limpa]'), function (box) {
      box.addEventListener('change', limpezas);
    });
    $('agFaixasTodas').addEventListener('change', function () {
      var on = $('agFaixasTodas').checked;
      Array.prototype.forEach.call($('agFaixas').querySelectorAll('tbody input'), function (i) { i.checked = on; });
      countMarked();
    });
    ['agFiltroUnidade', 'agFiltroProf', 'agFiltroDia'].forEach(function (id) { $(id).addEventListener('change', loadVagas); });
    $('agPedidosFiltro').addEventListener('submit', function (e) { e.preventDefault(); loadPedidos(); });
    $('agRegrasForm').addEventListener('submit', salvarRegras);
    $('agRecusaForm').addEventListener('submit', recusar);
    $('agHistProf').addEventListener('change', function () { loadHistorico(false); });
    $('agHistEntidade').addEventListener('change', function () { loadHistorico(false); });
    $('agHistMais').addEventListener('click', function () { loadHistorico(true); });
    $('agLinkGerar').addEventListener('click', function () {
      api('link/gerar', {}).then(function (data) { drawLink(data); say('Link novo gerado; o anterior deixou de abrir.'); }).catch(fail);
    });
    $('agLinkRevogar').addEventListener('click', function () {
      api('link/revogar', {}).then(function (data) { drawLink({ link: null }); say(data.revogados + ' link(s) revogado(s).'); }).catch(fail);
    });
    drawResumo({});
    loadVagas().then(loadServicos);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start); else start();
}());
