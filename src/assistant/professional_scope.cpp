/*
 * Works out which indicators concern a professional and trims a patient context down to them. Each
 * assignment ("lotação") is resolved to a team profile, the profile to a group letter, and group
 * and CBO together to a list of codes; escopo_do_profissional merges the lists of several
 * assignments. The resulting scope object is what filtrar_indicadores and filtrar_contexto take to
 * drop indicators and warnings and to recount the summary. The functions keep no state between
 * calls beyond constant tables, and a scope without codes lets no indicator through.
 */
#include "assistant/professional_scope.hpp"

#include <algorithm>
#include <array>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "platform/ascii.hpp"
#include "teams/team_types.hpp"

namespace quorvel::assistant {

namespace {

using Json = nlohmann::ordered_json;

// These sets are matched against the whole six-digit code, whereas CUIDADO_PREFIXOS below is
// matched against its beginning.
const std::set<std::string> DENTISTAS{"223208", "223272", "223293"};
const std::set<std::string> TSB{"322405", "322425"};
const std::set<std::string> ASB{"322415", "322430"};
const std::set<std::string> EMULTI_CBOS{"131225", "223305", "223405", "223445", "223505", "223545", "223555",
                                        "223580", "223605", "223710", "223810", "223905", "224140", "225103",
                                        "225105", "225120", "225124", "225125", "225133", "225135", "225155",
                                        "225180", "225195", "225250", "251510", "251605", "515305"};
constexpr std::array<std::string_view, 7> CUIDADO_PREFIXOS{"225", "223", "224", "3222", "251", "515105", "515310"};

// The order here is the order in which escopo_do_profissional lists the codes. A code added
// elsewhere but not here would be lost from the merged scope.
const std::vector<std::pair<std::string, std::vector<std::string>>>& codigos_por_grupo() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> t{
      {"C", {"C2", "C3", "C4", "C5", "C6", "C7"}},
      {"R", {"R1", "R2", "R3", "R4", "R5", "R6"}},
      {"B", {"B1", "B2", "B3", "B4", "B5", "B6"}},
      {"M", {"M1", "M2"}},
      {"CR", {"CR1", "CR2", "CR3", "CR4"}},
      {"P", {"P1", "P2", "P3", "P4", "P5", "P6"}},
  };
  return t;
}

std::vector<std::string> group_codes(const std::string& group) {
  for (const auto& [g, codes] : codigos_por_grupo()) {
    if (g == group) return codes;
  }
  return {};
}

// PBF belongs to no single group, so it is appended at the end; codes_for adds it to the care
// groups.
const std::vector<std::string>& catalogue_order() {
  static const std::vector<std::string> order = [] {
    std::vector<std::string> o;
    for (const auto& [g, codes] : codigos_por_grupo()) o.insert(o.end(), codes.begin(), codes.end());
    o.push_back("PBF");
    return o;
  }();
  return order;
}

// Changes ASCII letters only, so the bytes of accented UTF-8 characters pass through untouched
// whatever the locale.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Searching backwards from position 0 tests the beginning alone, without scanning the rest of the
// text.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::string field_text(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "";
  return common::to_text(record[key]);
}

// Null, empty and unreadable values all become 0, which escopo_da_lotacao treats as no assignment.
long long to_id(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_string() && value.get<std::string>().empty()) return 0;
  return common::whole_number(value).value_or(0);
}

// A scope without a "codigos" array gives an empty set, which means nothing is allowed, not that
// everything is.
std::set<std::string> allowed_codes(const Json& escopo) {
  std::set<std::string> out;
  if (escopo.is_object() && escopo.contains("codigos") && escopo["codigos"].is_array()) {
    for (const auto& c : escopo["codigos"]) out.insert(upper(common::to_text(c)));
  }
  return out;
}

std::string group_of(const Json& lotacao, const teams::PerfilEquipe& perfil, const std::string& tipo,
                     const Json& respostas) {
  const std::string& familia = perfil.familia;
  // The profile stored in the assignment counts only when no answers were supplied; with answers,
  // the resolved profile decides alone.
  if (respostas.is_null() && tipo == "70" && field_text(lotacao, "perfil_equipe") == teams::PERFIL_ESFR_40) return "R";
  // One family feeds two groups: the PERFIL_ESFR_40 profile goes to "R", and any other profile, or
  // none, goes to "C".
  if (familia == teams::FAMILIA_ESF) return perfil.chave && *perfil.chave == teams::PERFIL_ESFR_40 ? "R" : "C";
  if (familia == teams::FAMILIA_EAP) return "C";
  if (familia == teams::FAMILIA_ESB) return "B";
  if (familia == teams::FAMILIA_EMULTI) return "M";
  if (familia == teams::FAMILIA_ECR) return "CR";
  if (familia == teams::FAMILIA_EAPP) return "P";
  return "";
}

