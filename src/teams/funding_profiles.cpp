/*
 * Decides which funding profile a team row falls under and how certain that is. finance_team_group
 * sorts the row into a group, finance_team_profiles narrows the group to candidate keys from the
 * name and type text, and the two decision functions merge these with operator choices into one
 * record. finance_team_profile works from current answers and framings, while
 * finance_applied_team_profile reads what a payload already applied and consults the former only
 * when the payload holds no snapshot maps. finance_enquadramentos and its legacy helper read the
 * database; the decisions themselves work on the JSON passed in and on fixed tables.
 */
#include "teams/funding_profiles.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "db/db.hpp"
#include "teams/team_types.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::teams {

namespace {

// The text form of a member of a record ("" when missing or null).
std::string campo(const Json& registro, std::string_view chave) {
  if (!registro.is_object()) return "";
  auto it = registro.find(std::string(chave));
  if (it == registro.end()) return "";
  return common::to_text(*it);
}

std::string campo_aparado(const Json& registro, std::string_view chave) { return common::strip(campo(registro, chave)); }

// The value of `chave` in `registro` when it counts as present (truthy), trimmed.
std::string nao_vazio(const Json& registro, std::string_view chave) {
  if (!registro.is_object()) return "";
  auto it = registro.find(std::string(chave));
  if (it == registro.end() || !json::truthy(*it)) return "";
  return common::strip(common::to_text(*it));
}

bool na_lista(const auto& lista, std::string_view chave) {
  return std::find(std::begin(lista), std::end(lista), chave) != std::end(lista);
}

bool contem(const std::string& texto, std::string_view trecho) { return texto.find(trecho) != std::string::npos; }
// rfind with position 0 can match only at the start, so a long text is not searched to its end.
bool comeca(const std::string& texto, std::string_view prefixo) { return texto.rfind(prefixo, 0) == 0; }

// Folded to lower case, so "eSF" and "ESF" both match the lower-case prefixes tested below.
std::string tipo_dobrado(const Json& team) { return common::casefold(campo_aparado(team, "tipo_equipe")); }

// eAP key deduced from the type text, or none.
std::optional<std::string> eap_pelo_tipo(const std::string& tipo) {
  // "eAP 20h" gives eap_20; a plain "eAP", or the bare "76", has no "20" in it and gives eap_30.
  if (comeca(tipo, "eap") || tipo == "76") return std::string(contem(tipo, "20") ? "eap_20" : "eap_30");
  return std::nullopt;
}

std::string rotulo(std::string_view key) { return std::string(finance_profile_label(key).value_or("")); }

Json lista_json(const std::vector<std::string>& itens) {
  Json out = Json::array();
  for (const auto& i : itens) out.push_back(i);
  return out;
}

std::vector<std::string> opcoes_familia(std::string_view familia) {
  std::vector<std::string> out;
  // An unknown family yields an empty list, and the membership tests in finance_team_profile then
  // reject every stored choice.
  if (auto opcoes = teams::opcoes_da_familia(familia)) {
    for (auto k : *opcoes) out.emplace_back(k);
  }
  return out;
}

// The estimated profile of a group that is among the candidates.
std::string estimado(std::string_view group, const std::vector<std::string>& candidatos) {
  std::string key(fallback_profile(group));
  // The group's fallback must not contradict what the name already showed: for esb with candidates
  // esb_i_quil and esb_ii_quil, the fallback esb_i_comum is not among them, so esb_i_quil is
  // returned.
  if (!na_lista(candidatos, key) && !candidatos.empty()) key = candidatos.front();
  return key;
}

// A map member as text when the map holds it (none otherwise).
std::optional<std::string> membro(const Json& mapa, const std::string& chave) {
  if (!mapa.is_object()) return std::nullopt;
  auto it = mapa.find(chave);
  if (it == mapa.end() || it->is_null()) return std::nullopt;
  return common::to_text(*it);
}

}  // namespace

