/*
 * Cuts e-SUS rows into care episodes and returns one row per merged action, ready to be laid out
 * as RAAS sheets. preparar_linhas_raas drives the work: it gathers rows by unit and patient, sorts
 * them by date, cuts them with cortar_episodios, derives the shared values with folha_do_episodio
 * and merges equal actions with grouped_proc_rows. The sort must precede the cut, which walks the
 * rows once and compares each date with the last closing date. Dates are compared as yyyymmdd
 * text, where alphabetical order is date order.
 */
#include "sia/raas/episodes.hpp"

#include <algorithm>
#include "platform/json_reserve.hpp"
#include <map>

#include "common/text.hpp"
#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

namespace {

using Json = nlohmann::ordered_json;

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }

std::string solto(const Json& v) { return texto_ou_vazio(v); }
std::string solto_aparado(const Json& v) { return common::strip(texto_ou_vazio(v)); }

// A missing `qtd` means one action, while an explicit null becomes "" and so fails qtd_valida.
std::string texto_qtd(const Json& row) {
  if (!row.is_object() || !row.contains("qtd")) return "1";
  const Json& q = row["qtd"];
  return q.is_null() ? std::string() : common::strip(common::to_text(q));
}

// Accepts one to six digits with a value of at least 1: "007" passes as 7, while "0", "-1" and
// "1.5" do not. The length check comes first and keeps std::stoll within range.
bool qtd_valida(const std::string& q) {
  if (q.empty() || q.size() > 6) return false;
  for (char c : q) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoll(q) >= 1;
}

bool alta(const Json& row) { return normalize_sn(campo(row, "st_conduta_alta_episodio"), "") == "S"; }

// The destination codes that close an episode in cortar_episodios and let the discharge date serve
// as its end date.
bool destino_de_saida(const std::string& d) { return d == "01" || d == "02" || d == "03" || d == "04"; }

// Explicit episode identifier: `episodio_id`, else `data_admissao` as given.
std::string identificador(const Json& row) {
  const Json& id = campo(row, "episodio_id");
  return falso(id) ? solto(campo(row, "data_admissao")) : solto(id);
}

// Expects one patient's rows in date order. `fechamento` and `episodio_id` describe the episode
// being built and are cleared at each cut, otherwise the old closing date would split the next
// episode too.
std::vector<std::vector<Json>> cortar_episodios(const std::vector<Json>& linhas) {
  std::vector<std::vector<Json>> episodios;
  std::vector<Json> atual;
  std::string fechamento, episodio_id;
  for (const Json& row : linhas) {
    const std::string d = date_yyyymmdd(campo(row, "data_procedimento"));
    const std::string e = identificador(row);
    // The date test is strict, so actions on the closing day stay: with a closing date of
    // 20240110, a row of 20240110 is kept and one of 20240112 opens a new episode. A row without
    // an identifier does not cut by identifier, and an unreadable date, being "", is not later
    // than any closing date.
    if (!atual.empty() && ((!fechamento.empty() && d > fechamento) ||
                           (!e.empty() && !episodio_id.empty() && e != episodio_id))) {
      episodios.push_back(std::move(atual));
      atual.clear();
      fechamento.clear();
      episodio_id.clear();
    }
    atual.push_back(row);
    if (!e.empty()) episodio_id = e;
    const std::string fim = date_yyyymmdd(campo(row, "data_fim_atendimento"));
    const std::string dest = solto(campo(row, "dest_paciente"));
    // An explicit end date wins over a destination or discharge mark. A discharge without a
    // destination is dated as "03", and when no date results the row's own procedure date closes
    // the episode.
    if (!fim.empty()) {
      fechamento = fim;
    } else if (destino_de_saida(dest) || alta(row)) {
      const std::string data = data_obito_alta(row, dest.empty() ? std::string("03") : dest);
      fechamento = data.empty() ? d : data;
    }
  }
  if (!atual.empty()) episodios.push_back(std::move(atual));
  return episodios;
}