// An empty result means that the CBO has no indicators in that group. Groups B and M compare the
// full CBO; the remaining groups go by prefix and also receive PBF.
std::vector<std::string> codes_for(const std::string& group, const std::string& cbo) {
  if (group == "B") {
    if (DENTISTAS.count(cbo)) return group_codes("B");
    if (TSB.count(cbo)) return {"B3", "B4", "B5"};
    if (ASB.count(cbo)) return {"B4"};
    return {};
  }
  if (group == "M") return EMULTI_CBOS.count(cbo) ? group_codes("M") : std::vector<std::string>{};
  if (group.empty()) return {};
  // Has to come before the prefix test: "223208" starts with 2232 and would otherwise be accepted
  // through the wider prefix "223", as "223505" rightly is.
  if (starts_with(cbo, "2232") || starts_with(cbo, "3224")) return {};
  const bool care = std::any_of(CUIDADO_PREFIXOS.begin(), CUIDADO_PREFIXOS.end(),
                                [&](std::string_view p) { return starts_with(cbo, p); });
  if (!care) return {};
  auto codes = group_codes(group);
  codes.push_back("PBF");
  return codes;
}

// Copies a fixed set of keys and fills the absent ones with null, so the shape is constant; the
// codes and the reason are left out.
Json summary_of(const Json& scope) {
  static constexpr std::array<const char*, 6> keys{"lotacao_id", "cbo", "ine", "tipo_equipe", "familia", "grupo"};
  Json out = Json::object();
  for (const char* k : keys) out[k] = scope.is_object() && scope.contains(k) ? scope[k] : Json();
  return out;
}

}  // namespace

Json escopo_da_lotacao(const Json& lotacao, const Json& respostas) {
  const long long id = to_id(lotacao.is_object() && lotacao.contains("id") ? lotacao["id"] : Json());
  std::string cbo;
  // Keeps the digits only, so "2235-05" becomes "223505" and passes the six-digit check below.
  for (char c : field_text(lotacao, "cbo")) {
    if (c >= '0' && c <= '9') cbo.push_back(c);
  }
  const std::string ine = common::strip(field_text(lotacao, "equipe_ine"));
  const std::string tipo = common::strip(field_text(lotacao, "tipo_equipe"));
  Json out = Json::object();
  out["lotacao_id"] = id;
  out["cbo"] = cbo;
  out["ine"] = ine;
  out["tipo_equipe"] = tipo;
  // Returns the same keys as the full path, with empty values and a reason, so callers can read
  // "codigos" and "grupo" without checking for them.
  if (id <= 0 || cbo.size() != 6 || ine.empty()) {
    out["familia"] = "";
    out["grupo"] = "";
    out["codigos"] = Json::array();
    out["motivo"] = "Lotação sem CBO ou equipe APS reconhecida.";
    return out;
  }
  teams::ResolverOpcoes opcoes;
  // Only a pointer is handed over, so the answers must stay alive until resolver_perfil returns. A
  // null pointer stands for no answers given.
  opcoes.respostas = respostas.is_null() ? nullptr : &respostas;
  const teams::PerfilEquipe perfil = resolver_perfil(tipo, ine, field_text(lotacao, "equipe_nome"), opcoes);
  const std::string group = group_of(lotacao, perfil, tipo, respostas);
  const auto codes = codes_for(group, cbo);
  out["familia"] = perfil.familia;
  // The group is blanked when the CBO yields no codes, so the scope does not claim a group it has
  // no indicators in; the family is kept.
  out["grupo"] = codes.empty() ? "" : group;
  out["codigos"] = codes;
  out["motivo"] = codes.empty() ? "O CBO desta lotação não corresponde aos indicadores da equipe." : "";
  return out;
}

Json escopo_do_profissional(const Json& lotacoes, const Json& respostas, const Json& lotacao_id) {
  Json scopes = Json::array();
  if (lotacoes.is_array()) {
    const bool restricted = !lotacao_id.is_null();
    // An identifier that cannot be read becomes 0 and does not lift the restriction. It can match
    // only assignments whose own id reads as 0, and those carry no codes.
    const long long only = restricted ? common::whole_number(lotacao_id).value_or(0) : 0;
    for (const auto& l : lotacoes) {
      if (!l.is_object()) continue;
      Json s = escopo_da_lotacao(l, respostas);
      // Compared after the scope is made because the id has been converted to a number there, so
      // "12" and 12 match alike.
      if (restricted && s["lotacao_id"].get<long long>() != only) continue;
      scopes.push_back(std::move(s));
    }
  }
  std::set<std::string> allowed;
  Json grupos = Json::array();
  for (const auto& s : scopes) {
    // An assignment without codes stays in "lotacoes" with its reason but adds neither codes nor a
    // group.
    if (s["codigos"].empty()) continue;
    for (const auto& c : s["codigos"]) allowed.insert(c.get<std::string>());
    const Json g = s["grupo"];
    if (std::find(grupos.begin(), grupos.end(), g) == grupos.end()) grupos.push_back(g);
  }
  Json codigos = Json::array();
  // Walking the catalogue removes repeats and fixes the order: B4 from one assignment and C2 with
  // PBF from another come out as C2, B4, PBF.
  for (const auto& c : catalogue_order()) {
    if (allowed.count(c)) codigos.push_back(c);
  }
  Json out = Json::object();
  out["codigos"] = codigos;
  out["grupos"] = grupos;
  out["lotacoes"] = scopes;
  out["motivo"] = allowed.empty() ? "Nenhuma lotação ativa com CBO e equipe aplicáveis ao assistente." : "";
  return out;
}

