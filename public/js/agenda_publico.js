// The citizens' booking portal: one screen at a time, from identification to
// the receipt. The badge that identification gives is kept in this browser's
// local storage and sent in the X-Agenda-Cracha header, never in an address.
(function () {
  'use strict';
  var dados = window.AG_DADOS || {};
  var raiz = dados.raiz || '';
  var CHAVE = 'agenda:cracha:' + (dados.token || '');
  var estado = { cracha: '', paciente: null, tipo: '', servico: null, unidade: null, dia: null, horario: null, responsavel: null };
  var TIPOS = [
    { chave: 'consulta', nome: 'Consulta', ajuda: 'Com médico, enfermeiro, dentista e outros profissionais.' },
    { chave: 'procedimento', nome: 'Exame ou procedimento', ajuda: 'Coleta, curativo, vacina e outros cuidados.' }
  ];
  var PASSOS = { tipo: 1, servico: 2, unidade: 3, calendario: 4, responsavel: 5, confirmar: 5, recibo: 6 };
  var MESES = ['jan', 'fev', 'mar', 'abr', 'mai', 'jun', 'jul', 'ago', 'set', 'out', 'nov', 'dez'];
  var SEMANA = ['Dom', 'Seg', 'Ter', 'Qua', 'Qui', 'Sex', 'Sáb'];

  function $(id) { return document.getElementById(id); }
  function el(tag, classe, texto) {
    var e = document.createElement(tag);
    if (classe) e.className = classe;
    if (texto !== undefined && texto !== null) e.textContent = texto;
    return e;
  }
  function guardar(valor) {
    estado.cracha = valor || '';
    try { if (valor) localStorage.setItem(CHAVE, valor); else localStorage.removeItem(CHAVE); } catch (e) { /* private mode */ }
  }
  function guardado() { try { return localStorage.getItem(CHAVE) || ''; } catch (e) { return ''; } }
  function dispositivo() {
    var k = 'agenda:dispositivo', v = '';
    try { v = localStorage.getItem(k) || ''; } catch (e) { v = ''; }
    if (!v) {
      var b = new Uint8Array(16);
      crypto.getRandomValues(b);
      v = Array.prototype.map.call(b, function (x) { return ('0' + x.toString(16)).slice(-2); }).join('');
      try { localStorage.setItem(k, v); } catch (e) { /* private mode */ }
    }
    return v;
  }

  function erro(texto) {
    var box = $('agErro');
    box.textContent = texto || '';
    box.hidden = !texto;
    if (texto) box.scrollIntoView({ block: 'nearest' });
  }

  // A list that could not be read says why in its own place (and above).
  function falhou(alvo, texto) {
    alvo.textContent = '';
    var aviso = el('div', 'ag-erro', texto);
    aviso.setAttribute('role', 'alert');
    alvo.appendChild(aviso);
    erro(texto);
  }
  var SEM_CONEXAO = 'Sem conexão. Tente de novo.';

  function chamar(metodo, caminho, corpo) {
    var opcoes = { method: metodo, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (estado.cracha) opcoes.headers['X-Agenda-Cracha'] = estado.cracha;
    if (corpo) {
      opcoes.headers['Content-Type'] = 'application/json';
      opcoes.body = JSON.stringify(corpo);
    }
    return fetch(raiz + caminho, opcoes).then(function (r) {
      var novo = r.headers.get('X-Agenda-Cracha');
      if (novo) guardar(novo);
      return r.json().catch(function () { return {}; }).then(function (j) { j.__http = r.status; return j; });
    });
  }

  function mostrar(tela) {
    erro('');
    document.querySelectorAll('[data-tela]').forEach(function (s) { s.hidden = s.getAttribute('data-tela') !== tela; });
    var trilha = $('agTrilha');
    trilha.hidden = !estado.paciente || tela === 'identificacao';
    var passo = PASSOS[tela] || 0;
    trilha.querySelectorAll('span').forEach(function (s) {
      var n = Number(s.getAttribute('data-passo'));
      s.classList.toggle('is-feito', n < passo);
      s.classList.toggle('is-atual', n === passo);
    });
    document.body.setAttribute('data-tela-atual', tela);
    window.scrollTo(0, 0);
  }

  function identificado(paciente, pedidos) {
    estado.paciente = paciente;
    var nome = paciente.nome || '';
    $('agCrachaInicial').textContent = (paciente.primeiro_nome || nome || '·').charAt(0).toUpperCase();
    $('agCrachaNome').textContent = paciente.primeiro_nome || nome;
    var sub = el('small', null, paciente.cpf_mascara || '');
    $('agCrachaNome').appendChild(sub);
    $('agCracha').hidden = false;
    meusPedidos(pedidos || []);
    abrirTipos();
  }

  function meusPedidos(pedidos) {
    var lista = $('agMeusLista');
    lista.textContent = '';
    $('agMeus').hidden = pedidos.length === 0;
    pedidos.forEach(function (p) {
      var card = el('div', 'ag-pedido' + (p.situacao === 'recusada' ? ' is-recusada' : ''));
      card.appendChild(el('span', 'ag-situacao is-' + p.situacao, p.situacao_nome));
      card.appendChild(el('strong', null, p.servico_nome || 'Atendimento'));
      card.appendChild(el('div', null, data_br(p.data_atendimento) + ' · ' + (p.periodo || '') + ' · ' + (p.unidade || '')));
      card.appendChild(el('div', null, 'Protocolo ' + p.protocolo));
      if (p.situacao === 'recusada' && p.justificativa) card.appendChild(el('div', 'ag-resposta is-recusa', p.justificativa));
      if (p.situacao === 'confirmada' && p.confirmado_para) {
        card.appendChild(el('div', 'ag-resposta is-confirmado', 'Confirmado para ' + data_br(p.confirmado_para.slice(0, 10)) + ' às ' + p.confirmado_para.slice(11, 16)));
      }
      lista.appendChild(card);
    });
  }

  function data_br(iso) {
    if (!iso) return '';
    var p = iso.split('-');
    return p.length === 3 ? p[2] + '/' + p[1] + '/' + p[0] : iso;
  }

  function opcao(titulo, ajuda, marca, aoClicar, bloqueio) {
    var b = el('button', 'ag-opcao' + (bloqueio ? ' is-bloqueada' : ''));
    b.type = 'button';
    b.setAttribute('aria-pressed', 'false');
    if (marca) b.appendChild(el('span', 'ag-opcao-marca', marca));
    var corpo = el('span', 'ag-opcao-corpo');
    corpo.appendChild(el('strong', null, titulo));
    if (bloqueio || ajuda) corpo.appendChild(el('span', null, bloqueio || ajuda));
    b.appendChild(corpo);
    b.appendChild(el('span', 'ag-opcao-seta', '›'));
    if (bloqueio) b.setAttribute('aria-disabled', 'true');
    b.addEventListener('click', function () {
      if (bloqueio) return;
      b.parentNode.querySelectorAll('.ag-opcao').forEach(function (o) { o.setAttribute('aria-pressed', 'false'); });
      b.setAttribute('aria-pressed', 'true');
      aoClicar();
    });
    return b;
  }

  function carregando(alvo) { alvo.textContent = ''; alvo.appendChild(el('div', 'ag-carregando', 'Carregando…')); }

  function abrirTipos() {
    var alvo = $('agTipos');
    alvo.textContent = '';
    TIPOS.forEach(function (t) {
      alvo.appendChild(opcao(t.nome, t.ajuda, t.chave === 'consulta' ? '🩺' : '🧪', function () { estado.tipo = t.chave; abrirServicos(); }));
    });
    mostrar('tipo');
  }

  function abrirServicos() {
    var alvo = $('agServicos');
    carregando(alvo);
    mostrar('servico');
    chamar('GET', '/servicos?tipo=' + encodeURIComponent(estado.tipo)).then(function (r) {
      alvo.textContent = '';
      if (!r.status) return falhou(alvo, r.message || 'Não foi possível carregar os atendimentos.');
      if (!r.servicos.length) alvo.appendChild(el('div', 'ag-vazio', 'Nenhum atendimento deste tipo tem horário aberto agora.'));
      r.servicos.forEach(function (s) {
        alvo.appendChild(opcao(s.nome, s.descricao || (s.vagas_semana + ' vaga(s) por semana'), null, function () {
          estado.servico = s;
          abrirUnidades();
        }, s.impedimento));
      });
    }, function () { falhou(alvo, SEM_CONEXAO); });
  }

  function abrirUnidades() {
    var alvo = $('agUnidades');
    carregando(alvo);
    mostrar('unidade');
    chamar('GET', '/unidades?servico=' + estado.servico.id).then(function (r) {
      alvo.textContent = '';
      if (!r.status) return falhou(alvo, r.message || 'Não foi possível carregar as unidades.');
      r.unidades.forEach(function (u) {
        alvo.appendChild(opcao(u.nome, u.endereco || (u.vagas_semana + ' vaga(s) por semana'), null, function () {
          estado.unidade = u;
          abrirCalendario();
        }));
      });
    }, function () { falhou(alvo, SEM_CONEXAO); });
  }

  function abrirCalendario() {
    var dias = $('agDias'), horarios = $('agHorarios');
    carregando(dias);
    horarios.textContent = '';
    mostrar('calendario');
    chamar('GET', '/calendario?servico=' + estado.servico.id + '&unidade=' + encodeURIComponent(estado.unidade.id)).then(function (r) {
      dias.textContent = '';
      if (!r.status) return falhou(dias, r.message || 'Não foi possível carregar as datas.');
      if (!r.dias.length) dias.appendChild(el('div', 'ag-vazio', 'Não há datas abertas nesta unidade agora.'));
      r.dias.forEach(function (d) {
        var p = d.data.split('-');
        var dt = new Date(Number(p[0]), Number(p[1]) - 1, Number(p[2]));
        var b = el('button', 'ag-dia' + (d.restantes <= 0 ? ' is-lotado' : ''));
        b.type = 'button';
        b.setAttribute('aria-pressed', 'false');
        b.setAttribute('data-data', d.data);
        b.appendChild(el('span', 'ag-dia-semana', SEMANA[dt.getDay()]));
        b.appendChild(el('span', 'ag-dia-numero', String(dt.getDate())));
        b.appendChild(el('span', 'ag-dia-mes', MESES[dt.getMonth()]));
        b.appendChild(el('span', 'ag-dia-vagas', d.restantes > 0 ? d.restantes + ' vaga' + (d.restantes > 1 ? 's' : '') : 'lotado'));
        b.addEventListener('click', function () {
          dias.querySelectorAll('.ag-dia').forEach(function (o) { o.setAttribute('aria-pressed', 'false'); });
          b.setAttribute('aria-pressed', 'true');
          estado.dia = d;
          mostrarHorarios(d);
        });
        dias.appendChild(b);
      });
    }, function () { falhou(dias, SEM_CONEXAO); });
  }

  function mostrarHorarios(d) {
    var alvo = $('agHorarios');
    alvo.textContent = '';
    d.horarios.forEach(function (h) {
      var b = el('button', 'ag-horario' + (h.lotado ? ' is-lotado' : ''));
      b.type = 'button';
      b.appendChild(el('span', 'ag-horario-periodo', h.periodo));
      b.appendChild(el('span', 'ag-horario-vagas', h.lotado ? 'lotado' : h.restantes + ' vaga' + (h.restantes > 1 ? 's' : '')));
      if (h.lotado) b.setAttribute('aria-disabled', 'true');
      b.addEventListener('click', function () {
        if (h.lotado) return;
        estado.horario = h;
        if (estado.paciente && estado.paciente.idade !== null && estado.paciente.idade < 18) mostrar('responsavel');
        else abrirConfirmacao();
      });
      alvo.appendChild(b);
    });
  }

  function termo(lista, nome, valor) {
    lista.appendChild(el('dt', null, nome));
    lista.appendChild(el('dd', null, valor));
  }

  function abrirConfirmacao() {
    var dl = $('agConfirma');
    dl.textContent = '';
    termo(dl, 'Atendimento', estado.servico.nome);
    termo(dl, 'Unidade', estado.horario.unidade || estado.unidade.nome);
    termo(dl, 'Dia', estado.dia.dia_nome + ', ' + data_br(estado.dia.data));
    termo(dl, 'Período', estado.horario.periodo);
    if (estado.responsavel) termo(dl, 'Responsável', estado.responsavel.responsavel_nome);
    document.querySelector('[data-tela="confirmar"] [data-voltar]').setAttribute('data-voltar', estado.responsavel ? 'responsavel' : 'calendario');
    mostrar('confirmar');
  }

  function enviar() {
    var botao = $('agEnviar');
    botao.disabled = true;
    var corpo = {
      id_vagas: estado.horario.id_vagas.join(','),
      data: estado.dia.data,
      servico: estado.servico.id,
      dispositivo: dispositivo()
    };
    if (estado.responsavel) Object.keys(estado.responsavel).forEach(function (k) { corpo[k] = estado.responsavel[k]; });
    chamar('POST', '/solicitar', corpo).then(function (r) {
      botao.disabled = false;
      if (r.status) return recibo(r);
      if (r.codigo === 'sem_identificacao') { sair(false); }
      erro(r.message || 'Não foi possível registrar seu pedido agora.');
    }, function () { botao.disabled = false; erro('Sem conexão. Tente de novo.'); });
  }

  function recibo(r) {
    var box = $('agRecibo');
    box.textContent = '';
    box.appendChild(el('h2', 'ag-passo-titulo', 'Pedido enviado'));
    box.appendChild(el('p', null, 'Guarde o número do seu protocolo. A equipe liga para confirmar.'));
    box.appendChild(el('span', 'ag-protocolo', r.protocolo));
    var dl = el('dl', 'ag-confirma');
    termo(dl, 'Atendimento', r.servico || 'Atendimento');
    termo(dl, 'Unidade', r.unidade);
    termo(dl, 'Dia', r.dia_nome + ', ' + data_br(r.data_atendimento));
    termo(dl, 'Período', r.periodo);
    box.appendChild(dl);
    mostrar('recibo');
  }

  function entrar() {
    var consent = $('agConsent').checked;
    var botao = $('agEntrar');
    $('agSemCadastro').hidden = true;
    botao.disabled = true;
    var corpo = {
      nome: $('agNome').value, cpf: $('agCpf').value, nascimento: $('agNascimento').value, sexo: $('agSexo').value,
      telefone: $('agTelefone').value, website: $('agSite').value, consentimento: consent ? '1' : ''
    };
    var desafio = window.portaPublicaDesafio
      ? window.portaPublicaDesafio.obter(raiz + '/captcha')
      : Promise.resolve({});
    desafio.then(function (d) {
      corpo.captcha = d.captcha;
      corpo.captcha_nonce = d.captcha_nonce;
      return chamar('POST', '/identificar', corpo);
    }).then(function (r) {
      botao.disabled = false;
      if (r.status) {
        guardar(r.cracha);
        return identificado(r.paciente, r.pedidos);
      }
      if (r.codigo === 'sem_cadastro_pec') {
        $('agSemCadastroTexto').textContent = r.message;
        $('agSemCadastro').hidden = false;
        return;
      }
      erro(r.message || 'Não foi possível continuar agora.');
    }, function () { botao.disabled = false; erro('Não foi possível continuar agora. Tente de novo.'); });
  }

  function sair(avisar) {
    var cracha = estado.cracha;
    guardar('');
    estado.paciente = null;
    $('agCracha').hidden = true;
    if (avisar !== false && cracha) {
      fetch(raiz + '/sair', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cracha: cracha }) });
    }
    mostrar('identificacao');
  }

  function continuarContato() {
    var r = {
      responsavel_nome: $('agRespNome').value,
      responsavel_cpf: $('agRespCpf').value,
      responsavel_nascimento: $('agRespNascimento').value,
      responsavel_telefone: $('agRespTelefone').value
    };
    if (!r.responsavel_nome || !r.responsavel_cpf || !r.responsavel_nascimento || !r.responsavel_telefone) {
      return erro('Preencha os dados do responsável.');
    }
    estado.responsavel = r;
    abrirConfirmacao();
  }

  function iniciar() {
    document.querySelectorAll('[data-voltar]').forEach(function (b) {
      b.addEventListener('click', function () {
        var destino = b.getAttribute('data-voltar');
        if (destino === 'tipo') abrirTipos(); else mostrar(destino);
      });
    });
    $('agEntrar').addEventListener('click', entrar);
    $('agSair').addEventListener('click', function () { sair(true); });
    $('agSemCadastroOk').addEventListener('click', function () { $('agSemCadastro').hidden = true; });
    $('agEnviar').addEventListener('click', enviar);
    $('agContinuarContato').addEventListener('click', continuarContato);
    $('agNovoPedido').addEventListener('click', function () {
      estado.servico = estado.unidade = estado.dia = estado.horario = estado.responsavel = null;
      chamar('GET', '/sessao').then(function (r) {
        if (r.valido) meusPedidos(r.pedidos || []);
        abrirTipos();
      });
    });
    var salvo = guardado();
    if (!salvo) return mostrar('identificacao');
    estado.cracha = salvo;
    chamar('GET', '/sessao').then(function (r) {
      if (r.status && r.valido) return identificado(r.paciente, r.pedidos);
      guardar('');
      mostrar('identificacao');
    }, function () { mostrar('identificacao'); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', iniciar);
  else iniciar();
})();