// Needs a non-empty episode. The sheet starts as a copy of the first row, so fields not set below
// keep that row's values.
Json folha_do_episodio(const std::vector<Json>& ep) {
  Json f = ep.front();
  // Room for the members the sheet gains below (a row is read with room for its columns only).
  json::reserve_members(f, 12);
  const std::string proc_data = date_yyyymmdd(campo(f, "data_procedimento"));
  const Json& cmp = campo(f, "competencia");
  // Without a stated competence the year and month of the first procedure are used: 20240115 gives
  // 202401.
  const std::string c = falso(cmp) ? proc_data.substr(0, std::min<std::size_t>(6, proc_data.size())) : solto(cmp);

  std::string admissao;
  for (const Json& row : ep) {
    admissao = date_yyyymmdd(campo(row, "data_admissao"));
    if (!admissao.empty()) break;
  }
  // `_admissao_inferida` records that no row had a readable admission date and that the first
  // row's attendance or procedure date stands in for it.
  const bool inferida = admissao.empty();
  if (inferida) {
    const Json& atendimento = campo(f, "data_atendimento");
    admissao = date_yyyymmdd(falso(atendimento) ? campo(f, "data_procedimento") : atendimento);
  }
  f["data_atendimento"] = admissao;
  f["_admissao_inferida"] = inferida;
  f["_competencia_origem"] = c;
  if (solto_aparado(campo(f, "no_responsavel")).empty()) f["no_responsavel"] = responsavel_padrao(f);
  Json avisos = Json::array();

  // The union keeps first-seen order, which matters because its first entry becomes the principal
  // CID when no row names one; `_cid_principal_sugerido` then marks it as a suggestion.
  std::vector<std::string> cids;
  for (const Json& row : ep) {
    for (auto& cid : cids_avaliados(campo(row, "cids_avaliados"))) {
      if (std::find(cids.begin(), cids.end(), cid) == cids.end()) cids.push_back(cid);
    }
  }
  std::string principal;
  for (const Json& row : ep) {
    principal = normalize_cid(campo(row, "cid_principal"));
    if (!principal.empty()) break;
  }
  const bool sugerido = principal.empty() && !cids.empty();
  f["cid_principal"] = !principal.empty() ? principal : (cids.empty() ? std::string() : cids.front());
  f["cids_avaliados"] = cids;
  f["_cid_principal_sugerido"] = sugerido;
  if (cids.size() > 1) avisos.push_back("Ha multiplos CIDs avaliados no episodio; revise a escolha do principal");

  // The latest row with a destination, a discharge or an end date describes the exit; without one
  // the last row does. Destination and dates are taken from this same row so that they agree.
  const Json* saida = &ep.back();
  for (auto it = ep.rbegin(); it != ep.rend(); ++it) {
    if (!falso(campo(*it, "dest_paciente")) || alta(*it) || !falso(campo(*it, "data_fim_atendimento"))) {
      saida = &*it;
      break;
    }
  }
  const std::string destino = destino_paciente(*saida, c);
  f["dest_paciente"] = destino;
  f["_destino_sugerido"] = falso(campo(*saida, "dest_paciente"));
  const std::string obito_alta = data_obito_alta(*saida, destino);
  f["data_obito_alta"] = obito_alta;
  std::string fim = date_yyyymmdd(campo(*saida, "data_fim_atendimento"));
  // Fallbacks in order: the exit row's end date, the date worked out from the whole episode, then
  // the death or discharge date, which counts only if the destination closes the episode.
  if (fim.empty()) fim = fim_do_atendimento_esus(ep, c);
  if (fim.empty() && destino_de_saida(destino)) fim = obito_alta;
  f["data_fim_atendimento"] = fim;

  // Searched from the end, so the latest filled value wins, unlike the admission date and
  // principal CID, where the first one does.
  for (const char* k : {"motivo_saida", "origem_paciente", "autorizacao"}) {
    Json valor = "";
    for (auto it = ep.rbegin(); it != ep.rend(); ++it) {
      if (!falso(campo(*it, k))) {
        valor = campo(*it, k);
        break;
      }
    }
    f[k] = valor;
  }

  for (const Json& row : ep) {
    const std::string obito = date_yyyymmdd(campo(row, "data_obito"));
    const std::string feito = date_yyyymmdd(campo(row, "data_procedimento"));
    if (!obito.empty() && !feito.empty() && obito < feito) {
      avisos.push_back("Acao posterior ao obito cadastral; confira cadastro e data de realizacao");
      break;
    }
  }
  f["_episodio_avisos"] = avisos;
  return f;
}

Json ou_vazio(const Json& v) { return falso(v) ? Json("") : v; }

}  // namespace

