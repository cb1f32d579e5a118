/*
 * Joins two sources by team number: the team roll and the newest cached overall payload. painel
 * settles the period, reads the roll and stops early if it is unavailable, then indexes the
 * payload's teams by INE and hands the teams of each family to bloco_da_familia, which copies
 * their results in. If the cache is missing or unreadable, the teams are still listed, with blank
 * results and carregado false.
 */
#include "indicators/special_teams/panel.hpp"

#include <map>

#include "common/text.hpp"
#include "db/db.hpp"
#include "indicators/engine/local_times.hpp"
#include "indicators/team_catalogue/bands_weights.hpp"
#include "indicators/team_catalogue/special_catalogue.hpp"
#include "platform/log.hpp"
#include "settings/local_time.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "teams/questionnaire.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;

namespace {

// The order here is the order of the families in the answer; the first member must equal the text
// that familia_do_perfil returns.
const std::vector<std::pair<std::string, std::string>> ROTULOS_FAMILIA = {
    {"eapp", "eAPP — Equipe de Atenção Primária Prisional (tipo 74)"},
    {"ecr", "eCR — Equipe de Consultório na Rua (tipo 73)"},
};

// Null, an empty string and an empty object or array count as blank; 0 and false do not.
bool vazio(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || ((v.is_object() || v.is_array()) && v.empty());
}

// Gives null for a non-object or a missing key, so lookups can be chained without a test before
// each one.
Json campo(const Json& rec, const char* nome) {
  return rec.is_object() && rec.contains(nome) ? rec[nome] : Json(nullptr);
}

// A team without a usable profile gives "", which matches no family, so painel leaves it out.
std::string familia_do_perfil(const Json& equipe) {
  const Json perfil = campo(equipe, "perfil");
  if (!perfil.is_object()) return "";
  const Json f = campo(perfil, "familia");
  return vazio(f) ? std::string() : common::to_text(f);
}

// ISO 8601 to the second, the offset kept.
std::string ate_o_segundo(const std::string& iso) {
  const auto ponto = iso.find('.');
  if (ponto == std::string::npos) return iso;
  // Skips the digits after the point and keeps what follows: 2025-03-04T10:20:30.123456-03:00
  // becomes 2025-03-04T10:20:30-03:00.
  std::size_t fim = ponto + 1;
  while (fim < iso.size() && iso[fim] >= '0' && iso[fim] <= '9') ++fim;
  return iso.substr(0, ponto) + iso.substr(fim);
}

Json bloco_da_familia(const std::string& fam, const std::string& rotulo, const std::vector<Json>& equipes,
                      const std::map<std::string, Json>& geral) {
  const auto& chaves = CHAVES().at(fam);
  bool adotado = false;
  // The assignment inside the condition is what sets the result: one indicator with an adopted
  // weight marks the whole family and ends the loop.
  for (const auto& k : chaves)
    if ((adotado = peso_adotado(k))) break;
  Json times = Json::array();
  for (const auto& e : equipes) {
    // The INE must be turned to text and stripped just as painel does when it fills the index, or
    // the lookup misses.
    const auto it = geral.find(common::strip(common::to_text(campo(e, "nu_ine"))));
    // A team of the roll that the payload lacks gets an empty object, so the loop below still
    // writes a blank record for each indicator of the family.
    const Json inds = it != geral.end() && it->second.contains("indicadores") && it->second["indicadores"].is_object()
                          ? it->second["indicadores"]
                          : Json::object();
    Json resultados = Json::object();
    for (const auto& k : chaves) resultados[k] = _resultado_da_equipe(campo(inds, k.c_str()));
    const Json aplicado = campo(e, "perfil_aplicado");
    times.push_back({{"nu_ine", campo(e, "nu_ine")},
                     {"no_equipe", campo(e, "no_equipe")},
                     {"nu_cnes", campo(e, "nu_cnes")},
                     {"no_unidade_saude", campo(e, "no_unidade_saude")},
                     {"nu_ms", campo(e, "nu_ms")},
                     {"perfil", vazio(aplicado) ? campo(e, "perfil") : aplicado},
                     {"resultados", std::move(resultados)}});
  }
  return {{"familia", fam},
          {"rotulo", rotulo},
          {"indicadores", definicoes(fam)},
          {"peso_publicado", pesos_publicados(chaves)},
          {"peso_adotado", adotado},
          {"aviso", aviso_pesos(chaves)},
          {"erro", ""},
          {"equipes", std::move(times)}};
}

}  // namespace

