/*
 * Validates, stores and reads the confirmations that give an eAPP team full weight on indicators
 * its population rules out, and applies them to the team's entry. The same validation guards both
 * ends: salvar_excecao runs it before writing, and aplicar_em_equipe runs it again on the evidence
 * it receives. Confirmations are keyed by base, team and quadrimestre, and saving or revoking one
 * also resets the rule version in the cached payloads of that period. Loaded data outrank a
 * confirmation, and a contradiction is reported as a conflict.
 */
#include "indicators/special_teams/eapp_exception.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/team_catalogue/bands_weights.hpp"
#include "settings/periods.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;

namespace {

std::string texto(const Json& v) { return v.is_null() ? std::string() : common::strip(common::to_text(v)); }

// Both bounds are inclusive and only ASCII digits pass, so a sign, an inner space or a decimal
// point is refused.
bool digitos(const std::string& s, std::size_t de, std::size_t ate) {
  if (s.size() < de || s.size() > ate) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "ção" has 5 bytes but counts
// as 3. Accents therefore do not use up the length limit.
std::size_t caracteres(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The pointer refers to the constexpr table, so it stays valid for the whole run; null means an
// unknown condition.
const std::array<std::string_view, 2>* regras(std::string_view condicao) {
  for (const auto& [c, chaves] : CONDICOES_NT12)
    if (c == condicao) return &chaves;
  return nullptr;
}

// The client's base as the table keeps it: the suffix without leading underscores.
std::string base_da_tabela(const std::string& base) {
  // A suffix "_abc" becomes "abc"; one made only of underscores, or an empty one, becomes empty.
  std::string s = db::safe_base_suffix(base);
  return s.substr(s.find_first_not_of('_') == std::string::npos ? s.size() : s.find_first_not_of('_'));
}

// A missing, null or blank denominator counts as 0. Text is read by its leading number, so "12"
// gives 12 and text without one gives 0.
double denominador(const Json& entrada) {
  if (!entrada.is_object() || !entrada.contains("denominador")) return 0;
  const Json& v = entrada["denominador"];
  if (v.is_number()) return v.get<double>();
  if (v.is_string() && !common::strip(v.get<std::string>()).empty()) return std::strtod(v.get<std::string>().c_str(), nullptr);
  return 0;
}

}  // namespace

Json como_json(const ExcecaoNt12& e) {
  return {{"nu_ine", e.nu_ine}, {"quadrimestre", e.quadrimestre}, {"condicao", e.condicao}, {"cnes", e.cnes},
          {"fonte", e.fonte}};
}

ExcecaoNt12 validar_excecao(const Json& ine, const Json& quad, const Json& condicao, const Json& cnes,
                            const Json& fonte) {
  ExcecaoNt12 e;
  e.nu_ine = texto(ine);
  e.quadrimestre = settings::valid_quad(quad.is_null() ? Json("") : quad);
  e.condicao = texto(condicao);
  if (!digitos(e.nu_ine, 1, 10)) throw common::InvalidValue("Informe o INE da equipe.");
  if (e.quadrimestre.empty()) throw common::InvalidValue("Informe um quadrimestre válido.");
  // An empty condition is a revocation: team and period are already checked because they form the
  // key to delete, while cnes and fonte are ignored and stay empty.
  if (e.condicao.empty()) return e;
  if (!regras(e.condicao)) throw common::InvalidValue("Condição da Nota 12 inválida.");
  e.cnes = texto(cnes);
  e.fonte = texto(fonte);
  if (!digitos(e.cnes, 7, 7))
    throw common::InvalidValue(
        "Informe o CNES de 7 dígitos da unidade prisional à qual a equipe está vinculada exclusivamente.");
  if (e.fonte.empty() || caracteres(e.fonte) > 1000)
    throw common::InvalidValue("Informe a fonte da confirmação, com até 1.000 caracteres.");
  return e;
}

ExcecaoNt12 salvar_excecao(const std::string& base, const Json& ine, const Json& quad, const Json& condicao,
                           const Json& cnes, const Json& fonte, const std::string& usuario) {
  // Validated before the transaction opens, so a refused confirmation touches neither table.
  const auto e = validar_excecao(ine, quad, condicao, cnes, fonte);
  const auto b = base_da_tabela(base);
  db::cursor(true, [&](db::Cursor& cur) {
    if (!e.condicao.empty()) {
      // Confirming the same team and period again replaces the earlier row and renews updated_at.
      cur.execute(
          "INSERT INTO public.orvalis_360_eapp_excecao_nt12 (base, nu_ine, quadrimestre, condicao, cnes, fonte, "
          "definido_por) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (base, nu_ine, quadrimestre) DO UPDATE SET "
          "condicao = EXCLUDED.condicao, cnes = EXCLUDED.cnes, fonte = EXCLUDED.fonte, "
          "definido_por = EXCLUDED.definido_por, updated_at = NOW()",
          {b, e.nu_ine, e.quadrimestre, e.condicao, e.cnes, e.fonte, usuario});
    } else {
      cur.execute(
          "DELETE FROM public.orvalis_360_eapp_excecao_nt12 WHERE base = $1 AND nu_ine = $2 AND quadrimestre = $3",
          {b, e.nu_ine, e.quadrimestre});
    }
    // Runs after a save and a revocation alike. The cache may hold the base with or without its
    // leading underscore, so "abc" matches both "abc" and "_abc". Only regra_versao changes, to 0,
    // and it is created when absent; the rest of the payload stays.
    cur.execute(
        "UPDATE public.orvalis_360_geral_cache SET payload = jsonb_set(payload, '{regra_versao}', '0'::JSONB, TRUE) "
        "WHERE base IN ($1, '_' || $1) AND quadrimestre = $2",
        {b, e.quadrimestre});
  });
  return e;
}

// Needs the table to exist; consultar_excecoes checks that first.
Json ler_excecoes(db::Cursor& cur, const std::string& base, const std::string& quad) {
  cur.execute(
      "SELECT nu_ine, condicao, cnes, fonte, definido_por, updated_at FROM public.orvalis_360_eapp_excecao_nt12 "
      "WHERE base = $1 AND quadrimestre = $2",
      {base_da_tabela(base), quad});
  Json out = Json::object();
  for (auto row : cur.fetchall()) {
    row["quadrimestre"] = quad;
    // The key is taken before the row is moved into the result. The primary key allows one row per
    // team here, so no entry overwrites another.
    const std::string ine = common::to_text(row["nu_ine"]);
    out[ine] = std::move(row);
  }
  return out;
}

Json consultar_excecoes(const std::string& base, const std::string& quad) {
  Json out = Json::object();
  db::cursor([&](db::Cursor& cur) {
    // to_regclass yields NULL for a missing table instead of raising an error, so the answer is
    // then an empty object.
    cur.execute("SELECT to_regclass('public.orvalis_360_eapp_excecao_nt12') IS NOT NULL AS existe");
    const auto row = cur.fetchone();
    if (!row || !row->value("existe", false)) return;
    out = ler_excecoes(cur, base, quad);
  });
  return out;
}

std::map<std::string, std::set<std::string>> elegiveis_carregados(db::Cursor& cur, const std::string& base,
                                                                  const std::string& quad,
                                                                  const std::vector<std::string>& ines) {
  cur.execute("SELECT nu_ine, report FROM " + db::client_table("orvalis_360_linha_cuidado", db::safe_base_suffix(base)) +
                  " WHERE quadrimestre = $1 AND nu_ine = ANY($2::TEXT[]) AND report IN ('p2_gestacao', "
                  "'p6_cancer_colo') AND elegivel_indicador = TRUE GROUP BY nu_ine, report",
              {quad, pg_text_array(ines)});
  std::map<std::string, std::set<std::string>> out;
  // A team without eligible people in either report has no entry at all, rather than an empty set.
  for (const auto& row : cur.fetchall()) out[common::to_text(row["nu_ine"])].insert(row["report"].get<std::string>());
  return out;
}

void aplicar_em_equipe(Json& team, const Json& evidencia, const std::set<std::string>& elegiveis) {
  if (!team.is_object() || team.value("familia", Json("")) != "eapp" || !evidencia.is_object() || evidencia.empty())
    return;
  ExcecaoNt12 e;
  try {
    e = validar_excecao(team.value("nu_ine", Json(nullptr)), evidencia.value("quadrimestre", Json(nullptr)),
                        evidencia.value("condicao", Json(nullptr)), evidencia.value("cnes", Json(nullptr)),
                        evidencia.value("fonte", Json(nullptr)));
  } catch (const common::InvalidValue&) {
    // Evidence that no longer passes validation leaves the team exactly as it was, since nothing
    // has been written yet.
    return;
  }
  if (!team.contains("indicadores") || !team["indicadores"].is_object()) team["indicadores"] = Json::object();
  Json& indicadores = team["indicadores"];
  Json conflitos = Json::array();
  if (const auto* chaves = regras(e.condicao))
    for (const auto chave_v : *chaves) {
      // The second slot of sem_gestantes_elegiveis is an empty filler, not an indicator.
      if (chave_v.empty()) continue;
      const std::string chave(chave_v);
      const Json atual = indicadores.contains(chave) ? indicadores[chave] : Json::object();
      // Loaded eligible people or a positive denominator keep the computed indicator. With
      // sem_populacao_feminina, elegiveis {p2_gestacao} and no p6_cancer_colo denominator,
      // p2_gestacao is listed as a conflict and p6_cancer_colo is rewritten.
      if (elegiveis.count(chave) || denominador(atual) > 0) {
        conflitos.push_back(chave);
        continue;
      }
      const auto peso = peso_de(chave);
      // The score equals its maximum, which is what grants full weight; both are null when the
      // indicator has no weight. The percentage stays null because the denominator is 0.
      const Json nota = peso ? Json(*peso) : Json(nullptr);
      indicadores[chave] = {{"percentual", nullptr},
                            {"nota", nota},
                            {"nota_max", nota},
                            {"classificacao", "Ótimo"},
                            {"numerador", 0},
                            {"denominador", 0},
                            {"detalhes",
                             {{"pontuacao_integral_nt12", true},
                              {"condicao", e.condicao},
                              {"cnes", e.cnes},
                              {"fonte", e.fonte},
                              {"familia", "eapp"},
                              {"peso_publicado", true},
                              {"peso_adotado", false}}}};
    }
  // The mark is written even when every key conflicted, so a reader can see the confirmation and
  // why it had no effect.
  Json marca = como_json(e);
  marca["conflitos"] = std::move(conflitos);
  team["eapp_excecao_nota12"] = std::move(marca);
}

}  // namespace quorvel::indicators