std::vector<Json> grouped_proc_rows(const std::vector<Json>& rows) {
  std::map<std::vector<std::string>, std::size_t> indice;
  std::vector<Json> grupos;
  // The row number in the key keeps each invalid quantity in a group of its own, with its original
  // `qtd` for later checks to see.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::string q = texto_qtd(row);
    const bool valida = qtd_valida(q);
    std::vector<std::string> chave = {
        solto(campo(row, "procedimento_codigo")),
        solto(campo(row, "cbo_codigo")),
        solto(campo(row, "profissional_cns")),
        solto(campo(row, "data_procedimento")),
        clean_text(campo(row, "local_atendimento")),
        only_digits(campo(row, "equipe_ine")),
        solto_aparado(campo(row, "servico")),
        solto_aparado(campo(row, "classificacao")),
        normalize_cid(campo(row, "cid_codigo")),
        valida ? std::string() : "invalida:" + std::to_string(i),
    };
    // With 600000, 500000 and 100000 of one action, the second would pass 999999 and gets its own
    // group; the third still finds the plain key and brings the first to 700000.
    if (auto it = indice.find(chave);
        it != indice.end() && int_value(grupos[it->second]["qtd"], 0) + int_value(q, 0) > MAX_QTD_ACAO) {
      chave.push_back("limite:" + std::to_string(i));
    }
    auto it = indice.find(chave);
    if (it == indice.end()) {
      Json g = row.is_object() ? row : Json::object();
      json::reserve_members(g, 2);
      g["qtd"] = valida ? Json(0) : campo(row, "qtd");
      g["_source_count"] = 0;
      it = indice.emplace(chave, grupos.size()).first;
      grupos.push_back(std::move(g));
    }
    Json& g = grupos[it->second];
    // Each row counts for at least one source, and a row that already stands for several brings
    // its own count: 3 and a missing value give 4.
    g["_source_count"] = g["_source_count"].get<long long>() + std::max<long long>(1, int_value(campo(row, "_source_count"), 1));
    if (valida) g["qtd"] = g["qtd"].get<long long>() + std::stoll(q);
  }
  return grupos;
}

std::vector<Json> preparar_linhas_raas(const std::vector<Json>& rows, const std::string& srv, const std::string& clf) {
  std::map<std::string, std::size_t> indice;
  std::vector<std::pair<std::string, std::vector<Json>>> pacientes;
  for (const Json& row : rows) {
    const std::string chave = only_digits(campo(row, "cnes_unidade")) + ":" + patient_key(row);
    const auto [it, novo] = indice.try_emplace(chave, pacientes.size());
    if (novo) pacientes.push_back({chave, {}});
    pacientes[it->second].second.push_back(row);
  }

  std::vector<Json> out;
  for (auto& [chave, linhas] : pacientes) {
    // The procedure code settles the order within a day, and the stable sort keeps input order for
    // the remaining ties.
    std::stable_sort(linhas.begin(), linhas.end(), [](const Json& a, const Json& b) {
      return std::pair(date_yyyymmdd(campo(a, "data_procedimento")), only_digits(campo(a, "procedimento_codigo"))) <
             std::pair(date_yyyymmdd(campo(b, "data_procedimento")), only_digits(campo(b, "procedimento_codigo")));
    });
    const auto episodios = cortar_episodios(linhas);
    for (std::size_t n = 0; n < episodios.size(); ++n) {
      const Json folha = folha_do_episodio(episodios[n]);
      // The episode number keeps two episodes with the same admission date apart;
      // gerar_conteudo_raas_com groups rows into sheets by this key.
      const std::string id_folha =
          chave + ":" + folha["data_atendimento"].get<std::string>() + ":" + std::to_string(n + 1);
      for (const Json& acao : grouped_proc_rows(episodios[n])) {
        // The sheet copy still holds the first row's action fields, so each one is overwritten
        // here, with "" where the action has no value; otherwise that row's data would leak into
        // other actions.
        Json r = folha;
        json::reserve_members(r, 15);
        if (acao.contains("_unidade_registro_valido")) r["_unidade_registro_valido"] = acao["_unidade_registro_valido"];
        r["_source_count"] = acao["_source_count"];
        r["_source_key"] = ou_vazio(campo(acao, "_source_key"));
        r["cid_codigo"] = ou_vazio(campo(acao, "cid_codigo"));
        r["equipe_ine"] = ou_vazio(campo(acao, "equipe_ine"));
        r["procedimento_codigo"] = only_digits(campo(acao, "procedimento_codigo"));
        r["cbo_codigo"] = ou_vazio(campo(acao, "cbo_codigo"));
        r["profissional_cns"] = ou_vazio(campo(acao, "profissional_cns"));
        r["data_procedimento"] = ou_vazio(campo(acao, "data_procedimento"));
        r["local_atendimento"] = ou_vazio(campo(acao, "local_atendimento"));
        r["qtd"] = acao["qtd"];
        // The request's service and classification fill in only where the action brings none.
        r["servico"] = falso(campo(acao, "servico")) ? Json(srv) : acao["servico"];
        r["classificacao"] = falso(campo(acao, "classificacao")) ? Json(clf) : acao["classificacao"];
        r["_folha"] = id_folha;
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

}  // namespace quorvel::sia::raas