// The first six keys are present whatever the input, with null, "" or [] as their blank values;
// detalhes is added just when its flag is true.
Json _resultado_da_equipe(const Json& indicador) {
  Json r = {{"percentual", nullptr}, {"classificacao", ""}, {"nota", nullptr},
            {"nota_max", nullptr},   {"pessoas", nullptr},  {"meses", Json::array()}};
  if (!indicador.is_object()) return r;
  r["percentual"] = campo(indicador, "percentual");
  const Json c = campo(indicador, "classificacao");
  r["classificacao"] = vazio(c) ? Json("") : c;
  r["nota"] = campo(indicador, "nota");
  r["nota_max"] = campo(indicador, "nota_max");
  const Json det = campo(indicador, "detalhes");
  // The is_boolean test must come first, because get<bool> throws on any other JSON type.
  if (det.is_object() && det.contains("pontuacao_integral_nt12") && det["pontuacao_integral_nt12"].is_boolean() &&
      det["pontuacao_integral_nt12"].get<bool>()) {
    Json d = Json::object();
    for (const char* k : {"pontuacao_integral_nt12", "condicao", "cnes", "fonte"})
      if (det.contains(k)) d[k] = det[k];
    r["detalhes"] = std::move(d);
  }
  return r;
}

Json _payload_do_geral(const std::string& base, const std::string& quad) {
  const std::string sufixo = db::safe_base_suffix(base);
  // The base is searched under two spellings, with and without leading underscores: for a suffix
  // _abc the query takes _abc and abc, and the row updated last wins.
  const auto p = sufixo.find_first_not_of('_');
  const std::string nua = p == std::string::npos ? std::string() : sufixo.substr(p);
  try {
    const auto row = db::fetch_one(
        "SELECT payload, updated_at FROM public.orvalis_360_geral_cache WHERE base IN ($1, $2) AND quadrimestre = $3 "
        "ORDER BY updated_at DESC LIMIT 1",
        {sufixo, nua, quad});
    if (!row) return Json::object();
    Json payload = (*row)["payload"].is_object() ? (*row)["payload"] : Json::object();
    // Set even if the stored payload was no object, so a row that was found never yields an empty
    // record; painel reads emptiness as "not loaded".
    payload["_atualizado_em"] = (*row)["updated_at"];
    return payload;
  } catch (const std::exception& e) {
    // A failed read is logged and answered like a missing row, so the panel still opens with the
    // roll alone.
    log::channel("app.equipes_especiais_service")
        ->warn("Cache do Dashboard Geral não lido ({}, {}): {}", sufixo, quad, log::safe(e.what()));
    return Json::object();
  }
}

Json painel(const std::string& base, const Json& quad, const std::optional<std::vector<std::string>>& allowed_ines,
            bool /*forcar*/, const ListarEquipes& listar) {
  // A null period is treated as blank, and a period that valid_quad turns into blank gives way to
  // the current one.
  std::string periodo = settings::valid_quad(quad.is_null() ? Json("") : quad);
  if (periodo.empty()) periodo = settings::current_quad();
  const Json rol = listar ? listar(base, allowed_ines, periodo) : teams::listar(base, allowed_ines, periodo);
  // A missing or null disponivel also differs from true and ends here, before the cache is read.
  if (campo(rol, "disponivel") != true) {
    const Json m = campo(rol, "mensagem");
    return {{"disponivel", false}, {"mensagem", vazio(m) ? Json("") : m}, {"familias", Json::array()}};
  }
  const Json geral = _payload_do_geral(base, periodo);
  std::map<std::string, Json> indice;
  // If the payload repeats an INE, the later entry replaces the earlier one.
  if (geral.contains("equipes") && geral["equipes"].is_array())
    for (const auto& e : geral["equipes"])
      if (e.is_object()) indice[common::strip(common::to_text(campo(e, "nu_ine")))] = e;
  Json familias = Json::array();
  const Json lista = campo(rol, "equipes").is_array() ? rol["equipes"] : Json::array();
  for (const auto& [fam, rotulo] : ROTULOS_FAMILIA) {
    std::vector<Json> equipes;
    for (const auto& e : lista)
      if (familia_do_perfil(e) == fam) equipes.push_back(e);
    if (!equipes.empty()) familias.push_back(bloco_da_familia(fam, rotulo, equipes, indice));
  }
  // The time shown is that of the cached payload; the present time is used just when there is no
  // text value for it.
  const Json quando = campo(geral, "_atualizado_em");
  const std::string gerado_em = quando.is_string() ? ate_o_segundo(quando.get<std::string>())
                                                   : settings::format(settings::now(), "%Y-%m-%dT%H:%M:%S");
  Json out = {{"disponivel", true},
              {"quadrimestre", periodo},
              {"gerado_em", gerado_em},
              {"carregado", !geral.empty()},
              {"familias", std::move(familias)}};
  add_local_times(out, {"gerado_em"});
  return out;
}

}  // namespace quorvel::indicators