Json filtrar_indicadores(const Json& indicadores, const Json& escopo) {
  const auto allowed = allowed_codes(escopo);
  Json out = Json::array();
  if (!indicadores.is_array()) return out;
  for (const auto& item : indicadores) {
    if (!item.is_object()) continue;
    // Both sides are in upper case, so "c3" in the payload matches "C3" in the scope. The order of
    // the payload is kept.
    if (allowed.count(upper(field_text(item, "codigo")))) out.push_back(item);
  }
  return out;
}

Json filtrar_contexto(const Json& payload, const Json& escopo) {
  Json out = payload.is_object() ? payload : Json::object();
  const Json indicadores = filtrar_indicadores(out.contains("indicadores") ? out["indicadores"] : Json(), escopo);
  out["indicadores"] = indicadores;
  if (out.contains("status")) {
    const std::string status = common::to_text(out["status"]);
    // The status has to agree with the filtered list: an "ok" whose indicators were all removed
    // becomes "empty", and indicators that remain turn "empty" or "unavailable" into "ok". Other
    // values, and a payload without a status, are left alone.
    if (!indicadores.empty() && (status == "empty" || status == "unavailable")) out["status"] = "ok";
    if (indicadores.empty() && status == "ok") out["status"] = "empty";
  }
  // Starts from the payload's summary, so keys not recounted below survive.
  Json summary = out.contains("summary") && out["summary"].is_object() ? out["summary"] : Json::object();
  // The first three counters come from the indicator's status and need not add up to the total,
  // since a status outside these lists counts in none. The last one reads the status of "carga",
  // so an indicator may be in it and in another as well.
  long long atendidos = 0, acompanhamento = 0, nao = 0, indisponiveis = 0;
  for (const auto& i : indicadores) {
    const std::string s = field_text(i, "status");
    if (s == "alcancado") ++atendidos;
    if (s == "ainda_pode_alcancar" || s == "ainda_nao_aplicavel") ++acompanhamento;
    if (s == "nao_ha_tempo" || s == "prazo_perdido") ++nao;
    const Json carga = i.contains("carga") && i["carga"].is_object() ? i["carga"] : Json::object();
    if (field_text(carga, "status") == "unavailable") ++indisponiveis;
  }
  const auto total = static_cast<long long>(indicadores.size());
  // Counted after filtering: with seven indicators in the payload and two allowed, total and
  // aplicaveis are both 2.
  summary["total"] = total;
  summary["aplicaveis"] = total;
  summary["atendidos"] = atendidos;
  summary["em_acompanhamento"] = acompanhamento;
  summary["nao_atendidos"] = nao;
  summary["indisponiveis"] = indisponiveis;
  summary["ocultos_nao_aplicaveis"] = 0;
  out["summary"] = summary;

  const auto allowed = allowed_codes(escopo);
  // Recognises a warning that opens with an indicator code and a colon, in upper case. Warnings
  // without such a prefix are general and are kept, unless the PBF test below drops them.
  static const std::regex prefix("^(?:B[1-6]|C[2-7]|R[1-6]|M[12]|P[1-6]|CR[1-4]|PBF):");
  Json warnings = Json::array();
  if (payload.is_object() && payload.contains("warnings") && payload["warnings"].is_array()) {
    for (const auto& w : payload["warnings"]) {
      const std::string t = common::to_text(w);
      // PBF is looked for anywhere in the text and in any case, so a mention in mid-sentence is
      // dropped too when the scope does not include it.
      if (!allowed.count("PBF") && upper(t).find("PBF") != std::string::npos) continue;
      // The code is cut at the first colon, which exists because the expression matched first.
      // "C3: ..." stays only if C3 is allowed.
      if (std::regex_search(t, prefix) && !allowed.count(upper(t.substr(0, t.find(':'))))) continue;
      warnings.push_back(w);
    }
  }
  out["warnings"] = warnings;
  // The "lotacoes" key tells a merged scope from that of a single assignment: the first is
  // summarised as groups plus a list, the second as one flat record.
  if (escopo.is_object() && escopo.contains("lotacoes")) {
    Json resumo = Json::object();
    resumo["grupos"] = escopo.contains("grupos") && escopo["grupos"].is_array() ? escopo["grupos"] : Json::array();
    Json lot = Json::array();
    if (escopo["lotacoes"].is_array()) {
      for (const auto& l : escopo["lotacoes"]) lot.push_back(summary_of(l));
    }
    resumo["lotacoes"] = lot;
    out["escopo_profissional"] = resumo;
  } else {
    // A scope that is not an object also ends here and gives the six keys with null values.
    out["escopo_profissional"] = summary_of(escopo);
  }
  return out;
}

}  // namespace quorvel::assistant
