// Charts of the client home page, drawn on its canvases from the payload in
// #v2ExecutiveData (year, production, coverage, finance): records per month
// stacked by record type, the share of each record type, production by unit
// or team, up-to-date and overdue registrations per team and the funding
// bar; the registration caption sets the registrations against the
// municipality's population. Every chart has a value axis in Brazilian number format and whole
// labels (a label too long for its column keeps its start and its end, so
// two units or teams that differ at the end stay apart). Each canvas also
// holds its figures as a table, read by screen readers. Plain canvas drawing;
// every label is drawn as text and redrawn when the page changes width.
(function () {
  'use strict';

  var numero = new Intl.NumberFormat('pt-BR');
  var decimal = new Intl.NumberFormat('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  var FONTE = '12px system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif';
  var MAX_LINHAS = 12;
  var estado = { where: 'units' };
  // One colour per record type, in the order of the payload's record types.
  var PALETA = ['#0f766e', '#2563eb', '#ca8a04', '#9333ea', '#dc2626', '#0891b2', '#65a30d', '#db2777', '#64748b'];

  function payload() {
    var node = document.getElementById('v2ExecutiveData');
    if (!node) return null;
    try { return JSON.parse(node.textContent || '{}'); } catch (e) { return null; }
  }

  function css(name, fallback) {
    var v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  }

  function texto(v) { return v === null || v === undefined ? '' : String(v); }
  function valor(v) { var n = Number(v); return isFinite(n) ? n : 0; }

  function prepare(id, altura) {
    var canvas = document.getElementById(id);
    if (!canvas || !canvas.getContext) return null;
    if (altura) canvas.parentElement.style.height = altura + 'px';
    var box = canvas.parentElement.getBoundingClientRect();
    var ratio = window.devicePixelRatio || 1;
    canvas.width = Math.max(1, Math.floor(box.width * ratio));
    canvas.height = Math.max(1, Math.floor(box.height * ratio));
    canvas.style.width = box.width + 'px';
    canvas.style.height = box.height + 'px';
    var ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.font = FONTE;
    ctx.textBaseline = 'middle';
    return { canvas: canvas, ctx: ctx, w: box.width, h: box.height };
  }

  // The figures of a chart as a table inside its canvas (fallback content).
  function descrever(c, titulo, colunas, linhas) {
    var tabela = document.createElement('table');
    var cab = document.createElement('tr');
    colunas.forEach(function (t) { var th = document.createElement('th'); th.textContent = t; cab.appendChild(th); });
    tabela.appendChild(cab);
    linhas.forEach(function (l) {
      var tr = document.createElement('tr');
      l.forEach(function (t) { var td = document.createElement('td'); td.textContent = t; tr.appendChild(td); });
      tabela.appendChild(tr);
    });
    c.canvas.textContent = '';
    c.canvas.appendChild(tabela);
    c.canvas.setAttribute('role', 'img');
    c.canvas.setAttribute('aria-label', titulo);
  }

  function empty(c, text) {
    c.canvas.textContent = text;
    c.canvas.setAttribute('aria-label', text);
    c.ctx.fillStyle = css('--v2-ink-2', '#475569');
    c.ctx.textAlign = 'center';
    c.ctx.fillText(text, c.w / 2, c.h / 2);
  }

  // A step of 1, 2, 2.5 or 5 times a power of ten giving about `partes` parts up to `max`.
  function escala(max, partes) {
    if (!(max > 0)) return { passo: 1, topo: 1 };
    var bruto = max / partes;
    var p = Math.pow(10, Math.floor(Math.log10(bruto)));
    var passo = [1, 2, 2.5, 5, 10].map(function (m) { return m * p; }).filter(function (s) { return s >= bruto; })[0];
    if (passo < 1) passo = 1;
    return { passo: passo, topo: Math.ceil(max / passo) * passo };
  }

  // The text, cut in its middle with "…" when wider than `largura`.
  function caber(ctx, t, largura) {
    if (ctx.measureText(t).width <= largura) return t;
    var inicio = Math.ceil(t.length / 2), fim = Math.floor(t.length / 2);
    while (inicio > 1) {
      inicio -= 1;
      fim = Math.max(1, fim - (inicio % 2));
      var c = t.slice(0, inicio).trimEnd() + '…' + t.slice(t.length - fim).trimStart();
      if (ctx.measureText(c).width <= largura) return c;
    }
    return t.slice(0, 1) + '…';
  }

  function cinza() { return css('--v2-ink-2', '#475569'); }
  function linha() { return css('--v2-line', '#e2e8f0'); }

  // Vertical columns, stacked by series, with the value axis on the left.
  function colunas(id, categorias, series) {
    var c = prepare(id);
    if (!c) return;
    var totais = categorias.map(function (_, i) { return series.reduce(function (s, x) { return s + x.valores[i]; }, 0); });
    if (!categorias.length || !totais.some(function (v) { return v > 0; })) { empty(c, 'Sem dados para exibir.'); return; }
    var ctx = c.ctx;
    var e = escala(Math.max.apply(null, totais), 4);
    var marcas = [];
    for (var v = 0; v <= e.topo + 1e-9; v += e.passo) marcas.push(v);
    var eixo = Math.max.apply(null, marcas.map(function (m) { return ctx.measureText(numero.format(m)).width; })) + 10;
    var topo = 8, base = c.h - 24, esquerda = eixo, largura = c.w - esquerda - 4;
    ctx.textAlign = 'right';
    marcas.forEach(function (m) {
      var y = base - ((base - topo) * m) / e.topo;
      ctx.strokeStyle = linha();
      ctx.beginPath();
      ctx.moveTo(esquerda, Math.round(y) + 0.5);
      ctx.lineTo(c.w - 4, Math.round(y) + 0.5);
      ctx.stroke();
      ctx.fillStyle = cinza();
      ctx.fillText(numero.format(m), esquerda - 6, y);
    });
    var vaga = largura / categorias.length;
    var barra = Math.max(3, Math.min(48, vaga * 0.7));
    // Labels that do not fit side by side are drawn every other (or more) column.
    var maior = Math.max.apply(null, categorias.map(function (t) { return ctx.measureText(t).width; }));
    var salto = Math.max(1, Math.ceil((maior + 6) / vaga));
    ctx.textAlign = 'center';
    categorias.forEach(function (cat, i) {
      var x = esquerda + vaga * i + (vaga - barra) / 2;
      var y = base;
      series.forEach(function (s) {
        var h = ((base - topo) * s.valores[i]) / e.topo;
        if (h <= 0) return;
        ctx.fillStyle = s.cor;
        ctx.fillRect(x, y - h, barra, h);
        y -= h;
      });
      if (i % salto === 0) {
        ctx.fillStyle = cinza();
        ctx.fillText(cat, x + barra / 2, base + 12);
      }
    });
    descrever(c, 'Registros por mês', ['Mês'].concat(series.map(function (s) { return s.rotulo; }), ['Total']),
      categorias.map(function (cat, i) {
        return [cat].concat(series.map(function (s) { return numero.format(s.valores[i]); }), [numero.format(totais[i])]);
      }));
  }

  // Horizontal bars, one row per label, stacked by series, with the value
  // axis at the bottom and each row's figure at its end. The canvas grows
  // with the rows it draws.
  // A narrow card, where the longest label would take more than 45% of the
  // width, writes each label above its bar instead of beside it.
  function barras(id, rotulos, series, opcoes) {
    opcoes = opcoes || {};
    var linhas = Math.max(1, rotulos.length);
    var canvas = document.getElementById(id);
    if (!canvas || !canvas.getContext) return;
    var medida = canvas.getContext('2d');
    medida.font = FONTE;
    var maiorRotulo = Math.max.apply(null, [0].concat(rotulos.map(function (t) { return medida.measureText(t).width; })));
    var acima = maiorRotulo + 10 > canvas.parentElement.getBoundingClientRect().width * 0.45;
    var c = prepare(id, Math.max(opcoes.minimo || 160, linhas * (acima ? 40 : 28) + 40));
    if (!c) return;
    var totais = rotulos.map(function (_, i) { return series.reduce(function (s, x) { return s + x.valores[i]; }, 0); });
    if (!rotulos.length || !totais.some(function (v) { return v > 0; })) { empty(c, opcoes.vazio || 'Sem dados para exibir.'); return; }
    var ctx = c.ctx;
    var fim = function (i) { return opcoes.rotuloValor ? opcoes.rotuloValor(i, totais[i]) : numero.format(totais[i]); };
    var colunaValor = Math.max.apply(null, rotulos.map(function (_, i) { return ctx.measureText(fim(i)).width; })) + 8;
    var larguraRotulo = acima ? 4 : maiorRotulo + 10;
    var esquerda = larguraRotulo, direita = c.w - colunaValor - 4, base = c.h - 24, topo = 4;
    var e = escala(Math.max.apply(null, totais), 4);
    var marcas = [];
    for (var v = 0; v <= e.topo + 1e-9; v += e.passo) marcas.push(v);
    var largura = Math.max(10, direita - esquerda);
    ctx.textAlign = 'center';
    marcas.forEach(function (m, k) {
      var x = esquerda + (largura * m) / e.topo;
      ctx.strokeStyle = linha();
      ctx.beginPath();
      ctx.moveTo(Math.round(x) + 0.5, topo);
      ctx.lineTo(Math.round(x) + 0.5, base);
      ctx.stroke();
      // The axis figures that would touch the previous one are left out.
      if (k === 0 || (largura / (marcas.length - 1)) > ctx.measureText(numero.format(e.topo)).width + 8) {
        ctx.fillStyle = cinza();
        ctx.fillText(opcoes.eixo ? opcoes.eixo(m) : numero.format(m), x, base + 12);
      }
    });
    var passo = (base - topo) / linhas;
    var altura = Math.min(acima ? 14 : 18, passo * (acima ? 0.4 : 0.7));
    rotulos.forEach(function (rot, i) {
      var meio = topo + passo * i + passo / 2 + (acima ? 8 : 0);
      ctx.fillStyle = css('--q-ink', '#1f2a37');
      if (acima) {
        ctx.textAlign = 'left';
        ctx.fillText(caber(ctx, rot, c.w - 8), esquerda, meio - altura / 2 - 9);
      } else {
        ctx.textAlign = 'right';
        ctx.fillText(rot, esquerda - 8, meio);
      }
      var x = esquerda;
      series.forEach(function (s) {
        var w = (largura * s.valores[i]) / e.topo;
        if (w <= 0) return;
        ctx.fillStyle = s.cor;
        ctx.fillRect(x, meio - altura / 2, w, altura);
        x += w;
      });
      ctx.fillStyle = cinza();
      ctx.textAlign = 'left';
      ctx.fillText(fim(i), x + 6, meio);
    });
    descrever(c, opcoes.titulo || '', [opcoes.coluna || 'Nome'].concat(series.map(function (s) { return s.rotulo; })),
      rotulos.map(function (rot, i) { return [rot].concat(series.map(function (s) { return numero.format(s.valores[i]); })); }));
  }

  // The first MAX_LINHAS entries; the caption says how many were left out.
  function primeiros(lista, legenda, base) {
    var node = legenda ? document.getElementById(legenda) : null;
    if (node) {
      if (!node.dataset.base) node.dataset.base = node.textContent;
      node.textContent = (base || node.dataset.base) +
        (lista.length > MAX_LINHAS ? ' Mostrando os ' + MAX_LINHAS + ' maiores de ' + lista.length + '.' : '');
    }
    return lista.slice(0, MAX_LINHAS);
  }

  function legendaDe(id, series) {
    var node = document.getElementById(id);
    if (!node) return;
    node.textContent = '';
    series.forEach(function (s) {
      var item = document.createElement('span');
      item.className = 'rp-legend-item';
      var cor = document.createElement('i');
      cor.style.background = s.cor;
      item.appendChild(cor);
      item.appendChild(document.createTextNode(s.rotulo));
      node.appendChild(item);
    });
  }

  function financiamento(finance, accent) {
    var c = prepare('v2ExecFinance');
    if (!c) return;
    var ctx = c.ctx;
    var pct = Math.max(0, Math.min(100, valor(finance.achieved)));
    var esquerda = 8, direita = c.w - 8, largura = direita - esquerda, meio = c.h / 2 - 8;
    ctx.fillStyle = linha();
    ctx.fillRect(esquerda, meio - 10, largura, 20);
    ctx.fillStyle = accent;
    ctx.fillRect(esquerda, meio - 10, (largura * pct) / 100, 20);
    ctx.textAlign = 'center';
    [0, 25, 50, 75, 100].forEach(function (m) {
      var x = esquerda + (largura * m) / 100;
      ctx.strokeStyle = cinza();
      ctx.beginPath();
      ctx.moveTo(Math.round(x) + 0.5, meio + 12);
      ctx.lineTo(Math.round(x) + 0.5, meio + 16);
      ctx.stroke();
      ctx.fillStyle = cinza();
      ctx.textAlign = m === 0 ? 'left' : m === 100 ? 'right' : 'center';
      ctx.fillText(m + '%', x, meio + 26);
    });
    // Figures that lack some of the period's reports say so on the chart and in its words.
    var parcial = finance.parcial === true ? ' (resultados parciais)' : '';
    if (parcial) {
      ctx.fillStyle = '#92400e';
      ctx.textAlign = 'left';
      ctx.fillText('Resultados parciais · ' + texto(finance.period), esquerda, meio - 18);
    }
    descrever(c, 'Alcance do teto no Ótimo' + parcial + ': ' + decimal.format(pct) + '%', ['Apurado', 'Teto no Ótimo', 'Alcance'],
      [[numero.format(valor(finance.paid)), numero.format(valor(finance.optimum)), decimal.format(pct) + '%']]);
  }

  function draw(data) {
    var production = data.production || {};
    var coverage = data.coverage || {};
    var finance = data.finance || {};
    var accent = css('--concept-bom', '#0f766e');

    var fichas = (production.fichas || []).map(function (f, i) {
      return { chave: texto(f.key), rotulo: texto(f.label || f.key), total: valor(f.total), cor: PALETA[i % PALETA.length] };
    });
    var meses = production.months || [];
    var porFicha = fichas.map(function (f) {
      return { rotulo: f.rotulo, cor: f.cor, valores: meses.map(function (m) { return valor((m.values || {})[f.chave]); }) };
    });
    colunas('v2ExecProduction', meses.map(function (m) { return texto(m.label || m.mes); }), porFicha);
    legendaDe('v2ExecProductionLegend', meses.length ? porFicha : []);

    var total = fichas.reduce(function (s, f) { return s + f.total; }, 0);
    barras('v2ExecMix', fichas.map(function (f) { return f.rotulo; }),
      [{ rotulo: 'Registros', cor: css('--concept-otimo', '#2563eb'), valores: fichas.map(function (f) { return f.total; }) }],
      { titulo: 'Participação de cada ficha', coluna: 'Ficha', minimo: 320,
        rotuloValor: function (i, v) { return total ? decimal.format((100 * v) / total) + '%' : '—'; } });

    function drawWhere() {
      var where = estado.where;
      var lista = primeiros((where === 'teams' ? production.teams : production.units) || []);
      barras('v2ExecWhere', lista.map(function (u) { return texto(u.label); }),
        [{ rotulo: 'Registros', cor: accent, valores: lista.map(function (u) { return valor(u.total); }) }],
        { titulo: where === 'teams' ? 'Registros por equipe' : 'Registros por unidade', coluna: where === 'teams' ? 'Equipe' : 'Unidade',
          minimo: 200 });
    }
    drawWhere();
    document.querySelectorAll('[data-exec-where]').forEach(function (button) {
      button.setAttribute('aria-pressed', button.classList.contains('is-active') ? 'true' : 'false');
      button.onclick = function () {
        estado.where = button.getAttribute('data-exec-where');
        document.querySelectorAll('[data-exec-where]').forEach(function (b) {
          b.classList.toggle('is-active', b === button);
          b.setAttribute('aria-pressed', b === button ? 'true' : 'false');
        });
        drawWhere();
      };
    });

    // Both parts of every team's registrations: up to date and overdue.
    // The caption gives the period read and the registrations against the
    // municipality's IBGE population (the share is left out without a population).
    var territorio = null;
    if (coverage.available) {
      territorio = 'Cadastro individual por equipe — ' + texto(coverage.period) + ': ' +
        numero.format(valor(coverage.registered)) + ' cadastros';
      if (coverage.coveragePct !== null && coverage.coveragePct !== undefined) {
        territorio += ', ' + decimal.format(valor(coverage.coveragePct)) + '% da população IBGE (' +
          numero.format(valor(coverage.population)) + ' habitantes)';
      }
      territorio += '.';
    }
    var equipes = primeiros(coverage.teams || [], 'v2ExecTerritoryCaption', territorio);
    barras('v2ExecTerritory', equipes.map(function (t) { return texto(t.label); }), [
      { rotulo: 'Cadastros atualizados', cor: css('--concept-bom', '#0f766e'), valores: equipes.map(function (t) { return valor(t.updated); }) },
      { rotulo: 'Desatualizados', cor: css('--concept-regular', '#dc2626'), valores: equipes.map(function (t) { return valor(t.late); }) },
    ], { titulo: 'Cadastro individual por equipe', coluna: 'Equipe', minimo: 200,
      rotuloValor: function (i, v) { return numero.format(v) + ' · ' + decimal.format(valor(equipes[i].freshness)) + '% em dia'; } });

    financiamento(finance, accent);
  }

  function start() {
    var data = payload();
    if (!data) return;
    draw(data);
    document.documentElement.setAttribute('data-exec-drawn', '1');
    var largura = window.innerWidth;
    var espera = null;
    window.addEventListener('resize', function () {
      if (window.innerWidth === largura) return;
      largura = window.innerWidth;
      clearTimeout(espera);
      espera = setTimeout(function () { draw(data); }, 120);
    });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