std::optional<std::string_view> finance_profile_label(std::string_view key) {
  for (const auto& p : FINANCE_COMPONENT_VALUES) {
    if (p.key == key) return p.label;
  }
  return std::nullopt;
}

std::string_view fallback_profile(std::string_view group) {
  for (const auto& f : FALLBACK_PROFILE) {
    if (f.group == group) return f.key;
  }
  return "";
}

std::vector<std::string> group_profile_options(std::string_view group) {
  if (group == "esf_eap") return {"esf_40", "eap_30", "eap_20"};
  if (group == "esb") return {"esb_i_comum", "esb_ii_comum", "esb_i_quil", "esb_ii_quil", "esb_i_30h", "esb_i_20h"};
  if (group == "emulti") return {"emulti_ampliada", "emulti_complementar", "emulti_estrategica"};
  return {};
}

const std::vector<std::string>& PERFIS_CONFIRMADOS_PELO_OPERADOR() {
  // Built once, on first use, and kept for the life of the program because callers receive a
  // reference. A key offered by several families is kept once, at its first position.
  static const std::vector<std::string> perfis = [] {
    std::vector<std::string> out;
    for (const auto& f : teams::OPCOES_POR_FAMILIA) {
      for (auto k : f.opcoes) {
        // With esf_40 left out, merely holding that key does not count as an operator's
        // confirmation in finance_applied_team_profile.
        if (k != teams::PERFIL_ESF_40 && !na_lista(out, k)) out.emplace_back(k);
      }
    }
    return out;
  }();
  return perfis;
}

bool confirmado_pelo_operador(std::string_view key) { return na_lista(PERFIS_CONFIRMADOS_PELO_OPERADOR(), key); }

std::string finance_team_group(const Json& team) {
  // Stands in when the row has no usable indicator object, so the loop below needs no null case;
  // static because `ind` may point to it.
  static const Json vazio = Json::object();
  const Json* ind = &vazio;
  if (team.is_object()) {
    auto it = team.find("indicadores");
    if (it != team.end() && it->is_object()) ind = &*it;
  }
  // The flags are gathered over all keys first and ranked afterwards, so the result does not
  // depend on key order. One "m" key is enough for emulti, even next to "b" keys.
  bool m = false, b = false, esfr = false, eapp = false, ecr = false;
  for (auto it = ind->begin(); it != ind->end(); ++it) {
    const std::string& k = it.key();
    if (comeca(k, "m")) m = true;
    if (comeca(k, "b")) b = true;
    if (na_lista(ESFR_KEYS, k)) esfr = true;
    if (na_lista(CHAVES_EAPP, k)) eapp = true;
    if (na_lista(CHAVES_ECR, k)) ecr = true;
  }
  if (m) return "emulti";
  if (b) return "esb";
  if (campo(team, "perfil") == "esfr_40" || esfr) return "esfr";
  if (eapp) return "eapp";
  if (ecr) return "ecr";
  // The declared family counts only when no indicator or profile has settled the group; any other
  // family text ends in esf_eap.
  const std::string familia = campo(team, "familia");
  if (familia == "esfr" || familia == "eapp" || familia == "ecr" || familia == "esb" || familia == "emulti")
    return familia;
  return "esf_eap";
}

