// The Real Time panel: polls the data route every 15 s (±20%), draws the
// counters, the waiting list and the rankings, backs off after 429 (the
// server asked for fewer readings), reads again at its pace after a failure
// that passes (no answer, a restart, the database away) and says when,
// naming the reading the figures on the screen come from; shows an offline
// notice while the network is gone and, on a TV, reopens an ended TV
// session with the device credential kept in local storage.
(function () {
  "use strict";
  var root = document.getElementById("rtPanel");
  if (!root) return;
  var endpoint = root.getAttribute("data-endpoint");
  var publico = root.getAttribute("data-public-tv") === "true";
  var retomar = root.getAttribute("data-retomar");
  var chave = root.getAttribute("data-chave-local");
  var INTERVALO_MS = 15000;
  var MAXIMO_MS = 120000;
  var atraso = INTERVALO_MS;
  var timer = null;
  var R = window.Respostas;
  // Whether a reading was drawn: until one is, a failed reading is said in
  // the place of the figures and lists instead of leaving their zeros.
  var desenhado = false;

  function $(id) { return document.getElementById(id); }
  function texto(id, valor) { var el = $(id); if (el) el.textContent = valor; }
  function jitter(ms) { return Math.round(ms * (0.8 + Math.random() * 0.4)); }
  // Schedules the next reading; answers in how many ms it comes.
  function agendar(ms) {
    if (timer) clearTimeout(timer);
    var em = jitter(ms);
    timer = setTimeout(consultar, em);
    return em;
  }
  function aviso(mensagem) {
    var el = $("rtAviso");
    if (!el) return;
    el.hidden = !mensagem;
    el.textContent = mensagem || "";
  }
  function guardada() { try { return window.localStorage.getItem(chave) || ""; } catch (e) { return ""; } }
  function esquecer() { try { window.localStorage.removeItem(chave); } catch (e) {} }

  function lista(id, itens, rotulo, detalhe) {
    var ul = $(id);
    if (!ul) return;
    ul.textContent = "";
    (itens || []).forEach(function (item) {
      var li = document.createElement("li");
      var nome = document.createElement("span");
      nome.textContent = item.label;
      var valor = document.createElement("strong");
      valor.textContent = rotulo(item);
      li.appendChild(nome);
      li.appendChild(valor);
      if (detalhe) {
        var linha = document.createElement("small");
        linha.className = "rt-etapas rt-lista-detalhe";
        linha.textContent = detalhe(item);
        li.appendChild(linha);
      }
      ul.appendChild(li);
    });
  }

  // A group's day: its total, and under it the waiting, in attendance and attended.
  function total(i) { return i.total || 0; }
  function etapas(i) {
    return (i.espera || 0) + " aguardando · " + (i.atendimento || 0) + " em atendimento · " + (i.atendidos || 0) + " atendidos";
  }

  // A reading that failed with nothing read before (or a session that
  // ended): its words in the figures' and the lists' place.
  var FIGURAS = ["rtEspera", "rtFilaNormal", "rtFilaPreferencial", "rtAtendimento", "rtProfissionais", "rtAtendidos", "rtTotal",
    "rtUnidadesAtivas", "rtMaiorEspera"];
  var LISTAS = ["rtAtendendo", "rtUnidades", "rtProfissionaisDia", "rtRiscos", "rtEquipes", "rtMicroAreas"];
  function falhou(mensagem) {
    FIGURAS.forEach(function (id) { texto(id, "—"); });
    texto("rtMaiorEsperaSenha", "\u00a0");
    R.naTabela($("rtFila"), mensagem);
    $("rtFilaVazia").hidden = true;
    LISTAS.forEach(function (id) { R.noLugar($(id), mensagem); });
    desenhado = false;
  }

  function desenhar(dados) {
    desenhado = true;
    var t = dados.totais || {}, g = dados.grupos || {};
    texto("rtAtualizado", dados.atualizado_em_br || "—");
    if (dados.cliente) texto("rtCliente", dados.cliente);
    texto("rtIbge", dados.co_ibge ? "IBGE " + dados.co_ibge : "");
    texto("rtEspera", t.espera || 0);
    texto("rtFilaNormal", t.fila_normal || 0);
    texto("rtFilaPreferencial", t.fila_preferencial || 0);
    texto("rtAtendimento", t.atendimento || 0);
    texto("rtProfissionais", t.profissionais_em_atendimento || 0);
    texto("rtAtendidos", t.atendidos || 0);
    texto("rtTotal", t.total || 0);
    texto("rtUnidadesAtivas", t.unidades_ativas || 0);
    var maior = t.maior_espera;
    texto("rtMaiorEspera", maior ? maior.tempo_espera_label : "—");
    texto("rtMaiorEsperaSenha", maior ? maior.senha + " · " + maior.unidade : "\u00a0");
    var corpo = $("rtFila");
    corpo.textContent = "";
    (g.fila_espera || []).forEach(function (e) {
      var tr = document.createElement("tr");
      [["rt-senha", e.senha], ["", e.paciente], ["", e.risco], ["", e.unidade], ["", e.profissional],
        ["rt-status", e.status], ["", e.tempo_espera_label]].forEach(function (c) {
        var td = document.createElement("td");
        if (c[0]) td.className = c[0];
        td.textContent = c[1];
        tr.appendChild(td);
      });
      corpo.appendChild(tr);
    });
    $("rtFilaVazia").hidden = (g.fila_espera || []).length > 0;
    lista("rtAtendendo", g.profissionais_atendimento, function (i) { return i.pacientes + " · " + i.unidades_label; });
    lista("rtUnidades", g.unidades, total, etapas);
    lista("rtProfissionaisDia", g.profissionais, total, etapas);
    lista("rtRiscos", g.classificacao_risco, total, etapas);
    lista("rtEquipes", g.equipes, total, etapas);
    lista("rtMicroAreas", g.micro_areas, total, etapas);
  }

  function postar(url, corpo) {
    // Staff pages carry the session's form token; the TV page has none.
    var cabecalhos = { "Content-Type": "application/json" };
    if (typeof CSRF_TOKEN === "string" && CSRF_TOKEN) cabecalhos["X-CSRF-Token"] = CSRF_TOKEN;
    // { status, j, ok, msg }: `ok` false for any failed answer, `msg` its words.
    return fetch(url, { method: "POST", credentials: "same-origin", headers: cabecalhos,
      body: JSON.stringify(corpo || {}) })
      .then(R.ler).then(function (x) { return { status: x.status, j: x.corpo || {}, ok: x.ok, msg: x.msg }; });
  }

  function reabrir() {
    var credencial = guardada();
    if (!credencial || !retomar) { window.location.reload(); return; }
    postar(retomar, { dispositivo: credencial }).then(function (a) {
      if (a.status === 200) { atraso = INTERVALO_MS; consultar(); return; }
      if (a.status === 401 || a.status === 403) { esquecer(); window.location.reload(); return; }
      var mensagem = a.ok ? "Não foi possível reabrir o painel agora." : a.msg;
      if (a.status === 429) tentarDeNovo(mensagem, recuar());
      else if (R.passageira(a)) tentarDeNovo(mensagem, agendar(INTERVALO_MS));
      else { aviso(mensagem); agendar(INTERVALO_MS); }
    }).catch(semConexao);
  }

  function recuar() { atraso = Math.min(atraso * 2, MAXIMO_MS); return agendar(atraso); }

  // A reading that failed and is read again in `em` ms: said so, and the
  // figures still on the screen (if any) said to be those of an earlier reading.
  function tentarDeNovo(mensagem, em) {
    aviso(R.novaTentativa(mensagem, em) + (desenhado ? " Os dados mostrados são da leitura de " + $("rtAtualizado").textContent + "." : ""));
  }

  function consultar() {
    timer = null;
    if (navigator.onLine === false) { semConexao(); return; }
    postar(endpoint, {}).then(function (a) {
      if (a.status === 200 && a.ok) {
        atraso = INTERVALO_MS;
        aviso("");
        desenhar(a.j);
        agendar(INTERVALO_MS);
        return;
      }
      if (publico && a.status === 401) { reabrir(); return; }
      if (!desenhado || a.status === 401) falhou(a.msg);
      // Only a server that asked for fewer readings is read less often; a
      // failure that passes (no answer, a restart, the database away) is
      // read again at the panel's pace, so the panel is back within one
      // interval of the return; a refusal is said in its own words.
      if (a.status === 429) { tentarDeNovo(a.msg, recuar()); return; }
      atraso = INTERVALO_MS;
      if (R.passageira(a)) { tentarDeNovo(a.msg, agendar(INTERVALO_MS)); return; }
      aviso(a.msg);
      agendar(INTERVALO_MS);
    }).catch(function () {
      if (!desenhado) falhou(R.SEM_REDE);
      semConexao();
    });
  }

  function semConexao() {
    var em = agendar(INTERVALO_MS);
    aviso("Sem conexão com a internet. Os dados podem estar desatualizados. Nova tentativa em " + Math.round(em / 1000) + " s.");
  }

  window.addEventListener("online", function () { aviso(""); consultar(); });
  window.addEventListener("offline", function () { aviso("Sem conexão com a internet. Os dados podem estar desatualizados."); });

  // Staff only: the TV link of the client.
  function linkTv() {
    var box = $("rtLinkTv");
    if (!box || publico) return;
    var destino = endpoint.replace(/realtime_data$/, "link_tv");
    // The link, or the words of a reading that failed in its place, marked
    // as a failure; a reading that failed for a reason that passes is made
    // again by itself.
    function mostrar(j) {
      box.hidden = false;
      var url = $("rtLinkUrl");
      url.classList.remove("q-falha");
      url.textContent = j.url || j.path || "Nenhum link gerado.";
    }
    var falhou = R.releitura(ler);
    function ler() {
      falhou.parar();
      R.pedir(destino).then(function (r) {
        if (r.ok) { mostrar(r.corpo); return; }
        box.hidden = false;
        var url = $("rtLinkUrl");
        url.classList.add("q-falha");
        url.textContent = falhou(r);
      });
    }
    ler();
    Array.prototype.forEach.call(box.querySelectorAll("button[data-acao]"), function (b) {
      b.addEventListener("click", function () {
        var acao = b.getAttribute("data-acao");
        if (acao !== "gerar" && !window.confirm("As TVs abertas com o link atual deixarão de funcionar. Continuar?")) return;
        postar(destino, { acao: acao }).then(function (a) {
          if (a.status === 200 && a.ok) { falhou.parar(); mostrar(a.j); texto("rtLinkMsg", "Link atualizado."); }
          else texto("rtLinkMsg", a.msg);
        });
      });
    });
  }

  linkTv();
  consultar();
})();