// Returning one key means the text settled the profile; several mean it stayed open, and callers
// then mark the result as estimated or pending. The order matters, since estimado may take the
// first.
std::vector<std::string> finance_team_profiles(const Json& team, std::string_view group) {
  const std::string nome = common::casefold(campo(team, "no_equipe"));
  const std::string tipo = tipo_dobrado(team);
  const auto tem = [&](std::string_view t) { return contem(nome, t); };
  if (group == "esfr") return {"esfr_40"};
  if (group == "ecr") return {"ecr_i", "ecr_ii", "ecr_iii"};
  if (group == "eapp") return {"eapp_essencial_20", "eapp_essencial_30", "eapp_ampliada_20", "eapp_ampliada_30"};
  if (group == "emulti") {
    if (tem("ampli")) return {"emulti_ampliada"};
    if (tem("complement")) return {"emulti_complementar"};
    if (tem("estrat")) return {"emulti_estrategica"};
    return {"emulti_estrategica", "emulti_complementar", "emulti_ampliada"};
  }
  if (group == "esb") {
    // Hours are tested before modality and territory, so a name with both "30h" and "quil" yields
    // esb_i_30h.
    if (tem("30h") || tem("30 h")) return {"esb_i_30h"};
    if (tem("20h") || tem("20 h")) return {"esb_i_20h"};
    const bool quil = tem("quil") || tem("assent");
    // "ESB Quilombo Modalidade II" sets both flags and gives esb_ii_quil alone. A name that says
    // only "Modalidade I" sets neither and leaves both common profiles open.
    const bool mod2 = tem("modalidade ii") || tem("mod ii") || tem(" tipo ii");
    if (quil && mod2) return {"esb_ii_quil"};
    if (quil) return {"esb_i_quil", "esb_ii_quil"};
    if (mod2) return {"esb_ii_comum"};
    return {"esb_i_comum", "esb_ii_comum"};
  }
  // The type outranks the name: a team typed "eSF" stays esf_40 even if its name contains "eap".
  if (comeca(tipo, "esf") || tipo == "70") return {"esf_40"};
  const bool eap = comeca(tipo, "eap") || tem("eap") || tem("atenção primária") || tem("atencao primaria");
  if (eap) {
    if (tem("20h") || tem("20 h")) return {"eap_20"};
    if (tem("30h") || tem("30 h")) return {"eap_30"};
    return {"eap_20", "eap_30"};
  }
  // Also reached by a group not handled above, which keeps the list non-empty.
  return {"esf_40"};
}

namespace detail {

std::vector<std::string> _eap_20h_legado(std::string_view suffix) {
  try {
    std::string plano(suffix);
    // Leading underscores go: "__abc" becomes "abc". A suffix made only of underscores becomes
    // empty.
    plano.erase(0, std::min(plano.find_first_not_of('_'), plano.size()));
    auto row = db::fetch_one("SELECT eap_equipes_20h FROM public.cd_clientes WHERE base = $1 LIMIT 1", {plano});
    Json valor = row ? (*row)["eap_equipes_20h"] : Json(nullptr);
    // The column may arrive as JSON text or as an already parsed value. Blank text is not parsed
    // and falls through to the array test, giving an empty list; malformed text throws and is
    // caught below.
    if (valor.is_string() && !common::strip(valor.get_ref<const std::string&>()).empty())
      valor = quorvel::json::parse_or_throw(valor.get<std::string>());
    std::vector<std::string> out;
    if (!valor.is_array()) return out;
    for (const auto& item : valor) {
      std::string ine = common::strip(common::to_text(item));
      if (!ine.empty()) out.push_back(std::move(ine));
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace detail

Json finance_enquadramentos(const Json& base) {
  // Kept outside the try block so that an unusable base reaches the caller instead of looking like
  // a client with no framings.
  const std::string suffix = db::safe_base_suffix(common::to_text(base));
  std::string plano = suffix;
  plano.erase(0, std::min(plano.find_first_not_of('_'), plano.size()));
  db::Rows rows;
  try {
    rows = db::fetch_all(
        "SELECT nu_ine, profile_key FROM public.orvalis_360_equipe_enquadramento WHERE base = $1 OR base = $2"
        " ORDER BY (base = $2) ASC",  // the plain form, where operators write, is read last and wins
        {suffix, plano});
  } catch (const std::exception&) {
    return Json::object();
  }
  Json out = Json::object();
  for (const auto& row : rows) {
    const std::string ine = campo_aparado(row, "nu_ine");
    const std::string key = campo_aparado(row, "profile_key");
    // A row with an unknown key is skipped, so a plain-form row of that kind does not erase a
    // valid one read earlier for the same INE.
    if (ine.empty() || !finance_profile_label(key)) continue;
    // Other keys that need an operator's confirmation are not accepted from this table;
    // finance_team_profile takes them from the answers in `perfis`.
    if (confirmado_pelo_operador(key) && key != "eap_20" && key != "eap_30") continue;
    out[ine] = key;
  }
  for (const auto& ine : detail::_eap_20h_legado(suffix)) {
    // The legacy list only fills gaps: a team framed as eap_30 above stays eap_30 even if it is
    // listed here.
    if (!out.contains(ine)) out[ine] = "eap_20";
  }
  return out;
}

// Answers in `perfis` outrank `enquadramentos`, and both outrank deduction from the row. The
// default null maps simply hold no choice, so the result is then never manual.
Json finance_team_profile(const Json& team, std::string_view group, const Json& enquadramentos, const Json& perfis) {
  const std::vector<std::string> candidatos = finance_team_profiles(team, group);
  const std::string ine = campo_aparado(team, "nu_ine");
  const std::optional<std::string> confirmado = ine.empty() ? std::nullopt : membro(perfis, ine);

  if (group == "esf_eap" || group == "esfr") {
    const std::vector<std::string> options = opcoes_familia(teams::FAMILIA_ESF);
    const std::optional<std::string> manual = membro(enquadramentos, ine);
    std::optional<std::string> escolhido;
    // A stored answer outside the family's options is passed over, which lets a valid framing
    // still apply.
    if (confirmado && na_lista(options, *confirmado)) {
      escolhido = confirmado;
    } else if (manual && na_lista(options, *manual)) {
      escolhido = manual;
    }
    const std::string tipo = tipo_dobrado(team);
    std::string key;
    if (escolhido) {
      key = *escolhido;
    } else if (auto eap = eap_pelo_tipo(tipo)) {
      key = *eap;
    } else if (teams::nome_sugere_esfr(team.is_object() ? team.value("no_equipe", Json("")) : Json(""))) {
      // The name is consulted only after the type has failed to indicate an eAP.
      key = "esfr_40";
    } else {
      key = group == "esfr" ? "esfr_40" : "esf_40";
    }
    // A deduced eap_20 or eap_30 is reported as not exact, while esf_40 and esfr_40 are exact even
    // without an operator's choice.
    return Json{{"key", key},
                {"label", rotulo(key)},
                {"exact", escolhido.has_value() || key == "esf_40" || key == "esfr_40"},
                {"manual", escolhido.has_value()},
                {"options", lista_json(options)},
                {"confirmation", true},
                {"confirmado_pelo_operador", escolhido.has_value()},
                {"pending_modality", false}};
  }

  if (group == "ecr" || group == "eapp") {
    const std::vector<std::string> options = opcoes_familia(group);
    const bool respondido = confirmado && na_lista(options, *confirmado);
    // Without a valid answer the key is only a placeholder: an unanswered ecr team gets ecr_i,
    // labelled "Sem modalidade" and flagged pending. Readers must check pending_modality before
    // relying on the key.
    const std::string key = respondido ? *confirmado : std::string(fallback_profile(group));
    return Json{{"key", key},
                {"label", respondido ? rotulo(key) : std::string("Sem modalidade")},
                {"exact", respondido},
                {"manual", respondido},
                {"options", lista_json(options)},
                {"confirmation", true},
                {"confirmado_pelo_operador", respondido},
                {"pending_modality", !respondido}};
  }

  // eSB and eMulti.
  if (confirmado && !confirmado->empty() && finance_profile_label(*confirmado) &&
      confirmado_pelo_operador(*confirmado)) {
    return Json{{"key", *confirmado},
                {"label", rotulo(*confirmado)},
                {"exact", true},
                {"manual", true},
                {"options", Json::array()},
                {"confirmado_pelo_operador", true}};
  }
  const Json options = lista_json(group_profile_options(group));
  const std::optional<std::string> manual = ine.empty() ? std::nullopt : membro(enquadramentos, ine);
  if (manual && !manual->empty() && finance_profile_label(*manual)) {
    return Json{{"key", *manual}, {"label", rotulo(*manual)}, {"exact", true}, {"manual", true}, {"options", options}};
  }
  // A single candidate came from the name, so it is exact but not manual.
  if (candidatos.size() == 1) {
    return Json{{"key", candidatos.front()},
                {"label", rotulo(candidatos.front())},
                {"exact", true},
                {"manual", false},
                {"options", options}};
  }
  const std::string key = estimado(group, candidatos);
  return Json{{"key", key},
              {"label", rotulo(key) + " (estimada)"},
              {"exact", false},
              {"manual", false},
              {"options", options}};
}

Json finance_applied_team_profile(const Json& team, std::string_view group, const Json& payload,
                                  const Json& legacy_enquadramentos, const Json& legacy_perfis) {
  static const Json vazio = Json::object();
  const Json& dados = payload.is_object() ? payload : vazio;
  const std::string ine = campo_aparado(team, "nu_ine");
  const Json perfis = json::truthy(dados.value("perfis_aplicados", Json())) ? dados["perfis_aplicados"] : vazio;
  const Json modalidades =
      json::truthy(dados.value("enquadramentos_aplicados", Json())) ? dados["enquadramentos_aplicados"] : vazio;

  // Sources are tried from the most specific: the team's own applied profile, the payload's
  // profile map, the team's plain profile, then the applied framings. The first non-empty one
  // wins.
  std::string key = nao_vazio(team, "perfil_aplicado");
  if (key.empty()) key = nao_vazio(perfis, ine);
  if (key.empty()) key = nao_vazio(team, "perfil");
  if (key.empty()) key = common::strip(membro(modalidades, ine).value_or(""));

  // Only a payload with neither map, and a team with no applied profile, may take today's choices;
  // otherwise later operator changes would alter results already frozen. A decision that is not
  // manual is dropped in favour of the key found above.
  if (!dados.contains("perfis_aplicados") && !dados.contains("enquadramentos_aplicados") &&
      nao_vazio(team, "perfil_aplicado").empty()) {
    Json atual = finance_team_profile(team, group, legacy_enquadramentos, legacy_perfis);
    if (atual.value("manual", false)) return atual;
  }

  bool confirmado = false;
  // A stored flag wins even when false; confirmation is inferred from the key only when the flag
  // is absent.
  if (team.is_object() && team.contains("perfil_confirmado")) {
    confirmado = json::truthy(team["perfil_confirmado"]);
  } else {
    confirmado = confirmado_pelo_operador(key);
  }

  // An empty or unlabelled key is replaced by a deduced one. Confirmation is then cleared, because
  // it referred to the discarded key.
  if (!finance_profile_label(key)) {
    const std::string tipo = tipo_dobrado(team);
    if (group == "esfr" || comeca(tipo, "esfr")) {
      key = "esfr_40";
    } else if (group == "esf_eap") {
      key = eap_pelo_tipo(tipo).value_or("esf_40");
    } else {
      const auto candidatos = finance_team_profiles(team, group);
      key = candidatos.size() == 1 ? candidatos.front() : estimado(group, candidatos);
    }
    confirmado = false;
  }
  const bool exige = na_lista(GRUPOS_QUE_EXIGEM_MODALIDADE, group);
  // Groups outside GRUPOS_QUE_EXIGEM_MODALIDADE are always exact here; an eapp or ecr team is
  // exact only once confirmed, and pending until then.
  return Json{{"key", key},
              {"label", rotulo(key)},
              {"exact", !exige || confirmado},
              {"manual", confirmado},
              {"confirmado_pelo_operador", confirmado},
              {"pending_modality", exige && !confirmado}};
}

}  // namespace quorvel::teams
